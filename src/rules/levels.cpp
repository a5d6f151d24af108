#include "rules/levels.h"

#include "input/log_reader_impl.h"

// The line reader at each level: it finds line feeds as the level does.
#define VESTREL_READER(Level) template class LineReader<Level>;
VESTREL_EACH_LEVEL(VESTREL_READER)
#undef VESTREL_READER

std::string_view level_name(SpeedLevel level) noexcept
{
    switch (level) {
    case SpeedLevel::PLAIN:
        return "plain";
    case SpeedLevel::PORTABLE:
        return "portable";
    case SpeedLevel::SSE2:
        break;
    }
    return "sse2";
}

// Every x86-64 processor has SSE2, so the build alone decides.
SpeedLevel best_level() noexcept { return BestLevel::LEVEL; }
