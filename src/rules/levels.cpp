#include "rules/levels.h"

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
