// The program at a speed level the test names, for the end-to-end suite:
// vestrel_at_level LEVEL [ARG...] runs as vestrel [ARG...] would, at LEVEL
// (plain, portable or sse2). The installed program reads no such setting.
#include "entry/vestrel.h"

#include <cstdio>
#include <string_view>

int main(int argc, char **argv)
{
    for (SpeedLevel level : COMPILED_LEVELS) {
        if (argc >= 2 && level_name(level) == argv[1]) {
            argv[1] = argv[0];
            return vestrel_main(argc - 1, argv + 1, level);
        }
    }
    std::fputs("vestrel_at_level: the first argument names no level of this build\n", stderr);
    return 2;
}
