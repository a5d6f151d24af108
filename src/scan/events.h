// The events a block worker packs into its slot, and their replay by the
// tracking thread: the writer and the reader of one format, side by side.
#ifndef VESTREL_EVENTS_H
#define VESTREL_EVENTS_H

#include "base/output.h"
#include "report/report.h"
#include "rules/keywords.h"
#include "scan/scan_loop.h"
#include "tracking/field_text.h"
#include "tracking/session_table.h"
#include "tracking/tracker.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>

namespace parallel_scan {

// What an event is. A worker follows each session whose "New client" line
// lies in its block, as the tracker would, from that line on: it passes
// over the replies that finish nothing, keeps the session's texts and
// recipients itself, makes the report of each transaction it finishes, and
// hands on only what needs the whole table. A line of any other session
// it hands on as it is.
enum class EventKind : std::uint8_t {
    LINE,   // a session line, tracked and reported as a single scan would
    REPORT, // a report made ahead
    SYNC,   // a followed session's state and texts (SessionSync)
};

// Each event is its kind's head, then its texts, in this order:
//
//   kind    head        texts
//   LINE    LineHead    date, time, message: as much as the tracker reads of
//                       each (tracking/tracker.h)
//   REPORT  ReportHead  one size byte for each To line, the head's text,
//                       the To lines
//   SYNC    SyncHead    greeting, sender, result: those its `set` bits name
//
// Every head begins with its kind, which is all the reader looks at first;
// each event is padded to EVENT_ALIGN so that the next head is aligned.
constexpr std::uint32_t NO_LINK = std::numeric_limits<std::uint32_t>::max();

struct LineHead {
    EventKind kind = EventKind::LINE;
    std::uint8_t date_size = 0;
    std::uint8_t time_size = 0;
    std::uint8_t message_size = 0;
    std::int32_t number = NO_SESSION;
    std::int16_t keyword = NO_KEYWORD; // as Level::classify_message found it
    // A followed session's recipient, kept aside while a worker reads:
    // where its session's next one is, or NO_LINK.
    std::uint32_t next_recipient = NO_LINK;

    std::size_t texts() const noexcept { return std::size_t{date_size} + time_size + message_size; }
};

struct ReportHead {
    EventKind kind = EventKind::REPORT;
    std::uint8_t head_size = 0; // its first line's
    std::uint32_t to_lines = 0;
};

// Which of a SYNC's texts are set, and whether the session ended.
enum SyncSet : std::uint8_t {
    SYNC_GREETING = 0x01,
    SYNC_SENDER = 0x02,
    SYNC_RESULT = 0x04,
    SYNC_ENDED = 0x08,
};

struct SyncHead {
    EventKind kind = EventKind::SYNC;
    std::uint8_t state = STATE_IDLE; // a SessionState
    std::uint8_t set = 0;            // SyncSet bits
    std::uint8_t greeting_size = 0;
    std::uint8_t sender_size = 0;
    std::uint8_t result_size = 0;
    std::int32_t number = NO_SESSION;
};

constexpr std::size_t EVENT_ALIGN = 4;
static_assert(alignof(LineHead) == EVENT_ALIGN && alignof(ReportHead) == EVENT_ALIGN &&
              alignof(SyncHead) == EVENT_ALIGN);
static_assert(sizeof(LineHead) == 16 && sizeof(ReportHead) == 8 && sizeof(SyncHead) == 12);
static_assert(offsetof(LineHead, kind) == 0 && offsetof(ReportHead, kind) == 0 &&
              offsetof(SyncHead, kind) == 0);

// What an event of `Head` with `texts` bytes of texts takes.
template <class Head> constexpr std::size_t event_size(std::size_t texts) noexcept
{
    return (sizeof(Head) + texts + EVENT_ALIGN - 1) / EVENT_ALIGN * EVENT_ALIGN;
}

// The most a LINE or a SYNC event takes: a head, a date and time, and a
// command's argument with the keyword before it (tracking/tracker.h), or
// three texts. Each event is checked against the room left as it is
// packed; this only sizes a slot's slack.
constexpr std::size_t MAX_MESSAGE_READ = MAX_ARGUMENT_AT + TEXT_FIELD_SIZE - 1;
constexpr std::size_t MAX_EVENT = std::max(event_size<LineHead>(2 * STAMP_CHARS + MAX_MESSAGE_READ),
                                           event_size<SyncHead>(3 * (TEXT_FIELD_SIZE - 1)));
static_assert(MAX_MESSAGE_READ <= std::numeric_limits<std::uint8_t>::max() &&
              STAMP_CHARS <= std::numeric_limits<std::uint8_t>::max() &&
              TEXT_FIELD_SIZE - 1 <= std::numeric_limits<std::uint8_t>::max() &&
              REPORT_HEAD_ROOM <= std::numeric_limits<std::uint8_t>::max() &&
              REPORT_LINE_ROOM <= std::numeric_limits<std::uint8_t>::max());
static_assert(STATE_DATA <= std::numeric_limits<std::uint8_t>::max());

template <class Head> char *texts_of(Head &head) noexcept
{
    return reinterpret_cast<char *>(&head + 1);
}
template <class Head> const char *texts_of(const Head &head) noexcept
{
    return reinterpret_cast<const char *>(&head + 1);
}

// A LINE's message.
inline std::string_view message_of(LineHead &head) noexcept
{
    return {texts_of(head) + head.date_size + head.time_size, head.message_size};
}

// Appends `text` at `*at`, which moves past it.
inline void append(char *&at, std::string_view text) noexcept
{
    if (text.empty()) // an empty text may have no data at all
        return;
    std::memcpy(at, text.data(), text.size());
    at += text.size();
}

// The three texts of a LINE or a SYNC, one after another from `at`.
inline void put_texts(char *at, std::string_view first, std::string_view second,
                      std::string_view third) noexcept
{
    append(at, first);
    append(at, second);
    append(at, third);
}
inline std::array<std::string_view, 3> texts_at(const char *at, std::size_t first,
                                                std::size_t second, std::size_t third) noexcept
{
    return {std::string_view(at, first), std::string_view(at + first, second),
            std::string_view(at + first + second, third)};
}

// The events of one slot as a worker packs them, from its start, and the
// recipients of followed sessions, kept aside from its end; each checked
// against the room left between.
struct EventWriter {
    char *memory;
    std::size_t used = 0;  // events, from the start
    std::size_t aside = 0; // where the recipients kept aside begin

