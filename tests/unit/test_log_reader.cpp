// The reading rules on raw bytes: CR removal, 0x1A, zero bytes, the
// 1023-character reads and the long lines' tails, each under every block size the reader may meet,
// so that where a block ends can never change what is read.
#include "harness.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

struct Case {
    const char *name;
    std::string input;
    std::vector<std::string> reads;
};

const std::string A1022(1022, 'a');
const std::string A1023(1023, 'a');

std::string with_crs(const std::string &text)
{
    std::string out;
    for (char c : text) {
        out += '\r';
        out += c;
    }
    return out;
}

// `lines` copies of a short line, then `tail`: the bytes that need making
// text arrive only after blocks that needed none, past the first block of
// every size tested.
Case after_plain_blocks(const char *name, const std::string &tail,
                        std::vector<std::string> tail_reads)
{
    constexpr std::size_t LINES = 14000; // 70,000 bytes
    Case c{name, "", {}};
    for (std::size_t i = 0; i < LINES; ++i) {
        c.input += "line\n";
        c.reads.emplace_back("line\n");
    }
    c.input += tail;
    c.reads.insert(c.reads.end(), tail_reads.begin(), tail_reads.end());
    return c;
}

const std::string SUB = "\x1a";
std::string subs(std::size_t n) { return std::string(n, '\x1a'); }

const std::vector<Case> CASES = {
    after_plain_blocks("CR after plain blocks", "a\rb\r\nc\n", {"ab\n", "c\n"}),
    after_plain_blocks("0x1A after plain blocks", "ab\x1a\nc\n", {"ab\x1a\n", "c\n"}),
    after_plain_blocks("zero byte after plain blocks", "a\0b\nc\n"s, {"a", "c\n"}),
    after_plain_blocks("0x1A run at the end after plain blocks", subs(3), {}),
    {"empty input", "", {}},
    {"two lines", "one\ntwo\n", {"one\n", "two\n"}},
    {"last line without line feed", "one\ntwo", {"one\n", "two"}},
    {"last line moved over an earlier line end", "ab\ncdefgh", {"ab\n", "cdefgh"}},
    {"empty lines", "\n\n", {"\n", "\n"}},
    {"CR LF reads as LF", "one\r\ntwo\r\n", {"one\n", "two\n"}},
    {"CR in mid-line is dropped", "ab\rcd\n", {"abcd\n"}},
    {"byte after CR is kept even if CR", "ab\r\r\n", {"ab\r\n"}},
    {"three CRs keep one", "a\r\r\rb\n", {"a\rb\n"}},
    {"CR as last byte is dropped", "ab\r", {"ab"}},
    // 0x1A is an ordinary character, but for a run that reaches the end.
    {"0x1A mid-line with text after",
     "one\ntw" + SUB + "o\nthree\n",
     {"one\n", "tw" + SUB + "o\n", "three\n"}},
    {"0x1A at line start", "one\n" + SUB + "two\n", {"one\n", SUB + "two\n"}},
    {"0x1A first byte", SUB + "one\n", {SUB + "one\n"}},
    {"CR then 0x1A with text after", "ab\r" + SUB + "cd\n", {"ab" + SUB + "cd\n"}},
    {"a line of 0x1A alone in mid-log",
     "one\n" + subs(2) + "\ntwo\n",
     {"one\n", subs(2) + "\n", "two\n"}},
    {"one 0x1A at the end", "one\n" + SUB, {"one\n"}},
    {"three 0x1A at the end", "one\n" + subs(3), {"one\n"}},
    {"0x1A run ends the last line", "one\ntwo" + subs(2), {"one\n", "two"}},
    {"0x1A CR 0x1A at the end", "one\n" + SUB + "\r" + SUB, {"one\n"}},
    {"0x1A then CR at the end", "ab" + SUB + "\r", {"ab"}},
    {"0x1A LF at the end", "one\n" + SUB + "\n", {"one\n", SUB + "\n"}},
    {"0x1A run longer than a read at the end", "one\n" + subs(2000), {"one\n"}},
    {"0x1A run longer than a block at the end", "one\n" + subs(70000), {"one\n"}},
    {"0x1A run longer than a block, then a letter",
     "ab" + subs(70000) + "c\nz\n",
     {"ab" + subs(1021), "z\n"}},
    {"0x1A run just short of a read, then a letter", subs(1021) + "c\n", {subs(1021) + "c\n"}},
    {"zero byte ends the text, not the read", "ab\0cd\nef\n"s, {"ab", "ef\n"}},
    {"zero byte first", "\0abc\nx"s, {"", "x"}},
    // A read takes 1023 characters; the rest of a longer line is passed over.
    {"1022 characters and LF are one read", A1022 + "\n", {A1022 + "\n"}},
    {"1023 characters then LF", A1023 + "\nz\n", {A1023, "z\n"}},
    {"1024 characters then LF", A1023 + "b\nz\n", {A1023, "z\n"}},
    {"tail of a long line passed over", A1023 + A1023 + "bcd\nz\n", {A1023, "z\n"}},
    {"tail holding a whole log line",
     A1023 + "2026-02-29 12:34:56 S1       250 forged\nz\n",
     {A1023, "z\n"}},
    {"tail with CR, zero bytes and 0x1A",
     A1023 + "b\r\r\0" + SUB + "\r" + SUB + "c\nz\n",
     {A1023, "z\n"}},
    {"tail longer than a block", A1023 + std::string(70000, 'b') + "\nz\n", {A1023, "z\n"}},
    {"tail cut by the end of the input", A1023 + "bbb", {A1023}},
    {"tail ended by CR LF", A1023 + "b\r\nz", {A1023, "z"}},
    {"limit counts after CR removal", with_crs(A1022) + "\r\n", {A1022 + "\n"}},
    {"CR LF after 1023 characters", A1023 + "\r\nx", {A1023, "x"}},
    {"zero byte counts toward the limit", "\0"s + A1023 + "\nz\n", {"", "z\n"}},
};

