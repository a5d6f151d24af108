// The ring of slots that block workers fill and the tracking thread
// passes, shared by the scans of a file and of a stream: the slots' states
// and their hand-over, the worker loop, thread start, and the tracking
// thread's passing of each block. What differs, how a block is found and
// read and how many there are, the scan gives as `Blocks`: a type with
// available(scan) and read_block<Level>(scan, worker, k, slot).
//
// The threads share no lock. Each slot's state is one atomic word, which a
// worker moves from open to filling to done, and the tracking thread from
// done, or from open or filling, on to its next block; a worker that
// finds its block dropped opens the slot itself. Workers wait for a free
// slot on a word the tracking thread bumps, whose wake never blocks. So a
// worker that the machine gives no CPU, or whose read hangs, holds up no
// more than the blocks it holds, which the tracking thread reads itself.
// All memory is had before the first worker starts, by the calling thread:
// a worker allocates nothing.
#ifndef VESTREL_RING_H
#define VESTREL_RING_H

#include "base/pace.h"
#include "base/threads.h"
#include "input/log_reader.h"
#include "rules/log_line.h"
#include "scan/block_scan.h"
#include "scan/events.h"
#include "scan/follower.h"
#include "scan/scan_loop.h"
#include "tracking/session_table.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace parallel_scan {

// A worker's frames hold no buffer: its reader's storage and its search
// buffer are the calling thread's allocations.
constexpr std::size_t WORKER_STACK_SIZE = std::size_t{256} * 1024;

// What a slot holds, kept in its word beside the block it is for (see
// word_of).
enum SlotState : std::uint64_t {
    OPEN = 0,    // free for its block, which no worker has taken
    FILLING = 1, // a worker reads its block into it
    DONE = 2,    // read, for the tracking thread to take
    DROPPED = 3, // passed while a worker read it: the worker opens it again
};
constexpr std::uint64_t word_of(std::uint64_t block, SlotState state) noexcept
{
    return block << 2 | state;
}
constexpr std::uint64_t block_of(std::uint64_t word) noexcept { return word >> 2; }
constexpr SlotState state_of(std::uint64_t word) noexcept
{
    return static_cast<SlotState>(word & 3);
}
// A slot's word is compared and swapped by threads that take no lock, on
// every processor the program is built for.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

struct Slot {
    std::atomic<std::uint64_t> word{0};
    // The rest is written by the worker that fills the slot, and read by
    // the tracking thread once the word says it is done.
    // Read from its start to its end, or found empty: what follows holds.
    bool whole = false;
    bool empty = false; // no line feed in the block's span
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // just after the line feed that ends it
    char *events = nullptr; // the scan's event memory, slot_capacity bytes
    std::size_t used = 0;
    std::uint64_t session_lines = 0;   // read in the block
    std::uint64_t lines_handed_on = 0; // of them, as LINE events
    // The most recipients the block's lines may have in the lists at once
    // beyond those listed at its start, counting a release only where the
    // worker knows its size. While the lists have room for that many, no
    // memory is asked for inside the block, by either scan.
    std::size_t node_peak = 0;
    // A file's: what the read that found the block's last line feed held
    // after it (read_size bytes of room). Where the tracking thread reads
    // on from the block's end itself, it starts with these, so that it
    // never reads again a piece of the file that a worker has read part
    // of: a file cut meanwhile ends where a single scan could end.
    char *tail = nullptr;
    std::size_t tail_size = 0;
};

// A stream's block: where in the spool its bytes are. Packed in one word,
// which a worker reads as it takes the block.
struct SealedBlock {
    std::size_t buffer = 0;
    std::size_t offset = 0;
    std::size_t size = 0;
};
constexpr int SEALED_BITS = 24; // of an offset and a size
constexpr std::uint64_t MAX_STREAM_BLOCK = std::uint64_t{1} << SEALED_BITS;
static_assert(STREAM_BLOCK_SIZE <= MAX_STREAM_BLOCK);

constexpr std::uint64_t pack(const SealedBlock &block) noexcept
{
    return std::uint64_t{block.buffer} << (2 * SEALED_BITS) |
           std::uint64_t{block.offset} << SEALED_BITS | block.size;
}
constexpr SealedBlock unpack(std::uint64_t word) noexcept
{
    constexpr std::uint64_t MASK = MAX_STREAM_BLOCK - 1;
    return {static_cast<std::size_t>(word >> (2 * SEALED_BITS)),
            static_cast<std::size_t>((word >> SEALED_BITS) & MASK),
            static_cast<std::size_t>(word & MASK)};
}

