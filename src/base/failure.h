// Why the input could not be read: the reason that goes to standard error,
// once, beside the report's own message on standard output. Each thread
// keeps the reason of its own last failure, so that what a helper thread
// met (a worker's read that the tracking thread made again) is said only
// when the thread that ends the run takes it over.
#ifndef VESTREL_FAILURE_H
#define VESTREL_FAILURE_H

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>

// The name the input is called by in what is said: the command line's
// argument, as given. It must outlive the run.
void set_input_name(const char *name) noexcept;

// Notes, for the calling thread, why its read of the input failed: the
// reason in words, in parts put one after another, or an errno's.
void note_failure(std::initializer_list<std::string_view> parts) noexcept;
void note_failure_errno(int error) noexcept;

// The decimal digits of `value`, written into `space`.
std::string_view decimal(std::uint64_t value, std::array<char, 20> &space) noexcept;

// The calling thread's reason so far; empty when it has none.
std::string_view failure_reason() noexcept;

// Writes "vestrel: NAME: REASON" and a line feed to standard error, with
// the calling thread's reason, or "the read failed" when it has none.
void say_failure() noexcept;

#endif
