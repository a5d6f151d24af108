// Workers take blocks in file order from a counter, at most one ring of
// slots ahead of the tracking thread, and each fills the slot of its block
// with the block's session lines, packed as events. The tracking thread
// passes the blocks in order: it replays a slot's events when the slot's
// worker read the block whole, from where the block before ended; any other
// block it reads itself. All memory is had before the first worker starts,
// by the calling thread: a worker allocates nothing.
#include "entry/block_scan.h"

#include "base/process_exit.h"
#include "entry/scan_loop.h"
#include "rules/keywords.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <sched.h>
#include <span>
#include <vector>

namespace {

BlockScanCounts last_counts;

constexpr std::uint64_t NO_END = std::numeric_limits<std::uint64_t>::max();

// A worker's frames hold no buffer: its reader's storage and its search
// buffer are the calling thread's allocations.
constexpr std::size_t WORKER_STACK_SIZE = std::size_t{256} * 1024;

// The head of one event, a session line as the tracking thread needs it:
// its date, time and message follow, each as much as the tracker reads of
// them (tracking/tracker.h).
struct EventHead {
    std::int32_t number;
    std::int16_t keyword;
    std::uint8_t message_size;
    std::uint8_t date_size;
    std::uint8_t time_size;
};
// The most an event takes: a head, a date and time, and a command's
// argument with the keyword before it (tracking/tracker.h). Each event is
// checked against the room left as it is packed; this only sizes a slot.
constexpr std::size_t MAX_MESSAGE_READ = MAX_ARGUMENT_AT + TEXT_FIELD_SIZE - 1;
constexpr std::size_t MAX_EVENT = sizeof(EventHead) + 2 * STAMP_CHARS + MAX_MESSAGE_READ;
static_assert(MAX_MESSAGE_READ <= std::numeric_limits<std::uint8_t>::max() &&
              STAMP_CHARS <= std::numeric_limits<std::uint8_t>::max());

enum class SlotState : std::uint8_t {
    FREE,
    FILLING, // a worker reads its block into it
    DONE,    // read, and not yet passed by the tracking thread
};

struct Slot {
    SlotState state = SlotState::FREE;
    std::uint64_t block = 0;
    // Read from its start to its end, or found empty: what follows holds.
    bool whole = false;
    bool empty = false; // no line feed in the block's span
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // just after the line feed that ends it
    char *events = nullptr; // the scan's event memory, slot_capacity bytes
    std::size_t used = 0;
};

struct BlockScan;

struct Worker {
    BlockScan *scan = nullptr;
    std::vector<std::uint64_t> storage; // its line reader's
    std::unique_ptr<char[]> chunk;      // read_size bytes, for the search of a block's start
    pthread_t thread{};
};

struct BlockScan {
    const BlockInput &input;
    std::uint64_t block_size;
    std::size_t read_size;
    std::uint64_t blocks;
    std::size_t slot_capacity; // event bytes a slot holds
    std::unique_ptr<char[]> event_memory;
    std::vector<Slot> slots;
    std::vector<Worker> workers;
    int running = 0; // workers started, the first `running` of them
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t next_block = 0; // the next block a worker takes; under the lock
    // Blocks the tracking thread has passed, written under the lock; read
    // without it by a worker, whose read of a passed block is wasted.
    std::atomic<std::uint64_t> passed{0};
    std::atomic<bool> stop{false};
    BlockScanCounts counts; // under the lock

    BlockScan(const BlockInput &file, const BlockScanSettings &settings) noexcept
        : input(file), block_size(settings.block_size), read_size(settings.read_size),
          blocks((file.size + block_size - 1) / block_size),
          slot_capacity(static_cast<std::size_t>(std::min(block_size, SCAN_BLOCK_SIZE)) +
                        static_cast<std::size_t>(std::min(block_size, SCAN_BLOCK_SIZE)) / 4 +
                        2 * MAX_EVENT)
    {
    }
    BlockScan(const BlockScan &) = delete;
    BlockScan &operator=(const BlockScan &) = delete;

    ~BlockScan()
    {
        stop_workers();
        last_counts = counts;
    }

    // Stops every worker, at once or at its next read.
    void stop_workers() noexcept
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        changed.notify_all();
        for (int w = 0; w < running; ++w)
            (void)pthread_join(workers[static_cast<std::size_t>(w)].thread, nullptr);
        running = 0;
    }

