// The tracker keeps no state of its own: everything it knows about a session
// is in that session's record. No command is refused for coming out of
// order; each sets its state from any state, and a reply is judged by the
// state alone.
#include "tracking/tracker.h"

#include "base/output.h"
#include "rules/keywords.h"
#include "tracking/session_rules.h"
#include "tracking/session_table.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace {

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

} // namespace

void report_finished(int index) noexcept
{
    record_at(index).state = STATE_AFTER_REPORT;
    release_recipients(index);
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
        open_session<Level>(date, time, session_number, command_argument(message, k));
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
        const CommandEffect &effect = effect_of(keyword->command);
        const std::string_view text = command_argument(message, k);
        if (effect.ends_session)
            release_record(index);
        if (effect.text == TextSet::GREETING)
            copy_text(record.greeting, text);
        else if (effect.text == TextSet::SENDER)
            copy_text(record.sender, text);
        if (effect.recipients == RecipientsAfter::APPENDED)
            append_recipient(index, text);
        record.state = effect.state_after;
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
