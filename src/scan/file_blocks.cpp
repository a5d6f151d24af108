// The block scan of a regular file: block k nominally spans bytes
// [k * B, (k + 1) * B) and starts just after the first line feed in
// [k * B - 1, (k + 1) * B - 1); every read of lines keeps to the single
// scan's grid of read_size pieces from the file's start (see
// scan/block_scan.h).
#include "scan/block_scan.h"

#include "scan/pass.h"
#include "scan/ring.h"

#include <cstring>
#include <limits>
#include <span>

namespace parallel_scan {

namespace {

constexpr std::uint64_t NO_END = std::numeric_limits<std::uint64_t>::max();

// A stretch of the file as a ReadFunction, for a reader that asks for
// `piece` bytes at a time: from `offset` up to and including the first line
// feed at or after `end_search` (none, for NO_END), or to the file's end.
//
// The single-threaded scan reads a regular file `piece` bytes at a time from
// its start (the read_size of the settings), and hands out a line only once
// every such read that holds a byte of it has succeeded. Each read of a
// stretch is one of those same reads, whole, of which the part from
// `offset` on is handed out: a read that fails there fails for both scans
// alike, and takes the same lines with it. The tracking thread's stretch
// that goes on from a worker's block starts with what the worker's last
// read held after it (`held`), the rest of that same read.
struct Stretch {
    const BlockInput *input;
    PositionalRead read_at;
    std::size_t piece;
    std::uint64_t offset;
    std::uint64_t end_search;
    const BlockScan *scan = nullptr; // a worker's: its read fails once block `block` is dropped
    std::uint64_t block = 0;
    WorkerHold *hold = nullptr;
    const char *held = nullptr; // the tracking thread's: handed out before any read
    std::size_t held_size = 0;
    char *tail = nullptr; // a worker's: where the rest of the last read goes
    std::size_t tail_size = 0;
    bool ended = false; // the line feed at or after end_search was read
};

long read_stretch(void *context, char *buffer, std::size_t capacity) noexcept
{
    auto &s = *static_cast<Stretch *>(context);
    if (s.ended)
        return 0;
    std::size_t n = 0;
    if (s.held_size > 0) {
        n = std::min(capacity, s.held_size);
        std::memcpy(buffer, s.held, n);
        s.held += n;
        s.held_size -= n;
    } else {
        stop_if_held(s.hold);
        if (s.scan != nullptr && s.scan->dropped(s.block))
            return -1;
        const std::uint64_t piece = s.offset / s.piece * s.piece;
        const auto skip = static_cast<std::size_t>(s.offset - piece);
        const long got = s.read_at(s.input->context, buffer, std::min(capacity, s.piece), piece);
        if (got <= 0 || static_cast<std::size_t>(got) <= skip)
            return got < 0 ? got : 0;
        n = static_cast<std::size_t>(got) - skip;
        if (skip > 0)
            std::memmove(buffer, buffer + skip, n);
    }
    if (s.offset + n > s.end_search) {
        const std::size_t from =
            s.end_search > s.offset ? static_cast<std::size_t>(s.end_search - s.offset) : 0;
        const auto *feed = static_cast<const char *>(std::memchr(buffer + from, '\n', n - from));
        if (feed != nullptr) {
            const auto through = static_cast<std::size_t>(feed - buffer) + 1;
            if (s.tail != nullptr) {
                s.tail_size = n - through;
                std::memcpy(s.tail, buffer + through, s.tail_size);
            }
            n = through;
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
Start find_start(const BlockScan &scan, Worker &worker, std::uint64_t k,
                 std::uint64_t &start) noexcept
{
    const std::uint64_t limit = (k + 1) * scan.block_size - 1;
    char *chunk = worker.chunk.get();
    for (std::uint64_t pos = k * scan.block_size - 1; pos < limit;) {
        stop_if_held(worker.hold);
        if (scan.dropped(k))
            return Start::UNREAD;
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(scan.read_size, limit - pos));
        const long got = worker.read_at(scan.input.context, chunk, want, pos);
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

// Reads block k into its slot: whole, or not, for the tracking thread to
// read itself.
template <class Level>
[[gnu::flatten]] void read_file_block(BlockScan &scan, Worker &worker, std::uint64_t k,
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
    Stretch stretch{.input = &scan.input,
                    .read_at = worker.read_at,
                    .piece = scan.read_size,
                    .offset = start,
                    .end_search = (k + 1) * scan.block_size - 1,
                    .scan = &scan,
                    .block = k,
                    .hold = worker.hold,
                    .tail = slot.tail};
    LineReader<Level> reader(read_stretch, &stretch, worker.storage, scan.read_size);
    // Not whole when a read failed, the block was dropped, the file ended
    // first or the events did not fit.
    if (!fill_slot<Level>(scan, worker, slot, reader) || !stretch.ended)
        return;
    slot.end = stretch.offset;
    slot.tail_size = stretch.tail_size;
    slot.whole = true;
}

// What the ring asks of a file's blocks.
struct FileBlocks {
    static std::uint64_t available(const BlockScan &scan) noexcept { return scan.file_blocks; }
    template <class Level>
    static void read_block(BlockScan &scan, Worker &worker, std::uint64_t k, Slot &slot) noexcept
    {
        read_file_block<Level>(scan, worker, k, slot);
    }
};

// The lines from `resume` up to and including the first line feed at or
// after `end_search`, read the single-threaded way and tracked, starting
// with what `held` holds. A failed read ends the run as the single-threaded
// scan's does. Moves `resume` past what was read, and `held` past what of
// it was; false when the file ended first.
template <class Level>
bool track_stretch(const BlockScan &scan, std::uint64_t &resume, std::uint64_t end_search,
                   std::span<std::uint64_t> storage, HeldTail &held)
{
    Stretch stretch{.input = &scan.input,
                    .read_at = scan.input.read_at,
                    .piece = scan.read_size,
                    .offset = resume,
                    .end_search = end_search,
                    .held = held.bytes,
                    .held_size = held.size};
    LineReader<Level> reader(read_stretch, &stretch, storage, scan.read_size);
    scan_loop(reader);
    resume = stretch.offset;
    held.bytes = stretch.held;
    held.size = stretch.held_size;
    return stretch.ended;
}

// Before the tracking thread passes block k of a file: while a worker
// still reads it, the tracking thread takes the next free block and reads
// it as a worker would, rather than come to block k too soon and read it
// over again itself. One block at most, so that a worker held off its CPU
// on a busy machine holds the tracking thread back by no more; and only
// from what the file gives without waiting for the disk, so that a read
// that a single scan would not have made yet never holds it up (a slow
// disk, a hung network file system): a block it cannot read so is left
// for its turn.
template <class Level> void fill_ahead(BlockScan &scan, std::uint64_t k)
{
    if (scan.input.read_at_now == nullptr)
        return;
    const bool being_read =
        scan.slot_of(k).word.load(std::memory_order_relaxed) == word_of(k, FILLING);
    TakenBlock taken;
    if (!(being_read || scan.always_fill_ahead) || !take_block(scan, scan.file_blocks, taken))
        return;
    ++scan.counts.filled_ahead;
    fill_taken<Level, FileBlocks>(scan, scan.helper, taken);
}

// The tracking thread's part: every block in order, then whatever follows
// the last one.
template <class Level>
[[gnu::flatten]] void track_blocks(BlockScan &scan, std::span<std::uint64_t> storage)
{
    std::uint64_t resume = 0; // where the next block starts, unless it is empty
    HeldTail held;
    for (std::uint64_t k = 0; k < scan.file_blocks; ++k) {
        const std::uint64_t span_end = (k + 1) * scan.block_size;
        const bool empty = resume >= span_end; // inside the line the last block ended with
        const auto usable = [empty, resume](const Slot &slot) {
            return !empty && !slot.empty && slot.start == resume;
        };
        if (!empty)
            fill_ahead<Level>(scan, k);
        if (pass_block<Level>(scan, k, PassWhen::NOW, empty ? Span::EMPTY : Span::LINES, usable,
                              resume, &held) == Pass::TO_READ &&
            !empty) {
            const bool ended = !track_stretch<Level>(scan, resume, span_end - 1, storage, held);
            copy_held(scan, held);
            if (ended)
                return; // the file ended early: so does the scan, as a single-threaded one would
        }
    }
    stop_workers(scan);
    (void)track_stretch<Level>(scan, resume, NO_END, storage, held);
    free_held(scan, held);
}

} // namespace

} // namespace parallel_scan

using namespace parallel_scan;

int summarise_in_blocks(const BlockInput &input, SpeedLevel level,
                        const BlockScanSettings &settings, bool &ran)
{
    ran = false;
    auto *const shared = new (std::nothrow) BlockScan(input, settings);
    if (shared == nullptr)
        return 1;
    const TrackingHold hold{shared};
    BlockScan &scan = *shared;
    std::vector<std::uint64_t> storage;
    if (!prepare(scan, settings, storage))
        return 1;
    return at_level(level, [&]<class Level>(Level) {
        return run_with_workers<Level, FileBlocks>(scan, settings, ran,
                                                   [&] { track_blocks<Level>(scan, storage); });
    });
}