    // Whether a worker's read of block k has become useless.
    bool dropped(std::uint64_t k) const noexcept
    {
        return stop.load(std::memory_order_relaxed) || passed.load(std::memory_order_relaxed) > k;
    }
};

// A stretch of the file as a ReadFunction, for a reader that asks for
// `piece` bytes at a time: from `offset` up to and including the first line
// feed at or after `end_search` (none, for NO_END), or to the file's end.
//
// The single-threaded scan reads a regular file `piece` bytes at a time from
// its start (the read_size of the settings), and hands out a line only once
// every such read that holds a byte of it has succeeded. Each read of a
// stretch is one of those same reads, whole, of which the part from
// `offset` on is handed out: a read that fails there fails for both scans
// alike, and takes the same lines with it.
struct Stretch {
    const BlockInput *input;
    std::size_t piece;
    std::uint64_t offset;
    std::uint64_t end_search;
    const BlockScan *scan; // a worker's: its read fails once block `block` is dropped
    std::uint64_t block;
    bool ended = false; // the line feed at or after end_search was read
};

long read_stretch(void *context, char *buffer, std::size_t capacity) noexcept
{
    auto &s = *static_cast<Stretch *>(context);
    if (s.ended)
        return 0;
    if (s.scan != nullptr && s.scan->dropped(s.block))
        return -1;
    const std::uint64_t piece = s.offset / s.piece * s.piece;
    const auto skip = static_cast<std::size_t>(s.offset - piece);
    const long got = s.input->read_at(s.input->context, buffer, std::min(capacity, s.piece), piece);
    if (got <= 0 || static_cast<std::size_t>(got) <= skip)
        return got < 0 ? got : 0;
    std::size_t n = static_cast<std::size_t>(got) - skip;
    if (skip > 0)
        std::memmove(buffer, buffer + skip, n);
    if (s.offset + n > s.end_search) {
        const std::size_t from =
            s.end_search > s.offset ? static_cast<std::size_t>(s.end_search - s.offset) : 0;
        const auto *feed = static_cast<const char *>(std::memchr(buffer + from, '\n', n - from));
        if (feed != nullptr) {
            n = static_cast<std::size_t>(feed - buffer) + 1;
            s.ended = true;
        }
    }
    s.offset += n;
    return static_cast<long>(n);
}

enum class Start { FOUND, NONE, UNREAD };

// Where block k (k > 0) starts: just after the first line feed in its span
// [k * B - 1, (k + 1) * B - 1). NONE when there is none; UNREAD when a read
// failed, the file ended first, or the block was dropped.
Start find_start(const BlockScan &scan, const Worker &worker, std::uint64_t k,
                 std::uint64_t &start) noexcept
{
    const std::uint64_t limit = (k + 1) * scan.block_size - 1;
    char *chunk = worker.chunk.get();
    for (std::uint64_t pos = k * scan.block_size - 1; pos < limit;) {
        if (scan.dropped(k))
            return Start::UNREAD;
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(scan.read_size, limit - pos));
        const long got = scan.input.read_at(scan.input.context, chunk, want, pos);
        if (got <= 0)
            return Start::UNREAD;
        const auto *feed =
            static_cast<const char *>(std::memchr(chunk, '\n', static_cast<std::size_t>(got)));
        if (feed != nullptr) {
            start = pos + static_cast<std::uint64_t>(feed - chunk) + 1;
            return Start::FOUND;
        }
        pos += static_cast<std::uint64_t>(got);
    }
    return Start::NONE;
}

// Appends `size` bytes at `*at`, which moves past them.
void append(char *&at, const void *bytes, std::size_t size) noexcept
{
    if (size == 0) // an empty text may have no data at all
        return;
    std::memcpy(at, bytes, size);
    at += size;
}

