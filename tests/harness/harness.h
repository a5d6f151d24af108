// What the unit tests and the fuzz targets share: a log in memory that
// arrives in pieces of chosen sizes, a whole summary run with its output
// caught, the properties that no input may break, and compressing a log in
// each format the program reads.
#ifndef VESTREL_HARNESS_H
#define VESTREL_HARNESS_H

#include "input/log_reader.h"
#include "rules/levels.h"
#include "scan/block_scan.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

// Every level this build holds, for the tests that run each one against
// plain; level_name() names them in a trace.
inline constexpr auto LEVELS = COMPILED_LEVELS;

// A log line with `thread` at the tag column and `message` at the message
// column, a date and time before them, and a line feed.
std::string line_of(const std::string &thread, const std::string &message,
                    const std::string &stamp = "2026-12-21 08:14:03");

// `text` with a CR put before each line feed.
std::string with_crlf(std::string_view text);

// Whether the log is read as it stands, with no format's magic at its start.
bool is_plain_log(std::string_view log);

// Hands out `bytes` at most `chunk` bytes a call, or, when `seed` is not 0,
// pieces of random size up to 2000; when `fail_after` is set, the read that
// would pass that offset fails instead. As a pipe's, every `wait_every`th
// read would wait (memory_would_wait), when that is not 0.
struct MemorySource {
    std::string bytes;
    std::size_t chunk = DEFAULT_BLOCK_SIZE;
    std::size_t offset = 0;
    std::size_t fail_after = std::string::npos;
    std::uint32_t seed = 0;
    std::size_t wait_every = 0;
    std::size_t wait_tests = 0;
};

long read_memory(void *context, char *buffer, std::size_t capacity);
bool memory_would_wait(void *context);

// A line reader at `Level` straight over `source`, with its own storage.
template <class Level> struct TestReader {
    explicit TestReader(MemorySource &source, std::size_t block_size = DEFAULT_BLOCK_SIZE)
        : storage(reader_storage_words(block_size)),
          reader(read_memory, &source, storage, block_size)
    {
    }
    std::vector<std::uint64_t> storage;
    LineReader<Level> reader;
};

// Every read's text at `level`, in order, until the end or a failure;
// `failed` tells which. The source hands out pieces of `chunk` bytes, or of
// random size when `seed` is not 0.
std::vector<std::string> read_all(std::string_view bytes, std::size_t block_size, SpeedLevel level,
                                  bool *failed = nullptr, std::size_t chunk = DEFAULT_BLOCK_SIZE,
                                  std::uint32_t seed = 0);

// The reads of `bytes` as the reading rules put them, byte by byte and
// with nothing of the reader's: each CR dropped and the byte after it kept
// as it is, a run of 0x1A that reaches the end dropped, then reads of the
// characters up to and including the next line feed, at most 1023 of them,
// the rest of a longer line passed over up to and including its line feed,
// and each read's text cut at its first zero byte.
std::vector<std::string> reads_by_the_rules(std::string_view bytes);

struct Summary {
    std::string output;
    int status;
    bool operator==(const Summary &) const = default;
};

// The whole summary of `source` (compressed or not) read in blocks of
// `block_size` at `level`, as at program start: the table's texts cleared,
// so that nothing of one run shows in the next, and the output caught. With
// `decode_ahead`, a compressed log is decompressed on its own thread.
Summary summarise(MemorySource source, std::size_t block_size = DEFAULT_BLOCK_SIZE,
                  bool decode_ahead = false, SpeedLevel level = best_level());
Summary summarise(std::string_view log, std::size_t block_size = DEFAULT_BLOCK_SIZE,
                  SpeedLevel level = best_level());

