// The block scan against the single-threaded scan: the log, after eight
// bytes of settings, read as a file in blocks, must give the
// single-threaded report and status of the same file, fatal ends included.
//
// The settings:
//   0, 1  the block size, 1 to 4096 bytes (byte 0, and byte 1's low four
//         bits times 256), so that blocks of a few lines and blocks of
//         whole transactions are both reached;
//   1     whether workers follow sessions (always in blocks past 200
//         bytes), whether the tracking thread waits for each block's worker
//         (so that what a worker made meets every block), whether it reads
//         a block ahead as a worker before it passes each, and whether the
//         stream below is a compressed log's;
//   2     the workers (2 or 3), the level, and a fault: none, a read that
//         fails over one byte, the file cut short once its size was taken,
//         or a file still being written, which grows past the size the
//         scan first sees once a read has reached it;
//   3-5   the fault's offset (24 bits, so that it lies in any read);
//   6     after how many chunks of recipient nodes memory runs out, and how
//         much output may be written before a write fails;
//   7     the size of each read, the compressed stream's format, and after
//         how many thread starts the next one fails.
//
// The same bytes read as a stream (cut where the file was, failing after
// the byte where the file's read failed, or compressed whole), in pieces of
// random size and at times about to wait (unless output is limited), must
// give the single-threaded report of that stream.
#include "harness.h"
#include "tracking/session_table.h"

#include <atomic>
#include <cstdlib>
#include <iterator>

namespace {

std::atomic<int> starts_left{-1};

// pthread_create while starts are left, then a failure, as when the
// process may have no more threads.
int failing_start(pthread_t *thread, const pthread_attr_t *attributes, void *(*run)(void *),
                  void *argument)
{
    if (starts_left >= 0 && starts_left.fetch_sub(1) <= 0)
        return EAGAIN;
    return pthread_create(thread, attributes, run, argument);
}

enum Fault { NONE, BAD_READ, CUT, GROWING, FAULTS };

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    constexpr std::size_t SETTINGS = 8;
    if (size < SETTINGS)
        return 0;
    const std::uint64_t block_size = 1 + data[0] + (data[1] % 16) * std::uint64_t{256};
    const bool follow = (data[1] & 16) != 0 || block_size > 200;
    const bool wait = (data[1] & 32) != 0;
    const bool fill_ahead = (data[1] & 64) != 0;
    const bool compressed_stream = (data[1] & 128) != 0;
    const int workers = 2 + data[2] % 2;
    const auto fault = static_cast<Fault>(data[2] / 2 % FAULTS);
    const SpeedLevel level = LEVELS[data[2] / 8 % LEVELS.size()];
    const std::uint64_t offset =
        data[3] | std::uint64_t{data[4]} << 8 | std::uint64_t{data[5]} << 16;
    const int chunks = data[6] % 8 < 7 ? data[6] % 8 : -1;
    const std::size_t room =
        data[6] / 8 % 8 < 7 ? std::size_t{64} << (data[6] / 8 % 8) : std::string::npos;
    constexpr std::size_t READ_SIZES[] = {DEFAULT_BLOCK_SIZE, 1, 64, 97, 1024};
    const std::size_t read_size = READ_SIZES[data[7] % std::size(READ_SIZES)];
    const Compression format = COMPRESSIONS[data[7] / 8 % std::size(COMPRESSIONS)];
    const int thread_starts = data[7] / 32 < 3 ? data[7] / 32 : -1;
    const std::string_view log(reinterpret_cast<const char *>(data) + SETTINGS, size - SETTINGS);
    // A log that begins with a format's magic is no plain log: the entry
    // never reads such a file in blocks.
    if (!is_plain_log(log) || (fault == CUT && !is_plain_log(log.substr(0, offset))) ||
        (fault == GROWING && !is_plain_log(log.substr(0, offset))))
        return 0;
    const auto file = [&](MemoryFile &f) {
        f.bytes = std::string(log);
        if (fault == BAD_READ)
            f.bad_at = offset;
        if (fault == CUT) {
            f.cut = true;
            f.cut_to = offset;
        }
        if (fault == GROWING) {
            f.shown = offset;
            f.grow_from = offset / read_size * read_size;
        }
    };
    set_node_allocator(failing_node_allocator);
    output_room = room;
    MemoryFile blocks_file;
    file(blocks_file);
    node_chunks_left = chunks;
    starts_left = thread_starts;
    bool ran = false;
    const Summary blocks = block_scan_summary(blocks_file,
                                              {.workers = workers,
                                               .block_size = block_size,
                                               .read_size = read_size,
                                               .start_thread = failing_start,
                                               .wait_for_workers = wait,
                                               .follow_sessions = follow,
                                               .always_fill_ahead = fill_ahead},
                                              level, &ran);
    starts_left = -1;
    // No worker started: the entry runs the single scan instead.
    const bool none_started = thread_starts == 0;
    // A file that grew while read: the report of all of it, or of what it
    // held when the scan began.
    MemoryFile single_file;
    if (fault == GROWING)
        single_file.bytes = std::string(log);
    else
        file(single_file);
    node_chunks_left = chunks;
    bool blocks_right = blocks == single_scan_summary(single_file, level, read_size);
    if (fault == GROWING && !blocks_right) {
        MemoryFile as_it_was;
        as_it_was.bytes = std::string(log.substr(0, offset));
        node_chunks_left = chunks;
        blocks_right = blocks == single_scan_summary(as_it_was, level, read_size);
    }
    // What is written before a write fails depends on when the report so
    // far is written out, which a read about to wait decides: with a
    // limit, no read is.
    const std::string plain_stream(fault == CUT ? log.substr(0, offset) : log);
    const bool compress_stream = compressed_stream && fault != BAD_READ;
    const std::string stream_bytes =
        compress_stream ? compress(format, plain_stream) : plain_stream;
    const std::size_t wait_every = room == std::string::npos ? data[3] % 4U : 0;
    // A byte at a time where a read fails, so that both scans read every
    // byte before it.
    const auto stream_source = [&] {
        return fault == BAD_READ ? MemorySource{stream_bytes, 1, 0, offset, 0, wait_every}
                                 : MemorySource{stream_bytes,
                                                DEFAULT_BLOCK_SIZE,
                                                0,
                                                std::string::npos,
                                                static_cast<std::uint32_t>(offset | 1U),
                                                wait_every};
    };
    node_chunks_left = chunks;
    starts_left = thread_starts;
    bool stream_ran = false;
    const Summary stream = stream_scan_summary(stream_source(),
                                               {.workers = workers,
                                                .block_size = block_size,
                                                .start_thread = failing_start,
                                                .wait_for_workers = wait,
                                                .follow_sessions = follow},
                                               level, false, &stream_ran);
    starts_left = -1;
    node_chunks_left = chunks;
    const Summary single_stream = summarise(stream_source(), DEFAULT_BLOCK_SIZE, false, level);
    set_node_allocator(nullptr);
    output_room = std::string::npos;
    if (none_started ? ran || stream_ran || !blocks.output.empty()
                     : !ran || !blocks_right || !stream_ran)
        std::abort();
    if (stream_ran && stream != single_stream)
        std::abort();
    return 0;
}
