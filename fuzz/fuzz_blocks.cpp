// The block scan against the single-threaded scan: the log, after five
// bytes of settings, read as a file in blocks, must give the
// single-threaded report and status of the same file, fatal ends included.
// The settings: the block size (1 byte up), whether workers follow
// sessions (in half the blocks of 200 bytes or less; in all larger ones),
// the workers (2 or 3), the level, a fault (none, a read that fails over
// one byte, or the file cut short once its size was taken) and the fault's
// offset, whether the tracking thread waits for each block's worker (so
// that what a worker made meets every block), whether the tracking thread
// reads a block ahead as a worker before it passes each, after how many
// chunks of recipient nodes memory runs out, how much output may be
// written before a write fails, and, with no fault, the size of each read. The same bytes
// read as a stream (cut where the file was, failing after the byte where
// the file's read failed), in pieces of random size and at times about to
// wait (unless output is limited), must give the single-threaded report of
// that stream.
#include "harness.h"
#include "tracking/session_table.h"

#include <cstdlib>
#include <iterator>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 5)
        return 0;
    const std::uint64_t block_size = 1 + data[0] % 300;
    const int workers = 2 + data[1] % 2;
    const int fault = data[1] / 2 % 3;
    const SpeedLevel level = LEVELS[data[1] / 8 % LEVELS.size()];
    const bool wait = data[1] >= 128;
    const bool follow = data[0] % 2 == 0 || block_size > 200;
    const bool fill_ahead = data[3] >= 128;
    const std::uint64_t offset = data[2] | std::uint64_t{data[3]} << 8;
    const int chunks = data[4] % 8 < 7 ? data[4] % 8 : -1;
    const std::size_t room =
        data[4] / 8 % 8 < 7 ? std::size_t{64} << (data[4] / 8 % 8) : std::string::npos;
    constexpr std::size_t READ_SIZES[] = {DEFAULT_BLOCK_SIZE, 1, 64, 97, 1024};
    const std::size_t read_size =
        fault == 0 ? READ_SIZES[data[4] / 64 % std::size(READ_SIZES)] : DEFAULT_BLOCK_SIZE;
    const std::string_view log(reinterpret_cast<const char *>(data) + 5, size - 5);
    // A log that begins with a format's magic is no plain log: the entry
    // never reads such a file in blocks.
    if (!is_plain_log(log) || (fault == 2 && !is_plain_log(log.substr(0, offset))))
        return 0;
    const auto file = [&](MemoryFile &f) {
        f.bytes = std::string(log);
        if (fault == 1)
            f.bad_at = offset;
        if (fault == 2) {
            f.cut = true;
            f.cut_to = offset;
        }
    };
    set_node_allocator(failing_node_allocator);
    output_room = room;
    MemoryFile blocks_file;
    file(blocks_file);
    node_chunks_left = chunks;
    bool ran = false;
    const Summary blocks = block_scan_summary(blocks_file,
                                              {.workers = workers,
                                               .block_size = block_size,
                                               .read_size = read_size,
                                               .wait_for_workers = wait,
                                               .follow_sessions = follow,
                                               .always_fill_ahead = fill_ahead},
                                              level, &ran);
    MemoryFile single_file;
    file(single_file);
    node_chunks_left = chunks;
    const Summary single = single_scan_summary(single_file, level);
    // What is written before a write fails depends on when the report so
    // far is written out, which a read about to wait decides: with a
    // limit, no read is.
    const std::string stream_bytes(fault == 2 ? log.substr(0, offset) : log);
    const std::size_t wait_every = room == std::string::npos ? data[3] % 4U : 0;
    // A byte at a time where a read fails, so that both scans read every
    // byte before it.
    const auto stream_source = [&] {
        return fault == 1 ? MemorySource{stream_bytes, 1, 0, offset, 0, wait_every}
                          : MemorySource{stream_bytes,
                                         DEFAULT_BLOCK_SIZE,
                                         0,
                                         std::string::npos,
                                         static_cast<std::uint32_t>(offset | 1U),
                                         wait_every};
    };
    node_chunks_left = chunks;
    bool stream_ran = false;
    const Summary stream = stream_scan_summary(stream_source(),
                                               {.workers = workers,
                                                .block_size = block_size,
                                                .wait_for_workers = wait,
                                                .follow_sessions = follow},
                                               level, false, &stream_ran);
    node_chunks_left = chunks;
    const Summary single_stream = summarise(stream_source(), DEFAULT_BLOCK_SIZE, false, level);
    set_node_allocator(nullptr);
    output_room = std::string::npos;
    if (!ran || blocks != single || !stream_ran || stream != single_stream)
        std::abort();
    return 0;
}
