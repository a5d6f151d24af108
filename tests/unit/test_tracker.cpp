// The tracker's state table, keyword rules and messages.
#include "tracking/tracker.h"

#include "base/process_exit.h"
#include "harness.h"
#include "tracking/session_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr std::int32_t SESSION = 7;
// FREE, like FIN in the state table, is a mark and no state, so its value must differ from every
// SessionState.
constexpr int FREE = -2; // expected "state": the record was released

class TrackerTest : public ::testing::Test {
  protected:
    void SetUp() override { init_session_table(); }
    void TearDown() override { release_all_recipients(); }

    // Opens session 7 in record 0 and puts it in `state`.
    static void open_in(SessionState state)
    {
        // The caller's table must be fresh: the state is written to record 0, where the opening
        // lands only if that record is free. A failed ASSERT_EQ returns from this helper alone,
        // and the test goes on.
        ASSERT_EQ(track_line("d", "t", SESSION, "New client: 192.0.2.1"), NO_SESSION);
        session_table[0].state = state;
    }
    static int line(std::string_view message) { return track_line("d2", "t2", SESSION, message); }
};

// Runs every message from each of five states at each level. A round opens a session in a fresh
// table, forces the state, sends one message and compares the record with the matching column.
TEST_F(TrackerTest, StateTable)
{
    constexpr SessionState I = STATE_IDLE, G = STATE_GREETED, S = STATE_SENDER,
                           R = STATE_RECIPIENTS, D = STATE_DATA;
    constexpr int FIN = 100; // finished: state unchanged, index returned
    struct Case {
        const char *message;
        int after[5]; // from IDLE, GREETED, SENDER, RECIPIENTS, DATA
    };
    // A keyword counts at the very start of the message, so "database" acts as DATA and " DATA"
    // does nothing. Letter case matters for EHLO and for the abort text, but not for the other
    // keywords tried in both cases. A reply starting with 2 finishes a transaction from DATA, one
    // starting with 5 from RECIPIENTS or DATA, while 354 and 451 change nothing. So "250 ok"
    // returns 0 from DATA but NO_SESSION from RECIPIENTS.
    const Case cases[] = {
        {"RSET", {G, G, G, G, G}},
        {"rset", {G, G, G, G, G}},
        {"QUIT", {FREE, FREE, FREE, FREE, FREE}},
        {"quit", {FREE, FREE, FREE, FREE, FREE}},
        {"Session aborted by client", {FREE, FREE, FREE, FREE, FREE}},
        {"Session aborted by Client", {I, G, S, R, D}},
        {"HELO x", {G, G, G, G, G}},
        {"hElO x", {G, G, G, G, G}},
        {"EHLO x", {G, G, G, G, G}},
        {"ehlo x", {I, G, S, R, D}},
        {"MAIL FROM:<a@x>", {S, S, S, S, S}},
        {"mail from:<a@x>", {S, S, S, S, S}},
        {"MAIL FROM <a@x>", {I, G, S, R, D}},
        {"MAIL  FROM:<a@x>", {I, G, S, R, D}},
        {"RCPT TO:<b@x>", {R, R, R, R, R}},
        {"Rcpt To:<b@x>", {R, R, R, R, R}},
        {"DATA", {D, D, D, D, D}},
        {"database", {D, D, D, D, D}},
        {"550 no", {I, G, S, FIN, FIN}},
        {"250 ok", {I, G, S, R, FIN}},
        {"2", {I, G, S, R, FIN}},
        {"354 go on", {I, G, S, R, D}},
        {"451 later", {I, G, S, R, D}},
        {"221 bye", {I, G, S, R, FIN}},
        {" 250 ok", {I, G, S, R, D}},
        {" DATA", {I, G, S, R, D}},
        {"", {I, G, S, R, D}},
        {"DAT", {I, G, S, R, D}},
        {"what", {I, G, S, R, D}},
    };
    // Must keep the order of the columns in after, as k indexes both.
    const SessionState from[] = {I, G, S, R, D};
    for (SpeedLevel level : LEVELS) {
        for (const Case &c : cases) {
            for (int k = 0; k < 5; ++k) {
                SCOPED_TRACE(std::string(c.message) + " from state " + std::to_string(from[k]) +
                             ", " + std::string(level_name(level)));
                init_session_table();
                open_in(from[k]);
                CapturedOutput output;
                const int result = at_level(level, [&]<class Level>(Level) {
                    return track_line<Level>("d2", "t2", SESSION, c.message);
                });
                EXPECT_EQ(output.text(), "");
                const SessionRecord &record = session_table[0];
                // A finished transaction hands back the record's index, 0 here, and leaves the
                // whole message in result.
                if (c.after[k] == FIN) {
                    EXPECT_EQ(result, 0);
                    EXPECT_EQ(record.state, from[k]);
                    EXPECT_EQ(field_view(record.result), c.message);
                } else if (c.after[k] == FREE) {
                    // A release returns NO_SESSION just as an ordinary line does, so the freed id
                    // and the idle state are what tell them apart.
                    EXPECT_EQ(result, NO_SESSION);
                    EXPECT_EQ(record.session_id, NO_SESSION);
                    EXPECT_EQ(record.state, STATE_IDLE);
                } else {
                    EXPECT_EQ(result, NO_SESSION);
                    EXPECT_EQ(record.session_id, SESSION);
                    EXPECT_EQ(record.state, c.after[k]);
                }
                // The RCPT rows leave a node on the list; it is released before the next round
                // sets the table up again.
                release_all_recipients();
            }
        }
    }
}

