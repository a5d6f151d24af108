// The program at a speed level the test names, for the end-to-end suite
// and the benchmark: vestrel_at_level [counts] [workers N] LEVEL [ARG...]
// runs as vestrel [ARG...] would, at LEVEL (plain, portable or sse2). With
// "counts" it also writes what a block scan did to standard error; with
// "workers N" a plain regular file is read with N block workers whatever
// the CPUs (0: the single-threaded scan). The installed program reads no
// such setting.
#include "entry/vestrel.h"
#include "scan/block_scan.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

int main(int argc, char **argv)
{
    const bool counts = argc >= 2 && std::string_view(argv[1]) == "counts";
    if (counts) {
        --argc;
        ++argv;
    }
    int workers = WORKERS_FOR_THE_CPUS;
    if (argc >= 3 && std::string_view(argv[1]) == "workers") {
        workers = std::atoi(argv[2]);
        argc -= 2;
        argv += 2;
    }
    for (SpeedLevel level : COMPILED_LEVELS) {
        if (argc >= 2 && level_name(level) == argv[1]) {
            argv[1] = argv[0];
            const int status = vestrel_main(argc - 1, argv + 1, level, workers);
            if (counts) {
                const BlockScanCounts c = block_scan_counts();
                std::fprintf(stderr,
                             "blocks %llu, read by the tracking thread %llu (ahead %llu), worker "
                             "waits %llu, rests %llu, "
                             "session lines %llu, handed on %llu, reads about to wait %llu, "
                             "tracking thread %.3f s CPU in %.3f s\n",
                             static_cast<unsigned long long>(c.blocks),
                             static_cast<unsigned long long>(c.read_by_tracker),
                             static_cast<unsigned long long>(c.filled_ahead),
                             static_cast<unsigned long long>(c.worker_waits),
                             static_cast<unsigned long long>(c.worker_rests),
                             static_cast<unsigned long long>(c.session_lines),
                             static_cast<unsigned long long>(c.lines_handed_on),
                             static_cast<unsigned long long>(c.waits_before_reads),
                             static_cast<double>(c.tracker_cpu_ns) / 1e9,
                             static_cast<double>(c.tracker_wall_ns) / 1e9);
            }
            return status;
        }
    }
    std::fputs("vestrel_at_level: the first argument names no level of this build\n", stderr);
    return 2;
}
