// What a block worker does with the session lines of its block: the
// sessions that open there it follows by the tracker's rules and reports
// itself; the rest it hands on, as events, to the tracking thread.
#ifndef VESTREL_FOLLOWER_H
#define VESTREL_FOLLOWER_H

#include "rules/keywords.h"
#include "scan/events.h"
#include "tracking/field_text.h"
#include "tracking/session_rules.h"
#include "tracking/session_table.h"
#include "tracking/tracker.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace parallel_scan {

// A session that a worker follows, from its "New client" line in the
// worker's block: what its record would hold, and which of the texts its
// lines have set. Or, once its QUIT or abort is read, a number that no
// record holds. Entries are looked up by a hash of the number, one place
// each: a session whose place is taken by a followed one is not followed.
struct SessionView {
    bool in_use = false;
    bool held = false; // followed; else the number is known to be held by no record
    std::int32_t number = NO_SESSION;
    SessionState state = STATE_IDLE;
    bool greeting_set = false;
    bool sender_set = false;
    bool result_set = false;
    std::uint32_t recipients = 0; // named since the last report, each kept aside as a LINE
    std::uint32_t first_recipient = NO_LINK;
    std::uint32_t last_recipient = NO_LINK;
    KeptText<STAMP_FIELD_SIZE> date;
    KeptText<STAMP_FIELD_SIZE> time;
    KeptText<TEXT_FIELD_SIZE> greeting;
    KeptText<TEXT_FIELD_SIZE> sender;
    KeptText<TEXT_FIELD_SIZE> result;
};
constexpr int VIEW_BITS = 6;
using SessionViews = std::array<SessionView, std::size_t{1} << VIEW_BITS>;

