// Workers take blocks in file order from a counter, at most one ring of
// slots ahead of the tracking thread, and each fills the slot of its block
// with the block's session lines, packed as events. The tracking thread
// takes the slots in block order. A block that a worker cannot read whole
// (a read fails, no memory for its events, no line feed left before the
// size the file had when the scan began) is handed back: the tracking
// thread stops the workers and reads on from where the last whole block
// ended, the single-threaded way.
#include "entry/block_scan.h"

#include "entry/process_exit.h"
#include "entry/scan_loop.h"
#include "rules/keywords.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <sched.h>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

namespace {

BlockScanCounts last_counts;

constexpr std::uint64_t NO_BOUNDARY = std::numeric_limits<std::uint64_t>::max();

// Where the block that nominally starts at `at` starts: just after the
// first line feed at or after `at - 1`, before `limit`. The first block
// starts at 0. NO_BOUNDARY when there is no such line feed, or a read
// fails.
std::uint64_t boundary(const InputFile &file, std::uint64_t at, std::uint64_t limit) noexcept
{
    if (at == 0)
        return 0;
    std::array<char, 4096> chunk{};
    for (std::uint64_t pos = at - 1; pos < limit;) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), limit - pos));
        const long got = file.read_at(chunk.data(), want, pos);
        if (got <= 0)
            return NO_BOUNDARY;
        const auto *feed = static_cast<const char *>(
            std::memchr(chunk.data(), '\n', static_cast<std::size_t>(got)));
        if (feed != nullptr)
            return pos + static_cast<std::uint64_t>(feed - chunk.data()) + 1;
        pos += static_cast<std::uint64_t>(got);
    }
    return NO_BOUNDARY;
}

// A ReadFunction over bytes [offset, end) of a file, or from `offset` to
// the file's real end when `end` is NO_BOUNDARY.
struct FileRange {
    const InputFile *file;
    std::uint64_t offset;
    std::uint64_t end;
};

long read_range(void *context, char *buffer, std::size_t capacity) noexcept
{
    auto &range = *static_cast<FileRange *>(context);
    const std::uint64_t left = range.end - range.offset;
    const long got = range.file->read_at(
        buffer, static_cast<std::size_t>(std::min<std::uint64_t>(capacity, left)), range.offset);
    if (got > 0)
        range.offset += static_cast<std::uint64_t>(got);
    return got;
}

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
// argument with the keyword before it.
constexpr std::size_t MAX_EVENT = sizeof(EventHead) + 2 * STAMP_CHARS + 12 + TEXT_FIELD_SIZE;
static_assert(12 + TEXT_FIELD_SIZE <= std::numeric_limits<std::uint8_t>::max());

struct Slot {
    bool done = false; // read, and not yet taken by the tracking thread
    std::uint64_t block = 0;
    bool handed_back = false;
    std::uint64_t end = 0;    // where the next block starts
    std::vector<char> events; // the block's events, in their first `used` bytes
    std::size_t used = 0;
};

struct Crew {
    const InputFile &file;
    std::uint64_t size; // the file's size when the scan began
    std::uint64_t block_size;
    std::uint64_t blocks;
    std::vector<Slot> slots;
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t next_block = 0; // the next block a worker takes
    std::uint64_t consumed = 0;   // blocks the tracking thread is done with
    bool stop = false;
    BlockScanCounts counts; // under the lock
    std::vector<std::thread> threads;

    Crew(const InputFile &input, std::uint64_t file_size, std::uint64_t block) noexcept
        : file(input), size(file_size), block_size(block), blocks((file_size + block - 1) / block)
    {
    }
    Crew(const Crew &) = delete;
    Crew &operator=(const Crew &) = delete;

    ~Crew()
    {
        stop_workers();
        last_counts = counts;
    }

    // Stops every worker, at once or after the block it is reading.
    void stop_workers() noexcept
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        changed.notify_all();
        for (std::thread &thread : threads)
            thread.join();
        threads.clear();
    }
};

// Appends `size` bytes at `*at`, which moves past them.
void put(char *&at, const void *bytes, std::size_t size) noexcept
{
    if (size == 0) // an empty text may have no data at all
        return;
    std::memcpy(at, bytes, size);
    at += size;
}

// Reads block k into its slot. False when it must be handed back.
template <class Level>
[[gnu::flatten]] bool fill(Crew &crew, std::uint64_t k, Slot &slot,
                           std::span<std::uint64_t> storage) noexcept
{
    const std::uint64_t start = boundary(crew.file, k * crew.block_size, crew.size);
    const std::uint64_t end = start == NO_BOUNDARY
                                  ? NO_BOUNDARY
                                  : boundary(crew.file, (k + 1) * crew.block_size, crew.size);
    if (end == NO_BOUNDARY)
        return false;
    slot.end = end;
    FileRange range{&crew.file, start, end};
    LineReader<Level> reader(read_range, &range, storage, DEFAULT_BLOCK_SIZE);
    FieldLayout layout{};
    std::string_view line;
    ReadStatus status = ReadStatus::LINE;
    std::size_t used = 0;
    while ((status = reader.read_line(line)) == ReadStatus::LINE) {
        LineFields fields;
        std::string_view message;
        if (!read_session_line<Level>(line, layout, fields, message))
            continue;
        if (slot.events.size() - used < MAX_EVENT) {
            try {
                slot.events.resize(2 * slot.events.size() + MAX_EVENT);
            } catch (const std::bad_alloc &) {
                return false;
            }
        }
        const int keyword = Level::classify_message(message);
        const std::size_t message_size = message_read_size(keyword, message);
        const bool stamps = stamps_read(keyword);
        const std::size_t date_size = stamps ? fields.date.size() : 0;
        const std::size_t time_size = stamps ? fields.time.size() : 0;
        const EventHead head{fields.session_number, static_cast<std::int16_t>(keyword),
                             static_cast<std::uint8_t>(message_size),
                             static_cast<std::uint8_t>(date_size),
                             static_cast<std::uint8_t>(time_size)};
        char *at = slot.events.data() + used;
        put(at, &head, sizeof head);
        put(at, fields.date.data(), date_size);
        put(at, fields.time.data(), time_size);
        put(at, message.data(), message_size);
        used = static_cast<std::size_t>(at - slot.events.data());
    }
    slot.used = used;
    return status == ReadStatus::END;
}

