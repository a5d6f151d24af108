#include "input/bzip2_blocks.h"

#include "input/bzip2_bits.h"
#include "input/bzip2_jobs.h"
#include "input/bzip2_tail.h"

#include "base/pace.h"
#include "base/threads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

using namespace bzip2_bits;
using namespace bzip2_jobs;

// Magics that may begin a block, held at once: past this many in one span,
// it is no block.
constexpr std::size_t MOST_CANDIDATES = 4096;
// A magic ends in each byte at most eight times.
constexpr std::size_t CANDIDATES_A_BYTE = 8;

// Where a magic may begin a block, or the end mark stand.
struct Candidate {
    std::uint64_t at = 0; // its first bit in the stream
    bool end = false;     // the end mark's magic
};

constexpr std::uint64_t NO_PAUSE = ~std::uint64_t{0};
constexpr std::size_t HEADER_BYTES = HEADER_BITS / 8;

class Bzip2BlocksDecoder final : public Decoder {
  public:
    Bzip2BlocksDecoder(int helpers, std::size_t longest_span) noexcept
        : most_span_bits(std::uint64_t{std::min(longest_span, BZIP2_LONGEST_SPAN)} * 8),
          shared(new (std::nothrow)
                     Shared(static_cast<std::size_t>(bzip2_blocks_in_flight(helpers)))),
          window_capacity(static_cast<std::size_t>(bzip2_blocks_in_flight(helpers) + 1) * JOB_IN),
          window(new (std::nothrow) unsigned char[window_capacity]),
          candidates(new (std::nothrow) Candidate[MOST_CANDIDATES]),
          own_in(new (std::nothrow) unsigned char[JOB_IN]),
          own_out(new (std::nothrow) char[JOB_OUT]), spill(new (std::nothrow) char[SPILL])
    {
        own.in = own_in.get();
        own.out = own_out.get();
        if (ready())
            (void)restart();
    }

    ~Bzip2BlocksDecoder() override
    {
        if (shared == nullptr)
            return;
        stop_helpers(shared);
    }

    Bzip2BlocksDecoder(const Bzip2BlocksDecoder &) = delete;
    Bzip2BlocksDecoder &operator=(const Bzip2BlocksDecoder &) = delete;

    bool ready() const noexcept
    {
        return shared != nullptr && shared->ready() && window != nullptr && candidates != nullptr &&
               own_in != nullptr && own_out != nullptr && spill != nullptr;
    }

    int start_helpers(int helpers) noexcept { return bzip2_jobs::start_helpers(*shared, helpers); }

    DecodeStatus decode(std::span<const unsigned char> &in, std::span<char> &out,
                        bool in_ends) noexcept override;

    bool restart() noexcept override
    {
        tail.close();
        window_base = 0;
        window_size = 0;
        taken = 0;
        pause_at = NO_PAUSE;
        pause_for = 0;
        recent = 0;
        first = 0;
        count = 1;
        candidates[0] = {HEADER_BITS, false};
        tried = 1;
        jobs_from = 0;
        combined = 0;
        emitting = nullptr;
        mode = Mode::BLOCKS;
        why = {};
        drop_jobs_before(NO_PAUSE);
        return true;
    }

    std::string_view why_failed() const noexcept override { return why; }

  private:
    enum class Mode {
        BLOCKS,     // spans decoded as blocks, handed on in order
        STREAMING,  // a block too large to hold decoded, decoded again as it is handed on
        ONE_BY_ONE, // libbz2 alone, from the first block not handed on
        FAILED,
    };
    enum class Step { ON, NEED_INPUT, END, FAILED };

    Candidate &candidate(std::size_t i) noexcept
    {
        return candidates[(first + i) % MOST_CANDIDATES];
    }

    std::uint32_t stream_bits(std::uint64_t at, unsigned n) const noexcept
    {
        return bits_at(window.get(), window_size, at - window_base * 8, n);
    }