// Reads block k into its slot: whole, or not, for the tracking thread to
// read itself.
template <class Level>
[[gnu::flatten]] void read_block(BlockScan &scan, Worker &worker, std::uint64_t k,
                                 Slot &slot) noexcept
{
    slot.whole = false;
    slot.empty = false;
    slot.used = 0;
    std::uint64_t start = 0;
    if (k > 0) {
        const Start found = find_start(scan, worker, k, start);
        if (found == Start::NONE) {
            slot.whole = true;
            slot.empty = true;
        }
        if (found != Start::FOUND)
            return;
    }
    slot.start = start;
    Stretch stretch{&scan.input, scan.read_size, start, (k + 1) * scan.block_size - 1, &scan, k};
    LineReader<Level> reader(read_stretch, &stretch, worker.storage, scan.read_size);
    FieldLayout layout{};
    std::string_view line;
    ReadStatus status = ReadStatus::LINE;
    std::size_t used = 0;
    while ((status = reader.read_line(line)) == ReadStatus::LINE) {
        LineFields fields;
        std::string_view message;
        if (!read_session_line<Level>(line, layout, fields, message))
            continue;
        const int keyword = Level::classify_message(message);
        const std::size_t message_size = message_read_size(keyword, message);
        const bool stamps = stamps_read(keyword);
        const std::size_t date_size = stamps ? fields.date.size() : 0;
        const std::size_t time_size = stamps ? fields.time.size() : 0;
        if (scan.slot_capacity - used < sizeof(EventHead) + date_size + time_size + message_size)
            return; // more events than the slot holds
        const EventHead head{fields.session_number, static_cast<std::int16_t>(keyword),
                             static_cast<std::uint8_t>(message_size),
                             static_cast<std::uint8_t>(date_size),
                             static_cast<std::uint8_t>(time_size)};
        char *at = slot.events + used;
        append(at, &head, sizeof head);
        append(at, fields.date.data(), date_size);
        append(at, fields.time.data(), time_size);
        append(at, message.data(), message_size);
        used = static_cast<std::size_t>(at - slot.events);
    }
    if (status != ReadStatus::END || !stretch.ended)
        return; // a read failed, the block was dropped, or the file ended first
    slot.end = stretch.offset;
    slot.used = used;
    slot.whole = true;
}

template <class Level> void *run_worker(void *argument) noexcept
{
    Worker &worker = *static_cast<Worker *>(argument);
    BlockScan &scan = *worker.scan;
    // A worker runs only on a CPU that nothing else wants: on a busy
    // machine the tracking thread, which reads any block not yet read
    // itself, keeps the CPU that a single-threaded scan would have had.
    const sched_param idle{};
    (void)pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
    const std::size_t ring = scan.slots.size();
    for (;;) {
        std::uint64_t k = 0;
        Slot *slot = nullptr;
        {
            std::unique_lock<std::mutex> lock(scan.mutex);
            const auto ready = [&scan, ring] {
                scan.next_block = std::max(scan.next_block, scan.passed.load());
                return scan.stop || scan.next_block >= scan.blocks ||
                       (scan.next_block < scan.passed + ring &&
                        scan.slots[static_cast<std::size_t>(scan.next_block % ring)].state ==
                            SlotState::FREE);
            };
            if (!ready())
                ++scan.counts.worker_waits;
            scan.changed.wait(lock, ready);
            if (scan.stop || scan.next_block >= scan.blocks)
                return nullptr;
            k = scan.next_block++;
            slot = &scan.slots[static_cast<std::size_t>(k % ring)];
            slot->state = SlotState::FILLING;
            slot->block = k;
        }
        read_block<Level>(scan, worker, k, *slot);
        bool freed = false;
        {
            const std::lock_guard<std::mutex> lock(scan.mutex);
            freed = k < scan.passed;
            slot->state = freed ? SlotState::FREE : SlotState::DONE;
        }
        if (freed)
            scan.changed.notify_all();
    }
}

// The events of a slot, tracked and reported in order.
template <class Level> void replay(const Slot &slot)
{
    const char *at = slot.events;
    const char *const end = at + slot.used;
    while (at < end) {
        EventHead head{};
        std::memcpy(&head, at, sizeof head);
        at += sizeof head;
        const std::string_view date(at, head.date_size);
        at += head.date_size;
        const std::string_view time(at, head.time_size);
        at += head.time_size;
        const std::string_view message(at, head.message_size);
        at += head.message_size;
        track_and_report<Level>(date, time, head.number, message, head.keyword);
        if (output_failed())
            fatal_exit(1);
    }
}

