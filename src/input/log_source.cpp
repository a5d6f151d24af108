// A plain log's bytes pass straight into the line reader's buffer. A
// compressed log's raw bytes pass through a buffer of their own into the
// decoder, which writes into the reader's buffer, or, when decoding runs
// ahead on its own thread, into a ring of blocks that the scan takes from.
#include "input/log_source.h"

#include "base/failure.h"
#include "base/threads.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

// Blocks decoded ahead of the scan. The decoder thread fills the slots
// after the filled ones and publishes each in a count; the scan alone
// takes from the filled ones and counts each it has emptied; so a slot is
// only ever touched by one side, and neither takes a lock the other may
// hold. Each waits on the other's count.
struct Ring {
    static constexpr std::size_t SLOTS = 8;
    static constexpr std::size_t SLOT_SIZE = std::size_t{256} * 1024;
    static constexpr std::uint32_t COUNT = 0x7fffffff;
    // In `published`: the decoder has published its last slot. In
    // `emptied`: the scan is over, and the decoder is to finish.
    static constexpr std::uint32_t LAST = 0x80000000;

    std::array<std::array<char, SLOT_SIZE>, SLOTS> slots;
    std::array<std::size_t, SLOTS> sizes{};
    long last = 0; // once LAST is published: 0 at a whole end, -1 when decoding failed
    std::array<char, 256> reason{}; // when it failed: why, as the decoder thread noted it
    std::size_t reason_size = 0;
    std::atomic<std::uint32_t> published{0}; // slots filled, ever, and LAST
    std::atomic<std::uint32_t> emptied{0};   // slots wholly taken, ever, and LAST
    std::uint32_t taken_slots = 0;           // the scan's own count of them
    std::size_t taken = 0;                   // bytes of the oldest slot already handed out
};

struct Decoding {
    static constexpr std::size_t RAW_BLOCK_SIZE = std::size_t{128} * 1024;

    RawInput input;
    const Format *format = nullptr;
    std::unique_ptr<Decoder> decoder;
    std::array<unsigned char, RAW_BLOCK_SIZE> raw;
    std::size_t begin = 0;       // first raw byte not yet decoded
    std::size_t end = 0;         // one past the last raw byte held
    std::uint64_t raw_base = 0;  // the input's offset of raw[0]
    std::uint64_t member_at = 0; // the input's offset of the member being decoded
    bool raw_ended = false;
    bool between_members = false;    // a member has ended; what follows is judged anew
    std::uint64_t zeros = 0;         // zero bytes seen since the last member
    bool plain_rest = false;         // the rest is a plain log, handed on as it is
    std::uint64_t zeros_to_give = 0; // of those, still to hand on before it
    bool failed = false;
    std::unique_ptr<Ring> ring; // set while decoding runs ahead
    // The source, and the decoder thread while it runs: the last to let
    // go frees the decoding.
    std::atomic<int> holders{1};

    Decoding() noexcept = default;
    Decoding(const Decoding &) = delete;
    Decoding &operator=(const Decoding &) = delete;
};
static_assert(Decoding::RAW_BLOCK_SIZE >= HEAD_SIZE, "the head is the first raw block");