    void take(std::span<const unsigned char> &in) noexcept;
    void note_magics() noexcept;
    bool compact() noexcept;
    bool can_take_more() noexcept;
    void unpause() noexcept;
    bool fill(Job &job, std::uint64_t start, std::uint64_t end) noexcept;
    void make_jobs() noexcept;
    Job *job_for(std::uint64_t start, std::uint64_t end) noexcept;
    void decode_here(Job &job) noexcept;
    bool wait_for_helper(Job &job) noexcept;
    void release(Job &job) noexcept;
    void drop_jobs_before(std::uint64_t at) noexcept;
    void accept(Job &job) noexcept;
    Step step(bool input_over) noexcept;
    bool start_one_by_one() noexcept;

    std::uint64_t most_span_bits;
    Shared *shared;
    std::size_t window_capacity;
    // The stream's bytes from window_base (a byte of the stream) on.
    std::unique_ptr<unsigned char[]> window;
    std::uint64_t window_base = 0;
    std::size_t window_size = 0;
    std::uint64_t taken = 0; // the stream's bytes taken, all in the window
    char level = '9';
    // Taking stops at pause_at while the end mark at bit pause_for is judged.
    std::uint64_t pause_at = NO_PAUSE;
    std::uint64_t pause_for = 0;
    std::uint64_t recent = 0; // the last 64 bits taken
    // candidate(0) is where the next block begins; candidate(tried) the
    // end its span is tried with.
    std::unique_ptr<Candidate[]> candidates;
    std::size_t first = 0;
    std::size_t count = 0;
    std::size_t tried = 1;
    std::size_t jobs_from = 0;  // the spans from candidate(jobs_from) on have no job yet
    std::uint32_t combined = 0; // of the blocks handed on
    // The calling thread's own job, for spans that no job was made for.
    Job own;
    std::unique_ptr<unsigned char[]> own_in;
    std::unique_ptr<char[]> own_out;
    std::unique_ptr<char[]> spill;
    std::uint64_t own_ns = 0; // how long the calling thread took for its last block
    Job *emitting = nullptr;  // a whole block, being handed on
    std::size_t emitted = 0;
    Mode mode = Mode::BLOCKS;
    Job *streaming = nullptr;
    // The rest of the stream on libbz2 alone, or a block decoded again.
    Bzip2Tail tail;
    std::string_view why;
};

// Takes input into the window, noting each magic, until the input, the
// window or the candidates run out, or at a possible end mark's end.
void Bzip2BlocksDecoder::take(std::span<const unsigned char> &in) noexcept
{
    std::size_t used = 0;
    while (used < in.size() && can_take_more()) {
        const std::size_t n = std::min(in.size() - used, window_capacity - window_size);
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned char byte = in[used++];
            window[window_size++] = byte;
            ++taken;
            if (taken == 4)
                level = static_cast<char>(byte);
            recent = recent << 8 | byte;
            if (MAGIC_PENULTIMATE[(recent >> 8) & 0xff])
                note_magics();
            if (taken == pause_at || count + CANDIDATES_A_BYTE > MOST_CANDIDATES)
                break;
        }
    }
    in = in.subspan(used);
}

// Notes the magics that end in the byte just taken.
void Bzip2BlocksDecoder::note_magics() noexcept
{
    for (unsigned k = 8; k-- > 0;) {
        const std::uint64_t value = (recent >> k) & MAGIC_MASK;
        if (value != BLOCK_MAGIC && value != END_MAGIC)
            continue;
        if (taken * 8 < HEADER_BITS + MAGIC_BITS + k)
            continue;
        const std::uint64_t at = taken * 8 - k - MAGIC_BITS;
        if (at < candidate(count - 1).at + (count == 1 ? 0 : 1))
            continue; // before the block being read, or the header
        const bool end = value == END_MAGIC;
        if (at == candidate(0).at)
            candidate(0).end = end;
        else
            candidate(count++) = {at, end};
        if (end && pause_at == NO_PAUSE) {
            pause_at = (at + END_BITS + 7) / 8;
            pause_for = at;
        }
    }
}

