#include "harness.h"

#include "base/output.h"
#include "entry/vestrel.h"
#include "input/decoders.h"
#include "input/log_source.h"
#include "scan/block_scan.h"
#include "tracking/session_table.h"

#include <bzlib.h>
#include <isa-l/igzip_lib.h>
#include <lz4frame.h>
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

std::string line_of(const std::string &thread, const std::string &message, const std::string &stamp)
{
    std::string line = stamp + " " + thread;
    // The resize cuts as well as pads, so the message starts at offset 29 whatever comes before
    // it. With a 19-character stamp the tag starts at 20 and has 9 characters of room; a longer
    // tag loses its end.
    line.resize(29, ' ');
    return line + message + "\n";
}

// A CR already there is not looked at: "a\r\n" becomes "a\r\r\n". A caller that wants clean CR LF
// ends must pass text without CRs.
std::string with_crlf(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

bool is_plain_log(std::string_view log)
{
    const std::size_t n = std::min(log.size(), MAGIC_SIZE);
    // The second argument is true when the head is the whole log, as for a log shorter than
    // MAGIC_SIZE or an empty one.
    return is_plain_head({reinterpret_cast<const unsigned char *>(log.data()), n}, n == log.size());
}

long read_memory(void *context, char *buffer, std::size_t capacity)
{
    auto &source = *static_cast<MemorySource *>(context);
    // At the end of the bytes the third term is 0, and so is the result, which is how the reader
    // learns of the end. The offset must never pass the size, or the unsigned subtraction would
    // wrap.
    std::size_t n = std::min({capacity, source.chunk, source.bytes.size() - source.offset});
    if (source.seed != 0) {
        // The generator wraps at 32 bits, and its state stays in the source, so the same seed
        // gives the same pieces again. The 1 + keeps a piece from being 0 bytes, which would look
        // like the end, while bytes are left.
        source.seed = source.seed * 1664525U + 1013904223U;
        n = std::min<std::size_t>(n, 1 + (source.seed >> 8) % 2000);
    }
    // The read fails whole and the offset stays put. With fail_after 100 and offset 60, a read of
    // 40 bytes succeeds and one of 41 gives nothing.
    if (source.fail_after != std::string::npos && source.offset + n > source.fail_after)
        return -1;
    std::memcpy(buffer, source.bytes.data() + source.offset, n);
    source.offset += n;
    return static_cast<long>(n);
}

bool memory_would_wait(void *context)
{
    auto &source = *static_cast<MemorySource *>(context);
    // Counts the tests, not the reads: with wait_every 3, the 3rd, 6th and 9th calls answer true.
    return source.wait_every != 0 && ++source.wait_tests % source.wait_every == 0;
}

std::vector<std::string> read_all(std::string_view bytes, std::size_t block_size, SpeedLevel level,
                                  bool *failed, std::size_t chunk, std::uint32_t seed)
{
    // The level is a type to TestReader but a value here, so at_level calls the lambda with the
    // type that matches.
    return at_level(level, [&]<class Level>(Level) {
        MemorySource source{std::string(bytes), chunk, 0, std::string::npos, seed};
        TestReader<Level> test(source, block_size);
        std::vector<std::string> reads;
        std::string_view line;
        ReadStatus status = ReadStatus::LINE;
        while ((status = test.reader.read_line(line)) == ReadStatus::LINE)
            reads.emplace_back(line);
        // Lines read before a failure are still returned; this flag alone tells a failure from the
        // end.
        if (failed != nullptr)
            *failed = status == ReadStatus::FAILED;
        return reads;
    });
}

std::size_t output_room = std::string::npos;

int node_chunks_left = -1;

// A count of 0 or more is used up and not restored, so a test must set it again before each run. A
// negative one is left alone.
void *failing_node_allocator(std::size_t size)
{
    if (node_chunks_left == 0)
        return nullptr;
    if (node_chunks_left > 0)
        --node_chunks_left;
    return std::malloc(size);
}

std::vector<std::string> reads_by_the_rules(std::string_view bytes)
{
    // CRs go first, because the later rules apply to what is left. In "a\r\rb" the first CR is
    // dropped and the second kept, giving "a\rb"; a CR as the last byte just disappears.
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\r')
            text += bytes[i];
        else if (i + 1 < bytes.size())
            text += bytes[++i];
    }
    // Coming after the CR pass, this also clears "\x1a\r\x1a" at the end, which is by now two 0x1A
    // in a row.
    while (!text.empty() && text.back() == '\x1a')
        text.pop_back();
    std::vector<std::string> reads;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t limit = std::min(MAX_READ_CHARS, text.size() - at);
        std::size_t n = 0;
        while (n < limit && text[at + n] != '\n')
            ++n;
        std::string read;
        if (n < limit) { // a line feed ends it
            read = text.substr(at, n + 1);
            at += n + 1;
        } else if (n == MAX_READ_CHARS) { // a long line: its tail is passed over
            // A line of exactly 1023 characters lands here too: the search starts on its line
            // feed, which is passed over and makes no empty read of its own.
            read = text.substr(at, n);
            const std::size_t feed = text.find('\n', at + n);
            at = feed == std::string::npos ? text.size() : feed + 1;
        } else { // the last line, with no line feed
            read = text.substr(at);
            at = text.size();
        }
        // The cut comes after `at` has moved on, so a zero byte never changes where the next read
        // starts. A read that begins with one is kept as an empty string.
        reads.push_back(read.substr(0, read.find('\0')));
    }
    return reads;
}