namespace {

void let_go(Decoding *d) noexcept
{
    if (d->holders.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete d;
}

} // namespace

// The source's end: the decoder thread, if it runs, is told to finish and
// is not waited for.
void LetGoOfDecoding::operator()(Decoding *d) const noexcept
{
    if (d->ring != nullptr) {
        d->ring->emptied.fetch_or(Ring::LAST, std::memory_order_release);
        wake_waiters(d->ring->emptied, true);
    }
    let_go(d);
}

LogSource::LogSource(RawInput raw_input, bool decode_ahead_wanted) noexcept
    : raw(raw_input), decode_ahead(decode_ahead_wanted)
{
}

LogSource::~LogSource() = default;

namespace {

// Notes why the member being decoded failed: its format, where it began,
// and `what` ("is damaged", or the decoder's own words).
void note_member_failure(const Decoding &d, std::string_view what) noexcept
{
    std::array<char, 20> digits{};
    note_failure(
        {d.format->name, " ", d.format->member, " at byte ", decimal(d.member_at, digits), what});
}

// Notes what stands at byte `at` of the input: `what` ("cannot be read").
void note_failure_at(std::uint64_t at, std::string_view what) noexcept
{
    std::array<char, 20> digits{};
    note_failure({"the bytes at byte ", decimal(at, digits), " ", what});
}

// A raw read. On the scan's thread, a read that would wait is announced
// first; the decoder thread runs only over reads that never wait.
long read_raw(const RawInput &input, bool on_scan_thread, unsigned char *buffer,
              std::size_t capacity) noexcept
{
    if (on_scan_thread && input.would_wait != nullptr && input.before_wait != nullptr &&
        input.would_wait(input.context) && !input.before_wait(input.wait_context))
        return -1;
    return input.read(input.context, reinterpret_cast<char *>(buffer), capacity);
}

// Reads more raw bytes after those held. False when the read failed.
bool refill_raw(Decoding &d) noexcept
{
    if (d.begin > 0) {
        d.raw_base += d.begin;
        std::memmove(d.raw.data(), d.raw.data() + d.begin, d.end - d.begin);
        d.end -= d.begin;
        d.begin = 0;
    }
    if (d.end == d.raw.size()) {
        note_member_failure(d, " is damaged");
        return false; // a decoder that takes nothing from a full block is stuck
    }
    const long got =
        read_raw(d.input, d.ring == nullptr, d.raw.data() + d.end, d.raw.size() - d.end);
    if (got < 0)
        return false;
    if (got == 0)
        d.raw_ended = true;
    d.end += static_cast<std::size_t>(got);
    return true;
}

// Whether what follows a compressed member, after any zero bytes, held at
// p[0, n), is a plain log: its first line begins as the log's writer
// begins every line, with the date and time columns (up to TAG_COLUMN) and
// the thread field (up to MESSAGE_COLUMN, or the line's end) in printable
// ASCII, tabs and CRs. The message column, where a client's own bytes
// stand, is never looked at. A format's header, and binary bytes, hold a
// byte outside that set within their first bytes (20 random bytes all fall
// in it about once in 3 * 10^8). The input's end (`ends`) ends a line too.
// `complete` is false while the line may go on past what is held.
bool begins_as_log_line(const unsigned char *p, std::size_t n, bool ends, bool &complete) noexcept
{
    std::size_t i = 0;
    while (i < n && i < MESSAGE_COLUMN && p[i] != '\n' &&
           ((p[i] >= 0x20 && p[i] <= 0x7E) || p[i] == '\t' || p[i] == '\r'))
        ++i;
    complete = i < n || i == MESSAGE_COLUMN || ends;
    const bool line_ends = i == n ? ends : p[i] == '\n';
    return i >= TAG_COLUMN && (i == MESSAGE_COLUMN || line_ends);
}

// What follows a member: nothing; zero bytes, as padding where the format
// has it, or, before a plain log, as that log's own (a hole that a
// copytruncate left), handed on with it; another member of any format; or
// a plain log to the end. True when reading may go on; `over` is set at a
// clean end.
bool next_member(Decoding &d, bool &over) noexcept
{
    const Format &last = *d.format;
    const std::uint64_t zeros_at = d.raw_base + d.begin;
    for (;;) {
        const std::size_t held = d.end - d.begin;
        if (held == 0) {
            if (d.raw_ended) {
                // Only padding, in whole units, may end the input.
                over = d.zeros == 0 || (last.padding_unit > 0 && d.zeros % last.padding_unit == 0);
                if (!over)
                    note_failure_at(zeros_at, "are zero bytes that are no padding");
                return over;
            }
            if (!refill_raw(d))
                return false;
            continue;
        }
        if (d.raw[d.begin] == 0) {
            while (d.begin < d.end && d.raw[d.begin] == 0) {
                ++d.begin;
                ++d.zeros;
            }
            continue;
        }
        const unsigned char *next = d.raw.data() + d.begin;
        const Format *format = nullptr;
        const Sniff sniff = sniff_format({next, held}, d.raw_ended, format);
        bool complete = true;
        const bool log =
            sniff == Sniff::PLAIN && begins_as_log_line(next, held, d.raw_ended, complete);
        if ((sniff == Sniff::NEED_MORE || (sniff == Sniff::PLAIN && !complete)) && !d.raw_ended &&
            held < d.raw.size()) {
            if (!refill_raw(d))
                return false;
            continue;
        }
        if (sniff == Sniff::FOUND) {
            // Zero bytes before a member are padding, where the format
            // allows one after them.
            if (d.zeros > 0 && !(last.more_after_padding && d.zeros % last.padding_unit == 0)) {
                note_failure_at(zeros_at, "are zero bytes that are no padding");
                return false;
            }
            d.zeros = 0;
            d.member_at = d.raw_base + d.begin;
            if (format->make_decoder == nullptr) {
                note_failure({format->name, " data cannot be read"});
                return false;
            }
            // The same decoder (a zstd frame after a skippable one) starts
            // afresh; another is made.
            const bool same_decoder = format->make_decoder == d.format->make_decoder;
            d.format = format;
            if (same_decoder ? !d.decoder->restart()
                             : (d.decoder = format->make_decoder()) == nullptr) {
                note_member_failure(d, " cannot have its decoder's memory");
                return false;
            }
            d.between_members = false;
            return true;
        }
        if (!log) {
            note_failure_at(zeros_at + d.zeros, "are neither a compressed member nor a log");
            return false;
        }
        d.plain_rest = true;
        d.zeros_to_give = d.zeros;
        d.zeros = 0;
        d.between_members = false;
        return true;
    }
}

// Decodes into buffer[0, capacity): the count, 0 at the whole stream's
// end, -1 once it proved damaged or a raw read failed.
long read_decoded(Decoding &d, char *buffer, std::size_t capacity) noexcept
{
    while (!d.failed) {
        if (d.plain_rest) {
            if (d.zeros_to_give > 0) {
                const std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(capacity, d.zeros_to_give));
                std::memset(buffer, 0, n);
                d.zeros_to_give -= n;
                return static_cast<long>(n);
            }
            if (d.begin == d.end) {
                if (d.raw_ended)
                    return 0;
                d.failed = !refill_raw(d);
                continue;
            }
            const std::size_t n = std::min(capacity, d.end - d.begin);
            std::memcpy(buffer, d.raw.data() + d.begin, n);
            d.begin += n;
            return static_cast<long>(n);
        }
        if (d.between_members) {
            bool over = false;
            d.failed = !next_member(d, over);
            if (over)
                return 0;
            continue;
        }
        if (d.begin == d.end && !d.raw_ended) {
            d.failed = !refill_raw(d);
            continue;
        }
        std::span<const unsigned char> in(d.raw.data() + d.begin, d.end - d.begin);
        std::span<char> out(buffer, capacity);
        const DecodeStatus status = d.decoder->decode(in, out, d.raw_ended);
        const std::size_t taken = (d.end - d.begin) - in.size();
        const std::size_t made = capacity - out.size();
        d.begin += taken;
        switch (status) {
        case DecodeStatus::FAILED: {
            const std::string_view why = d.decoder->why_failed();
            note_member_failure(d, why.empty() ? " is damaged" : why);
            d.failed = true;
            break;
        }
        case DecodeStatus::MEMBER_END:
            d.between_members = true;
            break;
        case DecodeStatus::MORE:
            // No step forward: the member is cut short when no input is
            // left to come, and otherwise needs more than is held.
            if (taken == 0 && made == 0) {
                if (d.raw_ended)
                    note_member_failure(d, " is cut short");
                d.failed = d.raw_ended || !refill_raw(d);
            }
            break;
        }
        if (made > 0)
            return static_cast<long>(made);
    }
    return -1;
}

// The decoder thread: fills slot after slot until the stream ends or fails,
// or the scan is over.
void decode_ahead_of_scan(Decoding &d) noexcept
{
    Ring &r = *d.ring;
    for (std::uint32_t filled = 0;; ++filled) {
        for (std::uint32_t emptied = r.emptied.load(std::memory_order_acquire);
             filled - (emptied & Ring::COUNT) >= Ring::SLOTS;
             emptied = r.emptied.load(std::memory_order_acquire)) {
            if ((emptied & Ring::LAST) != 0)
                return;
            wait_for_change(r.emptied, emptied);
        }
        const std::size_t slot = filled % Ring::SLOTS;
        std::size_t size = 0;
        long got = 0;
        while (size < Ring::SLOT_SIZE && (r.emptied.load() & Ring::LAST) == 0 &&
               (got = read_decoded(d, r.slots[slot].data() + size, Ring::SLOT_SIZE - size)) > 0)
            size += static_cast<std::size_t>(got);
        if ((r.emptied.load() & Ring::LAST) != 0)
            return;
        const bool last = size < Ring::SLOT_SIZE;
        r.sizes[slot] = size;
        r.last = got;
        if (got < 0) {
            const std::string_view why = failure_reason();
            r.reason_size = std::min(why.size(), r.reason.size());
            std::copy_n(why.data(), r.reason_size, r.reason.data());
        }
        r.published.store((filled + (size > 0 ? 1 : 0)) | (last ? Ring::LAST : 0),
                          std::memory_order_release);
        wake_waiters(r.published, false);
        if (last)
            return;
    }
}

void *run_decoder(void *argument) noexcept
{
    auto *d = static_cast<Decoding *>(argument);
    decode_ahead_of_scan(*d);
    let_go(d);
    helper_leaves();
    return nullptr;
}

// The scan's side of the ring: what read_decoded would have given. It
// waits for the decoder, as the single-threaded scan waits for its reads.
long take_decoded(Ring &r, char *buffer, std::size_t capacity) noexcept
{
    std::uint32_t published = r.published.load(std::memory_order_acquire);
    while ((published & Ring::COUNT) == r.taken_slots) {
        if ((published & Ring::LAST) != 0) {
            if (r.last < 0) // the decoder thread's reason becomes the scan's
                note_failure({std::string_view(r.reason.data(), r.reason_size)});
            return r.last;
        }
        wait_for_change(r.published, published);
        published = r.published.load(std::memory_order_acquire);
    }
    const std::size_t slot = r.taken_slots % Ring::SLOTS;
    const std::size_t n = std::min(capacity, r.sizes[slot] - r.taken);
    std::memcpy(buffer, r.slots[slot].data() + r.taken, n);
    r.taken += n;
    if (r.taken < r.sizes[slot])
        return static_cast<long>(n);
    r.taken = 0;
    ++r.taken_slots;
    r.emptied.fetch_add(1, std::memory_order_release);
    wake_waiters(r.emptied, false);
    return static_cast<long>(n);
}

// Starts the decoder thread. Without memory for the ring or a thread,
// decoding stays on the scan's thread, with the same results.
void start_worker(Decoding &d) noexcept
{
    d.ring.reset(new (std::nothrow) Ring);
    if (d.ring == nullptr)
        return;
    d.holders.fetch_add(1, std::memory_order_relaxed);
    if (!start_helper(pthread_create, run_decoder, &d)) {
        d.holders.fetch_sub(1, std::memory_order_relaxed);
        d.ring.reset();
    }
}

long read_from(Decoding &d, char *buffer, std::size_t capacity) noexcept
{
    return d.ring != nullptr ? take_decoded(*d.ring, buffer, capacity)
                             : read_decoded(d, buffer, capacity);
}

} // namespace

