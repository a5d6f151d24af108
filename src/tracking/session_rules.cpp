#include "tracking/session_rules.h"

#include <cstdint>

namespace {

constexpr unsigned digit_bit(char digit) noexcept { return 1U << (digit - '0'); }

// For each state, the first digits of the replies that finish its
// transaction. A table, not a switch: the state differs from line to line.
constexpr std::array<unsigned, 5> FINISHED_BY = [] {
    std::array<unsigned, 5> table{};
    table[STATE_RECIPIENTS] = digit_bit('5');
    table[STATE_DATA] = digit_bit('5') | digit_bit('2');
    return table;
}();
static_assert(STATE_DATA + 1 == FINISHED_BY.size());

} // namespace

bool finishes_transaction(SessionState state, std::string_view message) noexcept
{
    if (message.empty())
        return false;
    const unsigned digit = static_cast<unsigned char>(message[0]) - unsigned{'0'};
    return digit < 10 && (FINISHED_BY[state] >> digit & 1U) != 0;
}

bool reports_not_found(std::string_view message) noexcept
{
    // "221" answers QUIT, which has already freed the record.
    return !message.starts_with("221");
}

std::string_view command_argument(std::string_view message, int keyword) noexcept
{
    const Keyword &k = KEYWORDS[static_cast<std::size_t>(keyword)];
    if (k.argument_at >= message.size())
        return {};
    return {message.data() + k.argument_at, message.size() - k.argument_at};
}
