// The line rules. The field parse is written out by hand: it runs on every
// line of a log of many gigabytes, and it must match "%s %s %c %d" exactly,
// which for this narrow pattern is easier to show by hand than to get out
// of the locale-dependent scanf family.
#include "log_line.h"

#include <array>

namespace {

struct SkipRule {
    std::size_t column;
    std::string_view text;
};

// Start-up notes, then the other threads; each compared case-sensitively
// over its own length at its column.
constexpr std::array SKIP_RULES{
    SkipRule{MESSAGE_COLUMN, "Server started"},
    SkipRule{MESSAGE_COLUMN, "Going on-line"},
    SkipRule{TAG_COLUMN, "Sorter"},
    SkipRule{TAG_COLUMN, "Send"},
    SkipRule{TAG_COLUMN, "Setup"},
};

// White space as the C library's formatted input knows it in the "C"
// locale; bytes from 0x80 up are never white space.
constexpr bool is_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

std::size_t skip_space(std::string_view line, std::size_t i) noexcept
{
    while (i < line.size() && is_space(line[i]))
        ++i;
    return i;
}

// One "%s": leading white space, then the run of other characters. Empty
// when the line has nothing but white space left.
std::string_view take_word(std::string_view line, std::size_t &i) noexcept
{
    i = skip_space(line, i);
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i]))
        ++i;
    return line.substr(start, i - start);
}

// One "%d" into a signed 32-bit value. The magnitude is tracked in 64 bits
// and stops growing once it is past any 32-bit value, so that long runs of
// digits are read to their end without overflow.
bool take_number(std::string_view line, std::size_t &i, std::int32_t &value) noexcept
{
    constexpr std::int64_t LIMIT = std::int64_t{1} << 31;
    i = skip_space(line, i);
    bool negative = false;
    if (i < line.size() && (line[i] == '+' || line[i] == '-')) {
        negative = line[i] == '-';
        ++i;
    }
    if (i >= line.size() || !is_digit(line[i]))
        return false;
    std::int64_t magnitude = 0;
    for (; i < line.size() && is_digit(line[i]); ++i) {
        if (magnitude <= LIMIT)
            magnitude = magnitude * 10 + (line[i] - '0');
    }
    if (magnitude > (negative ? LIMIT : LIMIT - 1))
        return false;
    value = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
    return true;
}

} // namespace

bool is_skipped_line(std::string_view line) noexcept
{
    for (const SkipRule &rule : SKIP_RULES) {
        if (line.size() > rule.column && line.substr(rule.column).starts_with(rule.text))
            return true;
    }
    return false;
}

bool parse_fields(std::string_view line, LineFields &fields) noexcept
{
    std::size_t i = 0;
    fields.date = take_word(line, i);
    if (fields.date.empty())
        return false;
    fields.time = take_word(line, i);
    if (fields.time.empty())
        return false;
    fields.date = fields.date.substr(0, STAMP_CHARS);
    fields.time = fields.time.substr(0, STAMP_CHARS);
    i = skip_space(line, i);
    if (i >= line.size())
        return false;
    fields.tag = line[i++];
    return take_number(line, i, fields.session_number);
}

std::string_view message_text(std::string_view line) noexcept
{
    if (line.size() <= MESSAGE_COLUMN)
        return {};
    std::string_view message = line.substr(MESSAGE_COLUMN);
    if (message.back() == '\n')
        message.remove_suffix(1);
    return message;
}
