// Skip rules, the four-field parse and the message text of single lines.
#include "harness.h"
#include "rules/keywords.h"
#include "rules/levels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Runs `f(Level{}, view)` on a copy of `line` at 0 to 70 bytes into a
// buffer, with 0 to 70 bytes after it, all of bytes that would change the
// answer if a rule read them: digits and blanks. A rule must look at the
// line's bytes alone, and the faster levels' word and vector reads must
// meet every alignment and every tail.
template <class F> void at_every_offset(const std::string &line, F f)
{
    for (SpeedLevel level : LEVELS) {
        for (std::size_t before = 0; before <= 70; before += 1) {
            const std::size_t after = (before * 37 + 5) % 71;
            std::string buffer(before, '7');
            buffer += line;
            buffer += std::string(after / 2, ' ') + std::string(after - after / 2, '9');
            const std::string_view view(buffer.data() + before, line.size());
            SCOPED_TRACE(std::string(level_name(level)) + ", at " + std::to_string(before) + ", " +
                         std::to_string(after) + " bytes after");
            at_level(level, [&](auto level_type) { f(level_type, view); });
        }
    }
}

TEST(SkipRules, MatchTheirTextAtTheirColumn)
{
    struct Case {
        std::string line;
        bool skipped;
    };
    const Case cases[] = {
        {line_of("Main", "Server started"), true},
        {line_of("Main", "Server started, 4 threads"), true},
        {line_of("Main", "Going on-line"), true},
        {line_of("Sorter", "anything"), true},
        {line_of("Send", "anything"), true},
        {line_of("Sendmail", "anything"), true},
        {line_of("Setup", "anything"), true},
        {line_of("S12", "New client: x"), false},
        {line_of("Main", "server started"), false},
        {line_of("Main", "Server start"), false},
        {line_of("sorter", "x"), false},
        {line_of("Sen", "x"), false},
        {line_of("Main", " Server started"), false},
        // The text ends inside the compared stretch.
        {"2026-12-21 08:14:03 Sen", false},
        {"2026-12-21 08:14:03 Send", true},
        {"2026-12-21 08:14:03 Sort\0er"s, false},
        {"", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        at_every_offset(c.line, [&]<class Level>(Level, std::string_view line) {
            EXPECT_EQ(Level::is_skipped_line(line), c.skipped);
        });
    }
}

TEST(FieldParse, ReadsFourFieldsAsScanfWould)
{
    struct Case {
        std::string line;
        bool parsed;
        std::string date, time;
        char tag;
        std::int32_t number;
    };
    const std::string long_stamp = "1234567890AB";
    const std::string stamps = "2026-12-21 08:14:03 ";
    const Case cases[] = {
        {"2026-12-21 08:14:03 S12      New client", true, "2026-12-21", "08:14:03", 'S', 12},
        {"d t S 7", true, "d", "t", 'S', 7},
        {"d t S7x", true, "d", "t", 'S', 7},
        {"  \t d\v\f t\r\n S  0007", true, "d", "t", 'S', 7},
        {"d t S+5", true, "d", "t", 'S', 5},
        {"d t S-1", true, "d", "t", 'S', -1},
        {"d t s42", true, "d", "t", 's', 42},
        {"d t 42", true, "d", "t", '4', 2},
        {"d t S2147483647", true, "d", "t", 'S', 2147483647},
        {"d t S-2147483648", true, "d", "t", 'S', -2147483647 - 1},
        {"d t S0000000000002147483647", true, "d", "t", 'S', 2147483647},
        {long_stamp + " " + long_stamp + " S1", true, "1234567890A", "1234567890A", 'S', 1},
        {"d\x80\xff t S1", true, "d\x80\xff", "t", 'S', 1},
        // Lines of 32 bytes and more, where the faster levels read the
        // number a word at a time: every count of digits.
        {"d t S1" + std::string(30, ' '), true, "d", "t", 'S', 1},
        {"d t S12 " + std::string(30, ' '), true, "d", "t", 'S', 12},
        {"d t S7654321 " + std::string(30, ' '), true, "d", "t", 'S', 7654321},
        {"d t S9876543x" + std::string(30, ' '), true, "d", "t", 'S', 9876543},
        {"d t S12345678 " + std::string(30, ' '), true, "d", "t", 'S', 12345678},
        {"d t S123456789 " + std::string(30, ' '), true, "d", "t", 'S', 123456789},
        {"d t S1234567890" + std::string(30, ' '), true, "d", "t", 'S', 1234567890},
        {"d t S2147483648" + std::string(30, ' '), false, "", "", 0, 0},
        {"d t S-7654321 " + std::string(30, ' '), true, "d", "t", 'S', -7654321},
        // The number's digits end where the message begins, at column 29.
        {stamps + "S 1234567250 Ok", true, "2026-12-21", "08:14:03", 'S', 1234567},
        {stamps + "S12345678250 Ok", true, "2026-12-21", "08:14:03", 'S', 12345678},
        {stamps + "S12345678" + "2 recipients", true, "2026-12-21", "08:14:03", 'S', 12345678},
        {stamps + "S  -123456789", true, "2026-12-21", "08:14:03", 'S', -12345},
        // The tag late in the thread field: the digits still end at 29.
        {stamps + "      S12250 OK" + std::string(30, ' '), true, "2026-12-21", "08:14:03", 'S',
         12},
        {stamps + "       S1250 OK" + std::string(30, ' '), true, "2026-12-21", "08:14:03", 'S', 1},
        {stamps + "        S250 OK" + std::string(30, ' '), false, "", "", 0, 0},
        {stamps + "         S1 OK" + std::string(30, ' '), false, "", "", 0, 0},
        {stamps + "       S1250 OK", true, "2026-12-21", "08:14:03", 'S', 1},
        {stamps + "         S1", false, "", "", 0, 0},
        {stamps + "S       +5", false, "", "", 0, 0},
        {stamps + "S        5", false, "", "", 0, 0},
        {"2026-12-21 08:14:03.1234567 S1", false, "", "", 0, 0},
        {"d t S2147483648", false, "", "", 0, 0},
        {"d t S-2147483649", false, "", "", 0, 0},
        {"d t S-21474836480", false, "", "", 0, 0},
        {"d t S21474836470", false, "", "", 0, 0},
        {"d t S99999999999999999999999", false, "", "", 0, 0},
        {"d t S-", false, "", "", 0, 0},
        {"d t S+x", false, "", "", 0, 0},
        {"d t S", false, "", "", 0, 0},
        {"d t S \n", false, "", "", 0, 0},
        {"d t", false, "", "", 0, 0},
        {"d", false, "", "", 0, 0},
        {"   \n", false, "", "", 0, 0},
        {"", false, "", "", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        at_every_offset(c.line, [&]<class Level>(Level, std::string_view line) {
            // Once with no layout, once with the line's own from before.
            FieldLayout layout{};
            for (int pass = 0; pass < 2; ++pass) {
                LineFields fields{};
                ASSERT_EQ(Level::parse_fields(line, fields, layout), c.parsed);
                if (!c.parsed)
                    continue;
                EXPECT_EQ(fields.date, c.date);
                EXPECT_EQ(fields.time, c.time);
                EXPECT_EQ(fields.tag, c.tag);
                EXPECT_EQ(fields.session_number, c.number);
            }
        });
    }
}

// Lines of one log share a layout, and the faster levels lean on that; a
// line laid out otherwise must still be read for what it is.
TEST(FieldParse, EachLineIsReadForItsOwnLayout)
{
    struct Case {
        std::string line;
        std::string date, time;
        std::int32_t number;
    };
    const std::string tail = "       DATA and some more text\n";
    const Case cases[] = {
        {"2026-12-21 08:14:03 S12" + tail, "2026-12-21", "08:14:03", 12},
        {"2026-12-21 08:14:03 S34" + tail, "2026-12-21", "08:14:03", 34},
        {"2026-12-21  8:14:03 S56" + tail, "2026-12-21", "8:14:03", 56},
        {"2026-12-21 08:14:0 3S78" + tail, "2026-12-21", "08:14:0", 0},
        {"2026-12-21\t08:14:03 S9" + tail, "2026-12-21", "08:14:03", 9},
        {" 026-12-21 08:14:03 S1" + tail, "026-12-21", "08:14:03", 1},
        {"2026-12-21 08:14:03 S12" + tail, "2026-12-21", "08:14:03", 12},
    };
    for (SpeedLevel level : LEVELS) {
        SCOPED_TRACE(level_name(level));
        at_level(level, [&]<class Level>(Level) {
            FieldLayout layout{};
            for (const Case &c : cases) {
                SCOPED_TRACE(c.line);
                LineFields fields{};
                const bool parsed = Level::parse_fields(c.line, fields, layout);
                EXPECT_EQ(parsed, c.number != 0);
                if (!parsed)
                    continue;
                EXPECT_EQ(fields.date, c.date);
                EXPECT_EQ(fields.time, c.time);
                EXPECT_EQ(fields.session_number, c.number);
            }
        });
    }
}

// The C library's own "%s %s %c %d" is the reference, on lines made of the
// bytes that matter to it, with the number read from the thread field
// alone. Numbers stay short of overflow, where sscanf leaves the value
// undefined.
TEST(FieldParse, AgreesWithSscanfOnRandomLines)
{
    const char alphabet[] = {' ', ' ', '\t', '\n', '\v', '\r', 'S',    's',   '-',
                             '+', '0', '7',  '9',  'x',  ':',  '\x80', '\xff'};
    std::uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1103515245U + 12345U;
        return seed >> 16;
    };
    for (SpeedLevel level : LEVELS) {
        SCOPED_TRACE(level_name(level));
        at_level(level, [&]<class Level>(Level) {
            FieldLayout layout{};
            for (int round = 0; round < 20000; ++round) {
                std::string line;
                const std::size_t length = next() % 48;
                for (std::size_t i = 0; i < length; ++i)
                    line += alphabet[next() % sizeof alphabet];
                char date[64], time[64], tag = 0;
                int number = 0;
                int after_tag = 0;
                const std::string thread = line.substr(0, std::min<std::size_t>(line.size(), 29));
                const bool sscanf_parsed =
                    std::sscanf(line.c_str(), "%63s %63s %c%n", date, time, &tag, &after_tag) ==
                        3 &&
                    static_cast<std::size_t>(after_tag) <= thread.size() &&
                    std::sscanf(thread.c_str() + after_tag, "%d", &number) == 1;
                SCOPED_TRACE(testing::PrintToString(line));
                LineFields fields{};
                ASSERT_EQ(Level::parse_fields(line, fields, layout), sscanf_parsed);
                if (!sscanf_parsed)
                    continue;
                EXPECT_EQ(fields.date, std::string(date).substr(0, 11));
                EXPECT_EQ(fields.time, std::string(time).substr(0, 11));
                EXPECT_EQ(fields.tag, tag);
                EXPECT_EQ(fields.session_number, number);
            }
        });
    }
}

// Every level classifies as plain does, for each keyword as it stands and
// with each of its bytes changed, dropped or flipped in case: every byte of
// a keyword counts, and only A to Z fold.
TEST(Classification, EveryKeywordByteCounts)
{
    std::vector<std::string> messages;
    for (const Keyword &keyword : KEYWORDS) {
        const std::string text(keyword.text);
        messages.push_back(text);
        messages.push_back(text + " <a@x>");
        for (std::size_t i = 0; i < text.size(); ++i) {
            messages.push_back(text.substr(0, i));
            for (char other : {'X', 'x', '\0', '\x80', static_cast<char>(text[i] ^ 0x20)}) {
                std::string changed = text + " <a@x>";
                changed[i] = other;
                messages.push_back(changed);
            }
        }
    }
    int matched = 0;
    for (const std::string &message : messages) {
        SCOPED_TRACE(testing::PrintToString(message));
        const int plain = PlainLevel::classify_message(message);
        matched += plain != NO_KEYWORD ? 1 : 0;
        at_every_offset(message, [&]<class Level>(Level, std::string_view view) {
            EXPECT_EQ(Level::classify_message(view), plain);
        });
    }
    // Each keyword, with and without an argument, and in the other case
    // where the letter case is ignored.
    EXPECT_GE(matched, 2 * static_cast<int>(KEYWORDS.size()));
    EXPECT_EQ(PlainLevel::classify_message("Session Xborted by client"), NO_KEYWORD);
    EXPECT_EQ(PlainLevel::classify_message("rcpt to:<a@x>"), 7);
}

TEST(MessageText, RunsFromItsColumnLessOneLineFeed)
{
    struct Case {
        std::string line;
        std::string message;
    };
    const std::string head(29, '.');
    const Case cases[] = {
        {head + "DATA\n", "DATA"},     {head + "DATA", "DATA"},   {head + " DATA \n", " DATA "},
        {head + "DATA\n\n", "DATA\n"}, {head + "\n", ""},         {head, ""},
        {head.substr(0, 10), ""},      {head + "a\rb\n", "a\rb"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(message_text(c.line), c.message);
    }
}

} // namespace
