// Vestrel reads a mail server's SMTP receiver log once and prints one block
// for every mail transaction that reaches a final answer: when the client
// connected, the reply that ended the transaction, the sender and each
// recipient in the order named.
#include "vestrel.h"

#include "fast_paths.h"
#include "log_line.h"
#include "log_source.h"
#include "output.h"
#include "process_exit.h"
#include "session_table.h"
#include "tracker.h"

#include <array>
#include <bit>
#include <cstring>
#include <unistd.h>

#if defined(__SSE2__) && !defined(VESTREL_NO_VECTOR)
#include <emmintrin.h>
#define VESTREL_SSE2_REPORT 1
#endif

namespace {

// The read buffer lives outside the heap so that a run that is short of
// memory still gets as far as its first recipient.
std::array<std::uint64_t, reader_storage_words(DEFAULT_BLOCK_SIZE)> read_storage;

bool parse(std::string_view line, LineFields &fields, FieldLayout &layout) noexcept
{
    return fast_paths() ? parse_fields_fast(line, fields, layout) : parse_fields(line, fields);
}

// `layout` is the last line's, for the fast field parse.
void handle_line(std::string_view line, FieldLayout &layout)
{
    if (is_skipped_line(line))
        return;
    LineFields fields; // filled by parse_fields whenever it succeeds
    if (!parse(line, fields, layout))
        return;
    const std::string_view message = message_text(line);
    if (fields.tag != SESSION_TAG)
        return;
    const int index = track_line(fields.date, fields.time, fields.session_number, message);
    if (index == NO_SESSION)
        return;
    record_at(index).state = STATE_GREETED;
    print_report(index);
    release_recipients(index);
}

// A failed read of the log, and a failed close at its end, say so alike.
constexpr std::string_view READ_ERROR = "Error reading input file\r\n";

[[noreturn]] void read_failed()
{
    write_text(READ_ERROR);
    fatal_exit(1);
}

void scan_loop(LineReader &reader)
{
    std::string_view line;
    FieldLayout layout{};
    for (;;) {
        switch (reader.read_line(line)) {
        case ReadStatus::LINE:
            break;
        case ReadStatus::END:
            return;
        case ReadStatus::FAILED:
            read_failed();
        }
        handle_line(line, layout);
        // Nobody reads the rest of a report that cannot be written.
        if (output_failed())
            fatal_exit(1);
        // Someone is watching: what this line printed goes out now.
        if (terminal_output())
            (void)flush_output();
    }
}

} // namespace

namespace {

// The length of a field's text, found with vector compares over the whole
// field at once: a text's length differs from one to the next, and the
// search of memchr, which stops where the text does, branches on it. The
// same answer as field_view's.
template <std::size_t N> std::size_t field_size_fast(const std::array<char, N> &field) noexcept
{
#if defined(VESTREL_SSE2_REPORT)
    static_assert(N >= 16 && N <= 128);
    // Bit i of `zeros` is set when field[i] is zero; the last load overlaps
    // the one before it, so no byte past the field is read.
    std::array<std::uint64_t, 2> zeros{};
    const auto mark = [&](std::size_t at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(field.data() + at));
        const auto bits = static_cast<std::uint64_t>(
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128()))));
        zeros[at / 64] |= bits << (at % 64);
        if (at % 64 > 48)
            zeros[at / 64 + 1] |= bits >> (64 - at % 64);
    };
#pragma GCC unroll 8 // whole, so that every shift is a constant
    for (std::size_t at = 0; at + 16 < N; at += 16)
        mark(at);
    mark(N - 16);
    const auto low = static_cast<std::size_t>(std::countr_zero(zeros[0]));
    const auto high = 64 + static_cast<std::size_t>(std::countr_zero(zeros[1]));
    const std::size_t size = zeros[0] != 0 ? low : high;
    return size < N ? size : N;
#else
    return field_view(field).size();
#endif
}