// Where each command's argument starts, copied unchanged to the message's
// end: the field it lands in, after the session was opened.
TEST_F(TrackerTest, ArgumentsStartAtTheirPlace)
{
    enum class Field { CLIENT, GREETING, SENDER, LAST_RECIPIENT };
    struct Case {
        const char *message;
        Field field;
        const char *text;
    };
    // The argument starts right behind the keyword: "HELO  mx.example.com " keeps both leading
    // blanks and the trailing one, and "EHLOmx" yields "mx". For MAIL FROM: and RCPT TO: that is
    // behind the colon. New client differs: the blank after its colon is dropped, and without a
    // colon the client is empty.
    const Case cases[] = {
        {"New client: 192.0.2.1", Field::CLIENT, "192.0.2.1"},
        {"NEW CLIENT: x", Field::CLIENT, "x"},
        {"New client:", Field::CLIENT, ""},
        {"New client", Field::CLIENT, ""},
        {"HELO  mx.example.com ", Field::GREETING, "  mx.example.com "},
        {"EHLO", Field::GREETING, ""},
        {"EHLOmx", Field::GREETING, "mx"},
        {"mail from: <A@X> SIZE=1", Field::SENDER, " <A@X> SIZE=1"},
        {"MAIL FROM:", Field::SENDER, ""},
        {"MAIL FROM:<a@x>", Field::SENDER, "<a@x>"},
        {"RCPT TO:", Field::LAST_RECIPIENT, ""},
        {"rcpt to:<b@x> NOTIFY=NEVER", Field::LAST_RECIPIENT, "<b@x> NOTIFY=NEVER"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // Records keep their texts through a release, so the whole table is replaced; otherwise a
        // text from an earlier case could pass for this one's.
        session_table = SessionTable{};
        init_session_table();
        if (c.field == Field::CLIENT)
            track_line("d", "t", SESSION, c.message);
        else {
            open_in(STATE_GREETED);
            line(c.message);
        }
        const SessionRecord &record = session_table[0];
        switch (c.field) {
        case Field::CLIENT:
            EXPECT_EQ(record.session_id, SESSION);
            EXPECT_EQ(field_view(record.client), c.text);
            break;
        case Field::GREETING:
            EXPECT_EQ(field_view(record.greeting), c.text);
            break;
        case Field::SENDER:
            EXPECT_EQ(field_view(record.sender), c.text);
            break;
        case Field::LAST_RECIPIENT:
            // An empty address still makes a node, as "RCPT TO:" shows. The assertion stops the
            // test before a null tail is read.
            ASSERT_NE(record.recipients_tail, nullptr);
            EXPECT_EQ(field_view(record.recipients_tail->address), c.text);
            break;
        }
        release_all_recipients();
    }
}

// Opening a session overwrites its record's date, time and client, and
// nothing else: a record taken again shows the sender and greeting of the
// session before it until the new one names its own.
TEST_F(TrackerTest, OpeningTakesDateTimeAndClientOnly)
{
    open_in(STATE_IDLE);
    line("MAIL FROM:<kept@x>");
    line("HELO kept");
    line("QUIT");
    track_line("d3", "t3", SESSION, "New client");
    EXPECT_EQ(field_view(session_table[0].client), "");
    EXPECT_EQ(field_view(session_table[0].date), "d3");
    EXPECT_EQ(field_view(session_table[0].time), "t3");
    EXPECT_EQ(field_view(session_table[0].greeting), " kept");
    EXPECT_EQ(field_view(session_table[0].sender), "<kept@x>");
}

TEST_F(TrackerTest, UnknownSessionsPrintRecordNotFoundExceptFor221)
{
    struct Case {
        std::int32_t number;
        const char *message;
        const char *output;
        bool opens;
    };
    // The characters 221 at the start silence the message, so "2210" prints nothing and "22" is
    // reported. Number -1 opens no record and prints nothing when it tries, but its QUIT is
    // answered as for an unknown session.
    const Case cases[] = {
        {99, "DATA", "Record not found\r\n", false},
        {99, "250 ok", "Record not found\r\n", false},
        {99, "", "Record not found\r\n", false},
        {99, "221 bye", "", false},
        {99, "2210", "", false},
        {99, "22", "Record not found\r\n", false},
        {99, "New client: x", "", true},
        {-1, "New client: x", "", false},
        {-1, "QUIT", "Record not found\r\n", false},
        {-1, "221 bye", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        init_session_table();
        CapturedOutput output;
        EXPECT_EQ(track_line("d", "t", c.number, c.message), NO_SESSION);
        EXPECT_EQ(output.text(), c.output);
        EXPECT_EQ(session_table[0].session_id, c.opens ? c.number : NO_SESSION);
        release_all_recipients();
    }
}

TEST_F(TrackerTest, EleventhSessionEndsTheRun)
{
    for (std::int32_t n = 0; n < MAX_SESSIONS; ++n)
        track_line("d", "t", n, "New client: x");
    // Gives the fatal path a list to release, which the last check looks for.
    track_line("d", "t", 0, "RCPT TO:<a@x>");
    CapturedOutput output;
    // Session -1 takes no record, so even a full table says nothing.
    track_line("d", "t", -1, "New client: x");
    EXPECT_EQ(output.text(), "");
    try {
        track_line("d", "t", 10, "New client: x");
        FAIL() << "track_line returned";
    } catch (const ProcessExit &exit) {
        EXPECT_EQ(exit.status, 1);
    }
    EXPECT_EQ(output.text(), "Too many records\r\n");
    EXPECT_EQ(session_table[0].recipients, nullptr);
}

// "New client" for a number that a record holds (a client can send it as a
// command) starts that record afresh instead of taking a further one.
TEST_F(TrackerTest, RepeatedNewClientStartsItsRecordAfresh)
{
    open_in(STATE_IDLE);
    line("HELO a");
    line("MAIL FROM:<old@x>");
    line("RCPT TO:<old1@x>");
    line("RCPT TO:<old2@x>");
    track_line("d9", "t9", SESSION, "new client: again");
    const SessionRecord &record = session_table[0];
    EXPECT_EQ(record.session_id, SESSION);
    EXPECT_EQ(record.state, STATE_IDLE);
    EXPECT_EQ(record.recipients, nullptr);
    EXPECT_EQ(field_view(record.date), "d9");
    EXPECT_EQ(field_view(record.time), "t9");
    EXPECT_EQ(field_view(record.client), "again");
    // Greeting and sender keep their texts, as a record taken again does.
    EXPECT_EQ(field_view(record.greeting), " a");
    EXPECT_EQ(field_view(record.sender), "<old@x>");
    // Record 1 would hold the session if the repeat had taken a further record.
    EXPECT_EQ(session_table[1].session_id, NO_SESSION);
    // The transaction after it holds only its own recipients.
    line("RCPT TO:<new@x>");
    // From RECIPIENTS a reply starting with 5 finishes the transaction and returns index 0. The
    // list is still attached then, so the caller can read the recipients.
    EXPECT_EQ(line("550 no"), 0);
    ASSERT_NE(record.recipients, nullptr);
    EXPECT_EQ(field_view(record.recipients->address), "<new@x>");
    EXPECT_EQ(record.recipients->next, nullptr);
}

TEST_F(TrackerTest, RepeatedNewClientNeverFillsTheTable)
{
    // Fills records 0 to 8 and leaves record 9 as the single free one, so a repeat that took a
    // further record would end the run on the second round.
    for (std::int32_t n = 1; n < MAX_SESSIONS; ++n)
        track_line("d", "t", 100 + n, "New client: x");
    CapturedOutput output;
    for (int i = 0; i < 3 * MAX_SESSIONS; ++i) {
        EXPECT_EQ(track_line("d", "t", SESSION, "New client: x"), NO_SESSION);
        // Each repeat after the first then has a recipient to release; the QUIT below has the one
        // from the last round.
        line("RCPT TO:<a@x>");
    }
    EXPECT_EQ(output.text(), "");
    EXPECT_EQ(find_record(SESSION), 9);
    // Freed by QUIT, the number takes the free record again.
    line("QUIT");
    EXPECT_EQ(find_record(SESSION), NO_SESSION);
    track_line("d", "t", SESSION, "New client: x");
    EXPECT_EQ(find_record(SESSION), 9);
    EXPECT_EQ(session_table[9].recipients, nullptr);
}

} // namespace
