// The plain level: the rules as they read, step by step and byte by byte.
// Every other level is held to give the same answers.
#include "rules/keywords.h"
#include "rules/levels.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

bool rule_matches(std::string_view line, const SkipRule &rule) noexcept
{
    return line.size() >= rule.column + rule.text.size() &&
           line.substr(rule.column, rule.text.size()) == rule.text;
}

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

void PlainLevel::mark_line_feeds(const char *, std::size_t, std::uint64_t *) noexcept {}

const char *PlainLevel::find_line_feed(const char *text, const std::uint64_t *, std::size_t from,
                                       std::size_t n) noexcept
{
    return static_cast<const char *>(std::memchr(text + from, '\n', n));
}

bool PlainLevel::is_skipped_line(std::string_view line) noexcept
{
    return std::any_of(SKIP_RULES.begin(), SKIP_RULES.end(),
                       [line](const SkipRule &rule) { return rule_matches(line, rule); });
}

bool take_session_number(std::string_view line, std::size_t &i, std::int32_t &value) noexcept
{
    // The digits end where the message begins.
    return take_number(line.substr(0, std::min(line.size(), MESSAGE_COLUMN)), i, value);
}

bool PlainLevel::parse_fields(std::string_view line, LineFields &fields, FieldLayout &) noexcept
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
    return take_session_number(line, i, fields.session_number);
}

int PlainLevel::classify_message(std::string_view message) noexcept
{
    for (std::size_t k = 0; k < KEYWORDS.size(); ++k) {
        const Keyword &keyword = KEYWORDS[k];
        if (message.size() < keyword.text.size())
            continue;
        std::size_t i = 0;
        while (i < keyword.text.size() &&
               same_char(message[i], keyword.text[i], keyword.letter_case))
            ++i;
        if (i == keyword.text.size())
            return static_cast<int>(k);
    }
    return NO_KEYWORD;
}

int PlainLevel::find_session(const SessionIds &ids, std::int32_t number) noexcept
{
    for (int i = 0; i < MAX_SESSIONS; ++i) {
        if (ids[static_cast<std::size_t>(i)] == number)
            return i;
    }
    return NO_SESSION;
}