// The lines from `resume` up to and including the first line feed at or
// after `end_search`, read the single-threaded way and tracked. A failed
// read ends the run as the single-threaded scan's does. Moves `resume` past
// what was read; false when the file ended first.
template <class Level>
bool track_stretch(const BlockScan &scan, std::uint64_t &resume, std::uint64_t end_search,
                   std::span<std::uint64_t> storage)
{
    Stretch stretch{&scan.input, scan.read_size, resume, end_search, nullptr, 0};
    LineReader<Level> reader(read_stretch, &stretch, storage, scan.read_size);
    scan_loop(reader);
    resume = stretch.offset;
    return stretch.ended;
}

// The tracking thread's part: every block in order, then whatever follows
// the last one.
template <class Level>
[[gnu::flatten]] void track_blocks(BlockScan &scan, std::span<std::uint64_t> storage)
{
    const std::size_t ring = scan.slots.size();
    std::uint64_t resume = 0; // where the next block starts, unless it is empty
    for (std::uint64_t k = 0; k < scan.blocks; ++k) {
        const std::uint64_t span_end = (k + 1) * scan.block_size;
        const bool empty = resume >= span_end; // inside the line the last block ended with
        Slot &slot = scan.slots[static_cast<std::size_t>(k % ring)];
        bool take = false;
        {
            const std::lock_guard<std::mutex> lock(scan.mutex);
            ++scan.counts.blocks;
            const bool done = slot.state == SlotState::DONE && slot.block == k;
            take = done && !empty && slot.whole && !slot.empty && slot.start == resume;
            if (!take) {
                scan.passed = k + 1; // a worker still on block k stops reading it
                if (done)
                    slot.state = SlotState::FREE;
                if (!empty)
                    ++scan.counts.read_by_tracker;
            }
        }
        if (take) {
            replay<Level>(slot);
            resume = slot.end;
            const std::lock_guard<std::mutex> lock(scan.mutex);
            slot.state = SlotState::FREE;
            scan.passed = k + 1;
        }
        scan.changed.notify_all();
        if (!take && !empty && !track_stretch<Level>(scan, resume, span_end - 1, storage))
            return; // the file ended early: so does the scan, as a single-threaded one would
    }
    scan.stop_workers();
    (void)track_stretch<Level>(scan, resume, NO_END, storage);
}

} // namespace

BlockScanCounts block_scan_counts() noexcept { return last_counts; }

int block_workers_for(std::uint64_t size, int cpus) noexcept
{
    // Measured on the 1 GiB realistic log: two workers gain on two CPUs,
    // where they take turns on the CPU that the tracking thread leaves, and
    // three on four, where the tracking thread is the limit.
    if (cpus < 2 || size < 4 * SCAN_BLOCK_SIZE)
        return 0;
    return cpus < 4 ? 2 : 3;
}

int summarise_in_blocks(const BlockInput &input, SpeedLevel level,
                        const BlockScanSettings &settings, bool &ran)
{
    ran = false;
    BlockScan scan(input, settings);
    std::vector<std::uint64_t> storage;
    try {
        storage.resize(reader_storage_words(scan.read_size));
        const auto ring = 2 * static_cast<std::size_t>(settings.workers);
        scan.slots.resize(ring);
        // Left unwritten: a slot's pages are only touched as events read_block it.
        scan.event_memory.reset(new char[ring * scan.slot_capacity]);
        for (std::size_t s = 0; s < ring; ++s)
            scan.slots[s].events = scan.event_memory.get() + s * scan.slot_capacity;
        scan.workers.resize(static_cast<std::size_t>(settings.workers));
        for (Worker &worker : scan.workers) {
            worker.scan = &scan;
            worker.storage.resize(reader_storage_words(scan.read_size));
            worker.chunk.reset(new char[scan.read_size]);
        }
    } catch (const std::bad_alloc &) {
        return 1;
    }
    return at_level(level, [&]<class Level>(Level) {
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) != 0)
            return 1;
        (void)pthread_attr_setstacksize(&attributes, WORKER_STACK_SIZE);
        for (Worker &worker : scan.workers) {
            if (settings.start_thread(&worker.thread, &attributes, run_worker<Level>, &worker) != 0)
                break;
            ++scan.running;
        }
        (void)pthread_attr_destroy(&attributes);
        if (scan.running == 0)
            return 1;
        ran = true;
        // After a fatal end the scan's destructor stops the workers.
        return run_scan([&] {
            track_blocks<Level>(scan, storage);
            scan.stop_workers();
        });
    });
}
