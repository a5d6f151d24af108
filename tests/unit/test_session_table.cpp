// The table's search order, list handling and fatal path.
#include "tracking/session_table.h"

#include "base/process_exit.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Copies the addresses out in list order, from the head through each next pointer, so the strings
// stay valid after the nodes are released. The index must not be negative, as it is cast to an
// unsigned type.
std::vector<std::string> addresses(int index)
{
    std::vector<std::string> out;
    for (const RecipientNode *node = session_table[static_cast<std::size_t>(index)].recipients;
         node != nullptr; node = node->next)
        out.emplace_back(field_view(node->address));
    return out;
}

class SessionTableTest : public ::testing::Test {
  protected:
    void SetUp() override { init_session_table(); }
    void TearDown() override
    {
        // The lists go while the allocator a test chose is still set. Clearing it afterwards keeps
        // a failing allocator from reaching the next test, as the setting outlives the fixture.
        release_all_recipients();
        set_node_allocator(nullptr);
    }
    static void take(int index, std::int32_t number) { claim_record(index, number); }
};

// The table's own search, and each level's search of its ids, which must
// agree with it.
TEST_F(SessionTableTest, SearchesGoToTheLowestIndex)
{
    for (SpeedLevel level : LEVELS) {
        SCOPED_TRACE(level_name(level));
        // Looks a number up by both searches and reports a failure if they differ, so the checks
        // through find below cover the level as well as the table.
        const auto find = [level](std::int32_t number) {
            const int index = find_record(number);
            EXPECT_EQ(at_level(level,
                               [number]<class Level>(Level) {
                                   return Level::find_session(session_ids(), number);
                               }),
                      index);
            return index;
        };
        init_session_table();
        EXPECT_EQ(allocate_record(), 0);
        // allocate_record picks a record without claiming it, and free records carry NO_SESSION as
        // their id. Searching for that value therefore finds the lowest free one, still 0 here.
        EXPECT_EQ(find(NO_SESSION), 0);
        for (int i = 0; i < MAX_SESSIONS; ++i)
            take(i, 100 + i);
        // With no record free, NO_SESSION is also the answer for "none", from the allocation and
        // the search alike.
        EXPECT_EQ(allocate_record(), NO_SESSION);
        EXPECT_EQ(find(NO_SESSION), NO_SESSION);
        for (int i = 0; i < MAX_SESSIONS; ++i)
            EXPECT_EQ(find(100 + i), i);
        release_record(3);
        EXPECT_EQ(allocate_record(), 3);
        // Record 8 already holds 108 from the loop above, so the number is now in records 3 and 8
        // and the lower index must win.
        take(3, 108);
        EXPECT_EQ(find(108), 3);
        release_record(MAX_SESSIONS - 1);
        EXPECT_EQ(allocate_record(), MAX_SESSIONS - 1);
        EXPECT_EQ(find(NO_SESSION), MAX_SESSIONS - 1);
        EXPECT_EQ(find(42), NO_SESSION);
    }
}

TEST_F(SessionTableTest, RecipientsKeepTheirOrderAndReleaseEmptiesTheList)
{
    take(0, 1);
    release_recipients(0); // an empty list is left as it is
    append_recipient(0, "<a@x>");
    append_recipient(0, "<b@x>");
    append_recipient(0, "<c@x>");
    EXPECT_EQ(addresses(0), (std::vector<std::string>{"<a@x>", "<b@x>", "<c@x>"}));
    release_recipients(0);
    EXPECT_TRUE(addresses(0).empty());
    // Release has to reset the tail as well as the head: an append that went behind the old last
    // node would not be reached from the head.
    append_recipient(0, "<d@x>");
    EXPECT_EQ(addresses(0), (std::vector<std::string>{"<d@x>"}));
}

