// The transaction tracker: what one session line means for its session.
#ifndef VESTREL_TRACKER_H
#define VESTREL_TRACKER_H

#include "rules/keywords.h"
#include "rules/levels.h"
#include "tracking/session_rules.h"
#include "tracking/session_table.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// Handles one session line, given its date, time (each at most 11
// characters), session number and message text (without its line feed).
// Returns the index of the record whose mail transaction this line has just
// finished, its state still STATE_RECIPIENTS or STATE_DATA, or NO_SESSION.
// The caller reports such a record and empties its list before the next
// line. A "New client" line for a number that a record holds starts that
// record afresh, its recipients released; it takes no further record. May
// print "Too many records\r\n" or "Record not found\r\n", and may end the
// run through fatal_exit (table full, or no memory for a recipient).
// `Level` classifies the message and searches the table (rules/levels.h).
template <class Level = PlainLevel>
int track_line(std::string_view date, std::string_view time, std::int32_t session_number,
               std::string_view message);

// track_line, given the message's keyword as Level::classify_message
// found it ahead (for the block scan, whose workers classify each line).
template <class Level>
int track_classified_line(std::string_view date, std::string_view time, std::int32_t session_number,
                          std::string_view message, int keyword);

// How much of a message, and whether the date and time, track_line reads
// for a line that the keyword (as classify_message found it) begins: a
// line passed on with its message cut to message_read_size(...) bytes, and
// its date and time left empty unless stamps_read(...), is tracked just as
// the whole line is. For the block scan, whose workers hand the tracking
// thread only what it reads.
std::size_t message_read_size(int keyword, std::string_view message) noexcept;
bool stamps_read(int keyword) noexcept;

// The step after a finished transaction's report: the record is greeted
// again, its list emptied (see tracking/session_rules.h).
void report_finished(int index) noexcept;

// What a block worker found of a session whose "New client" line it read
// (and handed on): the state its lines have left it in, and the texts they
// have set since that line; a text left unset is the record's own, from
// its last session. Ended by its QUIT or "Session aborted by client": the
// record is then released.
struct SessionSync {
    SessionState state = STATE_IDLE;
    std::optional<std::string_view> greeting;
    std::optional<std::string_view> sender;
    std::optional<std::string_view> result;
    bool ended = false;
};

// Brings the record that holds `number` to what `sync` says, as the lines
// the worker followed would have: its texts set, its state, released when
// the session ended. Nothing, when no record holds it (the run has ended).
template <class Level> void apply_session_sync(std::int32_t number, const SessionSync &sync);

#define VESTREL_TRACKER(Level)                                                                     \
    extern template void apply_session_sync<Level>(std::int32_t, const SessionSync &);             \
    extern template int track_line<Level>(std::string_view, std::string_view, std::int32_t,        \
                                          std::string_view);                                       \
    extern template int track_classified_line<Level>(std::string_view, std::string_view,           \
                                                     std::int32_t, std::string_view, int);
VESTREL_EACH_LEVEL(VESTREL_TRACKER)
#undef VESTREL_TRACKER

#endif
