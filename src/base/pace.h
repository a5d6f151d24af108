// How a helper that works beside the scan (a block worker, a bzip2 block
// decoder) shares a busy machine: it runs at a low priority, and when a
// piece of its work shows that its CPU is busy it rests, rather than wait
// its turn with the next piece in hand. The thread it works for does
// whatever the helpers have not done, so a rested helper costs no time.
#ifndef VESTREL_PACE_H
#define VESTREL_PACE_H

#include <chrono>
#include <cstdint>
#include <ctime>

// A helper's nice value: low enough in priority that on a busy machine it
// takes little from the thread it works for and from what else runs
// there, and high enough that the scheduler runs it again within
// milliseconds: the process's end waits for every thread to run once
// more, which behind a busy loop took a tenth of a second or more at nice
// 19 and at the idle class, and a few milliseconds at nice 10.
inline constexpr int HELPER_NICE = 10;

// Gives the calling thread HELPER_NICE.
void lower_helper_priority() noexcept;

// The time of `clock` in nanoseconds.
std::uint64_t clock_ns(clockid_t clock) noexcept;

// How long the calling thread has run, and waited to run, so far, in
// nanoseconds: from the kernel's schedstat of the thread, or, where it
// cannot be read, its CPU time and the time that has passed.
class RunTimes {
  public:
    RunTimes() noexcept;
    ~RunTimes();
    RunTimes(const RunTimes &) = delete;
    RunTimes &operator=(const RunTimes &) = delete;
    void read(std::uint64_t &ran, std::uint64_t &waited) const noexcept;

  private:
    int file;
};

// Whether a piece of work waited for its CPU twice as long as it ran, past
// a floor that an idle machine's wake-ups and stray threads do not reach.
bool starved(std::uint64_t ran, std::uint64_t waited) noexcept;

// One helper's pace, kept on its own thread: begin() before a piece of
// work, and after it, rest_after() says how long to rest (zero: none).
class Pace {
  public:
    // How long a helper that found its CPU busy rests before it tries
    // again: the first time, and at most, doubling in between.
    static constexpr auto FIRST_REST = std::chrono::microseconds(50'000);
    static constexpr auto LONGEST_REST = std::chrono::microseconds(2'000'000);

    void begin() noexcept { times.read(ran, waited); }
    std::chrono::microseconds rest_after() noexcept;

  private:
    RunTimes times;
    std::uint64_t ran = 0;
    std::uint64_t waited = 0;
    std::chrono::microseconds rest = FIRST_REST;
    int starved_pieces = 0; // in a row
};

#endif
