// The scan loop as a whole: a log in memory, summarised with its output
// caught, read in blocks of many sizes, and with its input or output failing.
#include "base/output.h"
#include "entry/vestrel.h"
#include "harness.h"
#include "input/log_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string transaction(int session, const std::string &recipient)
{
    std::string s = "S";
    s += std::to_string(session);
    std::string lines;
    for (const std::string &message :
         {std::string("New client: 192.0.2.1"), std::string("HELO x"),
          std::string("MAIL FROM:<a@x>"), "RCPT TO:" + recipient, std::string("DATA"),
          std::string("250 OK queued"), std::string("QUIT")})
        lines += line_of(s, message);
    return lines;
}

const std::string BLOCK = "2026-12-21 08:14:03\n  Result 250 OK queued\n  From <a@x>\n";

TEST(Scan, BlockBoundariesNeverChangeTheReport)
{
    std::string log = "\xef\xbb\xbfjunk\n" + transaction(1, "<b@x>");
    log += with_crlf(log);                            // CR LF ends
    log += line_of("S5", "a\r\rb");                   // stray CRs
    log += std::string(2000, 'x') + "\n";             // a long line
    log += line_of("S6", std::string("RCPT\0TO", 7)); // a zero byte
    log += transaction(2, std::string(150, 'r'));     // a cut text
    log += transaction(3, "<c@x>") + transaction(4, "<\x1a@x>") + "\x1a\x1a\x1a";
    const Summary whole = summarise(log);
    ASSERT_EQ(whole.status, 0);
    EXPECT_EQ(whole.output, BLOCK + "  To <b@x>\n" + BLOCK + "  To <b@x>\n" +
                                "Record not found\r\nRecord not found\r\n" + BLOCK + "  To " +
                                std::string(99, 'r') + "\n" + BLOCK + "  To <c@x>\n" + BLOCK +
                                "  To <\x1a@x>\n");
    for (SpeedLevel level : LEVELS) {
        for (std::size_t block : {1UL, 2UL, 3UL, 7UL, 29UL, 1023UL, 1024UL, 1025UL, 65536UL}) {
            SCOPED_TRACE("block " + std::to_string(block) + ", " + std::string(level_name(level)));
            const Summary pieces = summarise(log, block, level);
            EXPECT_EQ(pieces.status, 0);
            EXPECT_EQ(pieces.output, whole.output);
        }
    }
}

// A report several times the output buffer: each full buffer goes out and
// the report goes on, with no byte lost or doubled where buffers meet.
TEST(Scan, ReportLongerThanTheOutputBufferArrivesWhole)
{
    std::string log;
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        const std::string recipient = "<r" + std::to_string(i) + "@x>";
        log += transaction(i % 10, recipient);
        expected += BLOCK + "  To " + recipient + "\n";
    }
    ASSERT_GT(expected.size(), 3 * 64 * 1024U);
    EXPECT_EQ(summarise(log), (Summary{expected, 0}));
}

TEST(Scan, ReadErrorKeepsEarlierBlocksAndEndsWithStatusOne)
{
    const std::string first = transaction(1, "<b@x>");
    MemorySource source{first + transaction(2, "<c@x>"), 64};
    source.fail_after = first.size() + 10;
    const Summary result = summarise(source, 64);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, BLOCK + "  To <b@x>\nError reading input file\r\n");
}

TEST(Scan, UnwritableOutputEndsTheScanWithStatusOne)
{
    set_output_sink([](void *, const char *, std::size_t) { return false; }, nullptr);
    std::string log;
    for (int i = 0; i < 4000; ++i)
        log += transaction(i % 10, "<b@x>");
    MemorySource source{log};
    std::vector<std::uint64_t> storage(reader_storage_words(DEFAULT_BLOCK_SIZE));
    LogSource log_source(RawInput{read_memory, &source});
    EXPECT_EQ(
        summarise_log(read_log_source, &log_source, storage, DEFAULT_BLOCK_SIZE, best_level()), 1);
    EXPECT_FALSE(flush_output());
    // The scan stopped at the first failed write, long before the end.
    EXPECT_LT(source.offset, log.size());
    set_output_sink(nullptr, nullptr);
}

} // namespace