// A text from the log, most often from the remote client. On a terminal its
// control bytes would be obeyed by the terminal of whoever watches the
// report, so there they show as '?', tab excepted; elsewhere every byte is
// kept, for the scripts that read the report. The fast way copies the whole
// field, zero and all, and then moves on by the text's length only: `out`
// has room for the field's capacity, as for the longest text and what
// follows it.
template <std::size_t N> char *put_field(char *out, const std::array<char, N> &field) noexcept
{
    const std::size_t size = [out, &field] {
        if constexpr (N >= 16) {
            if (fast_paths()) {
                std::memcpy(out, field.data(), N);
                return field_size_fast(field);
            }
        }
        const std::string_view text = field_view(field);
        copy_short(out, text.data(), text.size());
        return text.size();
    }();
    if (terminal_output())
        return out + mask_control_bytes(out, size);
    return out + size;
}

char *put_text(char *out, std::string_view text) noexcept
{
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

constexpr std::string_view RESULT_LABEL = "\n  Result ";
constexpr std::string_view FROM_LABEL = "\n  From ";
constexpr std::string_view TO_LABEL = "  To ";

// The longest a block's head and a To line can be: every text at the most
// its field holds. put_field's fast way writes a field's whole capacity,
// one byte more than its longest text, and the byte counted after each
// text (a space, a label or the line feed) holds that byte.
constexpr std::size_t STAMP_CHARS_MAX = STAMP_FIELD_SIZE - 1;
constexpr std::size_t TEXT_CHARS_MAX = TEXT_FIELD_SIZE - 1;
constexpr std::size_t HEAD_ROOM = STAMP_CHARS_MAX + 1 + STAMP_CHARS_MAX + RESULT_LABEL.size() +
                                  TEXT_CHARS_MAX + FROM_LABEL.size() + TEXT_CHARS_MAX + 1;
constexpr std::size_t TO_ROOM = TO_LABEL.size() + TEXT_CHARS_MAX + 1;
static_assert(HEAD_ROOM <= MAX_RESERVE && TO_ROOM <= MAX_RESERVE);

} // namespace

void print_report(int index)
{
    const SessionRecord &record = record_at(index);
    char *const start = reserve_output(HEAD_ROOM);
    if (start == nullptr)
        return;
    char *out = put_field(start, record.date);
    *out++ = ' ';
    out = put_field(out, record.time);
    out = put_text(out, RESULT_LABEL);
    out = put_field(out, record.result);
    out = put_text(out, FROM_LABEL);
    out = put_field(out, record.sender);
    *out++ = '\n';
    commit_output(static_cast<std::size_t>(out - start));
    for (const RecipientNode *node = record.recipients; node != nullptr; node = node->next) {
        char *const line = reserve_output(TO_ROOM);
        if (line == nullptr)
            return;
        out = put_text(line, TO_LABEL);
        out = put_field(out, node->address);
        *out++ = '\n';
        commit_output(static_cast<std::size_t>(out - line));
    }
}

void print_usage()
{
    write_text("Vestrel V1.4\n");
    write_text("Usage: vestrel inputfile\n");
    throw ProcessExit{1};
}

int summarise_log(LogSource &source, std::span<std::uint64_t> storage, std::size_t block_size)
{
    try {
        LineReader reader(read_log_source, &source, storage, block_size);
        init_session_table();
        scan_loop(reader);
        const bool closed = close_input_file();
        release_all_recipients();
        if (!closed) {
            write_text(READ_ERROR);
            return 1;
        }
        return 0;
    } catch (const ProcessExit &exit) {
        return exit.status;
    }
}

int vestrel_main(int argc, char **argv)
{
    int status = 1;
    try {
        if (argc < 2)
            print_usage();
        set_terminal_output(::isatty(STDOUT_FILENO) == 1);
        if (!open_input_file(argv[1])) {
            write_text("Error opening input file\r\n");
        } else {
            // A compressed regular file is decoded on a thread of its own,
            // ahead of the scan; a pipe's reads may wait, and are made by
            // the scan itself.
            LogSource source(read_input_file, nullptr, input_would_wait, input_is_regular_file());
            status = summarise_log(source, read_storage, DEFAULT_BLOCK_SIZE);
        }
    } catch (const ProcessExit &exit) {
        status = exit.status;
    }
    (void)close_input_file(); // already failing, or already closed
    if (!flush_output()) {
        say_output_failed();
        status = 1;
    }
    return status;
}