// One of a stream's block buffers. It holds a block from when the tracking
// thread begins to fill it until it has passed the block, and no worker
// reads it while another block is put in it: a worker pins the buffer of
// the block it takes, until it is done with it.
struct SpoolBuffer {
    char *bytes = nullptr;
    bool in_use = false; // the tracking thread's alone
    std::atomic<int> pins{0};
};

struct BlockScan;

struct Worker {
    BlockScan *scan = nullptr;
    PositionalRead read_at = nullptr; // the file's read, or for the tracking thread's, its read now
    std::vector<std::uint64_t> storage; // its line reader's
    std::unique_ptr<char[]> chunk;      // read_size bytes, for the search of a block's start
    std::unique_ptr<SessionViews> views;
    WorkerHold *hold = nullptr; // the tests' hold, on the first worker
};

// What the tracking thread and the workers share. It lives until the last
// of them lets go of it: a worker may still be on its way out, or held up
// in a read, when the scan is over.
struct BlockScan {
    BlockInput input; // a file's; none for a stream
    std::uint64_t block_size;
    std::size_t read_size;
    bool wait_for_workers;
    bool follow_sessions;
    bool always_fill_ahead;
    WorkerHold *hold;
    std::uint64_t file_blocks;
    // A stream's blocks sealed so far, by the tracking thread alone.
    std::atomic<std::uint64_t> sealed_blocks{0};
    std::size_t ring = 0;
    std::size_t slot_capacity; // event bytes a slot holds
    std::unique_ptr<char[]> event_memory;
    std::unique_ptr<Slot[]> slots;
    std::unique_ptr<char[]> held_copy; // read_size bytes, the tracking thread's (see HeldTail)
    std::vector<Worker> workers;
    Worker helper; // the tracking thread's, for the blocks it reads ahead as a worker
    // A stream's: its block buffers, and, at k % ring, where block k is.
    std::unique_ptr<char[]> spool_memory;
    std::unique_ptr<SpoolBuffer[]> spool;
    std::size_t spool_size = 0;
    std::unique_ptr<std::atomic<std::uint64_t>[]> sealed;
    int running = 0; // workers started; the tracking thread's
    // Blocks the tracking thread has passed: a worker's read of a passed
    // block is wasted.
    std::atomic<std::uint64_t> passed{0};
    std::atomic<std::uint32_t> stop{0}; // 1 once the scan is over; parked workers wait on it
    // Bumped when a slot may have become free, or a block sealed, or the
    // scan is over: what a worker with nothing to take waits on.
    std::atomic<std::uint32_t> work_signal{0};
    std::atomic<int> workers_waiting{0}; // on work_signal: only then is a wake a system call
    // Bumped when a block is done, in the tests' waiting mode.
    std::atomic<std::uint32_t> done_signal{0};
    std::atomic<std::uint64_t> worker_waits{0};
    std::atomic<std::uint64_t> worker_rests{0};
    std::atomic<int> holders{1}; // the tracking thread, and each worker started
    BlockScanCounts counts;      // the tracking thread's

    BlockScan(const BlockInput &file, const BlockScanSettings &settings) noexcept
        : input(file), block_size(settings.block_size), read_size(settings.read_size),
          wait_for_workers(settings.wait_for_workers), follow_sessions(settings.follow_sessions),
          always_fill_ahead(settings.always_fill_ahead), hold(settings.hold),
          file_blocks((file.size + block_size - 1) / block_size),
          // A block's events come to about its own bytes (a line's event is
          // its stamps and message behind a head, a report the texts of
          // the lines it reports), a few percent more for blocks of the
          // shortest lines: a quarter more is room to spare, and a block
          // whose events do not fit the tracking thread reads itself.
          slot_capacity(
              event_size<LineHead>(static_cast<std::size_t>(std::min(block_size, SCAN_BLOCK_SIZE)) *
                                   5 / 4) +
              2 * MAX_EVENT)
    {
    }
    BlockScan(const BlockScan &) = delete;
    BlockScan &operator=(const BlockScan &) = delete;

    Slot &slot_of(std::uint64_t k) const noexcept
    {
        return slots[static_cast<std::size_t>(k % ring)];
    }

    // Whether a worker's read of block k has become useless.
    bool dropped(std::uint64_t k) const noexcept { return stop.load() != 0 || passed.load() > k; }
};