namespace {

bool append_to_string(void *context, const char *data, std::size_t size)
{
    auto &text = *static_cast<std::string *>(context);
    // Testing size first keeps output_room - size from wrapping. With room 100 and 90 bytes held,
    // a write of 20 is refused whole, since 90 > 80, and no part of it is kept.
    if (size > output_room || text.size() > output_room - size)
        return false;
    text.append(data, size);
    return true;
}

} // namespace

// The sink keeps a pointer to text_, so the object must stay where it is and only one may be live
// at a time.
CapturedOutput::CapturedOutput() { set_output_sink(append_to_string, &text_); }

CapturedOutput::~CapturedOutput() { set_output_sink(nullptr, nullptr); }

const std::string &CapturedOutput::text()
{
    flush_output();
    return text_;
}

namespace {

// A run as at program start, the table's texts cleared so that nothing of
// one run shows in the next: `scan()`'s status and what it wrote, status 1
// when a write failed.
template <class F> Summary captured(F scan)
{
    session_table = SessionTable{};
    CapturedOutput output;
    int status = scan();
    // text() flushes, so it must come before output_failed(): the last buffered bytes may be the
    // very ones whose write fails.
    std::string text = output.text();
    if (output_failed())
        status = 1;
    return {std::move(text), status};
}

// The single-threaded scan of what `raw` reads.
Summary single_scan(RawInput raw, std::size_t block_size, bool decode_ahead, SpeedLevel level)
{
    const Summary summary = captured([&] {
        std::vector<std::uint64_t> storage(reader_storage_words(block_size));
        LogSource log(raw, decode_ahead);
        return summarise_log(read_log_source, &log, storage, block_size, level);
    });
    await_helpers(); // the decoder thread's reads of `raw`
    return summary;
}

} // namespace

Summary summarise(MemorySource source, std::size_t block_size, bool decode_ahead, SpeedLevel level)
{
    // The source was passed by value, so the run uses up its own copy, and the caller can use the
    // same one for another run.
    return single_scan(RawInput{read_memory, &source}, block_size, decode_ahead, level);
}

Summary summarise(std::string_view log, std::size_t block_size, SpeedLevel level)
{
    return summarise(MemorySource{std::string(log), block_size}, block_size, false, level);
}