template <class Level> void work(Crew &crew, std::vector<std::uint64_t> storage) noexcept
{
    const std::size_t ring = crew.slots.size();
    for (;;) {
        std::uint64_t k = 0;
        {
            std::unique_lock<std::mutex> lock(crew.mutex);
            const auto ready = [&crew, ring] {
                return crew.stop || crew.next_block >= crew.blocks ||
                       crew.next_block < crew.consumed + ring;
            };
            if (!ready())
                ++crew.counts.worker_waits;
            crew.changed.wait(lock, ready);
            if (crew.stop || crew.next_block >= crew.blocks)
                return;
            k = crew.next_block++;
        }
        Slot &slot = crew.slots[static_cast<std::size_t>(k % ring)];
        const bool whole = fill<Level>(crew, k, slot, storage);
        {
            const std::lock_guard<std::mutex> lock(crew.mutex);
            slot.block = k;
            slot.handed_back = !whole;
            slot.done = true;
        }
        crew.changed.notify_all();
    }
}

// The tracking thread's part: the events of block after block, in order,
// until one is handed back or the last whole one is done. Returns where the
// single-threaded scan reads on.
template <class Level> [[gnu::flatten]] std::uint64_t track_blocks(Crew &crew)
{
    const std::size_t ring = crew.slots.size();
    std::uint64_t resume = 0;
    for (std::uint64_t k = 0; k < crew.blocks; ++k) {
        Slot &slot = crew.slots[static_cast<std::size_t>(k % ring)];
        {
            std::unique_lock<std::mutex> lock(crew.mutex);
            const auto done = [&slot, k] { return slot.done && slot.block == k; };
            if (!done())
                ++crew.counts.tracker_waits;
            crew.changed.wait(lock, done);
            ++crew.counts.blocks;
            crew.counts.handed_back = slot.handed_back;
        }
        if (slot.handed_back)
            break;
        const char *at = slot.events.data();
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
        resume = slot.end;
        {
            const std::lock_guard<std::mutex> lock(crew.mutex);
            slot.done = false;
            crew.consumed = k + 1;
        }
        crew.changed.notify_all();
    }
    return resume;
}

// Storage for one reader, or empty when there is no memory for it.
std::vector<std::uint64_t> reader_storage() noexcept
{
    try {
        return std::vector<std::uint64_t>(reader_storage_words(DEFAULT_BLOCK_SIZE));
    } catch (const std::bad_alloc &) {
        return {};
    }
}

} // namespace

BlockScanCounts block_scan_counts() noexcept { return last_counts; }

int usable_cpus() noexcept
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return CPU_COUNT(&set);
}

int block_workers_for(std::uint64_t size, int cpus) noexcept
{
    // Measured on the 1 GiB realistic log: one worker beside the tracking
    // thread gains nothing; two gain on two CPUs, three on four.
    if (cpus < 2 || size < 4 * SCAN_BLOCK_SIZE)
        return 0;
    return cpus < 4 ? 2 : 3;
}

int summarise_in_blocks(const InputFile &input_file, SpeedLevel level, int workers, bool &ran,
                        std::uint64_t block_size)
{
    ran = false;
    Crew crew(input_file, input_file.size(), block_size);
    std::vector<std::uint64_t> tail_storage = reader_storage();
    try {
        crew.slots.resize(2 * static_cast<std::size_t>(workers));
        for (Slot &slot : crew.slots)
            slot.events.resize(static_cast<std::size_t>(std::min(block_size, SCAN_BLOCK_SIZE) / 2));
        crew.threads.reserve(static_cast<std::size_t>(workers));
    } catch (const std::bad_alloc &) {
        return 1;
    }
    if (tail_storage.empty())
        return 1;
    return at_level(level, [&]<class Level>(Level) {
        for (int w = 0; w < workers; ++w) {
            std::vector<std::uint64_t> storage = reader_storage();
            if (storage.empty())
                break;
            try {
                crew.threads.emplace_back(work<Level>, std::ref(crew), std::move(storage));
            } catch (const std::system_error &) {
                break;
            }
        }
        if (crew.threads.empty())
            return 1;
        ran = true;
        try {
            init_session_table();
            const std::uint64_t resume = track_blocks<Level>(crew);
            crew.stop_workers();
            FileRange rest{&input_file, resume, NO_BOUNDARY};
            LineReader<Level> reader(read_range, &rest, tail_storage, DEFAULT_BLOCK_SIZE);
            scan_loop(reader);
            release_all_recipients();
            return 0;
        } catch (const ProcessExit &exit) {
            return exit.status;
        }
    });
}