constexpr std::size_t BLOCK_SIZES[] = {1, 2, 3, 7, 1023, 1024, 1025, DEFAULT_BLOCK_SIZE};

std::string trace(const Case &c, SpeedLevel level, const std::string &how)
{
    return std::string(c.name) + ", " + std::string(level_name(level)) + ", " + how;
}

TEST(LogReader, ReadsFollowTextRulesAtEveryBlockSizeAndLevel)
{
    for (SpeedLevel level : LEVELS) {
        for (const Case &c : CASES) {
            for (std::size_t block : BLOCK_SIZES) {
                SCOPED_TRACE(trace(c, level, "block " + std::to_string(block)));
                bool failed = true;
                EXPECT_EQ(read_all(c.input, block, level, &failed, block), c.reads);
                EXPECT_FALSE(failed);
            }
        }
    }
}

// The reader against the rules applied byte by byte (the harness's
// reads_by_the_rules, itself held to the table above), on random bytes of
// the kinds the rules treat apart, in runs long enough to pass 1023.
TEST(LogReader, AgreesWithTheRulesReadByteByByte)
{
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reads_by_the_rules(c.input), c.reads);
    }
    const char alphabet[] = {'a', 'a', 'a', '\n', '\r', '\x1a', '\0'};
    std::uint32_t seed = 2026;
    const auto next = [&seed] {
        seed = seed * 1664525U + 1013904223U;
        return seed >> 8;
    };
    for (int round = 0; round < 300; ++round) {
        std::string input;
        const std::size_t length = next() % 4000;
        while (input.size() < length)
            input.append(1 + next() % (next() % 8 == 0 ? 1500 : 20), alphabet[next() % 7]);
        const std::vector<std::string> want = reads_by_the_rules(input);
        for (SpeedLevel level : LEVELS) {
            const std::size_t block = BLOCK_SIZES[next() % std::size(BLOCK_SIZES)];
            SCOPED_TRACE("round " + std::to_string(round) + ", " + std::string(level_name(level)) +
                         ", block " + std::to_string(block));
            ASSERT_EQ(read_all(input, block, level, nullptr, block), want);
        }
    }
}

// Each case after a first line of 0 to 70 bytes, and, when it ends in a
// line feed, before a last one: every byte of the case then lies at every
// place of a 64-byte chunk and of a vector, and the case's end meets every
// tail of a search.
TEST(LogReader, ReadsFollowTextRulesAtEveryOffset)
{
    const auto padding = [](std::size_t n, char c) {
        return n == 0 ? std::string() : std::string(n - 1, c) + "\n";
    };
    for (SpeedLevel level : LEVELS) {
        for (const Case &c : CASES) {
            const bool open_end = !c.input.empty() && c.input.back() != '\n';
            for (std::size_t before = 0; before <= 70; ++before) {
                const std::size_t after = open_end ? 0 : (before * 37 + 11) % 71;
                SCOPED_TRACE(trace(c, level,
                                   std::to_string(before) + " bytes before, " +
                                       std::to_string(after) + " after"));
                std::vector<std::string> reads;
                if (before > 0)
                    reads.push_back(padding(before, 'p'));
                reads.insert(reads.end(), c.reads.begin(), c.reads.end());
                if (after > 0)
                    reads.push_back(padding(after, 'q'));
                EXPECT_EQ(read_all(padding(before, 'p') + c.input + padding(after, 'q'),
                                   DEFAULT_BLOCK_SIZE, level),
                          reads);
            }
        }
    }
}

TEST(LogReader, FailedReadEndsWithFailureAfterCompleteLines)
{
    MemorySource source{"one\ntwo\nthr", 4};
    source.fail_after = 9;
    TestReader<BestLevel> test(source, 4);
    std::string_view line;
    ASSERT_EQ(test.reader.read_line(line), ReadStatus::LINE);
    EXPECT_EQ(line, "one\n");
    ASSERT_EQ(test.reader.read_line(line), ReadStatus::LINE);
    EXPECT_EQ(line, "two\n");
    // The partial line read before the failure is not handed out.
    EXPECT_EQ(test.reader.read_line(line), ReadStatus::FAILED);
    EXPECT_EQ(test.reader.read_line(line), ReadStatus::FAILED);
}

TEST(LogReader, EndOfInputIsFinal)
{
    MemorySource source{"x\n\x1a\x1a", 1};
    TestReader<BestLevel> test(source, 1);
    std::string_view line;
    ASSERT_EQ(test.reader.read_line(line), ReadStatus::LINE);
    EXPECT_EQ(line, "x\n");
    EXPECT_EQ(test.reader.read_line(line), ReadStatus::END);
    EXPECT_EQ(test.reader.read_line(line), ReadStatus::END);
    EXPECT_EQ(source.offset, 4U);
}

} // namespace
