#include "input/bzip2_jobs.h"

#include "base/pace.h"
#include "base/threads.h"

#include <bzlib.h>

#include <array>

namespace bzip2_jobs {

namespace {

constexpr std::size_t HELPER_STACK_SIZE = std::size_t{256} * 1024;

} // namespace

void decode_job(Job &job, char *spill) noexcept
{
    job.out_size = 0;
    job.outcome = Outcome::BAD;
    bz_stream stream{};
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) {
        job.outcome = Outcome::NO_MEMORY;
        return;
    }
    // bzlib does not write through next_in; its interface only lacks const.
    stream.next_in = reinterpret_cast<char *>(job.in);
    stream.avail_in = static_cast<unsigned>(job.in_size);
    stream.next_out = job.out;
    stream.avail_out = static_cast<unsigned>(JOB_OUT);
    bool big = false;
    for (;;) {
        const unsigned in_before = stream.avail_in;
        const unsigned out_before = stream.avail_out;
        const int result = BZ2_bzDecompress(&stream);
        if (result == BZ_STREAM_END) {
            job.outcome = big ? Outcome::BIG : Outcome::WHOLE;
            break;
        }
        if (result == BZ_MEM_ERROR)
            job.outcome = Outcome::NO_MEMORY;
        if (result != BZ_OK)
            break;
        if (stream.avail_out == 0) {
            big = true;
            stream.next_out = spill;
            stream.avail_out = static_cast<unsigned>(SPILL);
            continue;
        }
        if (stream.avail_in == in_before && stream.avail_out == out_before)
            break; // the block goes on past the span
    }
    job.out_size = big ? JOB_OUT : JOB_OUT - stream.avail_out;
    BZ2_bzDecompressEnd(&stream);
}

void let_go(Shared *shared) noexcept
{
    if (shared->holders.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete shared;
}

Job *claim_earliest(Shared &shared) noexcept
{
    for (;;) {
        Job *earliest = nullptr;
        for (std::size_t i = 0; i < shared.count; ++i) {
            Job &job = shared.jobs[i];
            if (job.state.load(std::memory_order_acquire) == READY &&
                (earliest == nullptr || job.start < earliest->start))
                earliest = &job;
        }
        if (earliest == nullptr)
            return nullptr;
        std::uint32_t expected = READY;
        if (earliest->state.compare_exchange_strong(expected, CLAIMED, std::memory_order_acq_rel))
            return earliest;
    }
}

void finish_job(Job &job) noexcept
{
    std::uint32_t expected = CLAIMED;
    if (!job.state.compare_exchange_strong(expected, DONE, std::memory_order_acq_rel))
        job.state.store(FREE, std::memory_order_release);
    wake_waiters(job.state, true);
}

namespace {

// A helper: claims job after job, at a helper's pace, until told to stop.
void *run_helper(void *argument) noexcept
{
    Shared &shared = *static_cast<Shared *>(argument);
    lower_helper_priority();
    std::array<char, SPILL> spill;
    Pace pace;
    for (;;) {
        const std::uint32_t seen = shared.work.load(std::memory_order_acquire);
        if (shared.stop.load(std::memory_order_acquire) != 0)
            break;
        Job *job = claim_earliest(shared);
        if (job == nullptr) {
            wait_for_change(shared.work, seen);
            continue;
        }
        pace.begin();
        decode_job(*job, spill.data());
        finish_job(*job);
        const auto rest = pace.rest_after();
        if (rest.count() > 0)
            wait_for_change(shared.stop, 0, rest);
    }
    let_go(&shared);
    helper_leaves();
    return nullptr;
}

} // namespace

void drop_job(Job &job) noexcept
{
    std::uint32_t state = job.state.load(std::memory_order_acquire);
    while (state == READY || state == DONE || state == CLAIMED) {
        const std::uint32_t next = state == CLAIMED ? DROPPED : FREE;
        if (job.state.compare_exchange_weak(state, next, std::memory_order_acq_rel))
            return;
    }
}

int start_helpers(Shared &shared, int helpers) noexcept
{
    int started = 0;
    for (; started < helpers; ++started) {
        shared.holders.fetch_add(1, std::memory_order_relaxed);
        if (!start_helper(pthread_create, run_helper, &shared, HELPER_STACK_SIZE)) {
            shared.holders.fetch_sub(1, std::memory_order_relaxed);
            break;
        }
    }
    return started;
}

void stop_helpers(Shared *shared) noexcept
{
    shared->stop.store(1, std::memory_order_release);
    shared->work.fetch_add(1, std::memory_order_release);
    wake_waiters(shared->work, true);
    wake_waiters(shared->stop, true);
    let_go(shared);
}

} // namespace bzip2_jobs
