// How many CPUs the process may run on: what the block scan and the xz
// decoder size their threads by.
#ifndef VESTREL_CPUS_H
#define VESTREL_CPUS_H

// The CPUs of this process's affinity mask (taskset's); 1 when it cannot
// be told.
int usable_cpus() noexcept;

#endif
