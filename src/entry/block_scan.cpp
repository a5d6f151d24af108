// Workers take blocks, at most one ring of slots ahead of the tracking
// thread, and each fills the slot of its block with the block's session
// lines, packed as events. The tracking thread passes the blocks in order:
// it replays a slot's events when the slot's worker read the block whole,
// from where the block before ended; any other block it reads itself.
// While a worker still reads the block it comes to, it first fills the
// slot of a later block as a worker would. All memory is had before the
// first worker starts, by the calling thread: a worker allocates nothing.
//
// The threads share no lock. Each slot's state is one atomic word, which a
// worker moves from open to filling to done, and the tracking thread from
// done, or from open or filling, on to its next block; a worker that
// finds its block dropped opens the slot itself. Workers wait for a free
// slot on a word the tracking thread bumps, whose wake never blocks. So a
// worker that the machine gives no CPU, or whose read hangs, holds up no
// more than the blocks it holds, which the tracking thread reads itself.
#include "entry/block_scan.h"

#include "base/process_exit.h"
#include "base/threads.h"
#include "entry/scan_loop.h"
#include "report/report.h"
#include "rules/keywords.h"
#include "tracking/field_text.h"
#include "tracking/session_table.h"
#include "tracking/tracker.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

BlockScanCounts last_counts;

constexpr std::uint64_t NO_END = std::numeric_limits<std::uint64_t>::max();

// A worker's frames hold no buffer: its reader's storage and its search
// buffer are the calling thread's allocations.
constexpr std::size_t WORKER_STACK_SIZE = std::size_t{256} * 1024;

// What an event is. A worker follows each session whose "New client" line
// lies in its block, as the tracker would, from that line on: it passes
// over the replies that finish nothing, keeps the session's texts and
// recipients itself, makes the report of each transaction it finishes, and
// hands on only what needs the whole table. A line of any other session
// it hands on as it is.
enum class EventKind : std::uint8_t {
    LINE,   // a session line, tracked and reported as a single scan would
    REPORT, // a report made ahead: its head and `count` To lines
    SYNC,   // a followed session's state and texts (SessionSync)
};

// The head of one event, and the texts after it: a LINE's date, time and
// message, each as much as the tracker reads of them (tracking/tracker.h);
// a SYNC's greeting, sender and result; a REPORT's To line sizes, one byte
// each, then its head's text and the To lines'.
struct EventHead {
    std::int32_t number;
    // REPORT: its To lines. A followed session's recipient, kept aside
    // while a worker reads: where its session's next one is, or NO_LINK.
    std::uint32_t count;
    std::int16_t keyword; // LINE: as classified; SYNC: the state and SYNC_* bits
    EventKind kind;
    std::array<std::uint8_t, 3> sizes; // of the texts that follow; a REPORT's head
};
constexpr std::uint32_t NO_LINK = std::numeric_limits<std::uint32_t>::max();
constexpr int SYNC_STATE = 0x0f;
constexpr int SYNC_GREETING = 0x10;
constexpr int SYNC_SENDER = 0x20;
constexpr int SYNC_RESULT = 0x40;
constexpr int SYNC_ENDED = 0x80;
static_assert(STATE_DATA <= SYNC_STATE);

// What an event with `texts` bytes of texts takes, rounded so that the
// next head is aligned.
constexpr std::size_t event_size(std::size_t texts) noexcept
{
    constexpr std::size_t ALIGN = alignof(EventHead);
    return (sizeof(EventHead) + texts + ALIGN - 1) / ALIGN * ALIGN;
}

// The most a LINE or a SYNC event takes: a head, a date and time, and a
// command's argument with the keyword before it (tracking/tracker.h), or
// three texts. Each event is checked against the room left as it is
// packed; this only sizes a slot's slack.
constexpr std::size_t MAX_MESSAGE_READ = MAX_ARGUMENT_AT + TEXT_FIELD_SIZE - 1;
constexpr std::size_t MAX_EVENT =
    event_size(std::max(2 * STAMP_CHARS + MAX_MESSAGE_READ, 3 * (TEXT_FIELD_SIZE - 1)));
static_assert(MAX_MESSAGE_READ <= std::numeric_limits<std::uint8_t>::max() &&
              STAMP_CHARS <= std::numeric_limits<std::uint8_t>::max() &&
              REPORT_HEAD_ROOM <= std::numeric_limits<std::uint8_t>::max() &&
              REPORT_LINE_ROOM <= std::numeric_limits<std::uint8_t>::max());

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

