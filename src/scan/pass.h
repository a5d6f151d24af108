// The tracking thread's part of the ring: passing each block in log
// order, taking a worker's events where they are whole and start where the
// block before ended, and dropping any other block to read it itself.
#ifndef VESTREL_PASS_H
#define VESTREL_PASS_H

#include "scan/events.h"
#include "scan/ring.h"
#include "tracking/session_table.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace parallel_scan {

// What a worker's last read held past the end of a block the tracking
// thread replayed: the start of what the tracking thread reads next, for
// as long as it keeps the block's slot.
struct HeldTail {
    std::uint64_t k = 0;
    Slot *slot = nullptr;
    const char *bytes = nullptr;
    std::size_t size = 0;
};

// Opens the kept slot for its next block, and forgets what it held.
inline void free_held(BlockScan &scan, HeldTail &held) noexcept
{
    if (held.slot != nullptr) {
        held.slot->word.store(word_of(held.k + scan.ring, OPEN), std::memory_order_release);
        signal_workers(scan);
    }
    held = {};
}

// Opens the kept slot, keeping what is left of what it held in the
// tracking thread's own copy: a stretch that ended inside it (blocks
// smaller than a read), or the slot wanted for a later block.
inline void copy_held(BlockScan &scan, HeldTail &held) noexcept
{
    if (held.size == 0) {
        free_held(scan, held);
        return;
    }
    if (held.slot == nullptr)
        return;
    std::memmove(scan.held_copy.get(), held.bytes, held.size);
    const HeldTail rest{0, nullptr, scan.held_copy.get(), held.size};
    free_held(scan, held);
    held = rest;
}

// What became of a block the tracking thread came to.
enum class Pass { REPLAYED, TO_READ, NOT_DONE };
// Whether the tracking thread passes the block now, or only if its worker
// is done with it.
enum class PassWhen { NOW, IF_DONE };
// A block inside the line the last one ended with is passed, but holds
// nothing to read: it does not count as read by the tracking thread.
enum class Span { LINES, EMPTY };

// Drops block k, which the tracking thread reads itself: its slot is
// opened for its next block, or, while a worker reads it, left to the
// worker to open.
inline void drop_block(BlockScan &scan, Slot &slot, std::uint64_t k, std::uint64_t word) noexcept
{
    for (;;) {
        if (word == word_of(k, OPEN) || word == word_of(k, DONE)) {
            if (slot.word.compare_exchange_weak(word, word_of(k + scan.ring, OPEN),
                                                std::memory_order_acq_rel))
                return;
        } else if (word == word_of(k, FILLING)) {
            if (slot.word.compare_exchange_weak(word, word_of(k, DROPPED),
                                                std::memory_order_acq_rel))
                return;
        } else {
            return; // still an earlier block's, whose worker opens it
        }
    }
}

// In the tests' waiting mode: until block k is done.
inline void await_done(BlockScan &scan, const Slot &slot, std::uint64_t k) noexcept
{
    for (;;) {
        const std::uint32_t seen = scan.done_signal.load(std::memory_order_acquire);
        if (slot.word.load(std::memory_order_acquire) == word_of(k, DONE))
            return;
        wait_for_change(scan.done_signal, seen);
    }
}

// Passes block k, in log order: its worker's events are replayed when the
// worker read it whole and `usable(slot)` says they start where the block
// before ended (`end` is then where they end); otherwise the block is
// dropped, for the tracking thread to read itself, and counted so unless
// its span is EMPTY. With IF_DONE, a block its worker has not finished is
// left as it is. A replayed block's slot is kept in `held` (a file's, for what
// its worker read past it) or opened at once; an earlier slot kept there
// is opened before the blocks passed move on, so that no worker passes
// over the block it is for next.
template <class Level, class Usable>
Pass pass_block(BlockScan &scan, std::uint64_t k, PassWhen when, Span span, Usable &&usable,
                std::uint64_t &end, HeldTail *held)
{
    Slot &slot = scan.slot_of(k);
    if (k == 0)
        await_held_worker(scan);
    if (held != nullptr && held->slot == &slot)
        copy_held(scan, *held);
    if (when == PassWhen::NOW && scan.wait_for_workers)
        await_done(scan, slot, k);
    const std::uint64_t word = slot.word.load(std::memory_order_acquire);
    const bool done = word == word_of(k, DONE);
    if (when == PassWhen::IF_DONE && !done)
        return Pass::NOT_DONE;
    ++scan.counts.blocks;
    // The worker tracked its recipients where no memory can run out: the
    // lists must have room for all of them.
    if (!(done && slot.whole && usable(slot) && reserve_nodes(slot.node_peak))) {
        scan.passed.store(k + 1); // a worker still on block k stops reading it
        drop_block(scan, slot, k, word);
        signal_workers(scan);
        if (span == Span::LINES)
            ++scan.counts.read_by_tracker;
        return Pass::TO_READ;
    }
    scan.counts.session_lines += slot.session_lines;
    scan.counts.lines_handed_on += slot.lines_handed_on;
    replay<Level>(slot.events, slot.used);
    end = slot.end;
    if (held != nullptr) {
        free_held(scan, *held);
        *held = {k, &slot, slot.tail, slot.tail_size};
    } else {
        slot.word.store(word_of(k + scan.ring, OPEN), std::memory_order_release);
        signal_workers(scan);
    }
    scan.passed.store(k + 1);
    return Pass::REPLAYED;
}

} // namespace parallel_scan

#endif