// A slot may have become free: a worker that waits for one may take it.
// The wake is a system call that never waits.
inline void signal_workers(BlockScan &scan) noexcept
{
    scan.work_signal.fetch_add(1);
    if (scan.workers_waiting.load() > 0)
        wake_waiters(scan.work_signal, false);
}

// Tells every worker that the scan is over, and waits for none.
inline void stop_workers(BlockScan &scan) noexcept
{
    scan.stop.store(1);
    wake_waiters(scan.stop, true);
    scan.work_signal.fetch_add(1, std::memory_order_release);
    wake_waiters(scan.work_signal, true);
}

// One holder's end: the last frees the scan.
inline void let_go(BlockScan *scan) noexcept
{
    if (scan->holders.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete scan;
}

// For the tests: the held worker stops before a read while the hold is on.
inline void stop_if_held(WorkerHold *hold) noexcept
{
    if (hold == nullptr || !hold->on.load())
        return;
    hold->stopped.fetch_add(1);
    hold->stopped.notify_all();
    while (hold->on.load())
        hold->on.wait(true);
}

// The lines of a block, read by `reader`, as events in its slot: true when
// they were read to the end and their events fit.
template <class Level>
bool fill_slot(const BlockScan &scan, Worker &worker, Slot &slot,
               LineReader<Level> &reader) noexcept
{
    EventWriter events{slot.events, 0, scan.slot_capacity};
    SessionFollower<Level> follower(*worker.views, events, scan.follow_sessions);
    FieldLayout layout{};
    std::string_view line;
    ReadStatus status = ReadStatus::LINE;
    std::uint64_t session_lines = 0;
    while ((status = reader.read_line(line)) == ReadStatus::LINE) {
        LineFields fields;
        std::string_view message;
        if (!read_session_line<Level>(line, layout, fields, message))
            continue;
        ++session_lines;
        if (!follower.take(fields, message, Level::classify_message(message)))
            return false; // more events than the slot holds
    }
    if (status != ReadStatus::END || !follower.finish())
        return false;
    slot.used = events.used;
    slot.session_lines = session_lines;
    slot.lines_handed_on = follower.lines_handed_on;
    slot.node_peak = follower.node_peak;
    return true;
}

// A block a worker, or the tracking thread reading ahead, has taken.
struct TakenBlock {
    std::uint64_t k = 0;
    Slot *slot = nullptr;
};

// Takes the first of `blocks`, within one ring of those passed, whose slot is
// open for it: false when there is none now. A slot that a worker opened
// late, for a block already passed, is moved on to the block it is for
// now.
inline bool take_block(BlockScan &scan, std::uint64_t blocks, TakenBlock &taken) noexcept
{
    const std::uint64_t passed = scan.passed.load();
    const std::uint64_t limit = std::min<std::uint64_t>(blocks, passed + scan.ring);
    for (std::uint64_t k = passed; k < limit; ++k) {
        Slot &slot = scan.slot_of(k);
        std::uint64_t word = slot.word.load(std::memory_order_acquire);
        while (state_of(word) == OPEN && block_of(word) < k) {
            const std::uint64_t moved = word_of(block_of(word) + scan.ring, OPEN);
            if (slot.word.compare_exchange_weak(word, moved, std::memory_order_acq_rel,
                                                std::memory_order_acquire))
                word = moved;
        }
        if (word == word_of(k, OPEN) && slot.word.compare_exchange_strong(
                                            word, word_of(k, FILLING), std::memory_order_acq_rel)) {
            taken = {k, &slot};
            return true;
        }
    }
    return false;
}

// Reads a taken block into its slot, the way `Blocks` (a file's or a
// stream's) reads its blocks, and leaves the slot done, or, when the block
// was passed meanwhile, open for its next block.
template <class Level, class Blocks>
void fill_taken(BlockScan &scan, Worker &worker, const TakenBlock &taken) noexcept
{
    Blocks::template read_block<Level>(scan, worker, taken.k, *taken.slot);
    std::uint64_t word = word_of(taken.k, FILLING);
    if (!taken.slot->word.compare_exchange_strong(word, word_of(taken.k, DONE),
                                                  std::memory_order_acq_rel)) {
        taken.slot->word.store(word_of(taken.k + scan.ring, OPEN), std::memory_order_release);
        signal_workers(scan);
    }
    if (scan.wait_for_workers) {
        scan.done_signal.fetch_add(1, std::memory_order_release);
        wake_waiters(scan.done_signal, true);
    }
}

// With the tests' hold: until the held worker has stopped, inside the
// block it took.
inline void await_held_worker(const BlockScan &scan) noexcept
{
    if (scan.hold == nullptr)
        return;
    for (int seen = 0; (seen = scan.hold->stopped.load()) == 0;)
        scan.hold->stopped.wait(seen);
}

template <class Level, class Blocks> void *run_worker(void *argument) noexcept
{
    Worker &worker = *static_cast<Worker *>(argument);
    BlockScan &scan = *worker.scan;
    // A worker takes CPU time only where the machine has it to spare: it
    // runs at a low priority, so that on a busy machine the tracking
    // thread, which reads any block not yet read itself, keeps the CPU
    // that a single-threaded scan would have had; and when a block shows
    // that its CPU is busy, it rests, rather than wait its turn with the
    // next block in hand. (The tests' modes that wait for workers keep
    // them working.)
    lower_helper_priority();
    const bool rests = !scan.wait_for_workers && scan.hold == nullptr;
    // With the tests' hold, the held worker takes the first block.
    if (scan.hold != nullptr && worker.hold == nullptr)
        await_held_worker(scan);
    Pace pace;
    for (;;) {
        const std::uint32_t seen = scan.work_signal.load(std::memory_order_acquire);
        if (scan.stop.load() != 0)
            break;
        TakenBlock taken;
        if (!take_block(scan, Blocks::available(scan), taken)) {
            scan.worker_waits.fetch_add(1, std::memory_order_relaxed);
            // Counted before the wait compares the word, and the word
            // bumped before the count is read: a wake is never missed.
            scan.workers_waiting.fetch_add(1);
            wait_for_change(scan.work_signal, seen);
            scan.workers_waiting.fetch_sub(1);
            continue;
        }
        pace.begin();
        fill_taken<Level, Blocks>(scan, worker, taken);
        const auto rest = pace.rest_after();
        if (!rests || rest.count() == 0)
            continue;
        scan.worker_rests.fetch_add(1, std::memory_order_relaxed);
        wait_for_change(scan.stop, 0, rest);
    }
    let_go(&scan);
    helper_leaves();
    return nullptr;
}

// The slots, the workers' memory and, for a stream, its spool: false when
// they cannot be had.
bool prepare(BlockScan &scan, const BlockScanSettings &settings,
             std::vector<std::uint64_t> &storage) noexcept;

// The tracking thread's CPU and wall time while it lives, into `counts`,
// however the scan ends.
struct TrackerClock {
    BlockScanCounts &counts;
    std::uint64_t cpu = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    std::uint64_t wall = clock_ns(CLOCK_MONOTONIC);
    explicit TrackerClock(BlockScanCounts &into) noexcept : counts(into) {}
    TrackerClock(const TrackerClock &) = delete;
    TrackerClock &operator=(const TrackerClock &) = delete;
    ~TrackerClock()
    {
        counts.tracker_cpu_ns = clock_ns(CLOCK_THREAD_CPUTIME_ID) - cpu;
        counts.tracker_wall_ns = clock_ns(CLOCK_MONOTONIC) - wall;
    }
};

// The tracking thread's hold on the scan: however the scan ends, the
// workers are told it is over, its counts are kept, and it is let go of,
// to be freed by whoever holds it last. Nothing here waits for a worker.
struct TrackingHold {
    BlockScan *scan;
    explicit TrackingHold(BlockScan *shared) noexcept : scan(shared) {}
    TrackingHold(const TrackingHold &) = delete;
    TrackingHold &operator=(const TrackingHold &) = delete;
    ~TrackingHold();
};

// Starts the workers at `level`, reading `Blocks`, and runs `track` on the calling thread, as
// a whole scan; `ran` false when no worker started.
template <class Level, class Blocks, class F>
int run_with_workers(BlockScan &scan, const BlockScanSettings &settings, bool &ran, F &&track)
{
    const TrackerClock clock{scan.counts};
    for (Worker &worker : scan.workers) {
        scan.holders.fetch_add(1, std::memory_order_relaxed);
        if (!start_helper(settings.start_thread, run_worker<Level, Blocks>, &worker,
                          WORKER_STACK_SIZE)) {
            scan.holders.fetch_sub(1, std::memory_order_relaxed);
            break;
        }
        ++scan.running;
    }
    if (scan.running == 0)
        return 1;
    ran = true;
    return run_scan([&] {
        track();
        stop_workers(scan);
    });
}

} // namespace parallel_scan

#endif
