#include "base/failure.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unistd.h>

namespace {

// Room for any reason, and for a line of a path of PATH_MAX and one.
constexpr std::size_t REASON_SIZE = 256;
constexpr std::size_t LINE_SIZE = 4096 + REASON_SIZE + 16;

const char *input_name = "";

template <std::size_t N> struct Text {
    std::array<char, N> text{};
    std::size_t size = 0;

    void add(std::string_view part) noexcept
    {
        const std::size_t n = std::min(part.size(), text.size() - size);
        if (n > 0)
            std::memcpy(text.data() + size, part.data(), n);
        size += n;
    }
};

thread_local Text<REASON_SIZE> reason;

} // namespace

void set_input_name(const char *name) noexcept { input_name = name; }

void note_failure(std::initializer_list<std::string_view> parts) noexcept
{
    reason.size = 0;
    for (const std::string_view part : parts)
        reason.add(part);
}

void note_failure_errno(int error) noexcept { note_failure({std::strerror(error)}); }

std::string_view decimal(std::uint64_t value, std::array<char, 20> &space) noexcept
{
    std::size_t at = space.size();
    do {
        space[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return {space.data() + at, space.size() - at};
}

std::string_view failure_reason() noexcept { return {reason.text.data(), reason.size}; }

void say_failure() noexcept
{
    Text<LINE_SIZE> line;
    line.add("vestrel: ");
    line.add(input_name);
    line.add(": ");
    line.add(reason.size > 0 ? failure_reason() : std::string_view("the read failed"));
    // The line feed always fits: the name or the reason is cut instead.
    line.size = std::min(line.size, line.text.size() - 1);
    line.text[line.size++] = '\n';
    // One write, so that the line arrives whole; if it fails too, nothing
    // is left to say it on.
    (void)!::write(STDERR_FILENO, line.text.data(), line.size);
}
