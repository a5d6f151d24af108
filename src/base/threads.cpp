#include "base/threads.h"

#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<std::uint32_t> live_helpers{0};

} // namespace

bool start_helper(ThreadStart start, void *(*run)(void *), void *argument,
                  std::size_t stack_size) noexcept
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    (void)pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (stack_size > 0)
        (void)pthread_attr_setstacksize(&attributes, stack_size);
    live_helpers.fetch_add(1, std::memory_order_relaxed);
    pthread_t thread{};
    const bool started = start(&thread, &attributes, run, argument) == 0;
    (void)pthread_attr_destroy(&attributes);
    if (!started)
        helper_leaves();
    return started;
}

void helper_leaves() noexcept
{
    live_helpers.fetch_sub(1, std::memory_order_release);
    wake_waiters(live_helpers, true);
}

namespace {

// The word itself, as the kernel compares it: std::atomic<std::uint32_t>
// holds nothing but its value.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

const std::uint32_t *address_of(const std::atomic<std::uint32_t> &word) noexcept
{
    return reinterpret_cast<const std::uint32_t *>(&word);
}

void futex_wait(const std::atomic<std::uint32_t> &word, std::uint32_t seen,
                const timespec *timeout) noexcept
{
    (void)syscall(SYS_futex, address_of(word), FUTEX_WAIT_PRIVATE, seen, timeout, nullptr, 0);
}

} // namespace

void wait_for_change(const std::atomic<std::uint32_t> &word, std::uint32_t seen) noexcept
{
    while (word.load(std::memory_order_acquire) == seen)
        futex_wait(word, seen, nullptr);
}

void wait_for_change(const std::atomic<std::uint32_t> &word, std::uint32_t seen,
                     std::chrono::microseconds timeout) noexcept
{
    if (word.load(std::memory_order_acquire) != seen)
        return;
    const auto us = timeout.count();
    const timespec relative{static_cast<time_t>(us / 1000000),
                            static_cast<long>(us % 1000000) * 1000};
    futex_wait(word, seen, &relative);
}

void wake_waiters(std::atomic<std::uint32_t> &word, bool all) noexcept
{
    (void)syscall(SYS_futex, address_of(word), FUTEX_WAKE_PRIVATE, all ? INT_MAX : 1, nullptr,
                  nullptr, 0);
}

bool helpers_gone(std::chrono::microseconds within) noexcept
{
    // A short poll: the helpers on their way out are a few system calls from
    // gone on a CPU that has time for them, and on one that has none they
    // are not waited for past the bound.
    constexpr auto STEP = std::chrono::microseconds(50);
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (live_helpers.load(std::memory_order_acquire) != 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(STEP);
    }
    return true;
}

void await_helpers() noexcept
{
    for (std::uint32_t live = live_helpers.load(std::memory_order_acquire); live != 0;
         live = live_helpers.load(std::memory_order_acquire))
        wait_for_change(live_helpers, live);
}