struct SessionView {
    bool in_use = false;
    bool held = false; // followed; else the number is known to be held by no record
    std::int32_t number = NO_SESSION;
    SessionState state = STATE_IDLE;
    bool greeting_set = false;
    bool sender_set = false;
    bool result_set = false;
    std::uint32_t recipients = 0; // named since the last report, each kept aside as a LINE
    std::uint32_t first_recipient = NO_LINK;
    std::uint32_t last_recipient = NO_LINK;
    KeptText<STAMP_FIELD_SIZE> date;
    KeptText<STAMP_FIELD_SIZE> time;
    KeptText<TEXT_FIELD_SIZE> greeting;
    KeptText<TEXT_FIELD_SIZE> sender;
    KeptText<TEXT_FIELD_SIZE> result;
};
constexpr int VIEW_BITS = 6;
using SessionViews = std::array<SessionView, std::size_t{1} << VIEW_BITS>;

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
    bool growing = false; // a stream's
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
    // Bumped when a block is done, in the tests' waiting mode.
    std::atomic<std::uint32_t> done_signal{0};
    std::atomic<std::uint64_t> worker_waits{0};
    std::atomic<int> holders{1}; // the tracking thread, and each worker started
    BlockScanCounts counts;      // the tracking thread's

    BlockScan(const BlockInput &file, const BlockScanSettings &settings) noexcept
        : input(file), block_size(settings.block_size), read_size(settings.read_size),
          wait_for_workers(settings.wait_for_workers), follow_sessions(settings.follow_sessions),
          always_fill_ahead(settings.always_fill_ahead), hold(settings.hold),
          file_blocks((file.size + block_size - 1) / block_size),
          slot_capacity(
              event_size(static_cast<std::size_t>(std::min(block_size, SCAN_BLOCK_SIZE)) * 5 / 4) +
              2 * MAX_EVENT)
    {
    }
    // A stream's: no block until the tracking thread seals one. Its blocks
    // fit the spool's packed words.
    explicit BlockScan(const BlockScanSettings &settings) noexcept
        : BlockScan(BlockInput{nullptr, nullptr, 0}, settings)
    {
        growing = true;
        block_size = std::min(block_size, MAX_STREAM_BLOCK - 1);
    }
    BlockScan(const BlockScan &) = delete;
    BlockScan &operator=(const BlockScan &) = delete;

    std::uint64_t blocks() const noexcept { return growing ? sealed_blocks.load() : file_blocks; }
    Slot &slot_of(std::uint64_t k) const noexcept
    {
        return slots[static_cast<std::size_t>(k % ring)];
    }

    // Whether a worker's read of block k has become useless.
    bool dropped(std::uint64_t k) const noexcept { return stop.load() != 0 || passed.load() > k; }
};

// A slot may have become free: a worker that waits for one may take it.
// The wake is a system call that never waits.
void signal_workers(BlockScan &scan) noexcept
{
    scan.work_signal.fetch_add(1, std::memory_order_release);
    wake_waiters(scan.work_signal, false);
}

// Tells every worker that the scan is over, and waits for none.
void stop_workers(BlockScan &scan) noexcept
{
    scan.stop.store(1);
    wake_waiters(scan.stop, true);
    scan.work_signal.fetch_add(1, std::memory_order_release);
    wake_waiters(scan.work_signal, true);
}