// Lets go of the window's bytes before the block being read.
bool Bzip2BlocksDecoder::compact() noexcept
{
    const std::uint64_t keep = candidate(0).at / 8;
    if (keep <= window_base)
        return false;
    const std::size_t gone = static_cast<std::size_t>(keep - window_base);
    std::memmove(window.get(), window.get() + gone, window_size - gone);
    window_size -= gone;
    window_base = keep;
    return true;
}

bool Bzip2BlocksDecoder::can_take_more() noexcept
{
    return taken < pause_at && count + CANDIDATES_A_BYTE <= MOST_CANDIDATES &&
           (window_size < window_capacity || compact());
}

// The end mark paused for is no end: taking goes on, up to the next one
// already noted, if any.
void Bzip2BlocksDecoder::unpause() noexcept
{
    pause_at = NO_PAUSE;
    for (std::size_t i = 0; i < count; ++i) {
        const Candidate &c = candidate(i);
        if (c.end && c.at > pause_for) {
            pause_at = (c.at + END_BITS + 7) / 8;
            pause_for = c.at;
            return;
        }
    }
}

// The span [start, end) as a stream of its own, whose end mark carries the
// block's CRC as the stream's. False when it does not fit.
bool Bzip2BlocksDecoder::fill(Job &job, std::uint64_t start, std::uint64_t end) noexcept
{
    BitWriter writer(job.in, JOB_IN);
    bool fits = put_header(writer, level);
    fits = fits && put_bits(writer, window.get(), window_size, start - window_base * 8,
                            end - window_base * 8);
    job.crc = stream_bits(start + MAGIC_BITS, CRC_BITS);
    fits = fits && writer.put(END_MAGIC >> 16, 32) && writer.put(END_MAGIC & 0xffff, 16) &&
           writer.put(job.crc, CRC_BITS);
    job.in_size = fits ? writer.finish() : 0;
    job.start = start;
    job.end = end;
    return job.in_size > 0;
}

// A job for each span from one noted magic to the next, while free jobs last.
void Bzip2BlocksDecoder::make_jobs() noexcept
{
    while (jobs_from + 1 < count) {
        const Candidate from = candidate(jobs_from);
        const Candidate to = candidate(jobs_from + 1);
        if (from.end || to.at - from.at < LEAST_BLOCK_BITS || to.at - from.at > most_span_bits) {
            ++jobs_from;
            continue;
        }
        Job *job = nullptr;
        for (std::size_t i = 0; i < shared->count && job == nullptr; ++i)
            if (shared->jobs[i].state.load(std::memory_order_acquire) == FREE)
                job = &shared->jobs[i];
        if (job == nullptr || !fill(*job, from.at, to.at))
            return;
        job->state.store(READY, std::memory_order_release);
        ++jobs_from;
        shared->work.fetch_add(1, std::memory_order_release);
        wake_waiters(shared->work, false);
    }
}

Job *Bzip2BlocksDecoder::job_for(std::uint64_t start, std::uint64_t end) noexcept
{
    for (std::size_t i = 0; i < shared->count; ++i) {
        Job &job = shared->jobs[i];
        const std::uint32_t state = job.state.load(std::memory_order_acquire);
        if (state != FREE && state != DROPPED && job.start == start && job.end == end)
            return &job;
    }
    return nullptr;
}

void Bzip2BlocksDecoder::decode_here(Job &job) noexcept
{
    const std::uint64_t began = clock_ns(CLOCK_MONOTONIC);
    decode_job(job, spill.get());
    own_ns = clock_ns(CLOCK_MONOTONIC) - began;
}

