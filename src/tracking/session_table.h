// The table of open SMTP sessions: ten fixed records, each with the texts
// its session has sent so far and the recipients of the transaction under
// way. Records are named by their index, 0 to MAX_SESSIONS - 1; NO_SESSION
// stands for no record. No operation checks an index it is given: pass only
// indexes obtained from allocate_record or find_record.
#ifndef VESTREL_SESSION_TABLE_H
#define VESTREL_SESSION_TABLE_H

#include "rules/session_ids.h"
#include "tracking/field_text.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr std::size_t STAMP_FIELD_SIZE = 12; // 11 characters and a zero
inline constexpr std::size_t TEXT_FIELD_SIZE = 100; // 99 characters and a zero

using StampText = std::array<char, STAMP_FIELD_SIZE>;
using FieldText = std::array<char, TEXT_FIELD_SIZE>;

enum SessionState : std::uint8_t {
    STATE_IDLE = 0,       // free, or connected and not yet greeted
    STATE_GREETED = 1,    // after HELO/EHLO, RSET, or a reported transaction
    STATE_SENDER = 2,     // after MAIL FROM:
    STATE_RECIPIENTS = 3, // after RCPT TO:
    STATE_DATA = 4,       // after DATA
};

struct RecipientNode {
    RecipientNode *next; // nullptr at the last node
    FieldText address;
};

struct SessionRecord {
    StampText date; // date of the line that opened the session
    StampText time; // time of that line
    FieldText client;
    FieldText greeting;             // argument of the latest HELO or EHLO
    FieldText sender;               // argument of the latest MAIL FROM:
    FieldText result;               // the reply that finished the latest transaction
    std::int32_t session_id;        // NO_SESSION exactly when the record is free; set
                                    // only by claim_record and release_record
    RecipientNode *recipients;      // head of the list, in the order named
    RecipientNode *recipients_tail; // last node, so that an append is O(1)
    SessionState state;
};

using SessionTable = std::array<SessionRecord, MAX_SESSIONS>;

// The one table of the process; all zero bytes at start, so every text is
// empty until a session writes it.
extern SessionTable session_table;

// The record at `index`, which must be 0 to MAX_SESSIONS - 1.
inline SessionRecord &record_at(int index) noexcept
{
    return session_table[static_cast<std::size_t>(index)];
}

// Every record free, in STATE_IDLE, with an empty list; texts untouched.
void init_session_table() noexcept;

// The lowest free index; NO_SESSION when all ten are taken. Changes nothing.
int allocate_record() noexcept;

// The lowest index whose session_id equals `session_number`; NO_SESSION
// when none does. The plain level's search of session_ids(), which the
// tracker searches at its own level.
int find_record(std::int32_t session_number) noexcept;

// Every record's session_id again, side by side (rules/session_ids.h),
// written with it.
const SessionIds &session_ids() noexcept;

// Gives the record at `index` to the session `session_number`, which must
// not be NO_SESSION.
void claim_record(int index, std::int32_t session_number) noexcept;

// Adds a recipient at the tail of the record's list. When no memory is
// left it prints "unable to allocate memory\n" and calls fatal_exit(1).
void append_recipient(int index, std::string_view address);

// Gives every node of the record's list back for reuse and leaves the list
// empty. An empty list is left as it is.
void release_recipients(int index) noexcept;

// Ends the record's session: its list is freed, session_id becomes
// NO_SESSION and state STATE_IDLE. The texts stay.
void release_record(int index) noexcept;

// Makes room for `count` more recipients in the lists than they hold,
// asking for memory ahead: for a block worker's recipients, tracked where
// no memory can run out, so that the lists have room for them wherever a
// single-threaded scan would. False, with nothing printed, when memory
// ran out first: that scan would run out where it needs more.
bool reserve_nodes(std::size_t count) noexcept;

// release_recipients for every index, 0 to 9; then all node memory goes
// back to the heap.
void release_all_recipients() noexcept;

// Releases every list and unwinds to the entry with ProcessExit{status}
// (base/process_exit.h), which closes the log on its way out. Prints
// nothing itself.
[[noreturn]] void fatal_exit(int status);

// How append_recipient obtains memory, for a chunk of nodes at a time:
// nullptr means none is left, and whatever it returns is given back with
// std::free. Replaceable so that exhaustion can be provoked; nullptr
// restores std::malloc.
using NodeAllocator = void *(*)(std::size_t size);
void set_node_allocator(NodeAllocator allocator) noexcept;

#endif
