// Threads that work beside the scan: the block workers and the decoder
// thread. None of them is ever joined. Each is told when the scan is over
// and leaves by itself; the memory it works in is shared with the scan and
// freed by whichever of the two lets go of it last. So the thread that
// writes the report never waits for one that the machine gives no CPU, or
// that hangs in a read, and the process waits for them at its end only a
// short, bounded while.
#ifndef VESTREL_THREADS_H
#define VESTREL_THREADS_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

// How threads are started: pthread_create, or a stand-in that fails, for
// the tests.
using ThreadStart = int (*)(pthread_t *thread, const pthread_attr_t *attributes,
                            void *(*run)(void *), void *argument);

// Starts `run(argument)` detached, with a stack of `stack_size` bytes (0:
// the default), counted as a helper until it calls helper_leaves(). False
// when it could not be started.
bool start_helper(ThreadStart start, void *(*run)(void *), void *argument,
                  std::size_t stack_size = 0) noexcept;

// A helper's last call, after it has let go of everything it worked in.
void helper_leaves() noexcept;

// Whether every helper has left, waiting at most `within` for those still
// on their way out.
bool helpers_gone(std::chrono::microseconds within) noexcept;

// Waits for every helper to leave, however long that takes: for the tests,
// whose inputs must outlive the threads that read them.
void await_helpers() noexcept;

// Waits while `word` holds `seen`, until a wake_waiters() on it, or, with a
// `timeout`, until that has passed (or a signal came). A futex: the thread
// that wakes the waiters never waits for them, however starved they are.
void wait_for_change(const std::atomic<std::uint32_t> &word, std::uint32_t seen) noexcept;
void wait_for_change(const std::atomic<std::uint32_t> &word, std::uint32_t seen,
                     std::chrono::microseconds timeout) noexcept;
// Wakes one, or every, thread waiting on `word`.
void wake_waiters(std::atomic<std::uint32_t> &word, bool all) noexcept;

#endif
