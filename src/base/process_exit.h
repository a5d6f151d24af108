// How a run ends early: the fatal paths unwind to the program's entry
// instead of leaving the process from deep inside, so that everything
// printed so far is written out and every resource is released on the way.
#ifndef VESTREL_PROCESS_EXIT_H
#define VESTREL_PROCESS_EXIT_H

// Thrown by fatal_exit and caught by the program's entry, which ends the
// process with `status` once everything printed so far has been written.
struct ProcessExit {
    int status;
};

#endif
