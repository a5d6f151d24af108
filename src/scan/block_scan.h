// The parallel scan's contract: a plain regular file, or a stream (a pipe,
// a FIFO, a compressed log's decoded bytes), read on several cores. Block
// workers each take whole blocks and read them by the line rules (the
// reader, the skip rules, the field parse, the tag and the keyword). A
// session whose "New client" line lies in its block a worker follows by
// the tracker's rules and reports itself; what needs the whole table (the
// record a session takes, a session that began before the block, a report
// that shows a record's last sender) it hands on to the tracking thread,
// the calling thread, which takes what each block handed on in log order,
// so the report is the single-threaded scan's to the byte. Where each job
// lives: the events in scan/events.h, the follower in scan/follower.h, the
// ring of slots and the workers in scan/ring.h, the tracking thread's
// passing of each block in scan/pass.h, a file's blocks in
// scan/file_blocks.cpp, a stream's spool in scan/stream_spool.cpp, the
// choice of scan in scan/plan.h.
//
// A file's block k nominally spans bytes [k * B, (k + 1) * B). It starts
// just after the first line feed in [k * B - 1, (k + 1) * B - 1) (block 0
// at 0), and ends where the next block that has such a line feed starts:
// every line feed ends a line, whatever came before it (a CR before it is
// dropped, and the tail of a long line ends there too), so each block
// reads as the whole file would read there. A block with no line feed in
// its span lies inside one line and is empty; the block that line begins
// in reads it, once. A stream's blocks are cut by the tracking thread, at
// line feeds, as the stream arrives.
//
// The tracking thread never waits for a worker: a block that is not read
// yet when its turn comes, or that a worker could not read whole (a read
// failed, the file ended early, its events did not fit), it reads and
// tracks itself, the single-threaded way, and the worker's work on it is
// dropped. It shares no lock with the workers, and the scan returns as
// soon as its report is made, whatever they are doing (see
// base/threads.h). While a worker still reads the block it comes to, it
// first reads the next free block of the file itself, as a worker would,
// once, from what needs no disk. Its own reads keep to the single-threaded
// scan's grid of DEFAULT_BLOCK_SIZE reads from the file's start, so a read
// that fails ends the report where a single-threaded scan's would, and a
// file that ends early (cut while read) ends the scan there. What lies
// past the last block, whatever the file grows by included, it reads the
// same way.
#ifndef VESTREL_BLOCK_SCAN_H
#define VESTREL_BLOCK_SCAN_H

#include "base/threads.h"
#include "input/log_reader.h"
#include "rules/levels.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// The nominal size of a block.
inline constexpr std::uint64_t SCAN_BLOCK_SIZE = std::uint64_t{1} << 20;
// The most a stream's block holds. Smaller than a file's: where a stream's
// writer pauses, the tracking thread reads the newest blocks itself, which
// their workers had only begun; through cat, blocks of 1 MiB took longer.
inline constexpr std::uint64_t STREAM_BLOCK_SIZE = std::uint64_t{256} << 10;

// Up to `capacity` bytes from byte `offset` of the file: the count, 0 at
// its end, or a negative value when the read failed. Any thread may call
// it at any time.
using PositionalRead = long (*)(void *context, char *buffer, std::size_t capacity,
                                std::uint64_t offset);

// A regular file as the block scan reads it: `read_at`, and the same read
// refused (a negative count) wherever it would wait for the disk, for the
// reads that the tracking thread makes ahead of its turn, which must never
// hold it up where a single scan would not be; null when the file has
// none, and then it makes none.
struct BlockInput {
    PositionalRead read_at;
    void *context;
    std::uint64_t size; // when the scan begins
    PositionalRead read_at_now = nullptr;
};

// For the tests: while `on`, the first worker stops before each read, and
// the scan begins once it has stopped (counted in `stopped`). The tests
// turn it off, and notify `on`, to let the worker go.
struct WorkerHold {
    std::atomic<bool> on{true};
    std::atomic<int> stopped{0};
};