// Reads the first raw bytes until they tell whether the input is
// compressed, and sets up its decoder if it is. False when a read failed
// or the decoder's memory could not be had.
bool LogSource::judge() noexcept
{
    judged = true;
    bool head_ends = false;
    const Format *format = nullptr;
    Sniff sniff = Sniff::NEED_MORE;
    while ((sniff = sniff_format({head.data(), head_size}, head_ends, format)) ==
           Sniff::NEED_MORE) {
        const long got = read_raw(raw, true, head.data() + head_size, head.size() - head_size);
        if (got < 0)
            return false;
        head_ends = got == 0;
        head_size += static_cast<std::size_t>(got);
    }
    raw_ended = head_ends;
    if (sniff == Sniff::PLAIN)
        return true;
    if (format->make_decoder == nullptr) {
        note_failure({format->name, " files cannot be read"});
        return false;
    }
    decoding.reset(new (std::nothrow) Decoding);
    if (decoding == nullptr) {
        note_failure({"no memory to decode ", format->name});
        return false;
    }
    Decoding &d = *decoding;
    d.input = raw;
    d.format = format;
    d.decoder = format->make_decoder();
    if (d.decoder == nullptr) {
        note_member_failure(d, " cannot have its decoder's memory");
        return false;
    }
    std::memcpy(d.raw.data(), head.data(), head_size);
    d.end = head_size;
    d.raw_ended = head_ends;
    if (decode_ahead)
        start_worker(d);
    return true;
}

long LogSource::read(char *buffer, std::size_t capacity) noexcept
{
    if (!judged && !judge())
        failed = true;
    if (failed)
        return -1;
    if (decoding != nullptr)
        return read_from(*decoding, buffer, capacity);
    if (head_given < head_size) {
        const std::size_t n = std::min(capacity, head_size - head_given);
        std::memcpy(buffer, head.data() + head_given, n);
        head_given += n;
        return static_cast<long>(n);
    }
    if (raw_ended)
        return 0;
    return read_raw(raw, true, reinterpret_cast<unsigned char *>(buffer), capacity);
}

long read_log_source(void *context, char *buffer, std::size_t capacity) noexcept
{
    return static_cast<LogSource *>(context)->read(buffer, capacity);
}