// One holder's end: the last frees the scan.
void let_go(BlockScan *scan) noexcept
{
    if (scan->holders.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete scan;
}

// For the tests: the held worker stops before a read while the hold is on.
void stop_if_held(WorkerHold *hold) noexcept
{
    if (hold == nullptr || !hold->on.load())
        return;
    hold->stopped.fetch_add(1);
    hold->stopped.notify_all();
    while (hold->on.load())
        hold->on.wait(true);
}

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

// The events of one slot as a worker packs them, from its start, and the
// recipients of followed sessions, kept aside from its end; each checked
// against the room left between.
struct EventWriter {
    char *memory;
    std::size_t used = 0;  // events, from the start
    std::size_t aside = 0; // where the recipients kept aside begin

    // An event of `kind` for `number` with room for `size` bytes after its
    // head, which the caller fills; nullptr when the slot is full.
    EventHead *add(EventKind kind, std::int32_t number, std::size_t size) noexcept
    {
        if (aside - used < event_size(size))
            return nullptr;
        auto *head = new (memory + used) EventHead{number, NO_LINK, 0, kind, {}};
        used += event_size(size);
        return head;
    }
    // The last event added, cut to `size` bytes after its head.
    void cut_last(EventHead *head, std::size_t size) noexcept
    {
        used = static_cast<std::size_t>(reinterpret_cast<char *>(head) - memory) + event_size(size);
    }
    // The same, kept aside.
    EventHead *put_aside(EventKind kind, std::int32_t number, std::size_t size) noexcept
    {
        if (aside - used < event_size(size))
            return nullptr;
        aside -= event_size(size);
        return new (memory + aside) EventHead{number, NO_LINK, 0, kind, {}};
    }
    EventHead &at(std::uint32_t offset) const noexcept
    {
        return *std::launder(reinterpret_cast<EventHead *>(memory + offset));
    }
    std::uint32_t offset(const EventHead &head) const noexcept
    {
        return static_cast<std::uint32_t>(reinterpret_cast<const char *>(&head) - memory);
    }
};

char *texts_of(EventHead &head) noexcept { return reinterpret_cast<char *>(&head + 1); }

std::size_t texts_size(const EventHead &head) noexcept
{
    return std::size_t{head.sizes[0]} + head.sizes[1] + head.sizes[2];
}

// A LINE event's message.
std::string_view message_of(EventHead &head) noexcept
{
    return {texts_of(head) + head.sizes[0] + head.sizes[1], head.sizes[2]};
}

// Appends `text` at `*at`, which moves past it.
void append(char *&at, std::string_view text) noexcept
{
    if (text.empty()) // an empty text may have no data at all
        return;
    std::memcpy(at, text.data(), text.size());
    at += text.size();
}

// What a worker does with the session lines of its block, one at a time
// and in order (see EventKind): false when the slot is full.
template <class Level> class SessionFollower {
  public:
    // With `follow` false, every line is handed on as it is.
    SessionFollower(SessionViews &kept_views, EventWriter &writer, bool following) noexcept
        : views(kept_views), events(writer), follow(following)
    {
        for (SessionView &view : views)
            view.in_use = false;
    }

    bool take(const LineFields &fields, std::string_view message, int keyword) noexcept
    {
        if (!follow) // each recipient takes its node where the tracking thread tracks it
            return hand_on(fields, message, keyword) != nullptr;
        const std::int32_t number = fields.session_number;
        const Command *command =
            keyword == NO_KEYWORD ? nullptr : &KEYWORDS[static_cast<std::size_t>(keyword)].command;
        SessionView *view = number == NO_SESSION ? nullptr : find(number);
        if (view == nullptr) {
            // A session that began before the block, or whose place is
            // taken: the tracking thread follows it.
            if (!hand_on(fields, message, keyword))
                return false;
            if (command != nullptr && number != NO_SESSION) {
                if (*command == Command::NEW_CLIENT)
                    open(place(number), number, fields);
                else if (*command == Command::QUIT || *command == Command::ABORTED)
                    forget(place(number), number);
                else if (*command == Command::RECIPIENT)
                    add_nodes(1);
            }
            return true;
        }
        if (!view->held) {
            if (command != nullptr && *command == Command::NEW_CLIENT) {
                if (!hand_on(fields, message, keyword))
                    return false;
                open(view, number, fields);
                return true;
            }
            // No record holds the number: a line the tracking thread would
            // only pass over goes nowhere.
            return !reports_not_found(message) || hand_on(fields, message, keyword);
        }
        if (command == nullptr)
            return reply(*view, fields, message, keyword);
        switch (*command) {
        case Command::NEW_CLIENT:
            // The record starts afresh, its recipients released.
            drop_recipients(*view);
            if (!hand_on(fields, message, keyword))
                return false;
            open(view, number, fields);
            return true;
        case Command::QUIT:
        case Command::ABORTED:
            drop_recipients(*view);
            if (!sync(*view, true))
                return false;
            view->held = false;
            return true;
        case Command::GREETING:
            view->greeting.keep(command_argument(message, keyword));
            view->greeting_set = true;
            break;
        case Command::SENDER:
            view->sender.keep(command_argument(message, keyword));
            view->sender_set = true;
            break;
        case Command::RECIPIENT:
            if (!keep_recipient(*view, fields, message, keyword))
                return false;
            break;
        case Command::RESET:
        case Command::DATA:
            break;
        }
        view->state = state_set_by(*command);
        return true;
    }

    // At the block's end: the tracking thread takes over every session
    // still followed, its recipients so far included.
    bool finish() noexcept
    {
        for (SessionView &view : views)
            if (view.in_use && view.held && !(hand_on_recipients(view) && sync(view, false)))
                return false;
        return true;
    }

    std::uint64_t lines_handed_on = 0;
    std::size_t node_peak = 0;

  private:
    SessionView *place(std::int32_t number) noexcept
    {
        const std::uint32_t hash = static_cast<std::uint32_t>(number) * 0x9E3779B1U;
        return &views[hash >> (32 - VIEW_BITS)];
    }
    SessionView *find(std::int32_t number) noexcept
    {
        SessionView *view = place(number);
        return view->in_use && view->number == number ? view : nullptr;
    }

    void open(SessionView *view, std::int32_t number, const LineFields &fields) noexcept
    {
        const bool restart = view->in_use && view->held;
        if (restart && view->number != number)
            return;   // the place is another session's
        if (!restart) // a record taken afresh: its texts are its last session's
            view->greeting_set = view->sender_set = view->result_set = false;
        view->in_use = true;
        view->held = true;
        view->number = number;
        view->state = state_set_by(Command::NEW_CLIENT);
        view->recipients = 0;
        view->date.keep(fields.date);
        view->time.keep(fields.time);
    }

    void forget(SessionView *view, std::int32_t number) noexcept
    {
        if (view->in_use && view->held)
            return;
        view->in_use = true;
        view->held = false;
        view->number = number;
    }

    // Recipients that the lists gain, or lose, as far as the worker knows.
    void add_nodes(std::size_t n) noexcept
    {
        nodes += n;
        node_peak = std::max(node_peak, nodes);
    }
    void drop_nodes(std::size_t n) noexcept { nodes -= std::min(n, nodes); }

    // The line as it is, for the tracking thread.
    EventHead *hand_on(const LineFields &fields, std::string_view message, int keyword) noexcept
    {
        EventHead *head = pack_line(fields, message, keyword, false);
        if (head != nullptr)
            ++lines_handed_on;
        return head;
    }

    EventHead *pack_line(const LineFields &fields, std::string_view message, int keyword,
                         bool aside) noexcept
    {
        const std::size_t message_size = message_read_size(keyword, message);
        const bool stamps = stamps_read(keyword);
        const std::string_view date = stamps ? fields.date : std::string_view{};
        const std::string_view time = stamps ? fields.time : std::string_view{};
        const std::size_t size = date.size() + time.size() + message_size;
        EventHead *head = aside ? events.put_aside(EventKind::LINE, fields.session_number, size)
                                : events.add(EventKind::LINE, fields.session_number, size);
        if (head == nullptr)
            return nullptr;
        head->keyword = static_cast<std::int16_t>(keyword);
        head->sizes = {static_cast<std::uint8_t>(date.size()),
                       static_cast<std::uint8_t>(time.size()),
                       static_cast<std::uint8_t>(message_size)};
        char *at = texts_of(*head);
        append(at, date);
        append(at, time);
        append(at, message.substr(0, message_size));
        return head;
    }

    // A followed session's recipient, kept aside until its report, or its
    // release, or until the tracking thread takes the session over.
    bool keep_recipient(SessionView &view, const LineFields &fields, std::string_view message,
                        int keyword) noexcept
    {
        EventHead *line = pack_line(fields, message, keyword, true);
        if (line == nullptr)
            return false;
        const std::uint32_t at = events.offset(*line);
        if (view.recipients++ == 0)
            view.first_recipient = at;
        else
            events.at(view.last_recipient).count = at;
        view.last_recipient = at;
        add_nodes(1);
        return true;
    }

    // The recipients kept aside, in the order named.
    template <class F> void for_each_recipient(const SessionView &view, F &&f) noexcept
    {
        for (std::uint32_t at = view.first_recipient, n = view.recipients; n > 0; --n) {
            EventHead &recipient = events.at(at);
            at = recipient.count;
            f(recipient);
        }
    }

    void drop_recipients(SessionView &view) noexcept
    {
        drop_nodes(view.recipients);
        view.recipients = 0;
    }

    // The recipients kept aside, handed on in order, as the lines they are.
    bool hand_on_recipients(SessionView &view) noexcept
    {
        bool fits = true;
        for_each_recipient(view, [this, &fits](EventHead &recipient) {
            const std::size_t size = texts_size(recipient);
            EventHead *line = fits ? events.add(EventKind::LINE, recipient.number, size) : nullptr;
            fits = line != nullptr;
            if (fits) {
                std::memcpy(static_cast<void *>(line), reinterpret_cast<const char *>(&recipient),
                            sizeof recipient + size);
                line->count = NO_LINK;
                ++lines_handed_on;
            }
        });
        return fits;
    }

    // A reply to a followed session.
    bool reply(SessionView &view, const LineFields &fields, std::string_view message,
               int keyword) noexcept
    {
        if (!finishes_transaction(view.state, message))
            return true;
        view.result.keep(message);
        if (view.sender_set) {
            if (!make_report(view))
                return false;
        } else {
            // The report shows the sender of the record's last session,
            // which only the tracking thread knows: it makes this one.
            if (!hand_on_recipients(view) || !sync(view, false) ||
                !hand_on(fields, message, keyword))
                return false;
        }
        drop_recipients(view);
        view.result_set = true;
        view.state = STATE_GREETED;
        return true;
    }

    bool make_report(SessionView &view) noexcept
    {
        const std::size_t lines = view.recipients;
        std::size_t room = lines + REPORT_HEAD_ROOM;
        for_each_recipient(view, [&room](EventHead &recipient) {
            // A To line takes its label and line feed, and no more of its
            // message than the keyword took.
            room += REPORT_LINE_ROOM - (TEXT_FIELD_SIZE - 1) + recipient.sizes[2];
        });
        EventHead *head = events.add(EventKind::REPORT, view.number, room);
        if (head == nullptr)
            return false;
        head->count = view.recipients;
        auto *line_size = reinterpret_cast<std::uint8_t *>(texts_of(*head));
        char *const text = texts_of(*head) + lines;
        char *end = format_report_head(text, view.date.view(), view.time.view(), view.result.view(),
                                       view.sender.view());
        head->sizes[0] = static_cast<std::uint8_t>(end - text);
        for_each_recipient(view, [&](EventHead &recipient) {
            const std::string_view address = stored_text<TEXT_FIELD_SIZE>(
                command_argument(message_of(recipient), recipient.keyword));
            char *const line = end;
            end = format_report_line(line, address);
            *line_size++ = static_cast<std::uint8_t>(end - line);
        });
        events.cut_last(head, static_cast<std::size_t>(end - texts_of(*head)));
        return true;
    }

    // What the tracking thread needs to go on with the session from here,
    // or, once it ended, with its record's texts.
    bool sync(SessionView &view, bool ended) noexcept
    {
        const std::string_view greeting =
            view.greeting_set ? view.greeting.view() : std::string_view{};
        const std::string_view sender = view.sender_set ? view.sender.view() : std::string_view{};
        const std::string_view result = view.result_set ? view.result.view() : std::string_view{};
        EventHead *head = events.add(EventKind::SYNC, view.number,
                                     greeting.size() + sender.size() + result.size());
        if (head == nullptr)
            return false;
        head->keyword = static_cast<std::int16_t>(
            view.state | (view.greeting_set ? SYNC_GREETING : 0) |
            (view.sender_set ? SYNC_SENDER : 0) | (view.result_set ? SYNC_RESULT : 0) |
            (ended ? SYNC_ENDED : 0));
        head->sizes = {static_cast<std::uint8_t>(greeting.size()),
                       static_cast<std::uint8_t>(sender.size()),
                       static_cast<std::uint8_t>(result.size())};
        char *at = texts_of(*head);
        append(at, greeting);
        append(at, sender);
        append(at, result);
        return true;
    }

    SessionViews &views;
    EventWriter &events;
    bool follow;
    std::size_t nodes = 0;
};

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

// A block a worker, or the tracking thread reading ahead, has taken.
struct TakenBlock {
    std::uint64_t k = 0;
    Slot *slot = nullptr;
};

// Takes the first block, within one ring of those passed, whose slot is
// open for it: false when there is none now. A slot that a worker opened
// late, for a block already passed, is moved on to the block it is for
// now.
bool take_block(BlockScan &scan, TakenBlock &taken) noexcept
{
    const std::uint64_t passed = scan.passed.load();
    const std::uint64_t limit = std::min<std::uint64_t>(scan.blocks(), passed + scan.ring);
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

// Reads a taken block into its slot, and leaves the slot done, or, when
// the block was passed meanwhile, open for its next block.
template <class Level>
void fill_taken(BlockScan &scan, Worker &worker, const TakenBlock &taken) noexcept
{
    if (scan.growing)
        read_sealed_block<Level>(scan, worker, taken.k, *taken.slot);
    else
        read_block<Level>(scan, worker, taken.k, *taken.slot);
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
void await_held_worker(const BlockScan &scan) noexcept
{
    if (scan.hold == nullptr)
        return;
    for (int seen = 0; (seen = scan.hold->stopped.load()) == 0;)
        scan.hold->stopped.wait(seen);
}

// A worker's nice value: low enough in priority that on a busy machine it
// takes little from the tracking thread and from what else runs there,
// and high enough that the scheduler runs it again within milliseconds:
// the process's end waits for every thread to run once more, and at nice
// 19 that took 0.1 to 0.25 s behind a busy loop, at nice 10 under 0.03 s.
constexpr int WORKER_NICE = 10;

// How long a worker that found its CPU busy rests before it tries a block
// again: the first time, and at most, doubling in between.
constexpr auto FIRST_REST = std::chrono::microseconds(100'000);
constexpr auto LONGEST_REST = std::chrono::microseconds(2'000'000);

// How long the calling thread has run, and waited to run, so far: from
// the kernel's schedstat of the thread, or, where it cannot be read, its
// CPU time and the time that has passed.
class RunTimes {
  public:
    RunTimes() noexcept : file(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}
    ~RunTimes()
    {
        if (file >= 0)
            (void)::close(file);
    }
    RunTimes(const RunTimes &) = delete;
    RunTimes &operator=(const RunTimes &) = delete;

    // Run and waiting time, in nanoseconds.
    void read(std::uint64_t &ran, std::uint64_t &waited) const noexcept
    {
        std::array<char, 96> text{};
        const ssize_t got = file < 0 ? -1 : ::pread(file, text.data(), text.size() - 1, 0);
        const char *at = text.data();
        if (got > 0 && number(at, ran) && number(at, waited))
            return;
        timespec cpu{};
        timespec now{};
        (void)clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        (void)clock_gettime(CLOCK_MONOTONIC, &now);
        ran = nanoseconds(cpu);
        waited = nanoseconds(now) - ran;
    }

  private:
    static std::uint64_t nanoseconds(const timespec &t) noexcept
    {
        return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000U +
               static_cast<std::uint64_t>(t.tv_nsec);
    }
    static bool number(const char *&at, std::uint64_t &value) noexcept
    {
        while (*at == ' ')
            ++at;
        if (*at < '0' || *at > '9')
            return false;
        for (value = 0; *at >= '0' && *at <= '9'; ++at)
            value = value * 10 + static_cast<std::uint64_t>(*at - '0');
        return true;
    }

    int file;
};

// Whether a block just read waited for its CPU more than it ran, past a
// floor that a wake-up on an idle machine never reaches.
bool starved(std::uint64_t ran, std::uint64_t waited) noexcept
{
    constexpr std::uint64_t FLOOR = 500'000;
    return waited > FLOOR && waited > ran / 4;
}

template <class Level> void *run_worker(void *argument) noexcept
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
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), WORKER_NICE);
    const bool rests = !scan.wait_for_workers && scan.hold == nullptr;
    // With the tests' hold, the held worker takes the first block.
    if (scan.hold != nullptr && worker.hold == nullptr)
        await_held_worker(scan);
    const RunTimes times;
    auto rest = FIRST_REST;
    for (;;) {
        const std::uint32_t seen = scan.work_signal.load(std::memory_order_acquire);
        if (scan.stop.load() != 0)
            break;
        TakenBlock taken;
        if (!take_block(scan, taken)) {
            scan.worker_waits.fetch_add(1, std::memory_order_relaxed);
            wait_for_change(scan.work_signal, seen);
            continue;
        }
        std::uint64_t ran = 0;
        std::uint64_t waited = 0;
        times.read(ran, waited);
        fill_taken<Level>(scan, worker, taken);
        std::uint64_t ran_after = 0;
        std::uint64_t waited_after = 0;
        times.read(ran_after, waited_after);
        if (!rests || !starved(ran_after - ran, waited_after - waited)) {
            rest = FIRST_REST;
            continue;
        }
        wait_for_change(scan.stop, 0, rest);
        rest = std::min(2 * rest, LONGEST_REST);
    }
    let_go(&scan);
    helper_leaves();
    return nullptr;
}

// The events of a slot, tracked and reported in order.
template <class Level> void replay(const Slot &slot)
{
    const char *at = slot.events;
    const char *const end = at + slot.used;
    while (at < end) {
        EventHead head{};
        std::memcpy(&head, at, sizeof head);
        const char *const texts = at + sizeof head;
        const std::string_view first(texts, head.sizes[0]);
        const std::string_view second(first.end(), head.sizes[1]);
        const std::string_view third(second.end(), head.sizes[2]);
        switch (head.kind) {
        case EventKind::LINE: // its date, time and message
            track_and_report<Level>(first, second, head.number, third, head.keyword);
            at += event_size(texts_size(head));
            break;
        case EventKind::REPORT: {
            const auto *line_sizes = reinterpret_cast<const std::uint8_t *>(texts);
            std::size_t size = head.sizes[0];
            for (std::uint32_t n = 0; n < head.count; ++n)
                size += line_sizes[n];
            print_made_report({texts + head.count, size}, head.sizes[0], {line_sizes, head.count});
            at += event_size(head.count + size);
            break;
        }
        case EventKind::SYNC: {
            SessionSync sync;
            sync.state = static_cast<SessionState>(head.keyword & SYNC_STATE);
            if ((head.keyword & SYNC_GREETING) != 0)
                sync.greeting = first;
            if ((head.keyword & SYNC_SENDER) != 0)
                sync.sender = second;
            if ((head.keyword & SYNC_RESULT) != 0)
                sync.result = third;
            sync.ended = (head.keyword & SYNC_ENDED) != 0;
            apply_session_sync<Level>(head.number, sync);
            at += event_size(texts_size(head));
            break;
        }
        }
        if (output_failed())
            fatal_exit(1);
    }
}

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
void free_held(BlockScan &scan, HeldTail &held) noexcept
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
void copy_held(BlockScan &scan, HeldTail &held) noexcept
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

// What became of a block the tracking thread came to.
enum class Pass { REPLAYED, TO_READ, NOT_DONE };

// Drops block k, which the tracking thread reads itself: its slot is
// opened for its next block, or, while a worker reads it, left to the
// worker to open.
void drop_block(BlockScan &scan, Slot &slot, std::uint64_t k, std::uint64_t word) noexcept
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
void await_done(BlockScan &scan, const Slot &slot, std::uint64_t k) noexcept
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
// dropped, for the tracking thread to read itself, and counted so when
// `counted`. With `only_done`, a block its worker has not finished is left
// as it is. A replayed block's slot is kept in `held` (a file's, for what
// its worker read past it) or opened at once; an earlier slot kept there
// is opened before the blocks passed move on, so that no worker passes
// over the block it is for next.
template <class Level, class Usable>
Pass pass_block(BlockScan &scan, std::uint64_t k, bool only_done, bool counted, Usable &&usable,
                std::uint64_t &end, HeldTail *held)
{
    Slot &slot = scan.slot_of(k);
    if (k == 0)
        await_held_worker(scan);
    if (held != nullptr && held->slot == &slot)
        copy_held(scan, *held);
    if (!only_done && scan.wait_for_workers)
        await_done(scan, slot, k);
    const std::uint64_t word = slot.word.load(std::memory_order_acquire);
    const bool done = word == word_of(k, DONE);
    if (only_done && !done)
        return Pass::NOT_DONE;
    ++scan.counts.blocks;
    // The worker tracked its recipients where no memory can run out: the
    // lists must have room for all of them.
    if (!(done && slot.whole && usable(slot) && reserve_nodes(slot.node_peak))) {
        scan.passed.store(k + 1); // a worker still on block k stops reading it
        drop_block(scan, slot, k, word);
        signal_workers(scan);
        if (counted)
            ++scan.counts.read_by_tracker;
        return Pass::TO_READ;
    }
    scan.counts.session_lines += slot.session_lines;
    scan.counts.lines_handed_on += slot.lines_handed_on;
    replay<Level>(slot);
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
    if (!(being_read || scan.always_fill_ahead) || !take_block(scan, taken))
        return;
    ++scan.counts.filled_ahead;
    fill_taken<Level>(scan, scan.helper, taken);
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
        if (pass_block<Level>(scan, k, false, !empty, usable, resume, &held) == Pass::TO_READ &&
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

// A stream's scan, as the tracking thread runs it: the stream read into
// the buffer being filled, cut into blocks at its last line feed when full,
// and the blocks passed in order.
struct Spooling {
    BlockScan &scan;
    const StreamInput &input;
    std::span<std::uint64_t> storage; // the tracking thread's own reader's
    int fill = 0;                     // the buffer being filled
    std::size_t start = 0;            // where the next block begins in it
    std::size_t filled = 0;
    bool long_line = false;    // reading a line longer than a block straight from the stream
    bool stream_ended = false; // found by the long line's reads
    bool exited = false;       // the run ended inside the read before a wait
    int exit_status = 0;

    char *bytes(int buffer) const noexcept
    {
        return scan.spool[static_cast<std::size_t>(buffer)].bytes;
    }
    std::size_t capacity() const noexcept { return static_cast<std::size_t>(scan.block_size); }
    std::uint64_t passed() const noexcept { return scan.passed.load(std::memory_order_relaxed); }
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
// `only_done`, only when its worker has read it. False when it did not.
template <class Level> bool pass_oldest(Spooling &s, bool only_done)
{
    BlockScan &scan = s.scan;
    const std::uint64_t k = s.passed();
    // Written by the tracking thread alone, when it sealed the block.
    const SealedBlock block = unpack(scan.sealed[static_cast<std::size_t>(k % scan.ring)].load());
    std::uint64_t end = 0; // a stream's blocks are where the tracking thread cut them
    const Pass pass = pass_block<Level>(
        scan, k, only_done, true, [](const Slot &) { return true; }, end, nullptr);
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
    while (s.passed() < s.scan.blocks())
        (void)pass_oldest<Level>(s, false);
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
    char *fill = s.bytes(s.fill);
    if (s.start < s.filled) {
        const std::size_t n = std::min(capacity, s.filled - s.start);
        std::memcpy(buffer, fill + s.start, n);
        s.start += n;
        return static_cast<long>(n);
    }
    s.start = s.filled = 0;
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
    std::memcpy(fill, buffer + through, n - through);
    s.filled = n - through;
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
    char *fill = s.bytes(s.fill);
    const auto *feed = static_cast<const char *>(memrchr(fill + s.start, '\n', s.filled - s.start));
    if (feed == nullptr && s.start > 0) {
        // What is left after the lines tracked before a wait: room to go on.
        std::memmove(fill, fill + s.start, s.filled - s.start);
        s.filled -= s.start;
        s.start = 0;
        return;
    }
    if (feed == nullptr) {
        track_long_line<Level>(s);
        return;
    }
    const auto end = static_cast<std::size_t>(feed - fill) + 1;
    while (scan.blocks() - s.passed() >= ring)
        (void)pass_oldest<Level>(s, false);
    const std::uint64_t k = scan.blocks();
    scan.sealed[static_cast<std::size_t>(k % ring)].store(
        pack({static_cast<std::size_t>(s.fill), s.start, end - s.start}));
    scan.sealed_blocks.store(k + 1);
    signal_workers(scan);
    const int next = take_buffer(scan);
    std::memcpy(s.bytes(next), fill + end, s.filled - end);
    s.fill = next;
    s.start = 0;
    s.filled -= end;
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
            while (s.passed() < s.scan.blocks() && s.would_wait())
                (void)pass_oldest<Level>(s, false);
            char *fill = s.bytes(s.fill);
            const auto *feed =
                s.passed() < s.scan.blocks()
                    ? nullptr
                    : static_cast<const char *>(memrchr(fill + s.start, '\n', s.filled - s.start));
            if (feed != nullptr) {
                const auto end = static_cast<std::size_t>(feed - fill) + 1;
                track_held<Level>(s, fill + s.start, end - s.start, false);
                s.start = end;
            }
        }
        (void)flush_output();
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
    s.fill = take_buffer(scan);
    for (;;) {
        while (s.passed() < scan.blocks() && pass_oldest<Level>(s, true)) {
        }
        const long got = s.stream_ended ? 0
                                        : s.input.read(s.input.context, s.bytes(s.fill) + s.filled,
                                                       s.capacity() - s.filled);
        if (s.exited)
            throw ProcessExit{s.exit_status};
        if (got <= 0) {
            pass_every_block<Level>(s);
            stop_workers(scan);
            track_held<Level>(s, s.bytes(s.fill) + s.start, s.filled - s.start, got < 0);
            return;
        }
        s.filled += static_cast<std::size_t>(got);
        if (s.filled == s.capacity())
            seal<Level>(s);
    }
}

// The slots, the workers' memory and, for a stream, its spool: false when
// they cannot be had.
bool prepare(BlockScan &scan, const BlockScanSettings &settings,
             std::vector<std::uint64_t> &storage) noexcept
{
    try {
        storage.resize(reader_storage_words(scan.read_size));
        // Room for the blocks the workers read while the tracking thread
        // reads one ahead itself: with two a worker, on 4 CPUs the workers
        // found no free slot 300-400 times a GiB, and took 0.32 s against
        // 0.29 s with six more.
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
        if (scan.growing) {
            const auto buffers = ring + scan.workers.size() + 1;
            const auto size = static_cast<std::size_t>(scan.block_size);
            scan.spool_memory.reset(new char[buffers * size]);
            scan.spool.reset(new SpoolBuffer[buffers]);
            scan.spool_size = buffers;
            for (std::size_t b = 0; b < buffers; ++b)
                scan.spool[b].bytes = scan.spool_memory.get() + b * size;
            scan.sealed.reset(new std::atomic<std::uint64_t>[ring]);
        }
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
    ~TrackingHold()
    {
        stop_workers(*scan);
        last_counts = scan->counts;
        last_counts.worker_waits = scan->worker_waits.load(std::memory_order_relaxed);
        let_go(scan);
    }
};

// Starts the workers at `level` and runs `track` on the calling thread, as
// a whole scan; `ran` false when no worker started.
template <class Level, class F>
int run_with_workers(BlockScan &scan, const BlockScanSettings &settings, bool &ran, F &&track)
{
    const TrackerClock clock{scan.counts};
    for (Worker &worker : scan.workers) {
        scan.holders.fetch_add(1, std::memory_order_relaxed);
        if (!start_helper(settings.start_thread, run_worker<Level>, &worker, WORKER_STACK_SIZE)) {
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

} // namespace

BlockScanCounts block_scan_counts() noexcept { return last_counts; }

bool stream_workers_follow_sessions(int workers) noexcept
{
    // Measured on the realistic and report-heavy 1 GiB logs through cat:
    // two workers on two CPUs that follow sessions fall behind the
    // tracking thread, which reads their blocks itself, and the scan takes
    // 1.15x the time of two that hand on every line. From three, the
    // tracking thread is the limit.
    return workers >= 3;
}

int block_workers_for(std::uint64_t size, int cpus) noexcept
{
    // Measured on the 1 GiB realistic log, against the single scan: one
    // worker for each CPU but the tracking thread's, up to ten, past which
    // the tracking thread is the limit and more cost CPU time for nothing.
    // On two CPUs one worker took 0.65x its time, two 0.72x; on three, two
    // workers 0.43x; on 11 CPUs ten workers 0.114 s, seven 0.145 s; on 15
    // CPUs fourteen workers 0.116 s and 1.26 s CPU, ten 0.114 s and 1.19 s.
    if (cpus < 2 || size < 4 * SCAN_BLOCK_SIZE)
        return 0;
    return std::min(cpus - 1, 10);
}

int stream_workers_for(int cpus, bool decoded_ahead) noexcept
{
    // Measured on the 1 GiB realistic log: through cat, three workers took
    // 0.76 s on 15 CPUs, four 0.92 s and seven 1.47 s, as they wait for
    // each block the tracking thread seals and wake together for it; on two
    // CPUs, two took 1.17 s against 1.31 s for the single scan. Beside a
    // decoder thread on two CPUs, .gz took 0.94 s against 0.87 s.
    // A pipe's workers that hand on every line (fewer than three) gained
    // nothing on two idle CPUs, 0.28 s against 0.28 s for 256 MiB, and lost
    // on two busy ones, 0.65 s against 0.53 s: the tracking thread copies
    // each block once more.
    const int free_cpus = decoded_ahead ? cpus - 1 : cpus;
    if (!decoded_ahead)
        return free_cpus < 4 ? 0 : 3;
    return free_cpus < 2 ? 0 : free_cpus < 4 ? 2 : 3;
}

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
        return run_with_workers<Level>(scan, settings, ran,
                                       [&] { track_blocks<Level>(scan, storage); });
    });
}

bool before_stream_wait(void *before_wait) noexcept
{
    const auto &hook = *static_cast<const BeforeWait *>(before_wait);
    if (hook.call != nullptr)
        return hook.call(hook.scan);
    (void)flush_output();
    return true;
}

int summarise_stream_in_blocks(const StreamInput &input, BeforeWait &hook, SpeedLevel level,
                               const BlockScanSettings &settings, bool &ran)
{
    ran = false;
    auto *const shared = new (std::nothrow) BlockScan(settings);
    if (shared == nullptr)
        return 1;
    const TrackingHold hold{shared};
    BlockScan &scan = *shared;
    std::vector<std::uint64_t> storage;
    if (!prepare(scan, settings, storage))
        return 1;
    Spooling spooling{scan, input, storage};
    struct Unhook {
        BeforeWait &hook;
        ~Unhook() { hook = {}; }
    } unhook{hook};
    return at_level(level, [&]<class Level>(Level) {
        hook = {drain_before_wait<Level>, &spooling};
        return run_with_workers<Level>(scan, settings, ran, [&] { track_stream<Level>(spooling); });
    });
}