namespace {

long read_memory_file_at(void *context, char *buffer, std::size_t capacity, std::uint64_t offset)
{
    auto &file = *static_cast<MemoryFile *>(context);
    // The first read over byte cut_at waits; the others read on meanwhile.
    bool cut_after = false;
    const bool over_cut = file.cut_after ? offset == file.cut_at
                                         : offset <= file.cut_at && file.cut_at - offset < capacity;
    if (over_cut && !file.cutting.exchange(true)) {
        for (int waited = 0; waited < 200 && file.furthest < file.wait_for; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        cut_after = file.cut_after;
        file.cut = !cut_after;
    }
    const bool rewritten = file.cut && !file.rewritten.empty();
    const std::string &bytes = rewritten ? file.rewritten : file.bytes;
    const std::uint64_t written =
        file.grown ? bytes.size() : std::min<std::uint64_t>(file.shown, bytes.size());
    const std::uint64_t size =
        file.cut && !rewritten ? std::min<std::uint64_t>(file.cut_to, written) : written;
    if (cut_after)
        file.cut = true;
    // A bad sector lies inside the file: a read past its end finds the end.
    if (file.bad_at < size && file.bad_at >= offset && file.bad_at - offset < capacity)
        return -1;
    const std::size_t n =
        offset >= size ? 0
                       : static_cast<std::size_t>(std::min<std::uint64_t>(capacity, size - offset));
    std::memcpy(buffer, bytes.data() + offset, n);
    if (offset == file.grow_from && ++file.reads_from_grow >= file.grow_after)
        file.grown = true;
    file.bytes_read += n;
    std::uint64_t seen = file.furthest;
    while (offset + n > seen && !file.furthest.compare_exchange_weak(seen, offset + n)) {
    }
    return static_cast<long>(n);
}

// The file read from its start on, as the single-threaded scan reads one.
struct FileCursor {
    MemoryFile *file;
    std::uint64_t offset;
};

long read_file_cursor(void *context, char *buffer, std::size_t capacity)
{
    auto &cursor = *static_cast<FileCursor *>(context);
    const long got = read_memory_file_at(cursor.file, buffer, capacity, cursor.offset);
    // A failed read or the end leaves the offset alone, so asking again asks for the same place.
    if (got > 0)
        cursor.offset += static_cast<std::uint64_t>(got);
    return got;
}

} // namespace

Summary block_scan_summary(MemoryFile &file, const BlockScanSettings &settings, SpeedLevel level,
                           bool *ran)
{
    bool took = false;
    const BlockInput input{read_memory_file_at, &file,
                           std::min<std::uint64_t>(file.shown, file.bytes.size()),
                           read_memory_file_at};
    const Summary summary =
        captured([&] { return summarise_in_blocks(input, level, settings, took); });
    // The file must outlive the workers' reads; a held worker is the
    // test's to let go.
    if (settings.hold == nullptr)
        await_helpers();
    if (ran != nullptr)
        *ran = took;
    return summary;
}

Summary block_scan_summary(std::string_view log, std::uint64_t block_size, int workers,
                           SpeedLevel level, bool *ran)
{
    MemoryFile file{std::string(log)};
    return block_scan_summary(file, {.workers = workers, .block_size = block_size}, level, ran);
}

Summary stream_scan_summary(MemorySource source, const BlockScanSettings &settings,
                            SpeedLevel level, bool decode_ahead, bool *ran)
{
    bool took = false;
    const auto would_wait = source.wait_every != 0 ? memory_would_wait : nullptr;
    BeforeWait hook;
    const Summary summary = captured([&] {
        LogSource log(RawInput{read_memory, &source, would_wait, before_stream_wait, &hook},
                      decode_ahead);
        return summarise_stream_in_blocks({read_log_source, &log, would_wait, &source}, hook, level,
                                          settings, took);
    });
    if (settings.hold == nullptr)
        await_helpers();
    if (ran != nullptr)
        *ran = took;
    return summary;
}

Summary single_scan_summary(MemoryFile &file, SpeedLevel level, std::size_t read_size)
{
    // Straight through a line reader: the magic test's first read would
    // take another piece than `read_size`.
    FileCursor cursor{&file, 0};
    return captured([&] {
        std::vector<std::uint64_t> storage(reader_storage_words(read_size));
        return summarise_log(read_file_cursor, &cursor, storage, read_size, level);
    });
}

bool same_outcome(const Summary &whole, const Summary &other)
{
    return other.status == whole.status && (whole.status != 0 || other == whole);
}

namespace {

// The input without stray CRs: what a text-mode reader sees of it anyway.
std::string without_crs(std::string_view input)
{
    std::string lf;
    for (char c : input) {
        if (c != '\r')
            lf += c;
    }
    return lf;
}

} // namespace

bool reports_agree(std::string_view input, std::size_t block_size, std::uint32_t seed)
{
    // Taking the CRs out first gives each line feed exactly one CR in crlf. Otherwise "a\r\n"
    // would become "a\r\r\n", whose second CR is kept as text, and the two reports could rightly
    // differ.
    const std::string lf = without_crs(input);
    const std::string crlf = with_crlf(lf);
    const auto pieces = [&](const std::string &log) {
        return summarise(MemorySource{log, DEFAULT_BLOCK_SIZE, 0, std::string::npos, seed},
                         block_size);
    };
    // Both are tested, since added CRs can change the first bytes. Each text is then compared only
    // with itself.
    if (!is_plain_log(lf) || !is_plain_log(crlf)) {
        // Compressed bytes are no text: a CR put before each of their 0x0A
        // bytes makes other data, which may well decode to another report.
        return same_outcome(summarise(lf), pieces(lf)) &&
               same_outcome(summarise(crlf), pieces(crlf));
    }
    const Summary whole = summarise(lf);
    return summarise(crlf) == whole && pieces(lf) == whole && pieces(crlf) == whole;
}

const char *compression_name(Compression format)
{
    switch (format) {
    case Compression::GZIP:
        return "gzip";
    case Compression::ZSTD:
        return "zstd";
    case Compression::XZ:
        return "xz";
    case Compression::BZIP2:
        return "bzip2";
    case Compression::LZ4:
        return "lz4";
    case Compression::LZMA:
        return "lzma";
    case Compression::ZSTD_SKIPPABLE:
        return "pzstd";
    }
    return "?";
}

namespace {

std::string gzip(std::string_view bytes)
{
    // The stateless call must fit everything in one go, so the room is generous: 1000 bytes get
    // 2524.
    std::string out(bytes.size() + bytes.size() / 2 + 1024, '\0');
    isal_zstream stream{};
    isal_deflate_stateless_init(&stream);
    stream.gzip_flag = IGZIP_GZIP;
    stream.end_of_stream = 1;
    stream.flush = NO_FLUSH;
    stream.next_in = reinterpret_cast<std::uint8_t *>(const_cast<char *>(bytes.data()));
    stream.avail_in = static_cast<std::uint32_t>(bytes.size());
    stream.next_out = reinterpret_cast<std::uint8_t *>(out.data());
    stream.avail_out = static_cast<std::uint32_t>(out.size());
    if (isal_deflate_stateless(&stream) != COMP_OK)
        throw std::runtime_error("gzip failed");
    out.resize(stream.total_out);
    return out;
}

std::string zstd(std::string_view bytes)
{
    std::string out(ZSTD_compressBound(bytes.size()), '\0');
    const std::size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3);
    if (ZSTD_isError(n) != 0)
        throw std::runtime_error("zstd failed");
    out.resize(n);
    return out;
}

std::string xz(std::string_view bytes)
{
    std::string out(lzma_stream_buffer_bound(bytes.size()), '\0');
    // Goes in as the position to write from and comes back as the end of the written bytes, so it
    // must start at 0.
    std::size_t n = 0;
    if (lzma_easy_buffer_encode(
            0, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t *>(bytes.data()),
            bytes.size(), reinterpret_cast<std::uint8_t *>(out.data()), &n, out.size()) != LZMA_OK)
        throw std::runtime_error("xz failed");
    out.resize(n);
    return out;
}

std::string bzip2(std::string_view bytes)
{
    // n is the room on the way in and the compressed size on the way out: 1000 bytes get a room of
    // 1610.
    auto n = static_cast<unsigned>(bytes.size() + bytes.size() / 100 + 600);
    std::string out(n, '\0');
    if (BZ2_bzBuffToBuffCompress(out.data(), &n, const_cast<char *>(bytes.data()),
                                 static_cast<unsigned>(bytes.size()), 1, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2 failed");
    out.resize(n);
    return out;
}

std::string lz4(std::string_view bytes)
{
    LZ4F_preferences_t preferences{};
    preferences.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    std::string out(LZ4F_compressFrameBound(bytes.size(), &preferences), '\0');
    const std::size_t n =
        LZ4F_compressFrame(out.data(), out.size(), bytes.data(), bytes.size(), &preferences);
    if (LZ4F_isError(n) != 0)
        throw std::runtime_error("lz4 failed");
    out.resize(n);
    return out;
}

std::string lzma_alone(std::string_view bytes)
{
    lzma_options_lzma options{};
    lzma_lzma_preset(&options, 0);
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&stream, &options) != LZMA_OK)
        throw std::runtime_error("lzma failed");
    std::string out(bytes.size() + bytes.size() / 2 + 1024, '\0');
    stream.next_in = reinterpret_cast<const std::uint8_t *>(bytes.data());
    stream.avail_in = bytes.size();
    stream.next_out = reinterpret_cast<std::uint8_t *>(out.data());
    stream.avail_out = out.size();
    const lzma_ret result = lzma_code(&stream, LZMA_FINISH);
    out.resize(out.size() - stream.avail_out);
    lzma_end(&stream);
    if (result != LZMA_STREAM_END)
        throw std::runtime_error("lzma failed");
    return out;
}

} // namespace

std::string compress(Compression format, std::string_view bytes)
{
    switch (format) {
    case Compression::GZIP:
        return gzip(bytes);
    case Compression::ZSTD:
        return zstd(bytes);
    case Compression::XZ:
        return xz(bytes);
    case Compression::BZIP2:
        return bzip2(bytes);
    case Compression::LZ4:
        return lz4(bytes);
    case Compression::LZMA:
        return lzma_alone(bytes);
    case Compression::ZSTD_SKIPPABLE:
        // A skippable frame's magic, its size, and what it holds.
        return std::string("\x50\x2a\x4d\x18\x04\0\0\0skip", 12) + zstd(bytes);
    }
    return {};
}
