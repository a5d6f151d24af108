#include "scan/plan.h"

#include "scan/block_scan.h"

#include <algorithm>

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