// Waits a while for the helper that decodes `job`: about twice as long as
// a block takes here. True when it is done.
bool Bzip2BlocksDecoder::wait_for_helper(Job &job) noexcept
{
    constexpr std::uint64_t UNKNOWN_NS = 100'000'000;
    const std::uint64_t patience = own_ns == 0 ? UNKNOWN_NS : std::min(2 * own_ns, UNKNOWN_NS);
    const std::uint64_t deadline = clock_ns(CLOCK_MONOTONIC) + patience;
    for (;;) {
        const std::uint32_t state = job.state.load(std::memory_order_acquire);
        if (state != CLAIMED)
            return state == DONE;
        const std::uint64_t now = clock_ns(CLOCK_MONOTONIC);
        if (now >= deadline)
            return false;
        wait_for_change(job.state, CLAIMED, std::chrono::microseconds((deadline - now) / 1000 + 1));
    }
}

// A job not wanted any more: free, or, while a helper decodes it, dropped.
void Bzip2BlocksDecoder::release(Job &job) noexcept
{
    if (&job != &own)
        drop_job(job);
}

void Bzip2BlocksDecoder::drop_jobs_before(std::uint64_t at) noexcept
{
    for (std::size_t i = 0; i < shared->count; ++i) {
        Job &job = shared->jobs[i];
        const std::uint32_t state = job.state.load(std::memory_order_acquire);
        if (state != FREE && state != DROPPED && job.start < at)
            release(job);
    }
}

// A whole block, handed on: the next begins where it ended.
void Bzip2BlocksDecoder::accept(Job &job) noexcept
{
    combined = combine_crc(combined, job.crc);
    const std::uint64_t next = job.end;
    release(job);
    first = (first + tried) % MOST_CANDIDATES;
    count -= tried;
    jobs_from = jobs_from > tried ? jobs_from - tried : 0;
    tried = 1;
    drop_jobs_before(next);
}

Bzip2BlocksDecoder::Step Bzip2BlocksDecoder::step(bool input_over) noexcept
{
    const Candidate head = candidate(0);
    if (head.end) {
        if (taken * 8 < head.at + END_BITS) {
            if (!input_over)
                return Step::NEED_INPUT;
            return start_one_by_one() ? Step::ON : Step::FAILED; // cut in the end mark
        }
        // The stream's combined CRC, checked as libbz2 checks it.
        return stream_bits(head.at + MAGIC_BITS, CRC_BITS) == combined ? Step::END : Step::FAILED;
    }
    if (count <= tried) {
        if (input_over || !can_take_more())
            return start_one_by_one() ? Step::ON : Step::FAILED;
        return Step::NEED_INPUT;
    }
    const Candidate to = candidate(tried);
    if (to.at - head.at > most_span_bits)
        return start_one_by_one() ? Step::ON : Step::FAILED;
    Job *job = nullptr;
    if (to.at - head.at >= LEAST_BLOCK_BITS) {
        job = job_for(head.at, to.at);
        if (job != nullptr) {
            std::uint32_t state = job->state.load(std::memory_order_acquire);
            if (state == READY && job->state.compare_exchange_strong(state, CLAIMED)) {
                decode_here(*job);
                job->state.store(DONE, std::memory_order_release);
            } else if (state == CLAIMED) {
                // A helper has it: decode a later one meanwhile, or give
                // the helper a while, or decode it here after all.
                if (Job *other = claim_earliest(*shared)) {
                    decode_here(*other);
                    finish_job(*other);
                    return Step::ON;
                }
                if (wait_for_helper(*job))
                    return Step::ON;
                release(*job);
                job = nullptr;
            }
        }
        if (job == nullptr) {
            job = &own;
            if (!fill(own, head.at, to.at))
                return start_one_by_one() ? Step::ON : Step::FAILED;
            decode_here(own);
        }
        if (job->outcome == Outcome::NO_MEMORY && job != &own) {
            release(*job);
            job = &own;
            if (!fill(own, head.at, to.at))
                return start_one_by_one() ? Step::ON : Step::FAILED;
            decode_here(own);
        }
        switch (job->outcome) {
        case Outcome::WHOLE:
            emitting = job;
            emitted = 0;
            return Step::ON;
        case Outcome::BIG:
            // Its stream of its own, from its block after the header.
            streaming = job;
            if (!tail.start(level, 0, HEADER_BITS, job->in + HEADER_BYTES,
                            job->in_size - HEADER_BYTES, spill.get(), SPILL)) {
                why = tail.why_failed();
                return Step::FAILED;
            }
            mode = Mode::STREAMING;
            return Step::ON;
        case Outcome::NO_MEMORY:
            why = " cannot have the memory to decode it";
            return Step::FAILED;
        case Outcome::BAD:
            release(*job);
            break;
        }
    }
    // No block ends there: the span to the next magic is tried.
    if (to.end && to.at == pause_for && pause_at != NO_PAUSE)
        unpause();
    ++tried;
    return Step::ON;
}

