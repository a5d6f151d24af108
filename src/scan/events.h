// The events a block worker packs into its slot, and their replay by the
// tracking thread: the writer and the reader of one format, side by side.
#ifndef VESTREL_EVENTS_H
#define VESTREL_EVENTS_H

#include "base/output.h"
#include "report/report.h"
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
    REPORT, // a report made ahead: its head and `count` To lines
    SYNC,   // a followed session's state and texts (SessionSync)
};

// The head of one event, and the texts after it: a LINE's date, time and
// message, each as much as the tracker reads of them (tracking/tracker.h);
// a SYNC's greeting, sender and result; a REPORT's To line sizes, one byte
// each, then its head's text and the To lines'.
struct EventHead {
    std::int32_t number;
    // REPORT: its To lines. A followed session's recipient, kept aside
    // while a worker reads: where its session's next one is, or NO_LINK.
    std::uint32_t count;
    std::int16_t keyword; // LINE: as classified; SYNC: the state and SYNC_* bits
    EventKind kind;
    std::array<std::uint8_t, 3> sizes; // of the texts that follow; a REPORT's head
};
constexpr std::uint32_t NO_LINK = std::numeric_limits<std::uint32_t>::max();
constexpr int SYNC_STATE = 0x0f;
constexpr int SYNC_GREETING = 0x10;
constexpr int SYNC_SENDER = 0x20;
constexpr int SYNC_RESULT = 0x40;
constexpr int SYNC_ENDED = 0x80;
static_assert(STATE_DATA <= SYNC_STATE);

// What an event with `texts` bytes of texts takes, rounded so that the
// next head is aligned.
constexpr std::size_t event_size(std::size_t texts) noexcept
{
    constexpr std::size_t ALIGN = alignof(EventHead);
    return (sizeof(EventHead) + texts + ALIGN - 1) / ALIGN * ALIGN;
}

// The most a LINE or a SYNC event takes: a head, a date and time, and a
// command's argument with the keyword before it (tracking/tracker.h), or
// three texts. Each event is checked against the room left as it is
// packed; this only sizes a slot's slack.
constexpr std::size_t MAX_MESSAGE_READ = MAX_ARGUMENT_AT + TEXT_FIELD_SIZE - 1;
constexpr std::size_t MAX_EVENT =
    event_size(std::max(2 * STAMP_CHARS + MAX_MESSAGE_READ, 3 * (TEXT_FIELD_SIZE - 1)));
static_assert(MAX_MESSAGE_READ <= std::numeric_limits<std::uint8_t>::max() &&
              STAMP_CHARS <= std::numeric_limits<std::uint8_t>::max() &&
              REPORT_HEAD_ROOM <= std::numeric_limits<std::uint8_t>::max() &&
              REPORT_LINE_ROOM <= std::numeric_limits<std::uint8_t>::max());

// The events of one slot as a worker packs them, from its start, and the
// recipients of followed sessions, kept aside from its end; each checked
// against the room left between.
struct EventWriter {
    char *memory;
    std::size_t used = 0;  // events, from the start
    std::size_t aside = 0; // where the recipients kept aside begin

    // An event of `kind` for `number` with room for `size` bytes after its
    // head, which the caller fills; nullptr when the slot is full.
    EventHead *add(EventKind kind, std::int32_t number, std::size_t size) noexcept
    {
        if (aside - used < event_size(size))
            return nullptr;
        auto *head = new (memory + used) EventHead{number, NO_LINK, 0, kind, {}};
        used += event_size(size);
        return head;
    }
    // The last event added, cut to `size` bytes after its head.
    void cut_last(EventHead *head, std::size_t size) noexcept
    {
        used = static_cast<std::size_t>(reinterpret_cast<char *>(head) - memory) + event_size(size);
    }
    // The same, kept aside.
    EventHead *put_aside(EventKind kind, std::int32_t number, std::size_t size) noexcept
    {
        if (aside - used < event_size(size))
            return nullptr;
        aside -= event_size(size);
        return new (memory + aside) EventHead{number, NO_LINK, 0, kind, {}};
    }
    EventHead &at(std::uint32_t offset) const noexcept
    {
        return *std::launder(reinterpret_cast<EventHead *>(memory + offset));
    }
    std::uint32_t offset(const EventHead &head) const noexcept
    {
        return static_cast<std::uint32_t>(reinterpret_cast<const char *>(&head) - memory);
    }
};

inline char *texts_of(EventHead &head) noexcept { return reinterpret_cast<char *>(&head + 1); }

inline std::size_t texts_size(const EventHead &head) noexcept
{
    return std::size_t{head.sizes[0]} + head.sizes[1] + head.sizes[2];
}

// A LINE event's message.
inline std::string_view message_of(EventHead &head) noexcept
{
    return {texts_of(head) + head.sizes[0] + head.sizes[1], head.sizes[2]};
}

// Appends `text` at `*at`, which moves past it.
inline void append(char *&at, std::string_view text) noexcept
{
    if (text.empty()) // an empty text may have no data at all
        return;
    std::memcpy(at, text.data(), text.size());
    at += text.size();
}

// The reader: `used` bytes of events, tracked and reported in order.
template <class Level> void replay(const char *events, std::size_t used)
{
    const char *at = events;
    const char *const end = at + used;
    while (at < end) {
        EventHead head{};
        std::memcpy(&head, at, sizeof head);
        const char *const texts = at + sizeof head;
        const std::string_view first(texts, head.sizes[0]);
        const std::string_view second(first.end(), head.sizes[1]);
        const std::string_view third(second.end(), head.sizes[2]);
        switch (head.kind) {
        case EventKind::LINE: // its date, time and message
            track_and_report<Level>(first, second, head.number, third, head.keyword);
            at += event_size(texts_size(head));
            break;
        case EventKind::REPORT: {
            const auto *line_sizes = reinterpret_cast<const std::uint8_t *>(texts);
            std::size_t size = head.sizes[0];
            for (std::uint32_t n = 0; n < head.count; ++n)
                size += line_sizes[n];
            print_made_report({texts + head.count, size}, head.sizes[0], {line_sizes, head.count});
            at += event_size(head.count + size);
            break;
        }
        case EventKind::SYNC: {
            SessionSync sync;
            sync.state = static_cast<SessionState>(head.keyword & SYNC_STATE);
            if ((head.keyword & SYNC_GREETING) != 0)
                sync.greeting = first;
            if ((head.keyword & SYNC_SENDER) != 0)
                sync.sender = second;
            if ((head.keyword & SYNC_RESULT) != 0)
                sync.result = third;
            sync.ended = (head.keyword & SYNC_ENDED) != 0;
            apply_session_sync<Level>(head.number, sync);
            at += event_size(texts_size(head));
            break;
        }
        }
        if (output_failed())
            fatal_exit(1);
    }
}

} // namespace parallel_scan

#endif
