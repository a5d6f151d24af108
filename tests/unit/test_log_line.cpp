// Skip rules, the four-field parse and the message text of single lines.
#include "log_line.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// Puts `thread` at the tag column and `message` at the message column.
std::string line_of(const std::string &thread, const std::string &message)
{
    std::string line = "2026-12-21 08:14:03 " + thread;
    line.resize(29, ' ');
    return line + message + "\n";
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
        SCOPED_TRACE(c.line);
        EXPECT_EQ(is_skipped_line(c.line), c.skipped);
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
    const std::string long_stamp = "1234567890ABCDEF";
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
        {"d t S2147483648", false, "", "", 0, 0},
        {"d t S-2147483649", false, "", "", 0, 0},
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
        SCOPED_TRACE(c.line);
        LineFields fields{};
        ASSERT_EQ(parse_fields(c.line, fields), c.parsed);
        if (!c.parsed)
            continue;
        EXPECT_EQ(fields.date, c.date);
        EXPECT_EQ(fields.time, c.time);
        EXPECT_EQ(fields.tag, c.tag);
        EXPECT_EQ(fields.session_number, c.number);
    }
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