struct BlockScanSettings {
    int workers;
    std::uint64_t block_size = SCAN_BLOCK_SIZE; // the tests choose small ones
    // The single-threaded scan's read size, whose grid every read of lines
    // keeps to; the tests choose small ones.
    std::size_t read_size = DEFAULT_BLOCK_SIZE;
    ThreadStart start_thread = pthread_create;
    // For the tests: the tracking thread waits for each block's worker, so
    // that every block a worker can read whole comes to it from the worker.
    bool wait_for_workers = false;
    // Whether workers follow the sessions that open in their blocks; if
    // not, they hand on every session line.
    bool follow_sessions = true;
    // For the tests: before it passes each block of a file, the tracking
    // thread reads the next free block as a worker would, whether or not
    // a worker is still on the block it comes to.
    bool always_fill_ahead = false;
    WorkerHold *hold = nullptr; // for the tests (see WorkerHold)
};

// Sets up the table and scans `input`, a plain regular file, at `level`,
// reporting each finished transaction; then releases every list. Returns
// the exit status, as summarise_log does, perhaps before every worker has
// left: `input` must serve their reads until helpers_gone(). Sets `ran` to false, with
// nothing read or printed, when no worker could be started or their memory
// could not be had: the single-threaded scan is then the caller's to run.
int summarise_in_blocks(const BlockInput &input, SpeedLevel level,
                        const BlockScanSettings &settings, bool &ran);

// A stream (a pipe, a FIFO, a compressed log's decoded bytes) as the block
// scan reads it. Its reads come in order, through `read`, on the tracking
// thread alone, which cuts what arrives into blocks that end at a line
// feed, held in memory for the workers to read. Before a read that would
// wait for the log's writer, the stream's reader (input/log_source.h)
// calls the hook that `before_wait` names (see BeforeWait): the tracking
// thread then tracks every whole line that has arrived and writes out the
// report so far, as the single-threaded scan does before such a read.
struct StreamInput {
    ReadFunction read;
    void *context;
    // Whether a read would wait now; null for a stream whose reads never
    // wait for a writer (a regular file decompressed ahead).
    bool (*would_wait)(void *wait_context) = nullptr;
    void *wait_context = nullptr;
};

// What happens before a stream's read that would wait: while a block scan
// of the stream runs, the scan's hook; otherwise the report so far is
// written out. before_stream_wait(&hook) is what the stream's reader calls.
struct BeforeWait {
    bool (*call)(void *scan) = nullptr;
    void *scan = nullptr;
};
bool before_stream_wait(void *before_wait) noexcept;

// The same as summarise_in_blocks, for a stream, with `hook` set to the
// scan's own while it runs. Blocks are settings.block_size bytes at most.
// `ran` is false, with nothing read or printed, when no worker could be
// started or their memory could not be had.
int summarise_stream_in_blocks(const StreamInput &input, BeforeWait &hook, SpeedLevel level,
                               const BlockScanSettings &settings, bool &ran);

// What the last block scan of this process did, for the benchmark and the
// tests: the blocks the tracking thread passed, how many of them it read
// itself, and how often a worker found no free slot (the tracking thread
// being a ring of blocks behind); and of the session lines in the blocks
// that workers read, how many they handed on for the tracking thread to
// track (the rest they resolved themselves); and for a stream, how many of
// its reads were about to wait, each first tracking what had arrived; and
// the tracking thread's CPU time over the wall time from the workers'
// start to the scan's end.
struct BlockScanCounts {
    std::uint64_t blocks = 0;
    std::uint64_t read_by_tracker = 0;
    std::uint64_t filled_ahead = 0; // by the tracking thread, as a worker
    std::uint64_t worker_waits = 0;
    std::uint64_t worker_rests = 0; // a worker's block waited for its CPU: it rested
    std::uint64_t session_lines = 0;
    std::uint64_t lines_handed_on = 0;
    std::uint64_t waits_before_reads = 0;
    std::uint64_t tracker_cpu_ns = 0;
    std::uint64_t tracker_wall_ns = 0;
};
BlockScanCounts block_scan_counts() noexcept;

#endif
