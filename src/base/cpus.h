// How many CPUs the process may run on, and how many of them its threads
// spread over: what the block scan and the xz decoder size their threads
// by.
#ifndef VESTREL_CPUS_H
#define VESTREL_CPUS_H

// The CPUs of this process's affinity mask (taskset's); 1 when it cannot
// be told.
int usable_cpus() noexcept;

// usable_cpus(), or 1 under an address-space limit (ulimit -v): every
// further thread's stack and buffers come out of what the recipients of
// the transactions under way may take, so that, kept to one thread, the
// run runs out of memory on the line it would on one CPU.
int cpus_for_threads() noexcept;

#endif
