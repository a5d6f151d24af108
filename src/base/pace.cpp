#include "base/pace.h"

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

bool number(const char *&at, std::uint64_t &value) noexcept
{
    while (*at == ' ')
        ++at;
    if (*at < '0' || *at > '9')
        return false;
    for (value = 0; *at >= '0' && *at <= '9'; ++at)
        value = value * 10 + static_cast<std::uint64_t>(*at - '0');
    return true;
}

} // namespace

void lower_helper_priority() noexcept
{
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), HELPER_NICE);
}

std::uint64_t clock_ns(clockid_t clock) noexcept
{
    timespec now{};
    (void)clock_gettime(clock, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000U +
           static_cast<std::uint64_t>(now.tv_nsec);
}

RunTimes::RunTimes() noexcept : file(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}

RunTimes::~RunTimes()
{
    if (file >= 0)
        (void)::close(file);
}

void RunTimes::read(std::uint64_t &ran, std::uint64_t &waited) const noexcept
{
    std::array<char, 96> text{};
    const ssize_t got = file < 0 ? -1 : ::pread(file, text.data(), text.size() - 1, 0);
    const char *at = text.data();
    if (got > 0 && number(at, ran) && number(at, waited))
        return;
    ran = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    waited = clock_ns(CLOCK_MONOTONIC) - ran;
}

bool starved(std::uint64_t ran, std::uint64_t waited) noexcept
{
    // A busy loop on its CPU left a worker a tenth of it; a stray thread on
    // an idle machine, a millisecond now and then, which is no reason to
    // rest: a rest of the one worker on two CPUs cost the run 10%.
    constexpr std::uint64_t FLOOR = 2'000'000;
    return waited > FLOOR && waited > 2 * ran;
}

std::chrono::microseconds Pace::rest_after() noexcept
{
    std::uint64_t ran_after = 0;
    std::uint64_t waited_after = 0;
    times.read(ran_after, waited_after);
    if (!starved(ran_after - ran, waited_after - waited)) {
        rest = FIRST_REST;
        starved_pieces = 0;
        return std::chrono::microseconds(0);
    }
    // One starved piece may be the scheduler's: a helper woken on the
    // CPU of the thread it works for waits there until it is moved to an
    // idle one. Two in a row, or one after a rest, are a busy machine's.
    if (++starved_pieces < 2 && rest == FIRST_REST)
        return std::chrono::microseconds(0);
    const auto now = rest;
    rest = std::min(2 * rest, LONGEST_REST);
    return now;
}
