// Each block is made into text once, as it arrives: memchr finds each CR,
// and the runs between CRs move down over them. A run of 0x1A at the end of
// what has arrived is held back, counted, until the next byte shows whether
// it is the end mark. Lines are then handed out straight from the buffer,
// each ending at the line feed that memchr finds within its 1023 bytes.
//
// The fast path marks every line feed of the buffer in a bitmap, in one
// vector pass after each read, and finds a line's end by a bit scan: a call
// to memchr per line costs more than the line's share of the pass. The
// same pass looks for CR and zero bytes; a block with neither is text as it
// was read, and only a block with one is made text as above (and marked
// after that). The characters carried to the front of the buffer hold no
// line feed (a block is read only when none is left), so the marks are
// simply made anew over the whole buffer after each read.
#include "log_reader.h"

#include "fast_paths.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__) && !defined(VESTREL_NO_VECTOR)
#include <emmintrin.h>
#define VESTREL_SSE2_READER 1
#endif

namespace {

constexpr char CR = '\r';
constexpr char END_OF_TEXT = '\x1a';

const char *find(const char *p, std::size_t n, char byte) noexcept
{
    return static_cast<const char *>(std::memchr(p, byte, n));
}

#if defined(VESTREL_SSE2_READER)
constexpr std::size_t CHUNK = 64;

// Bit i set where chunk[i] == byte.
std::uint64_t chunk_bits(const char *chunk, __m128i byte) noexcept
{
    std::uint64_t bits = 0;
#pragma GCC unroll 8 // whole, so that every shift is a constant
    for (std::size_t k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(chunk + 16 * k));
        bits |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, byte)))}
                << (16 * k);
    }
    return bits;
}

// Marks the line feeds of p[0, n), in whole chunks: the bits past n are of
// no meaning, and no search looks at them.
void mark_feeds(const char *p, std::size_t n, std::uint64_t *feeds) noexcept
{
    const __m128i feed = _mm_set1_epi8('\n');
    for (std::size_t c = 0; c * CHUNK < n; ++c)
        feeds[c] = chunk_bits(p + c * CHUNK, feed);
}

// mark_feeds, and whether p[0, n) holds no CR or zero byte, in the same
// pass: in a log with line feeds alone, which is the usual log, the block
// then needs no other pass.
bool mark_plain_text(const char *p, std::size_t n, std::uint64_t *feeds) noexcept
{
    const __m128i feed = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8(CR);
    const __m128i zero = _mm_setzero_si128();
    __m128i odd = zero; // where either was seen, in whole chunks
    std::size_t c = 0;
    for (; (c + 1) * CHUNK <= n; ++c) {
        std::uint64_t bits = 0;
#pragma GCC unroll 8 // whole, so that every shift is a constant
        for (std::size_t k = 0; k < 4; ++k) {
            const __m128i v =
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + c * CHUNK + 16 * k));
            bits |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, feed)))}
                    << (16 * k);
            odd = _mm_or_si128(odd, _mm_or_si128(_mm_cmpeq_epi8(v, zero), _mm_cmpeq_epi8(v, cr)));
        }
        feeds[c] = bits;
    }
    std::uint64_t odd_tail = 0;
    if (c * CHUNK < n) {
        // The last chunk is partly past n, where the bytes are of no meaning.
        const char *chunk = p + c * CHUNK;
        feeds[c] = chunk_bits(chunk, feed);
        odd_tail = (chunk_bits(chunk, zero) | chunk_bits(chunk, cr)) &
                   ((std::uint64_t{1} << (n % CHUNK)) - 1);
    }
    return _mm_movemask_epi8(odd) == 0 && odd_tail == 0;
}

#else
// No vector code is built: the fast reader is never chosen.
void mark_feeds(const char *, std::size_t, std::uint64_t *) noexcept {}
bool mark_plain_text(const char *, std::size_t, std::uint64_t *) noexcept { return false; }
#endif

} // namespace

LineReader::LineReader(ReadFunction read_function, void *read_context,
                       std::span<std::uint64_t> storage, std::size_t block) noexcept
    : read(read_function), context(read_context),
      // Any object's bytes may be read and written as char.
      buffer(reinterpret_cast<char *>(storage.data())),
      feeds(storage.data() + reader_buffer_words(block)),
#if defined(VESTREL_SSE2_READER)
      fast(fast_paths()),
#else
      fast(false),
#endif
      block_size(block)
{
}

// The first line feed of buffer[from, from + n), or nullptr.
const char *LineReader::find_feed(std::size_t from, std::size_t n) const noexcept
{
#if defined(VESTREL_SSE2_READER)
    if (fast) {
        if (n == 0)
            return nullptr;
        const std::size_t limit = from + n;
        // Most lines end within the word they start in or the next one:
        // which of the two is as good as random, so both are looked at
        // and the answer picked without a branch. A line feed is sought
        // further on only when neither holds one.
        std::size_t word = from / CHUNK;
        const std::uint64_t first = feeds[word] >> (from % CHUNK);
        const std::uint64_t second = feeds[word + 1];
        const std::size_t in_first = from + static_cast<std::size_t>(std::countr_zero(first));
        const std::size_t in_second =
            (word + 1) * CHUNK + static_cast<std::size_t>(std::countr_zero(second));
        std::size_t at = first != 0 ? in_first : in_second;
        if ((first | second) == 0) {
            word += 2;
            std::uint64_t bits = 0;
            while (bits == 0) {
                if (word * CHUNK >= limit)
                    return nullptr;
                bits = feeds[word++];
            }
            at = (word - 1) * CHUNK + static_cast<std::size_t>(std::countr_zero(bits));
        }
        return at < limit ? buffer + at : nullptr;
    }
#endif
    return find(buffer + from, n, '\n');
}

