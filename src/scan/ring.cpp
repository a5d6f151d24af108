#include "scan/ring.h"

#include <new>

namespace parallel_scan {

namespace {

BlockScanCounts last_counts;

} // namespace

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
