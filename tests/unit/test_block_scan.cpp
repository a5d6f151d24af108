// The block scan against the single-threaded scan: the same report and
// status for logs whose every kind of edge (a line end, a CR, a zero byte,
// a run of 0x1A, a line longer than a read and its tail, the last line)
// falls on a block boundary, at small block sizes, with two and three
// workers.
#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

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
        // The largest events: texts past 99 characters after every keyword
        // that keeps one, the longest argument offset, 11-character stamps.
        const std::string wide(120, 'w');
        log += line_of("S5", "New client: " + wide, "2026-12-21XY 08:14:03.123") +
               line_of("S5", "HELO " + wide) + line_of("S5", "MAIL FROM:<" + wide) +
               line_of("S5", "RCPT TO:<" + wide) + line_of("S5", "DATA") +
               line_of("S5", "250 " + wide) + line_of("S5", "QUIT");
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
            // Reads smaller than a block: a worker's reader refills inside
            // its block, and a long line's tail spans reads.
            if (block >= 1024) {
                SCOPED_TRACE(std::string(level_name(level)) + ", block " + std::to_string(block) +
                             ", reads of 97 bytes");
                MemoryFile file{log};
                EXPECT_EQ(block_scan_summary(file, {2, block, 97}, level), single);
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

// A log of many sessions, each spread over several blocks of the small
// sizes below, whose every 64 KiB falls on a line's start: a file cut
// there leaves no part of a line to read.
std::string long_log(std::size_t size)
{
    std::string log;
    for (int n = 0; log.size() < size; ++n) {
        const std::string s = "S" + std::to_string(n % 7);
        std::string lines = line_of(s, "New client: 192.0.2." + std::to_string(n)) +
                            line_of(s, "MAIL FROM:<a" + std::to_string(n) + "@x>") +
                            line_of(s, "RCPT TO:<b" + std::to_string(n) + "@x>") +
                            line_of("Sorter", std::string(300, 's')) + line_of(s, "DATA") +
                            line_of(s, "250 OK queued " + std::to_string(n));
        const std::size_t grid = DEFAULT_BLOCK_SIZE - log.size() % DEFAULT_BLOCK_SIZE;
        if (lines.size() > grid)
            log.append(grid, '\n');
        log += lines;
    }
    return log;
}

// A stand-in for pthread_create that starts only the first `starts` threads.
int starts = 0;
int start_some(pthread_t *thread, const pthread_attr_t *attributes, void *(*run)(void *),
               void *argument)
{
    if (starts == 0)
        return EAGAIN;
    --starts;
    return pthread_create(thread, attributes, run, argument);
}

TEST(BlockScan, AFailingReadEndsTheReportWhereASingleScanEndsIt)
{
    const std::string log = long_log(300'000);
    std::vector<std::uint64_t> bad_bytes{0, DEFAULT_BLOCK_SIZE - 1, DEFAULT_BLOCK_SIZE,
                                         log.size() - 1};
    for (std::uint64_t at = 1000; at < log.size(); at += 7777)
        bad_bytes.push_back(at);
    // The last byte of a read: a block read from elsewhere may end after
    // the read's start and never read this byte.
    for (std::uint64_t at = 2 * DEFAULT_BLOCK_SIZE - 1; at < log.size(); at += DEFAULT_BLOCK_SIZE)
        bad_bytes.push_back(at);
    for (std::uint64_t bad : bad_bytes) {
        MemoryFile single_file{log, bad};
        const Summary single = single_scan_summary(single_file);
        ASSERT_EQ(single.status, 1);
        ASSERT_TRUE(single.output.ends_with("Error reading input file\r\n"));
        for (std::uint64_t block :
             {std::uint64_t{1000}, std::uint64_t{4096}, std::uint64_t{DEFAULT_BLOCK_SIZE} + 7,
              std::uint64_t{100'000}}) {
            for (int workers : {2, 3}) {
                SCOPED_TRACE("bad byte " + std::to_string(bad) + ", block " +
                             std::to_string(block) + ", " + std::to_string(workers) + " workers");
                MemoryFile file{log, bad};
                EXPECT_EQ(block_scan_summary(file, {workers, block}, best_level()), single);
            }
        }
    }
}

// A file cut to nothing while it is read, as a copytruncate rotation cuts
// it, once reads ahead of the cut have been made: the report is a prefix
// of the whole file's, status 0, whatever was read before the cut.
TEST(BlockScan, AFileCutWhileReadGivesAPrefixOfItsReport)
{
    const std::string log = long_log(400'000);
    const Summary whole = summarise(log);
    ASSERT_EQ(whole.output.find("Record not found"), std::string::npos);
    for (std::uint64_t block : {std::uint64_t{2000}, std::uint64_t{8192}}) {
        for (std::uint64_t cut :
             {std::uint64_t{5000}, std::uint64_t{100'000}, std::uint64_t{250'001}}) {
            SCOPED_TRACE("block " + std::to_string(block) + ", cut at " + std::to_string(cut));
            MemoryFile file{log};
            file.cut_at = cut;
            file.wait_for = cut + 3 * block;
            const Summary cut_short = block_scan_summary(file, {3, block}, best_level());
            EXPECT_EQ(cut_short.status, 0);
            EXPECT_TRUE(whole.output.starts_with(cut_short.output)) << cut_short.output;
        }
    }
}

// Blocks inside one long line, or a run of zero bytes, are empty: the file
// is read about twice (once by the workers looking for their blocks'
// starts, and each block's first read from the start of a read-sized
// piece), never once per block.
TEST(BlockScan, LongLinesAndZeroRunsAreReadOnce)
{
    const std::size_t run = 3'000'000;
    const std::string log = edgy_log() + std::string(run, 'a') + "\n" + edgy_log() +
                            std::string(run, '\0') + "\n" + edgy_log() + std::string(run, 'b');
    const Summary single = summarise(log);
    for (std::uint64_t block : {std::uint64_t{65536}, std::uint64_t{200'000}}) {
        SCOPED_TRACE("block " + std::to_string(block));
        MemoryFile file{log};
        EXPECT_EQ(block_scan_summary(file, {3, block}, best_level()), single);
        const std::uint64_t blocks = (log.size() + block - 1) / block;
        EXPECT_LE(file.bytes_read, 3 * log.size() + blocks * DEFAULT_BLOCK_SIZE);
    }
}

// A fatal end early in the file stops the workers inside their reads: a
// long run of zero bytes after it is not read to its end.
TEST(BlockScan, AFatalEndStopsReadsInsideALongLine)
{
    std::string log;
    for (int s = 10; s <= 21; ++s)
        log += line_of("S" + std::to_string(s), "New client: x");
    log += std::string(std::size_t{32} << 20, '\0') + "\n" + edgy_log();
    const Summary single = summarise(log);
    ASSERT_TRUE(single.output.ends_with("Too many records\r\n"));
    MemoryFile file{log};
    EXPECT_EQ(block_scan_summary(file, {3, 4096}, best_level()), single);
    EXPECT_LT(file.bytes_read, log.size() / 2);
}

// Workers that cannot be started: fewer of them, or none, and then the
// caller's single-threaded scan, with nothing read or printed.
TEST(BlockScan, ThreadsThatCannotStartMeanFewerWorkers)
{
    const std::string log = edgy_log() + edgy_log();
    const Summary single = summarise(log);
    for (int started : {0, 1, 2}) {
        SCOPED_TRACE(std::to_string(started) + " of 3 started");
        starts = started;
        MemoryFile file{log};
        bool ran = true;
        const Summary blocks =
            block_scan_summary(file, {3, 100, DEFAULT_BLOCK_SIZE, start_some}, best_level(), &ran);
        EXPECT_EQ(ran, started > 0);
        const Summary none{"", 1};
        EXPECT_EQ(blocks, started > 0 ? single : none);
        if (started == 0) {
            EXPECT_EQ(file.bytes_read, 0U);
        }
    }
}

} // namespace