// What a worker does with the session lines of its block, one at a time
// and in order (see EventKind): false when the slot is full.
template <class Level> class SessionFollower {
  public:
    // With `follow` false, every line is handed on as it is.
    SessionFollower(SessionViews &kept_views, EventWriter &writer, bool following) noexcept
        : views(kept_views), events(writer), follow(following)
    {
        for (SessionView &view : views)
            view.in_use = false;
    }

    bool take(const LineFields &fields, std::string_view message, int keyword) noexcept
    {
        if (!follow) // each recipient takes its node where the tracking thread tracks it
            return hand_on(fields, message, keyword) != nullptr;
        const std::int32_t number = fields.session_number;
        const CommandEffect *effect =
            keyword == NO_KEYWORD ? nullptr
                                  : &effect_of(KEYWORDS[static_cast<std::size_t>(keyword)].command);
        SessionView *view = number == NO_SESSION ? nullptr : find(number);
        if (view == nullptr)
            return take_unknown(fields, message, keyword, effect);
        if (!view->held)
            return take_known_free(*view, fields, message, keyword, effect);
        return take_followed(*view, fields, message, keyword, effect);
    }

    // At the block's end: the tracking thread takes over every session
    // still followed, its recipients so far included.
    bool finish() noexcept
    {
        for (SessionView &view : views)
            if (view.in_use && view.held && !(hand_on_recipients(view) && sync(view, false)))
                return false;
        return true;
    }

    std::uint64_t lines_handed_on = 0;
    std::size_t node_peak = 0;

  private:
    // A line of a session that began before the block, or whose place is
    // taken: the tracking thread follows it. What the worker learns of the
    // number it keeps.
    bool take_unknown(const LineFields &fields, std::string_view message, int keyword,
                      const CommandEffect *effect) noexcept
    {
        if (!hand_on(fields, message, keyword))
            return false;
        const std::int32_t number = fields.session_number;
        if (effect == nullptr || number == NO_SESSION)
            return true;
        if (effect->opens_session)
            open(place(number), number, fields);
        else if (effect->ends_session)
            forget(place(number), number);
        else if (effect->recipients == RecipientsAfter::APPENDED)
            add_nodes(1);
        return true;
    }

    // A line of a number that no record holds: one the tracking thread
    // would only pass over goes nowhere.
    bool take_known_free(SessionView &view, const LineFields &fields, std::string_view message,
                         int keyword, const CommandEffect *effect) noexcept
    {
        if (effect != nullptr && effect->opens_session) {
            if (!hand_on(fields, message, keyword))
                return false;
            open(&view, fields.session_number, fields);
            return true;
        }
        return !reports_not_found(message) || hand_on(fields, message, keyword);
    }

    // A line of a session the worker follows, by the tracker's rules.
    bool take_followed(SessionView &view, const LineFields &fields, std::string_view message,
                       int keyword, const CommandEffect *effect) noexcept
    {
        if (effect == nullptr)
            return reply(view, fields, message, keyword);
        if (effect->recipients == RecipientsAfter::RELEASED)
            drop_recipients(view);
        if (effect->opens_session) {
            // The record starts afresh: the tracking thread learns of it.
            if (!hand_on(fields, message, keyword))
                return false;
            open(&view, fields.session_number, fields);
            return true;
        }
        if (effect->ends_session) {
            if (!sync(view, true))
                return false;
            view.held = false;
            return true;
        }
        if (effect->text == TextSet::GREETING) {
            view.greeting.keep(command_argument(message, keyword));
            view.greeting_set = true;
        } else if (effect->text == TextSet::SENDER) {
            view.sender.keep(command_argument(message, keyword));
            view.sender_set = true;
        }
        if (effect->recipients == RecipientsAfter::APPENDED &&
            !keep_recipient(view, fields, message, keyword))
            return false;
        view.state = effect->state_after;
        return true;
    }

    SessionView *place(std::int32_t number) noexcept
    {
        const std::uint32_t hash = static_cast<std::uint32_t>(number) * 0x9E3779B1U;
        return &views[hash >> (32 - VIEW_BITS)];
    }
    SessionView *find(std::int32_t number) noexcept
    {
        SessionView *view = place(number);
        return view->in_use && view->number == number ? view : nullptr;
    }

    void open(SessionView *view, std::int32_t number, const LineFields &fields) noexcept
    {
        const bool restart = view->in_use && view->held;
        if (restart && view->number != number)
            return;   // the place is another session's
        if (!restart) // a record taken afresh: its texts are its last session's
            view->greeting_set = view->sender_set = view->result_set = false;
        view->in_use = true;
        view->held = true;
        view->number = number;
        view->state = effect_of(Command::NEW_CLIENT).state_after;
        view->recipients = 0;
        view->date.keep(fields.date);
        view->time.keep(fields.time);
    }

    void forget(SessionView *view, std::int32_t number) noexcept
    {
        if (view->in_use && view->held)
            return;
        view->in_use = true;
        view->held = false;
        view->number = number;
    }

    // Recipients that the lists gain, or lose, as far as the worker knows.
    void add_nodes(std::size_t n) noexcept
    {
        nodes += n;
        node_peak = std::max(node_peak, nodes);
    }
    void drop_nodes(std::size_t n) noexcept { nodes -= std::min(n, nodes); }

    // The line as it is, for the tracking thread.
    LineHead *hand_on(const LineFields &fields, std::string_view message, int keyword) noexcept
    {
        LineHead *head = pack_line(fields, message, keyword, false);
        if (head != nullptr)
            ++lines_handed_on;
        return head;
    }

    // The line as the tracker reads it: its stamps only for a New client.
    LineHead *pack_line(const LineFields &fields, std::string_view message, int keyword,
                        bool aside) noexcept
    {
        const bool stamps = stamps_read(keyword);
        return write_line(events, fields.session_number, keyword,
                          stamps ? fields.date : std::string_view{},
                          stamps ? fields.time : std::string_view{},
                          message.substr(0, message_read_size(keyword, message)), aside);
    }

    // A followed session's recipient, kept aside until its report, or its
    // release, or until the tracking thread takes the session over.
    bool keep_recipient(SessionView &view, const LineFields &fields, std::string_view message,
                        int keyword) noexcept
    {
        LineHead *line = pack_line(fields, message, keyword, true);
        if (line == nullptr)
            return false;
        const std::uint32_t at = events.offset(*line);
        if (view.recipients++ == 0)
            view.first_recipient = at;
        else
            events.line_at(view.last_recipient).next_recipient = at;
        view.last_recipient = at;
        add_nodes(1);
        return true;
    }

    // The recipients kept aside, in the order named.
    template <class F> void for_each_recipient(const SessionView &view, F &&f) noexcept
    {
        for (std::uint32_t at = view.first_recipient, n = view.recipients; n > 0; --n) {
            LineHead &recipient = events.line_at(at);
            at = recipient.next_recipient;
            f(recipient);
        }
    }

    void drop_recipients(SessionView &view) noexcept
    {
        drop_nodes(view.recipients);
        view.recipients = 0;
    }

    // The recipients kept aside, handed on in order, as the lines they are.
    bool hand_on_recipients(SessionView &view) noexcept
    {
        bool fits = true;
        for_each_recipient(view, [this, &fits](const LineHead &recipient) {
            fits = fits && write_line_again(events, recipient);
            if (fits)
                ++lines_handed_on;
        });
        return fits;
    }

    // A reply to a followed session.
    bool reply(SessionView &view, const LineFields &fields, std::string_view message,
               int keyword) noexcept
    {
        if (!finishes_transaction(view.state, message))
            return true;
        view.result.keep(message);
        if (view.sender_set) {
            if (!make_report(view))
                return false;
        } else {
            // The report shows the sender of the record's last session,
            // which only the tracking thread knows: it makes this one.
            if (!hand_on_recipients(view) || !sync(view, false) ||
                !hand_on(fields, message, keyword))
                return false;
        }
        drop_recipients(view);
        view.result_set = true;
        view.state = STATE_AFTER_REPORT;
        return true;
    }

    bool make_report(SessionView &view) noexcept
    {
        // No more of a To line's message than the keyword took.
        std::size_t address_room = 0;
        for_each_recipient(view, [&address_room](const LineHead &recipient) {
            address_room += recipient.message_size;
        });
        return write_report(events, view.recipients, address_room, view.date.view(),
                            view.time.view(), view.result.view(), view.sender.view(),
                            [this, &view](auto &&line) {
                                this->for_each_recipient(view, [&line](LineHead &recipient) {
                                    line(stored_text<TEXT_FIELD_SIZE>(command_argument(
                                        message_of(recipient), recipient.keyword)));
                                });
                            });
    }

    // What the tracking thread needs to go on with the session from here,
    // or, once it ended, with its record's texts.
    bool sync(SessionView &view, bool ended) noexcept
    {
        SessionSync sync;
        sync.state = view.state;
        if (view.greeting_set)
            sync.greeting = view.greeting.view();
        if (view.sender_set)
            sync.sender = view.sender.view();
        if (view.result_set)
            sync.result = view.result.view();
        sync.ended = ended;
        return write_sync(events, view.number, sync);
    }

    SessionViews &views;
    EventWriter &events;
    bool follow;
    std::size_t nodes = 0;
};

} // namespace parallel_scan

#endif