// From the block at candidate(0) on, libbz2 decodes the stream alone, as
// the one-thread decoder would.
bool Bzip2BlocksDecoder::start_one_by_one() noexcept
{
    drop_jobs_before(NO_PAUSE);
    const std::uint64_t start = candidate(0).at;
    const std::size_t first_byte = static_cast<std::size_t>(start / 8 - window_base);
    if (!tail.start(level, combined, start, window.get() + first_byte, window_size - first_byte,
                    spill.get(), SPILL)) {
        why = tail.why_failed();
        return false;
    }
    mode = Mode::ONE_BY_ONE;
    return true;
}

DecodeStatus Bzip2BlocksDecoder::decode(std::span<const unsigned char> &in, std::span<char> &out,
                                        bool in_ends) noexcept
{
    for (;;) {
        switch (mode) {
        case Mode::FAILED:
            return DecodeStatus::FAILED;
        case Mode::ONE_BY_ONE: {
            const DecodeStatus status = tail.decode(in, out);
            if (status == DecodeStatus::FAILED) {
                why = tail.why_failed();
                mode = Mode::FAILED;
            }
            return status;
        }
        case Mode::STREAMING: {
            // A whole block too large to hold decoded, decoded again into `out`.
            take(in);
            make_jobs();
            std::span<const unsigned char> nothing;
            const DecodeStatus status = tail.decode(nothing, out);
            if (status == DecodeStatus::FAILED) {
                why = tail.why_failed();
                mode = Mode::FAILED;
                return status;
            }
            if (status == DecodeStatus::MORE)
                return status; // the output is full
            mode = Mode::BLOCKS;
            Job &job = *streaming;
            streaming = nullptr;
            accept(job);
            continue;
        }
        case Mode::BLOCKS:
            break;
        }
        take(in);
        make_jobs();
        if (emitting != nullptr) {
            const std::size_t n = std::min(out.size(), emitting->out_size - emitted);
            std::memcpy(out.data(), emitting->out + emitted, n);
            out = out.subspan(n);
            emitted += n;
            if (emitted < emitting->out_size)
                return DecodeStatus::MORE;
            Job &job = *emitting;
            emitting = nullptr;
            accept(job);
            continue;
        }
        switch (step(in_ends && in.empty())) {
        case Step::ON:
            continue;
        case Step::NEED_INPUT:
            return DecodeStatus::MORE;
        case Step::END:
            return DecodeStatus::MEMBER_END;
        case Step::FAILED:
            mode = Mode::FAILED;
            return DecodeStatus::FAILED;
        }
    }
}

} // namespace

std::unique_ptr<Decoder> make_bzip2_blocks_decoder(int helpers, std::size_t longest_span) noexcept
{
    std::unique_ptr<Bzip2BlocksDecoder> decoder(new (std::nothrow)
                                                    Bzip2BlocksDecoder(helpers, longest_span));
    if (decoder == nullptr || !decoder->ready())
        return nullptr;
    if (helpers > 0 && decoder->start_helpers(helpers) == 0)
        return nullptr;
    return decoder;
}