// Rewrites p[0, n) in place as the text stream it stands for and returns
// how many characters remain. A CR at the end of the block leaves
// pending_cr set, so that its successor is judged with the next block.
std::size_t LineReader::decode_text(char *p, std::size_t n) noexcept
{
    std::size_t in = 0;
    std::size_t out = 0;
    if (pending_cr && n > 0) {
        pending_cr = false;
        ++out;
        ++in;
    }
    while (in < n) {
        const char *cr = find(p + in, n - in, CR);
        const std::size_t run = cr != nullptr ? static_cast<std::size_t>(cr - p) - in : n - in;
        if (out != in)
            std::memmove(p + out, p + in, run);
        out += run;
        in += run;
        if (in == n)
            break;
        // A CR: dropped, and the byte after it kept without a second test
        // for CR.
        ++in;
        if (in == n) {
            pending_cr = true;
            break;
        }
        p[out++] = p[in++];
    }
    return out;
}

// Moves the unread characters to the front and reads one more block after
// them. A run of 0x1A held back from the blocks before goes in front of the
// new one: as much of it as the line can still take, since the rest of a
// line past 1023 characters is passed over, and a run holds no line feed.
void LineReader::refill() noexcept
{
    const std::size_t held = end - begin;
    if (begin > 0 && held > 0)
        std::memmove(buffer, buffer + begin, held);
    begin = 0;
    end = held;
    // The held characters are one line's start, with no line feed, so they
    // are fewer than MAX_READ_CHARS: the run fits before the block.
    const std::size_t marks = end_marks < MAX_READ_CHARS - held ? end_marks : MAX_READ_CHARS - held;
    std::memset(buffer + held, END_OF_TEXT, marks);
    const std::size_t at = held + marks;
    const long got = read(context, buffer + at, block_size);
    if (got > 0) {
        const auto n = static_cast<std::size_t>(got);
        const std::size_t size = fast ? take_block_fast(at, n) : take_block(at, n);
        // The block's own run of 0x1A at its end is held back in turn. A
        // block of nothing else joins the run held before it.
        std::size_t run = 0;
        while (run < size && buffer[at + size - 1 - run] == END_OF_TEXT)
            ++run;
        if (run == size) {
            end_marks += size;
        } else {
            end = at + size - run;
            end_marks = run;
        }
        return;
    }
    failed = got < 0;
    source_done = true; // a CR still pending was the last byte, a run held the end mark
    end_marks = 0;
    // The characters moved: marks left where they were would cut the last
    // line.
    if (fast)
        mark_feeds(buffer, end, feeds);
}

// Makes the n bytes read at `at`, after the characters before them, text;
// returns how many characters they leave.
std::size_t LineReader::take_block(std::size_t at, std::size_t n) noexcept
{
    const std::size_t size = decode_text(buffer + at, n);
    may_hold_zero = (at > 0 && may_hold_zero) || find(buffer + at, size, '\0') != nullptr;
    return size;
}

// take_block, and the marks of the line feeds.
std::size_t LineReader::take_block_fast(std::size_t at, std::size_t n) noexcept
{
    // A log with CRs has them in every block: after one such block the
    // combined pass is not tried again, so that it costs such a log nothing.
    if (plain_text && !pending_cr && mark_plain_text(buffer, at + n, feeds)) {
        may_hold_zero = false;
        return n;
    }
    plain_text = false;
    const std::size_t size = take_block(at, n);
    mark_feeds(buffer, at + size, feeds);
    return size;
}

// Passes over what is held of a line's rest, up to and including its line
// feed. True when the line feed was found; otherwise everything held is
// gone and more must be read.
bool LineReader::pass_over_tail() noexcept
{
    const char *feed = find_feed(begin, end - begin);
    if (feed == nullptr) {
        begin = end;
        return false;
    }
    begin = static_cast<std::size_t>(feed - buffer) + 1;
    in_tail = false;
    return true;
}

ReadStatus LineReader::read_line(std::string_view &line) noexcept
{
    for (;;) {
        if (in_tail && !pass_over_tail()) {
            if (!source_done) {
                refill();
                continue;
            }
            in_tail = false;
        }
        const std::size_t held = end - begin;
        const char *start = buffer + begin;
        const char *feed = find_feed(begin, held < MAX_READ_CHARS ? held : MAX_READ_CHARS);
        std::size_t size = 0;
        if (feed != nullptr) {
            size = static_cast<std::size_t>(feed - start) + 1;
        } else if (held >= MAX_READ_CHARS) {
            size = MAX_READ_CHARS;
            in_tail = true;
        } else if (!source_done) {
            refill();
            continue;
        } else if (failed) {
            return ReadStatus::FAILED;
        } else if (held == 0) {
            return ReadStatus::END;
        } else {
            size = held;
        }
        begin += size;
        if (may_hold_zero) {
            const char *zero = find(start, size, '\0');
            if (zero != nullptr)
                size = static_cast<std::size_t>(zero - start);
        }
        line = std::string_view(start, size);
        return ReadStatus::LINE;
    }
}
