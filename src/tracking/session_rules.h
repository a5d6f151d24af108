// What each line means for its session, stated once: the tracker applies
// these rules to the session table, and a block worker that follows a
// session on its own applies the same ones to what it keeps of it.
#ifndef VESTREL_SESSION_RULES_H
#define VESTREL_SESSION_RULES_H

#include "rules/keywords.h"
#include "tracking/session_table.h"

#include <array>
#include <cstddef>
#include <string_view>

// Which of the record's texts a command's argument sets.
enum class TextSet { NONE, GREETING, SENDER };

// What a command does to the session's recipients.
enum class RecipientsAfter {
    KEPT,
    APPENDED, // its argument is named as one more
    RELEASED, // the record starts afresh (New client) or is freed (the session ends)
};

// What a command does to its session's record, whatever the state before:
// no command is refused for coming out of order.
struct CommandEffect {
    SessionState state_after;
    TextSet text;
    RecipientsAfter recipients;
    bool opens_session; // takes a record, or starts the one its number holds afresh
    bool ends_session;  // frees the record
};

inline constexpr std::array<CommandEffect, COMMAND_COUNT> COMMAND_EFFECTS = [] {
    std::array<CommandEffect, COMMAND_COUNT> table{};
    const auto row = [&table](Command command, CommandEffect effect) {
        table[static_cast<std::size_t>(command)] = effect;
    };
    using enum RecipientsAfter;
    row(Command::NEW_CLIENT, {STATE_IDLE, TextSet::NONE, RELEASED, true, false});
    row(Command::RESET, {STATE_GREETED, TextSet::NONE, KEPT, false, false});
    row(Command::QUIT, {STATE_IDLE, TextSet::NONE, RELEASED, false, true});
    row(Command::ABORTED, {STATE_IDLE, TextSet::NONE, RELEASED, false, true});
    row(Command::GREETING, {STATE_GREETED, TextSet::GREETING, KEPT, false, false});
    row(Command::SENDER, {STATE_SENDER, TextSet::SENDER, KEPT, false, false});
    row(Command::RECIPIENT, {STATE_RECIPIENTS, TextSet::NONE, APPENDED, false, false});
    row(Command::DATA, {STATE_DATA, TextSet::NONE, KEPT, false, false});
    return table;
}();

constexpr const CommandEffect &effect_of(Command command) noexcept
{
    return COMMAND_EFFECTS[static_cast<std::size_t>(command)];
}

// After a transaction's report the session is greeted again and names no
// recipient: report_finished (tracking/tracker.h) does it to a record.
inline constexpr SessionState STATE_AFTER_REPORT = STATE_GREETED;

// Whether a reply (a message that no keyword begins) finishes the
// transaction of a session in `state`: a refusal once recipients are
// named, or any final answer after DATA.
bool finishes_transaction(SessionState state, std::string_view message) noexcept;

// Whether a line of a number that no record holds (other than "New
// client") prints "Record not found".
bool reports_not_found(std::string_view message) noexcept;

// The argument of a command, as its record or recipient takes it (through
// copy_text).
std::string_view command_argument(std::string_view message, int keyword) noexcept;

#endif
