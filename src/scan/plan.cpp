#include "scan/plan.h"

#include "scan/block_scan.h"

#include <algorithm>

namespace {

// The numbers below were measured with bench/run on the realistic 1 GiB log
// (the commits that set them give the figures).

// A file's blocks pay from this size on.
constexpr std::uint64_t LEAST_FILE_FOR_BLOCKS = 4 * SCAN_BLOCK_SIZE;

// One worker for each CPU but the tracking thread's, up to ten, past which
// the tracking thread is the limit and more cost CPU time for nothing.
constexpr int MOST_FILE_WORKERS = 10;

// More than three of a stream's workers wait for each block the tracking
// thread seals and wake together for it: four and seven took longer.
constexpr int MOST_STREAM_WORKERS = 3;
// Two workers beside a decoder thread pay from four CPUs on.
constexpr int FEW_STREAM_WORKERS = 2;
// A stream's workers follow sessions from this many on: two that did fell
// behind the tracking thread, which read their blocks itself, and took
// longer than two that hand on every line.
constexpr int LEAST_FOLLOWING_WORKERS = MOST_STREAM_WORKERS;
// Three workers want a CPU each beside the tracking thread's. Fewer hand
// on every line, and pay only beside a decoder thread: a pipe's two gained
// nothing on two idle CPUs and lost on two busy ones, as the tracking
// thread copies each block once more.
constexpr int CPUS_FOR_MOST_STREAM_WORKERS = MOST_STREAM_WORKERS + 1;

int file_workers(std::uint64_t size, int cpus) noexcept
{
    if (cpus < 2 || size < LEAST_FILE_FOR_BLOCKS)
        return 0;
    return std::min(cpus - 1, MOST_FILE_WORKERS);
}

// A decoded file leaves one CPU to its decoder thread.
int stream_workers(int cpus, bool decoded_ahead) noexcept
{
    const int free_cpus = decoded_ahead ? cpus - 1 : cpus;
    if (free_cpus >= CPUS_FOR_MOST_STREAM_WORKERS)
        return MOST_STREAM_WORKERS;
    return decoded_ahead && free_cpus >= FEW_STREAM_WORKERS ? FEW_STREAM_WORKERS : 0;
}

} // namespace

ScanPlan plan_scan(const ScanFacts &facts) noexcept
{
    // Someone watching on a terminal sees each line's report as it is
    // made, which only the single-threaded scan does.
    const auto chosen = [&facts](int wanted) {
        return facts.terminal ? 0 : facts.chosen_workers >= 0 ? facts.chosen_workers : wanted;
    };
    ScanPlan plan;
    // A regular file that is not plain, compressed or not yet told, is
    // decompressed on a thread of its own, ahead of the scan, if it proves
    // compressed and a second CPU is there to run it; a pipe's reads may
    // wait, and are made by the scan itself. On one CPU the thread gains
    // nothing, and under an address-space limit (one CPU for threads) its
    // stack and its own heap could take the memory a decoder needs.
    plan.decode_ahead = facts.regular && facts.content != Content::PLAIN && facts.cpus >= 2;
    if (facts.regular && facts.content == Content::PLAIN) {
        plan.workers = chosen(file_workers(facts.size, facts.cpus));
        plan.kind = plan.workers > 0 ? ScanKind::FILE_BLOCKS : ScanKind::SINGLE;
        plan.follow_sessions = plan.workers > 0;
        return plan;
    }
    // Block workers read a pipe as it arrives, and a compressed file whose
    // decoder outpaces the scan; the rest the single-threaded scan reads.
    const bool stream =
        !facts.regular || (facts.content == Content::COMPRESSED && facts.decoder_outpaces_scan);
    plan.workers = stream ? chosen(stream_workers(facts.cpus, plan.decode_ahead)) : 0;
    plan.kind = plan.workers > 0 ? ScanKind::STREAM_BLOCKS : ScanKind::SINGLE;
    plan.follow_sessions = plan.workers >= LEAST_FOLLOWING_WORKERS;
    return plan;
}