TEST_F(SessionTableTest, ReleaseRecordFreesButKeepsTexts)
{
    take(2, 9);
    copy_text(session_table[2].sender, "<old@x>");
    session_table[2].state = STATE_DATA;
    append_recipient(2, "<a@x>");
    release_record(2);
    EXPECT_EQ(session_table[2].session_id, NO_SESSION);
    EXPECT_EQ(session_table[2].state, STATE_IDLE);
    EXPECT_EQ(session_table[2].recipients, nullptr);
    EXPECT_EQ(field_view(session_table[2].sender), "<old@x>");
}

TEST_F(SessionTableTest, TextsAreCutToTheirField)
{
    FieldText field{};
    copy_text(field, std::string(150, 'x'));
    EXPECT_EQ(field_view(field), std::string(99, 'x'));
    StampText stamp{};
    copy_text(stamp, "123456789012345");
    EXPECT_EQ(field_view(stamp), "12345678901");
    copy_text(stamp, "");
    EXPECT_EQ(field_view(stamp), "");
    // Every length, as the copy goes by pieces of different sizes.
    std::string source;
    // The bytes run from '!' to 'z' and hold no zero byte, which would end the text early. They
    // repeat only after 90, so a piece copied to the wrong place shows.
    for (int i = 0; i < 130; ++i)
        source += static_cast<char>('!' + i % 90);
    for (std::size_t n = 0; n <= source.size(); ++n) {
        SCOPED_TRACE(n);
        copy_text(field, std::string_view(source).substr(0, n));
        EXPECT_EQ(field_view(field), source.substr(0, std::min<std::size_t>(n, 99)));
        copy_text(stamp, std::string_view(source).substr(0, n));
        EXPECT_EQ(field_view(stamp), source.substr(0, std::min<std::size_t>(n, 11)));
    }
}

// A text kept elsewhere with its size reads as the field would: cut to the
// field, and at its first zero byte, wherever that falls.
TEST_F(SessionTableTest, AKeptTextReadsAsItsFieldWould)
{
    using namespace std::string_literals;
    // The s suffix keeps the bytes past a zero: "\0after"s has six bytes and must read as empty,
    // "before\0after"s as "before".
    std::vector<std::string> texts{""s, "<a@x>"s, "\0after"s, "before\0after"s};
    // 98 and 99 bytes fit a text field and 150 are cut. The second copy of each adds a zero byte,
    // which at 99 lies just beyond the kept text.
    for (const std::size_t n : {std::size_t{98}, std::size_t{99}, std::size_t{150}}) {
        texts.emplace_back(n, 'x');
        texts.push_back(texts.back());
        texts.back().push_back('\0');
    }
    for (const std::string &text : texts) {
        SCOPED_TRACE(text.size());
        FieldText field{};
        copy_text(field, text);
        KeptText<TEXT_FIELD_SIZE> kept;
        kept.keep(text);
        EXPECT_EQ(kept.view(), field_view(field));
        EXPECT_EQ(stored_text<TEXT_FIELD_SIZE>(text), field_view(field));
        StampText stamp{};
        copy_text(stamp, text);
        EXPECT_EQ(stored_text<STAMP_FIELD_SIZE>(text), field_view(stamp));
    }
}

// Memory runs out after the first allocation, however many nodes it held:
// the appends go on until one finds none.
TEST_F(SessionTableTest, NoMemoryPrintsAndEndsWithStatusOne)
{
    take(0, 1);
    // A static local can be used by a lambda that captures nothing. Its initialiser runs once per
    // process, so the assignment below resets it when the test is repeated.
    static bool given = false;
    given = false;
    set_node_allocator([](std::size_t size) -> void * {
        if (given)
            return nullptr;
        given = true;
        return std::malloc(size);
    });
    CapturedOutput output;
    int appended = 0;
    try {
        for (; appended < 1000000; ++appended)
            append_recipient(0, "<kept@x>");
        FAIL() << "append_recipient never ran out";
    } catch (const ProcessExit &exit) {
        EXPECT_EQ(exit.status, 1);
    }
    EXPECT_EQ(output.text(), "unable to allocate memory\n");
    EXPECT_EQ(session_table[0].recipients, nullptr); // fatal_exit released every list
}

} // namespace
