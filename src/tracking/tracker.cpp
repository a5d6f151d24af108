// The tracker keeps no state of its own: everything it knows about a session
// is in that session's record. No command is refused for coming out of
// order; each sets its state from any state, and a reply is judged by the
// state alone.
#include "tracking/tracker.h"

#include "base/output.h"
#include "rules/keywords.h"
#include "tracking/session_table.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace {

std::string_view argument(std::string_view message, const Keyword &keyword) noexcept
{
    if (keyword.argument_at >= message.size())
        return {};
    return {message.data() + keyword.argument_at, message.size() - keyword.argument_at};
}

// What each command leaves its session in, whatever the state before.
constexpr std::array<SessionState, COMMAND_COUNT> STATE_SET_BY = [] {
    std::array<SessionState, COMMAND_COUNT> table{};
    table[static_cast<std::size_t>(Command::NEW_CLIENT)] = STATE_IDLE;
    table[static_cast<std::size_t>(Command::RESET)] = STATE_GREETED;
    table[static_cast<std::size_t>(Command::QUIT)] = STATE_IDLE;
    table[static_cast<std::size_t>(Command::ABORTED)] = STATE_IDLE;
    table[static_cast<std::size_t>(Command::GREETING)] = STATE_GREETED;
    table[static_cast<std::size_t>(Command::SENDER)] = STATE_SENDER;
    table[static_cast<std::size_t>(Command::RECIPIENT)] = STATE_RECIPIENTS;
    table[static_cast<std::size_t>(Command::DATA)] = STATE_DATA;
    return table;
}();

template <class Level>
void open_session(std::string_view date, std::string_view time, std::int32_t session_number,
                  std::string_view client)
{
    // Session number -1 could never be found again (it marks a free
    // record), so such a session is not tracked at all.
    if (session_number == NO_SESSION)
        return;
    // A number that a record holds starts that record afresh: a client can
    // write "new client" as a command, and a restarted server reuses its
    // numbers. A further record would never be found, and never freed.
    int index = Level::find_session(session_ids(), session_number);
    if (index != NO_SESSION) {
        release_recipients(index);
        record_at(index).state = STATE_IDLE;
    } else {
        index = allocate_record();
        if (index == NO_SESSION) {
            write_text("Too many records\r\n");
            fatal_exit(1);
        }
        claim_record(index, session_number);
    }
    SessionRecord &record = record_at(index);
    copy_text(record.client, client);
    copy_text(record.date, date);
    copy_text(record.time, time);
}

constexpr unsigned digit_bit(char digit) noexcept { return 1U << (digit - '0'); }

// For each state, the first digits of the replies that finish its
// transaction: a refusal once recipients are named, or any final answer
// after DATA. A table, not a switch: the state differs from line to line.
constexpr std::array<unsigned, 5> FINISHED_BY = [] {
    std::array<unsigned, 5> table{};
    table[STATE_RECIPIENTS] = digit_bit('5');
    table[STATE_DATA] = digit_bit('5') | digit_bit('2');
    return table;
}();
static_assert(STATE_DATA + 1 == FINISHED_BY.size());

} // namespace

SessionState state_set_by(Command command) noexcept
{
    return STATE_SET_BY[static_cast<std::size_t>(command)];
}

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
    return argument(message, KEYWORDS[static_cast<std::size_t>(keyword)]);
}

std::size_t message_read_size(int keyword, std::string_view message) noexcept
{
    std::size_t size = 0;
    if (keyword == NO_KEYWORD) {
        // A reply: its first byte decides whether it finishes a transaction,
        // and only one that begins with 2 or 5 can; such a reply is kept as
        // the result, and "221" is looked for at its start.
        const bool may_finish = !message.empty() && (message[0] == '2' || message[0] == '5');
        size = may_finish ? TEXT_FIELD_SIZE - 1 : 1;
    } else {
        // A command's argument is kept, from its place on; the other commands
        // take nothing of their message (and "221" begins none of them).
        const Keyword &k = KEYWORDS[static_cast<std::size_t>(keyword)];
        size = k.argument_at > 0 ? k.argument_at + TEXT_FIELD_SIZE - 1 : 0;
    }
    return std::min(size, message.size());
}

bool stamps_read(int keyword) noexcept
{
    return keyword != NO_KEYWORD &&
           KEYWORDS[static_cast<std::size_t>(keyword)].command == Command::NEW_CLIENT;
}

template <class Level>
int track_line(std::string_view date, std::string_view time, std::int32_t session_number,
               std::string_view message)
{
    return track_classified_line<Level>(date, time, session_number, message,
                                        Level::classify_message(message));
}

template <class Level>
int track_classified_line(std::string_view date, std::string_view time, std::int32_t session_number,
                          std::string_view message, int k)
{
    const Keyword *keyword = k == NO_KEYWORD ? nullptr : &KEYWORDS[static_cast<std::size_t>(k)];
    if (keyword != nullptr && keyword->command == Command::NEW_CLIENT) {
        open_session<Level>(date, time, session_number, argument(message, *keyword));
        return NO_SESSION;
    }

    const int index = session_number == NO_SESSION
                          ? NO_SESSION
                          : Level::find_session(session_ids(), session_number);
    if (index == NO_SESSION) {
        if (reports_not_found(message))
            write_text("Record not found\r\n");
        return NO_SESSION;
    }

    SessionRecord &record = record_at(index);
    if (keyword != nullptr) {
        switch (keyword->command) {
        case Command::QUIT:
        case Command::ABORTED:
            release_record(index);
            break;
        case Command::GREETING:
            copy_text(record.greeting, argument(message, *keyword));
            break;
        case Command::SENDER:
            copy_text(record.sender, argument(message, *keyword));
            break;
        case Command::RECIPIENT:
            append_recipient(index, argument(message, *keyword));
            break;
        case Command::RESET:
        case Command::DATA:
        case Command::NEW_CLIENT: // handled above
            break;
        }
        record.state = state_set_by(keyword->command);
        return NO_SESSION;
    }
    // A reply, or any other text.
    if (!finishes_transaction(record.state, message))
        return NO_SESSION;
    copy_text(record.result, message);
    return index;
}

template <class Level> void apply_session_sync(std::int32_t number, const SessionSync &sync)
{
    const int index = Level::find_session(session_ids(), number);
    if (index == NO_SESSION) // its "New client" line took a record, or ended the run
        return;
    SessionRecord &record = record_at(index);
    if (sync.greeting)
        copy_text(record.greeting, *sync.greeting);
    if (sync.sender)
        copy_text(record.sender, *sync.sender);
    if (sync.result)
        copy_text(record.result, *sync.result);
    record.state = sync.state;
    if (sync.ended)
        release_record(index);
}

#define VESTREL_TRACKER(Level)                                                                     \
    template void apply_session_sync<Level>(std::int32_t, const SessionSync &);                    \
    template int track_line<Level>(std::string_view, std::string_view, std::int32_t,               \
                                   std::string_view);                                              \
    template int track_classified_line<Level>(std::string_view, std::string_view, std::int32_t,    \
                                              std::string_view, int);
VESTREL_EACH_LEVEL(VESTREL_TRACKER)
