// The program at a speed level the test names, for the end-to-end suite
// and the benchmark: vestrel_at_level LEVEL [ARG...] runs as vestrel
// [ARG...] would, at LEVEL (plain, portable or sse2); with "counts" before
// LEVEL it also writes what a block scan waited on to standard error. The
// installed program reads no such setting.
#include "entry/block_scan.h"
#include "entry/vestrel.h"

#include <cstdio>
#include <string_view>

int main(int argc, char **argv)
{
    const bool counts = argc >= 2 && std::string_view(argv[1]) == "counts";
    if (counts) {
        --argc;
        ++argv;
    }
    for (SpeedLevel level : COMPILED_LEVELS) {
        if (argc >= 2 && level_name(level) == argv[1]) {
            argv[1] = argv[0];
            const int status = vestrel_main(argc - 1, argv + 1, level);
            if (counts) {
                const BlockScanCounts c = block_scan_counts();
                std::fprintf(stderr, "blocks %llu%s, tracker waits %llu, worker waits %llu\n",
                             static_cast<unsigned long long>(c.blocks),
                             c.handed_back ? " (the last handed back)" : "",
                             static_cast<unsigned long long>(c.tracker_waits),
                             static_cast<unsigned long long>(c.worker_waits));
            }
            return status;
        }
    }
    std::fputs("vestrel_at_level: the first argument names no level of this build\n", stderr);
    return 2;
}