// A regular file in memory, read by offset from any thread, with the
// faults that a disk and a log's writer bring. A read that covers byte
// `bad_at` fails, as at a bad sector. The first read that covers byte
// `cut_at` first waits (a while at most) until some other read has reached
// `wait_for`, as a worker ahead would, and then the file is cut to `cut_to`
// bytes, as a copytruncate rotation cuts it; with `cut_after`, the file is
// cut only once a read from byte `cut_at` itself has returned what it held
// before.
struct MemoryFile {
    static constexpr std::uint64_t NEVER = std::numeric_limits<std::uint64_t>::max();
    std::string bytes;
    std::uint64_t bad_at = NEVER;
    std::uint64_t cut_at = NEVER;
    std::uint64_t cut_to = 0;
    std::uint64_t wait_for = 0;
    bool cut_after = false;
    // With `rewritten`, the file is not cut but holds those bytes from then
    // on, as a log rewritten in place.
    std::string rewritten{};
    // A file still being written: it holds `shown` bytes, the size the scan
    // first sees, until `grow_after` reads from byte `grow_from` have
    // returned, and then all of them.
    std::uint64_t shown = NEVER;
    std::uint64_t grow_from = NEVER;
    int grow_after = 1;
    std::atomic<int> reads_from_grow{0};
    std::atomic<bool> grown{false};
    // What the reads did.
    std::atomic<bool> cutting{false};
    std::atomic<bool> cut{false};
    std::atomic<std::uint64_t> furthest{0};
    std::atomic<std::uint64_t> bytes_read{0};
};

// The summary of `file` read by the block scan as at program start, with
// `settings`, at `level`; `ran` tells whether the block scan took it.
Summary block_scan_summary(MemoryFile &file, const BlockScanSettings &settings, SpeedLevel level,
                           bool *ran = nullptr);
// The same for a file that holds `log`, in blocks of `block_size` bytes.
Summary block_scan_summary(std::string_view log, std::uint64_t block_size, int workers,
                           SpeedLevel level, bool *ran = nullptr);
// The summary of `source` read as a stream (a pipe, or a compressed log's
// decoded bytes, decoded ahead with `decode_ahead`) by the block scan, with
// `settings`, at `level`; `ran` tells whether the block scan took it.
Summary stream_scan_summary(MemorySource source, const BlockScanSettings &settings,
                            SpeedLevel level, bool decode_ahead = false, bool *ran = nullptr);

// The summary of `file`, a plain log, by the single-threaded scan, whose reads of
// `read_size` bytes go from the file's start on, as a regular file's do.
Summary single_scan_summary(MemoryFile &file, SpeedLevel level = best_level(),
                            std::size_t read_size = DEFAULT_BLOCK_SIZE);

// What a compressed log is held to when it is read another way (in other
// pieces, or decoded ahead): the same report when it read whole, and of a
// damaged one, perhaps more or less decoded before the fault, but the same
// failure.
bool same_outcome(const Summary &whole, const Summary &other);

// A node allocator (tracking/session_table.h) that gives `node_chunks_left`
// more chunks, then none: no limit while it is negative.
extern int node_chunks_left;
void *failing_node_allocator(std::size_t size);

// The most a CapturedOutput takes: a write that would pass it fails, as
// on a full disk. No limit unless a test sets one.
extern std::size_t output_room;

// Catches buffered output into a string for as long as it lives.
class CapturedOutput {
  public:
    CapturedOutput();
    ~CapturedOutput();
    CapturedOutput(const CapturedOutput &) = delete;
    CapturedOutput &operator=(const CapturedOutput &) = delete;
    // Flushes and returns everything written so far.
    const std::string &text();

  private:
    std::string text_;
};

// Whether the input's report stays the same with LF and with CR LF line
// ends, in one piece and read in blocks of `block_size` that arrive in
// pieces chosen by `seed`. An input that begins with a compressed format's
// magic is no text: it is held only to reading alike in any pieces, and,
// when damaged, to failing in any pieces.
bool reports_agree(std::string_view input, std::size_t block_size, std::uint32_t seed);

// ZSTD_SKIPPABLE is a zstd frame after a skippable frame, as pzstd writes
// its files.
enum class Compression { GZIP, ZSTD, XZ, BZIP2, LZ4, LZMA, ZSTD_SKIPPABLE };
inline constexpr Compression COMPRESSIONS[] = {
    Compression::GZIP,          Compression::ZSTD, Compression::XZ,
    Compression::BZIP2,         Compression::LZ4,  Compression::LZMA,
    Compression::ZSTD_SKIPPABLE};
const char *compression_name(Compression format);

// `bytes` compressed as one member (gzip member, zstd or lz4 frame, xz,
// lzma or bzip2 stream) of `format`.
std::string compress(Compression format, std::string_view bytes);

#endif