    // `head`, with room for `texts` bytes after it, which the caller
    // fills; nullptr when the slot is full.
    template <class Head> Head *add(const Head &head, std::size_t texts) noexcept
    {
        if (aside - used < event_size<Head>(texts))
            return nullptr;
        auto *placed = new (memory + used) Head(head);
        used += event_size<Head>(texts);
        return placed;
    }
    // The last event added, cut to `texts` bytes after its head.
    template <class Head> void cut_last(Head *head, std::size_t texts) noexcept
    {
        used = static_cast<std::size_t>(reinterpret_cast<char *>(head) - memory) +
               event_size<Head>(texts);
    }
    // A LINE, kept aside.
    LineHead *put_aside(const LineHead &head, std::size_t texts) noexcept
    {
        if (aside - used < event_size<LineHead>(texts))
            return nullptr;
        aside -= event_size<LineHead>(texts);
        return new (memory + aside) LineHead(head);
    }
    LineHead &line_at(std::uint32_t offset) const noexcept
    {
        return *std::launder(reinterpret_cast<LineHead *>(memory + offset));
    }
    std::uint32_t offset(const LineHead &head) const noexcept
    {
        return static_cast<std::uint32_t>(reinterpret_cast<const char *>(&head) - memory);
    }
};

// Each kind's writer, then its reader, which returns where the next event
// begins.

// A LINE: the texts given, each already cut to what the tracker reads.
inline LineHead *write_line(EventWriter &events, std::int32_t number, int keyword,
                            std::string_view date, std::string_view time, std::string_view message,
                            bool aside) noexcept
{
    const LineHead head{.date_size = static_cast<std::uint8_t>(date.size()),
                        .time_size = static_cast<std::uint8_t>(time.size()),
                        .message_size = static_cast<std::uint8_t>(message.size()),
                        .number = number,
                        .keyword = static_cast<std::int16_t>(keyword)};
    LineHead *line = aside ? events.put_aside(head, head.texts()) : events.add(head, head.texts());
    if (line != nullptr)
        put_texts(texts_of(*line), date, time, message);
    return line;
}

// A LINE kept aside, added in its turn as the line it is.
inline bool write_line_again(EventWriter &events, const LineHead &kept) noexcept
{
    LineHead head = kept;
    head.next_recipient = NO_LINK;
    LineHead *line = events.add(head, head.texts());
    if (line == nullptr)
        return false;
    std::memcpy(texts_of(*line), texts_of(kept), head.texts());
    return true;
}

template <class Level> const char *replay_line(const char *at)
{
    LineHead head;
    std::memcpy(&head, at, sizeof head);
    const auto [date, time, message] =
        texts_at(at + sizeof head, head.date_size, head.time_size, head.message_size);
    track_and_report<Level>(date, time, head.number, message, head.keyword);
    return at + event_size<LineHead>(head.texts());
}

// A REPORT of `to_lines` To lines, whose addresses `each_address(f)`
// gives in order, one call of f each, and `address_room` bytes at most in
// all; made as print_report would make it.
template <class EachAddress>
bool write_report(EventWriter &events, std::uint32_t to_lines, std::size_t address_room,
                  std::string_view date, std::string_view time, std::string_view result,
                  std::string_view sender, EachAddress &&each_address) noexcept
{
    // A To line takes its label and line feed, and its address.
    const std::size_t room = to_lines + REPORT_HEAD_ROOM +
                             to_lines * (REPORT_LINE_ROOM - (TEXT_FIELD_SIZE - 1)) + address_room;
    ReportHead *head = events.add(ReportHead{.to_lines = to_lines}, room);
    if (head == nullptr)
        return false;
    auto *line_size = reinterpret_cast<std::uint8_t *>(texts_of(*head));
    char *const text = texts_of(*head) + to_lines;
    char *end = format_report_head(text, date, time, result, sender);
    head->head_size = static_cast<std::uint8_t>(end - text);
    each_address([&](std::string_view address) {
        char *const line = end;
        end = format_report_line(line, address);
        *line_size++ = static_cast<std::uint8_t>(end - line);
    });
    events.cut_last(head, static_cast<std::size_t>(end - texts_of(*head)));
    return true;
}

inline const char *replay_report(const char *at) noexcept
{
    ReportHead head;
    std::memcpy(&head, at, sizeof head);
    const char *const texts = at + sizeof head;
    const auto *line_sizes = reinterpret_cast<const std::uint8_t *>(texts);
    std::size_t size = head.head_size;
    for (std::uint32_t n = 0; n < head.to_lines; ++n)
        size += line_sizes[n];
    print_made_report({texts + head.to_lines, size}, head.head_size, {line_sizes, head.to_lines});
    return at + event_size<ReportHead>(head.to_lines + size);
}

// A SYNC: the session's state, the texts set since its "New client" line,
// and whether it ended.
inline bool write_sync(EventWriter &events, std::int32_t number, const SessionSync &sync) noexcept
{
    const std::string_view greeting = sync.greeting.value_or(std::string_view{});
    const std::string_view sender = sync.sender.value_or(std::string_view{});
    const std::string_view result = sync.result.value_or(std::string_view{});
    const SyncHead head{.state = static_cast<std::uint8_t>(sync.state),
                        .set = static_cast<std::uint8_t>(
                            (sync.greeting ? SYNC_GREETING : 0) | (sync.sender ? SYNC_SENDER : 0) |
                            (sync.result ? SYNC_RESULT : 0) | (sync.ended ? SYNC_ENDED : 0)),
                        .greeting_size = static_cast<std::uint8_t>(greeting.size()),
                        .sender_size = static_cast<std::uint8_t>(sender.size()),
                        .result_size = static_cast<std::uint8_t>(result.size()),
                        .number = number};
    SyncHead *placed = events.add(head, greeting.size() + sender.size() + result.size());
    if (placed == nullptr)
        return false;
    put_texts(texts_of(*placed), greeting, sender, result);
    return true;
}

template <class Level> const char *replay_sync(const char *at)
{
    SyncHead head;
    std::memcpy(&head, at, sizeof head);
    const auto [greeting, sender, result] =
        texts_at(at + sizeof head, head.greeting_size, head.sender_size, head.result_size);
    SessionSync sync;
    sync.state = static_cast<SessionState>(head.state);
    if ((head.set & SYNC_GREETING) != 0)
        sync.greeting = greeting;
    if ((head.set & SYNC_SENDER) != 0)
        sync.sender = sender;
    if ((head.set & SYNC_RESULT) != 0)
        sync.result = result;
    sync.ended = (head.set & SYNC_ENDED) != 0;
    apply_session_sync<Level>(head.number, sync);
    return at + event_size<SyncHead>(std::size_t{head.greeting_size} + head.sender_size +
                                     head.result_size);
}

// The reader: `used` bytes of events, tracked and reported in order.
template <class Level> void replay(const char *events, std::size_t used)
{
    const char *at = events;
    const char *const end = at + used;
    while (at < end) {
        EventKind kind{};
        std::memcpy(&kind, at, sizeof kind);
        switch (kind) {
        case EventKind::LINE:
            at = replay_line<Level>(at);
            break;
        case EventKind::REPORT:
            at = replay_report(at);
            break;
        case EventKind::SYNC:
            at = replay_sync<Level>(at);
            break;
        }
        if (output_failed())
            fatal_exit(1);
    }
}

} // namespace parallel_scan

#endif
