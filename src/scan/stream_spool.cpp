// The block scan of a stream: the tracking thread reads it in order and
// cuts it into blocks that end at a line feed, held in a spool of buffers
// for the workers (see scan/block_scan.h).
#include "scan/block_scan.h"

#include "scan/pass.h"
#include "scan/ring.h"

#include <cstring>
#include <new>
#include <span>

namespace parallel_scan {

namespace {

// Bytes held in memory as a ReadFunction, `piece` at a time, and then the
// end, or a failed read (`end` -1). A worker's read fails once block
// `block` is dropped.
struct HeldBytes {
    const char *bytes;
    std::size_t size;
    std::size_t piece;
    long end = 0;
    const BlockScan *scan = nullptr;
    std::uint64_t block = 0;
    WorkerHold *hold = nullptr;
    std::size_t offset = 0;
};

long read_held(void *context, char *buffer, std::size_t capacity) noexcept
{
    auto &h = *static_cast<HeldBytes *>(context);
    stop_if_held(h.hold);
    if (h.scan != nullptr && h.scan->dropped(h.block))
        return -1;
    const std::size_t n = std::min({capacity, h.piece, h.size - h.offset});
    if (n == 0)
        return h.end;
    std::memcpy(buffer, h.bytes + h.offset, n);
    h.offset += n;
    return static_cast<long>(n);
}

// Reads a stream's block k into its slot. Each block ends at a line feed
// (or the stream's end), and the next starts after it, so a block reads as
// the whole stream would there. Its buffer is pinned before the block is
// known to be live: the tracking thread, which passes the block before it
// puts another in the buffer, then either sees the pin or has passed it.
template <class Level>
[[gnu::flatten]] void read_sealed_block(BlockScan &scan, Worker &worker, std::uint64_t k,
                                        Slot &slot) noexcept
{
    slot.whole = false;
    slot.empty = false;
    slot.used = 0;
    const SealedBlock block = unpack(scan.sealed[static_cast<std::size_t>(k % scan.ring)].load());
    SpoolBuffer &buffer = scan.spool[block.buffer];
    buffer.pins.fetch_add(1);
    if (!scan.dropped(k)) {
        HeldBytes held{.bytes = buffer.bytes + block.offset,
                       .size = block.size,
                       .piece = scan.read_size,
                       .scan = &scan,
                       .block = k,
                       .hold = worker.hold};
        LineReader<Level> reader(read_held, &held, worker.storage, scan.read_size);
        slot.whole = fill_slot<Level>(scan, worker, slot, reader);
    }
    buffer.pins.fetch_sub(1, std::memory_order_release);
}

// What the ring asks of a stream's blocks.
struct StreamBlocks {
    static std::uint64_t available(const BlockScan &scan) noexcept
    {
        return scan.sealed_blocks.load();
    }
    template <class Level>
    static void read_block(BlockScan &scan, Worker &worker, std::uint64_t k, Slot &slot) noexcept
    {
        read_sealed_block<Level>(scan, worker, k, slot);
    }
};

// The spool: one more buffer than the ring of blocks and the workers can
// hold at once. False when it cannot be had.
bool prepare_spool(BlockScan &scan) noexcept
{
    try {
        const auto buffers = scan.ring + scan.workers.size() + 1;
        const auto size = static_cast<std::size_t>(scan.block_size);
        scan.spool_memory.reset(new char[buffers * size]);
        scan.spool.reset(new SpoolBuffer[buffers]);
        scan.spool_size = buffers;
        for (std::size_t b = 0; b < buffers; ++b)
            scan.spool[b].bytes = scan.spool_memory.get() + b * size;
        scan.sealed.reset(new std::atomic<std::uint64_t>[scan.ring]);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// A stream's scan, as the tracking thread runs it: the stream read into
// the buffer being filled, cut into blocks at its last line feed when full,
// and the blocks passed in order.
struct Spooling {
    BlockScan &scan;
    const StreamInput &input;
    std::span<std::uint64_t> storage; // the tracking thread's own reader's
    int current = 0;                  // the buffer being filled
    std::size_t start = 0;            // where the next block begins in it
    std::size_t size = 0;             // the bytes it holds
    bool long_line = false;           // reading a line longer than a block straight from the stream
    bool stream_ended = false;        // found by the long line's reads
    bool exited = false;              // the run ended inside the read before a wait
    int exit_status = 0;

    char *bytes(int buffer) const noexcept
    {
        return scan.spool[static_cast<std::size_t>(buffer)].bytes;
    }
    std::size_t capacity() const noexcept { return static_cast<std::size_t>(scan.block_size); }
    std::uint64_t passed() const noexcept { return scan.passed.load(std::memory_order_relaxed); }
    std::uint64_t sealed() const noexcept
    {
        return scan.sealed_blocks.load(std::memory_order_relaxed);
    }
    bool would_wait() const noexcept
    {
        return input.would_wait == nullptr || input.would_wait(input.wait_context);
    }
};

// A buffer that holds no block and that no worker reads. There is always
// one: at most a ring of blocks is sealed and not passed, and each worker
// pins one buffer at most, of which the spool has one more than that.
int take_buffer(BlockScan &scan) noexcept
{
    std::size_t found = 0;
    while (found + 1 < scan.spool_size &&
           (scan.spool[found].in_use || scan.spool[found].pins.load() > 0))
        ++found;
    scan.spool[found].in_use = true;
    return static_cast<int>(found);
}

// Bytes held in memory, read the single-threaded way and tracked; a failed
// read after them (`failed`) ends the run as the single-threaded scan's
// does.
template <class Level>
void track_held(const Spooling &s, const char *bytes, std::size_t size, bool failed)
{
    HeldBytes held{
        .bytes = bytes, .size = size, .piece = s.scan.read_size, .end = failed ? -1L : 0L};
    LineReader<Level> reader(read_held, &held, s.storage, s.scan.read_size);
    scan_loop(reader);
}

// Passes the oldest block not yet passed, from its worker or read anew; with
// IF_DONE, only when its worker has read it. False when it did not.
template <class Level> bool pass_oldest(Spooling &s, PassWhen when)
{
    BlockScan &scan = s.scan;
    const std::uint64_t k = s.passed();
    // Written by the tracking thread alone, when it sealed the block.
    const SealedBlock block = unpack(scan.sealed[static_cast<std::size_t>(k % scan.ring)].load());
    std::uint64_t end = 0; // a stream's blocks are where the tracking thread cut them
    const Pass pass = pass_block<Level>(
        scan, k, when, Span::LINES, [](const Slot &) { return true; }, end, nullptr);
    if (pass == Pass::NOT_DONE)
        return false;
    if (pass == Pass::TO_READ)
        track_held<Level>(s, s.bytes(static_cast<int>(block.buffer)) + block.offset, block.size,
                          false);
    scan.spool[block.buffer].in_use = false;
    return true;
}

template <class Level> void pass_every_block(Spooling &s)
{
    while (s.passed() < s.sealed())
        (void)pass_oldest<Level>(s, PassWhen::NOW);
}

// A line longer than a block, read after every block before it: what the
// full buffer holds of it, then the stream straight into the reader, up to
// and including the first line feed. What came after that line feed starts
// the buffer anew.
struct LongLine {
    Spooling *spooling;
    bool ended = false;
};

long read_long_line(void *context, char *buffer, std::size_t capacity) noexcept
{
    auto &line = *static_cast<LongLine *>(context);
    Spooling &s = *line.spooling;
    if (line.ended)
        return 0;
    char *spooled = s.bytes(s.current);
    if (s.start < s.size) {
        const std::size_t n = std::min(capacity, s.size - s.start);
        std::memcpy(buffer, spooled + s.start, n);
        s.start += n;
        return static_cast<long>(n);
    }
    s.start = s.size = 0;
    const long got = s.input.read(s.input.context, buffer, std::min(capacity, s.capacity()));
    if (got <= 0) {
        s.stream_ended = true;
        return got;
    }
    const auto n = static_cast<std::size_t>(got);
    const auto *feed = static_cast<const char *>(std::memchr(buffer, '\n', n));
    if (feed == nullptr)
        return got;
    const auto through = static_cast<std::size_t>(feed - buffer) + 1;
    std::memcpy(spooled, buffer + through, n - through);
    s.size = n - through;
    line.ended = true;
    return static_cast<long>(through);
}

template <class Level> void track_long_line(Spooling &s)
{
    pass_every_block<Level>(s);
    s.long_line = true;
    LongLine line{&s};
    LineReader<Level> reader(read_long_line, &line, s.storage, s.scan.read_size);
    scan_loop(reader); // a failed read ends the run there
    s.long_line = false;
}

// The full buffer: its lines up to the last line feed made a block for the
// workers, and the rest carried over to a buffer of its own.
template <class Level> void seal(Spooling &s)
{
    BlockScan &scan = s.scan;
    const std::size_t ring = scan.ring;
    char *spooled = s.bytes(s.current);
    const auto *feed =
        static_cast<const char *>(memrchr(spooled + s.start, '\n', s.size - s.start));
    if (feed == nullptr && s.start > 0) {
        // What is left after the lines tracked before a wait: room to go on.
        std::memmove(spooled, spooled + s.start, s.size - s.start);
        s.size -= s.start;
        s.start = 0;
        return;
    }
    if (feed == nullptr) {
        track_long_line<Level>(s);
        return;
    }
    const auto end = static_cast<std::size_t>(feed - spooled) + 1;
    while (scan.sealed_blocks.load() - s.passed() >= ring)
        (void)pass_oldest<Level>(s, PassWhen::NOW);
    const std::uint64_t k = scan.sealed_blocks.load();
    scan.sealed[static_cast<std::size_t>(k % ring)].store(
        pack({static_cast<std::size_t>(s.current), s.start, end - s.start}));
    scan.sealed_blocks.store(k + 1);
    signal_workers(scan);
    const int next = take_buffer(scan);
    std::memcpy(s.bytes(next), spooled + end, s.size - end);
    s.current = next;
    s.start = 0;
    s.size -= end;
}

// Before a read that would wait: every block, and the whole lines of the
// buffer being filled, tracked, and the report so far written out. While
// the read would still wait, the tracking thread passes the blocks one by
// one, so that it goes on reading once the stream has more.
template <class Level> bool drain_before_wait(void *context) noexcept
{
    auto &s = *static_cast<Spooling *>(context);
    ++s.scan.counts.waits_before_reads; // a count of the tracking thread's alone
    try {
        if (!s.long_line) { // whose reader has tracked every whole line it holds
            while (s.passed() < s.sealed() && s.would_wait())
                (void)pass_oldest<Level>(s, PassWhen::NOW);
            char *spooled = s.bytes(s.current);
            const auto *feed =
                s.passed() < s.sealed()
                    ? nullptr
                    : static_cast<const char *>(memrchr(spooled + s.start, '\n', s.size - s.start));
            if (feed != nullptr) {
                const auto end = static_cast<std::size_t>(feed - spooled) + 1;
                track_held<Level>(s, spooled + s.start, end - s.start, false);
                s.start = end;
            }
        }
        // A report that cannot be written ends the run here, rather than
        // after a wait for the log's writer.
        if (!flush_output())
            fatal_exit(1);
        return true;
    } catch (const ProcessExit &exit) {
        s.exited = true;
        s.exit_status = exit.status;
        return false;
    }
}

// The tracking thread's part for a stream: read, seal, pass, to its end.
template <class Level> [[gnu::flatten]] void track_stream(Spooling &s)
{
    BlockScan &scan = s.scan;
    s.current = take_buffer(scan);
    for (;;) {
        while (s.passed() < scan.sealed_blocks.load() && pass_oldest<Level>(s, PassWhen::IF_DONE)) {
        }
        const long got = s.stream_ended ? 0
                                        : s.input.read(s.input.context, s.bytes(s.current) + s.size,
                                                       s.capacity() - s.size);
        if (s.exited)
            throw ProcessExit{s.exit_status};
        if (got <= 0) {
            pass_every_block<Level>(s);
            stop_workers(scan);
            track_held<Level>(s, s.bytes(s.current) + s.start, s.size - s.start, got < 0);
            return;
        }
        s.size += static_cast<std::size_t>(got);
        if (s.size == s.capacity())
            seal<Level>(s);
    }
}

} // namespace

} // namespace parallel_scan

using namespace parallel_scan;

bool before_stream_wait(void *before_wait) noexcept
{
    const auto &hook = *static_cast<const BeforeWait *>(before_wait);
    if (hook.call != nullptr)
        return hook.call(hook.scan);
    return flush_output();
}

int summarise_stream_in_blocks(const StreamInput &input, BeforeWait &hook, SpeedLevel level,
                               const BlockScanSettings &settings, bool &ran)
{
    ran = false;
    auto *const shared = new (std::nothrow) BlockScan(BlockInput{nullptr, nullptr, 0}, settings);
    if (shared == nullptr)
        return 1;
    const TrackingHold hold{shared};
    BlockScan &scan = *shared;
    // No block until the tracking thread seals one; each fits the spool's
    // packed words.
    scan.block_size = std::min(scan.block_size, MAX_STREAM_BLOCK - 1);
    std::vector<std::uint64_t> storage;
    if (!prepare(scan, settings, storage) || !prepare_spool(scan))
        return 1;
    Spooling spooling{scan, input, storage};
    struct Unhook {
        BeforeWait &hook;
        ~Unhook() { hook = {}; }
    } unhook{hook};
    return at_level(level, [&]<class Level>(Level) {
        hook = {drain_before_wait<Level>, &spooling};
        return run_with_workers<Level, StreamBlocks>(scan, settings, ran,
                                                     [&] { track_stream<Level>(spooling); });
    });
}
