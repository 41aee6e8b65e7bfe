#pragma once

#include <sched.h>

namespace lumora::bench
{
/** Keeps the whole run on the core it started on, so that timings do not move
    with the scheduler. */
inline void pinToOneCore()
{
    const int cpu = sched_getcpu();

    if (cpu < 0)
        return;

    cpu_set_t set;
    CPU_ZERO (&set);
    CPU_SET (cpu, &set);
    sched_setaffinity (0, sizeof (set), &set);
}
} // namespace lumora::bench
