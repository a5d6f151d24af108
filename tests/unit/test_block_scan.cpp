// The block scan against the single-threaded scan: the same report and
// status for logs whose every kind of edge (a line end, a CR, a zero byte,
// a run of 0x1A, a line longer than a read and its tail, the last line)
// falls on a block boundary, at small block sizes, with two and three
// workers.
#include "harness.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

std::string session(int number, const std::string &recipient)
{
    const std::string s = "S" + std::to_string(number);
    return line_of(s, "New client: 192.0.2." + std::to_string(number)) +
           line_of(s, "MAIL FROM:<a" + std::to_string(number) + "@x>") +
           line_of(s, "RCPT TO:" + recipient) + line_of(s, "DATA") +
           line_of(s, "250 OK queued " + std::to_string(number));
}

// A log with each of the reading rules' edges in it, more than once.
std::string edgy_log()
{
    std::string log = "\xef\xbb\xbfjunk\n";
    for (int round = 0; round < 2; ++round) {
        log += session(1, "<b@x>\x1a\x1a");                           // 0x1A before a LF
        log += with_crlf(session(2, "<c@x>\x1a"));                    // CR LF ends
        log += line_of("S2", "RCPT TO:<d\r\r@x>");                    // stray CRs
        log += line_of("S3", "New client: x\0hidden"s);               // a zero byte
        log += line_of("S1", "RCPT TO:<e\x1a\x1a") + "\x1a\x1a\n";    // 0x1A runs
        log += line_of("S1", "HELO " + std::string(1200, 'h')) +      // a long line
               line_of("S9", "250 forged");                           // ... its tail
        log += std::string(1023, 'z') + "\n" + line_of("S3", "DATA"); // 1023 and a LF
        log += line_of("S3", "250 done") + line_of("S1", "QUIT") + line_of("S1", "221 Bye");
        log += line_of("S7", "DATA") + line_of("S2", "QUIT") + line_of("S3", "QUIT");
    }
    return log;
}

constexpr std::uint64_t BLOCK_SIZES[] = {1, 3, 29, 100, 1024, 4096};

// Blocks of a byte or three are many; the plainest level alone runs them.
constexpr std::uint64_t TINY = 3;

void expect_as_single_threaded(const std::string &log)
{
    for (SpeedLevel level : LEVELS) {
        const Summary single = summarise(log, DEFAULT_BLOCK_SIZE, level);
        for (std::uint64_t block : BLOCK_SIZES) {
            if (block <= TINY && level != SpeedLevel::PLAIN)
                continue;
            for (int workers : {2, 3}) {
                SCOPED_TRACE(std::string(level_name(level)) + ", block " + std::to_string(block) +
                             ", " + std::to_string(workers) + " workers");
                bool ran = false;
                EXPECT_EQ(block_scan_summary(log, block, workers, level, &ran), single);
                EXPECT_TRUE(ran);
            }
        }
    }
}

TEST(BlockScan, ReportsAsTheSingleThreadedScanWhereverBlocksEnd)
{
    const std::string log = edgy_log();
    ASSERT_NE(summarise(log).output, "");
    expect_as_single_threaded(log);
}

TEST(BlockScan, LastLinesAreReadAsTheSingleThreadedScanReadsThem)
{
    const std::string log = edgy_log();
    const struct {
        const char *name;
        std::string tail;
    } cases[] = {
        {"no line feed at the end", line_of("S4", "New client: y") + line_of("S4", "DATA") +
                                        "2026-12-21 08:14:03 S4       250 last"},
        {"a run of 0x1A at the end", session(4, "<e@x>") + "\x1a\x1a\x1a"},
        {"0x1A CR 0x1A at the end", session(4, "<e@x>") + "\x1a\r\x1a"},
        {"a CR at the end", session(4, "<e@x>") + "\r"},
        {"a long line cut by the end", session(4, "<e@x>") + std::string(3000, 'y')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        expect_as_single_threaded(log + c.tail);
    }
}

TEST(BlockScan, FatalEndsStopTheWorkers)
{
    std::string log = edgy_log();
    for (int s = 10; s <= 21; ++s)
        log += line_of("S" + std::to_string(s), "New client: x");
    log += edgy_log();
    ASSERT_TRUE(summarise(log).output.ends_with("Too many records\r\n"));
    expect_as_single_threaded(log);
}

} // namespace
