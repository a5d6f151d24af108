// The jobs that a bzip2 stream's block decoder makes of its spans, and the
// helper threads that decode them. A job's state is one atomic word: the
// calling thread makes a free job READY, a helper (or the calling thread)
// CLAIMs it and makes it DONE, and the calling thread frees it, or drops it
// while a helper still decodes it, in which case the helper frees it. No
// thread takes a lock the other may hold, and all memory is had before any
// helper starts.
#ifndef VESTREL_BZIP2_JOBS_H
#define VESTREL_BZIP2_JOBS_H

#include "input/bzip2_bits.h"
#include "input/bzip2_blocks.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace bzip2_jobs {

// A span's stream of its own, and what it decodes to: a block of text
// decodes to a little over its 900 kB.
constexpr std::size_t JOB_IN = BZIP2_LONGEST_SPAN + 32;
constexpr std::size_t JOB_OUT = std::size_t{2} << 20;
// The header, the end mark and the last byte's padding fit beside the span.
static_assert((JOB_IN - BZIP2_LONGEST_SPAN) * 8 >=
              bzip2_bits::HEADER_BITS + bzip2_bits::END_BITS + 8);
// Where the decoded bytes of a block that decodes to more than JOB_OUT go
// while it is checked, and those of the made-up block.
constexpr std::size_t SPILL = std::size_t{64} * 1024;
enum JobState : std::uint32_t {
    FREE = 0,
    READY = 1,   // made, for a helper or the calling thread to claim
    CLAIMED = 2, // being decoded
    DONE = 3,    // decoded: `outcome` holds
    DROPPED = 4, // passed while a helper decoded it: the helper frees it
};

enum class Outcome : std::uint8_t {
    WHOLE,     // decoded to its end with its CRC right, into out[0, out_size)
    BAD,       // not a block
    BIG,       // a whole block that decodes to more than JOB_OUT
    NO_MEMORY, // libbz2 could not have its state
};

struct Job {
    std::atomic<std::uint32_t> state{FREE};
    // Written before it is READY, by the calling thread alone.
    std::uint64_t start = 0; // the span's bits in the stream
    std::uint64_t end = 0;
    std::uint32_t crc = 0; // the CRC its block states
    unsigned char *in = nullptr;
    std::size_t in_size = 0;
    // Written by whoever decodes it, before it is DONE.
    char *out = nullptr;
    std::size_t out_size = 0;
    Outcome outcome = Outcome::BAD;
};

// Decodes a span's stream into out[0, JOB_OUT); past that, into `spill`
// (SPILL bytes), only to check it.
void decode_job(Job &job, char *spill) noexcept;

// What the decoder and its helpers share: the jobs and their memory, freed
// by whichever lets go of it last.
struct Shared {
    explicit Shared(std::size_t job_count) noexcept
        : jobs(new (std::nothrow) Job[job_count]),
          ins(new (std::nothrow) unsigned char[job_count * JOB_IN]),
          outs(new (std::nothrow) char[job_count * JOB_OUT]), count(job_count)
    {
        if (!ready())
            return;
        for (std::size_t i = 0; i < count; ++i) {
            jobs[i].in = ins.get() + i * JOB_IN;
            jobs[i].out = outs.get() + i * JOB_OUT;
        }
    }

    bool ready() const noexcept { return jobs != nullptr && ins != nullptr && outs != nullptr; }

    std::unique_ptr<Job[]> jobs;
    std::unique_ptr<unsigned char[]> ins;
    std::unique_ptr<char[]> outs;
    std::size_t count;
    std::atomic<std::uint32_t> work{0}; // bumped when a job is READY, and at the end
    std::atomic<std::uint32_t> stop{0};
    std::atomic<int> holders{1};
};

// Lets go of the shared memory: the last to let go frees it.
void let_go(Shared *shared) noexcept;

// The READY job of the earliest span, now CLAIMED; null when there is none.
Job *claim_earliest(Shared &shared) noexcept;

// A claimed job, decoded: DONE, or FREE when it was dropped meanwhile.
void finish_job(Job &job) noexcept;

// A job not wanted any more: free, or, while a helper decodes it, dropped.
void drop_job(Job &job) noexcept;

// Starts up to `helpers` helpers that decode `shared`'s jobs: how many started.
int start_helpers(Shared &shared, int helpers) noexcept;

// Tells the helpers to leave, and lets go of `shared`, without waiting.
void stop_helpers(Shared *shared) noexcept;

} // namespace bzip2_jobs

#endif
