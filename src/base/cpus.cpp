/*
 * Counts the CPUs in the calling thread's affinity mask, afresh each call.
 */
#include "base/cpus.h"

#include <sched.h>

int usable_cpus() noexcept
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return CPU_COUNT(&set);
}
