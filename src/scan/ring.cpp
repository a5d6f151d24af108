#include "scan/ring.h"

#include <array>
#include <fcntl.h>
#include <new>

namespace parallel_scan {

namespace {

BlockScanCounts last_counts;

} // namespace

namespace {

bool number(const char *&at, std::uint64_t &value) noexcept
{
    while (*at == ' ')
        ++at;
    if (*at < '0' || *at > '9')
        return false;
    for (value = 0; *at >= '0' && *at <= '9'; ++at)
        value = value * 10 + static_cast<std::uint64_t>(*at - '0');
    return true;
}

} // namespace

RunTimes::RunTimes() noexcept : file(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}

RunTimes::~RunTimes()
{
    if (file >= 0)
        (void)::close(file);
}

void RunTimes::read(std::uint64_t &ran, std::uint64_t &waited) const noexcept
{
    std::array<char, 96> text{};
    const ssize_t got = file < 0 ? -1 : ::pread(file, text.data(), text.size() - 1, 0);
    const char *at = text.data();
    if (got > 0 && number(at, ran) && number(at, waited))
        return;
    ran = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    waited = clock_ns(CLOCK_MONOTONIC) - ran;
}

// Whether a block just read waited for its CPU more than it ran, past a
// floor that a wake-up on an idle machine never reaches.
bool starved(std::uint64_t ran, std::uint64_t waited) noexcept
{
    // A busy loop on its CPU left a worker a tenth of it; a stray thread on
    // an idle machine, a millisecond now and then, which is no reason to
    // rest: a rest of the one worker on two CPUs cost the run 10%.
    constexpr std::uint64_t FLOOR = 2'000'000;
    return waited > FLOOR && waited > 2 * ran;
}

bool prepare(BlockScan &scan, const BlockScanSettings &settings,
             std::vector<std::uint64_t> &storage) noexcept
{
    try {
        storage.resize(reader_storage_words(scan.read_size));
        // Room for the blocks the workers read while the tracking thread
        // reads one ahead itself: with two a worker, workers on 4 CPUs
        // often found no free slot, and took longer than with six more.
        const auto ring = 2 * static_cast<std::size_t>(settings.workers) + 6;
        scan.ring = ring;
        scan.slots.reset(new Slot[ring]);
        // Left unwritten: a slot's pages are only touched as a worker writes
        // events and a tail into them.
        // Each slot's events start on a cache line, and so are aligned for
        // their heads whatever the read size.
        const std::size_t slot_bytes = (scan.slot_capacity + scan.read_size + 63) / 64 * 64;
        scan.event_memory.reset(new char[ring * slot_bytes]);
        for (std::size_t s = 0; s < ring; ++s) {
            Slot &slot = scan.slots[s];
            slot.word.store(word_of(s, OPEN), std::memory_order_relaxed);
            slot.events = scan.event_memory.get() + s * slot_bytes;
            slot.tail = slot.events + scan.slot_capacity;
        }
        scan.held_copy.reset(new char[scan.read_size]);
        scan.workers.resize(static_cast<std::size_t>(settings.workers));
        const auto equip = [&scan](Worker &worker) {
            worker.scan = &scan;
            worker.read_at = scan.input.read_at;
            worker.storage.resize(reader_storage_words(scan.read_size));
            worker.chunk.reset(new char[scan.read_size]);
            worker.views = std::make_unique<SessionViews>();
        };
        for (Worker &worker : scan.workers)
            equip(worker);
        equip(scan.helper);
        scan.helper.read_at = scan.input.read_at_now;
        if (!scan.workers.empty())
            scan.workers.front().hold = settings.hold;
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

std::uint64_t clock_ns(clockid_t clock) noexcept
{
    timespec now{};
    (void)clock_gettime(clock, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000U +
           static_cast<std::uint64_t>(now.tv_nsec);
}

TrackingHold::~TrackingHold()
{
    stop_workers(*scan);
    last_counts = scan->counts;
    last_counts.worker_waits = scan->worker_waits.load(std::memory_order_relaxed);
    last_counts.worker_rests = scan->worker_rests.load(std::memory_order_relaxed);
    let_go(scan);
}

} // namespace parallel_scan

BlockScanCounts block_scan_counts() noexcept { return parallel_scan::last_counts; }
