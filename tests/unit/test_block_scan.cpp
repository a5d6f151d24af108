// The block scan against the single-threaded scan: the same report and
// status for logs whose every kind of edge (a line end, a CR, a zero byte,
// a run of 0x1A, a line longer than a read and its tail, the last line)
// falls on a block boundary, at small block sizes, with two and three
// workers.
#include "block_scan_logs.h"
#include "harness.h"
#include "input/log_source.h"
#include "tracking/session_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

constexpr std::uint64_t BLOCK_SIZES[] = {1, 3, 29, 100, 1024, 4096};

// Those, and blocks of a third of the log and of all but its last line or
// so: the last block is always the tracking thread's to read, so a block
// that a worker reads must end before the file does.
std::vector<std::uint64_t> block_sizes_for(const std::string &log)
{
    std::vector<std::uint64_t> sizes(std::begin(BLOCK_SIZES), std::end(BLOCK_SIZES));
    for (const std::uint64_t size : {log.size() / 3, log.size() - 40})
        if (size > 100)
            sizes.push_back(size);
    return sizes;
}

// Blocks of a byte or three are many; the plainest level alone runs them.
constexpr std::uint64_t TINY = 3;

// The log as a stream, cut into blocks of `block` bytes at most: arriving
// in pieces of every size, its reads at times about to wait (every block,
// and the whole lines of the next, tracked before the wait), the tracking
// thread waiting for each worker or not.
void expect_stream_as_single_threaded(const std::string &log, SpeedLevel level, std::uint64_t block,
                                      const Summary &single)
{
    const struct {
        std::uint32_t seed;
        std::size_t wait_every;
        bool wait_for_workers;
        bool follow;
    } runs[] = {{0, 0, false, true}, {7, 0, true, true}, {0, 3, true, false}, {11, 5, false, true}};
    for (const auto &run : runs) {
        SCOPED_TRACE(std::string(level_name(level)) + ", stream, block " + std::to_string(block) +
                     ", seed " + std::to_string(run.seed) + ", waits every " +
                     std::to_string(run.wait_every) +
                     (run.wait_for_workers ? ", waiting for workers" : "") +
                     (run.follow ? "" : ", handing on every line"));
        MemorySource source{log,      DEFAULT_BLOCK_SIZE, 0, std::string::npos,
                            run.seed, run.wait_every};
        bool ran = false;
        EXPECT_EQ(stream_scan_summary(source,
                                      {.workers = 3,
                                       .block_size = block,
                                       .wait_for_workers = run.wait_for_workers,
                                       .follow_sessions = run.follow},
                                      level, false, &ran),
                  single);
        EXPECT_TRUE(ran);
    }
}

// `tiny`: blocks of a byte or three too.
void expect_as_single_threaded(const std::string &log, bool tiny = true)
{
    for (SpeedLevel level : LEVELS) {
        const Summary single = summarise(log, DEFAULT_BLOCK_SIZE, level);
        for (std::uint64_t block : block_sizes_for(log)) {
            if (block <= TINY && (!tiny || level != SpeedLevel::PLAIN))
                continue;
            for (int workers : {2, 3}) {
                SCOPED_TRACE(std::string(level_name(level)) + ", block " + std::to_string(block) +
                             ", " + std::to_string(workers) + " workers");
                bool ran = false;
                EXPECT_EQ(block_scan_summary(log, block, workers, level, &ran), single);
                EXPECT_TRUE(ran);
                // Every block that a worker can read whole, from the worker,
                // which follows sessions, or hands on every line.
                if (block <= TINY)
                    continue;
                for (const bool follow : {true, false}) {
                    MemoryFile file{log};
                    EXPECT_EQ(block_scan_summary(file,
                                                 {.workers = workers,
                                                  .block_size = block,
                                                  .wait_for_workers = true,
                                                  .follow_sessions = follow},
                                                 level),
                              single)
                        << (follow ? "following" : "handing on every line");
                }
                // The tracking thread reading a block ahead, as a worker,
                // before it passes each one.
                MemoryFile file{log};
                EXPECT_EQ(block_scan_summary(
                              file,
                              {.workers = workers, .block_size = block, .always_fill_ahead = true},
                              level),
                          single)
                    << "filling ahead";
            }
            expect_stream_as_single_threaded(log, level, block, single);
            // Reads smaller than a block: a worker's reader refills inside
            // its block, and a long line's tail spans reads.
            if (block >= 1024) {
                SCOPED_TRACE(std::string(level_name(level)) + ", block " + std::to_string(block) +
                             ", reads of 97 bytes");
                MemoryFile file{log};
                EXPECT_EQ(block_scan_summary(
                              file, {.workers = 2, .block_size = block, .read_size = 97}, level),
                          single);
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

// A worker follows the sessions that open in its block, and hands on only
// what needs the whole table. The cases where what it follows meets what
// it cannot know, each read at every block size, so that each line in turn
// falls at a block's start.
TEST(BlockScan, SessionsFollowedInABlockReportAsTheTrackerWould)
{
    const std::string filler = line_of("Sorter", std::string(150, 'f'));
    const struct {
        const char *name;
        std::string log;
    } cases[] = {
        {"a record taken again shows its last sender before a MAIL FROM:",
         line_of("S1", "New client: a") + line_of("S1", "HELO a") +
             line_of("S1", "MAIL FROM:<old@x>") + line_of("S1", "250 OK") + line_of("S1", "QUIT") +
             line_of("S1", "221 Bye") + filler + line_of("S2", "New client: b") +
             line_of("S2", "RCPT TO:<r1@x>") + line_of("S2", "DATA") +
             line_of("S2", "250 stale sender") + line_of("S2", "RCPT TO:<r2@x>") +
             line_of("S2", "550 still stale") + line_of("S2", "MAIL FROM:<new@x>") +
             line_of("S2", "RCPT TO:<r3@x>") + line_of("S2", "550 own sender") +
             line_of("S2", "QUIT")},
        {"the lowest free record decides whose texts",
         line_of("S1", "New client: a") + line_of("S1", "MAIL FROM:<one@x>") +
             line_of("S2", "New client: b") + line_of("S2", "MAIL FROM:<two@x>") +
             line_of("S3", "New client: c") + line_of("S3", "MAIL FROM:<three@x>") +
             line_of("S2", "QUIT") + line_of("S1", "QUIT") + line_of("S4", "New client: d") +
             line_of("S5", "New client: e") + line_of("S4", "RCPT TO:<r@x>") +
             line_of("S5", "RCPT TO:<s@x>") + line_of("S5", "DATA") + line_of("S4", "DATA") +
             line_of("S4", "250 to one") + line_of("S5", "250 to two") +
             line_of("S3", "RCPT TO:<t@x>") + line_of("S3", "DATA") + line_of("S3", "250 three")},
        {"a number held before the block",
         line_of("S7", "New client: g") + line_of("S7", "MAIL FROM:<g@x>") +
             line_of("S7", "RCPT TO:<g1@x>") + filler + filler + line_of("S7", "RCPT TO:<g2@x>") +
             filler + line_of("S7", "DATA") + filler + line_of("S7", "250 OK") +
             line_of("S7", "RSET") + line_of("S7", "RCPT TO:<g3@x>") + filler +
             line_of("S7", "550 no") + line_of("S7", "QUIT") + line_of("S7", "221 Bye")},
        {"New client again, in a block and across blocks",
         line_of("S1", "New client: a") + line_of("S1", "MAIL FROM:<a@x>") +
             line_of("S1", "RCPT TO:<dropped@x>") + line_of("S1", "New client: again") +
             line_of("S1", "RCPT TO:<kept@x>") + line_of("S1", "DATA") +
             line_of("S1", "250 after a restart") + line_of("S1", "RCPT TO:<dropped2@x>") + filler +
             filler + line_of("S1", "new CLIENT: restarted") + filler +
             line_of("S1", "RCPT TO:<kept2@x>") + line_of("S1", "DATA") +
             line_of("S1", "250 across")},
        {"session number -1", line_of("S-1", "New client: nobody") +
                                  line_of("S-1", "MAIL FROM:<x@x>") +
                                  line_of("S-1", "RCPT TO:<y@x>") + line_of("S-1", "250 OK") +
                                  line_of("S-1", "221 Bye") + line_of("S-1", "QUIT")},
        {"a number after its QUIT or abort",
         line_of("S3", "New client: c") + line_of("S3", "MAIL FROM:<c@x>") +
             line_of("S3", "RCPT TO:<c1@x>") + line_of("S3", "QUIT") + line_of("S3", "221 Bye") +
             line_of("S3", "250 late") + line_of("S3", "RCPT TO:<c2@x>") +
             line_of("S3", "New client: back") + line_of("S3", "RCPT TO:<c3@x>") +
             line_of("S3", "Session aborted by client") + line_of("S3", "221 gone") +
             line_of("S3", "550 not found") + line_of("S8", "QUIT") + line_of("S8", "221 Bye") +
             line_of("S8", "DATA")},
        {"a New client again, at its own time, its transaction ended in a later block",
         line_of("S1", "New client: a", "2026-12-21 08:00:01") + line_of("S1", "MAIL FROM:<a@x>") +
             line_of("S1", "New client: again", "2026-12-22 09:30:02") + filler + filler + filler +
             line_of("S1", "MAIL FROM:<b@x>") + filler + line_of("S1", "RCPT TO:<r@x>") + filler +
             line_of("S1", "DATA") + filler + line_of("S1", "250 at the second time")},
        {"QUIT and the number opened again in one block, then DATA and a 221",
         line_of("S3", "New client: c") + line_of("S3", "MAIL FROM:<c@x>") +
             line_of("S3", "RCPT TO:<c1@x>") + line_of("S3", "QUIT") +
             line_of("S3", "New client: back", "2026-12-21 10:00:00") +
             line_of("S3", "MAIL FROM:<d@x>") + line_of("S3", "RCPT TO:<d1@x>") +
             line_of("S3", "DATA") + line_of("S3", "221 closing, yet a reply")},
        {"RSET keeps the recipients named before it",
         line_of("S2", "New client: b") + line_of("S2", "MAIL FROM:<b@x>") +
             line_of("S2", "RCPT TO:<before@x>") + line_of("S2", "RSET") +
             line_of("S2", "RCPT TO:<after@x>") + line_of("S2", "DATA") +
             line_of("S2", "250 both")},
        {"empty senders and recipients, followed and handed on",
         line_of("S6", "New client: f") + line_of("S6", "MAIL FROM:") + line_of("S6", "RCPT TO:") +
             line_of("S6", "RCPT TO:<f@x>") + line_of("S6", "RCPT TO:") + line_of("S6", "DATA") +
             line_of("S6", "250 empty texts") + line_of("S6", "RCPT TO:") + filler +
             line_of("S6", "MAIL FROM:") + line_of("S6", "DATA") + line_of("S6", "250 again")},
        {"replies that finish nothing, and one that does after DATA",
         line_of("S4", "New client: d") + line_of("S4", "220 ready") + line_of("S4", "EHLO d") +
             line_of("S4", "250-d") + line_of("S4", "550 before a recipient") +
             line_of("S4", "MAIL FROM:<d@x>") + line_of("S4", "250 sender") +
             line_of("S4", "250 not yet") + line_of("S4", "RCPT TO:<d1@x>") +
             line_of("S4", "250 recipient") + line_of("S4", "RCPT TO:<d2@x>") +
             line_of("S4", "DATA") + line_of("S4", "354 go") + line_of("S4", "221 finishes") +
             line_of("S4", "250 after") + line_of("S4", "") + line_of("S4", "QUIT")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(summarise(c.log).output, "");
        expect_as_single_threaded(c.log);
    }
}

// More sessions than a worker has places for, nine of them open
// throughout: some of the others are sure to fall on a place that an open
// one holds, and must leave it to that one.
TEST(BlockScan, SessionsThatShareAWorkersPlaceKeepTheirOwn)
{
    std::string log;
    for (int s = 1000; s < 1009; ++s) {
        const std::string tag = "S" + std::to_string(s);
        log += line_of(tag, "New client: long") + line_of(tag, "MAIL FROM:<" + tag + "@x>") +
               line_of(tag, "RCPT TO:<first@x>");
    }
    for (int s = 1; s <= 60; ++s) {
        const std::string tag = "S" + std::to_string(s);
        log += line_of(tag, "New client: short") + line_of(tag, "MAIL FROM:<" + tag + "@x>") +
               line_of(tag, "RCPT TO:<r@x>") + line_of(tag, "DATA") + line_of(tag, "250 OK") +
               line_of(tag, "QUIT");
    }
    for (int s = 1000; s < 1009; ++s) {
        const std::string tag = "S" + std::to_string(s);
        log += line_of(tag, "RCPT TO:<second@x>") + line_of(tag, "DATA") + line_of(tag, "250 OK");
    }
    expect_as_single_threaded(log);
}

// The eleventh session ends the run at its own line, wherever it falls
// among followed sessions' lines and blocks.
TEST(BlockScan, TheEleventhSessionEndsTheRunWhereverItFalls)
{
    std::vector<std::string> lines;
    for (int s = 1; s <= 10; ++s) {
        const std::string tag = "S" + std::to_string(s);
        lines.push_back(line_of(tag, "New client: c"));
        lines.push_back(line_of(tag, "MAIL FROM:<" + tag + "@x>"));
        lines.push_back(line_of(tag, "RCPT TO:<r@x>"));
        lines.push_back(line_of(tag, "DATA"));
        lines.push_back(line_of(tag, "250 OK"));
    }
    for (std::size_t at = 0; at <= lines.size(); at += 3) {
        std::string log;
        for (std::size_t i = 0; i < lines.size(); ++i)
            log += (i == at ? line_of("S11", "New client: eleventh") : "") + lines[i];
        if (at == lines.size())
            log += line_of("S11", "New client: eleventh");
        log += line_of("S1", "250 never read");
        SCOPED_TRACE("at line " + std::to_string(at));
        expect_as_single_threaded(log);
    }
}

// Random sessions over a few numbers, many at a time: every command and
// reply in any order, numbers that share a worker's place, a table that
// fills, a "New client" for a number that is held.
std::string random_sessions(unsigned seed, int lines)
{
    std::mt19937 random(seed);
    const auto pick = [&random](int n) {
        return static_cast<int>(random() % static_cast<unsigned>(n));
    };
    const std::string messages[] = {
        "New client: 192.0.2.1",
        "HELO h",
        "EHLO e",
        "MAIL FROM:<s@x>",
        "RCPT TO:<r@x>",
        "DATA",
        "RSET",
        "QUIT",
        "Session aborted by client",
        "220 ready",
        "250 OK",
        "354 go",
        "550 refused",
        "221 Bye",
        "421 later",
        "2",
        "",
    };
    std::string log;
    for (int i = 0; i < lines; ++i) {
        const int number = pick(8) == 0 ? -1 : pick(14) * 64 + pick(3);
        std::string message = messages[pick(std::size(messages))];
        if (message.ends_with("@x>"))
            message.insert(message.size() - 3, std::to_string(i));
        log += line_of("S" + std::to_string(number), message);
        if (pick(4) == 0)
            log += line_of("Sorter", std::string(static_cast<std::size_t>(pick(200)), 'f'));
    }
    return log;
}

TEST(BlockScan, RandomSessionsReportAsTheSingleScan)
{
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        expect_as_single_threaded(random_sessions(seed, 400), false);
    }
}

// Recipients that a worker puts in a report of its own still take memory
// where the single scan's would: a run out of it ends on the same line.
TEST(BlockScan, MemoryRunsOutOnTheSameLine)
{
    // Two sessions at a time, 200 recipients each, so that a second chunk
    // of nodes is needed at the 57th of the second; and a third session
    // open throughout, that names 60 more in each of their turns.
    std::string pairs = line_of("S9", "New client: long") + line_of("S9", "MAIL FROM:<l@x>");
    for (int t = 0; t < 4; ++t) {
        const std::string one = "S" + std::to_string(2 * t + 1);
        const std::string two = "S" + std::to_string(2 * t + 2);
        pairs += line_of(one, "New client: c") + line_of(one, "MAIL FROM:<a@x>") +
                 line_of(two, "New client: c") + line_of(two, "MAIL FROM:<b@x>");
        for (int r = 0; r < 200; ++r) {
            pairs += line_of(one, "RCPT TO:<r" + std::to_string(r) + "@x>") +
                     line_of(two, "RCPT TO:<s" + std::to_string(r) + "@x>");
            if (r % 10 < 3)
                pairs += line_of("S9", "RCPT TO:<l" + std::to_string(r) + "@x>");
        }
        pairs += line_of(one, t == 2 ? "QUIT" : "DATA") + line_of(one, "250 OK") +
                 line_of(two, t == 1 ? "New client: again" : "DATA") + line_of(two, "250 OK");
    }
    pairs += line_of("S9", "DATA") + line_of("S9", "250 OK");
    // In the second half, a session that opened in the first names 100
    // beside one that opens there and names 200: neither alone needs a
    // second chunk.
    std::string halves = line_of("S1", "New client: early") + line_of("S1", "MAIL FROM:<e@x>");
    for (int r = 0; r < 600; ++r)
        halves += line_of("Sorter", "queued " + std::to_string(r));
    halves += line_of("S2", "New client: late") + line_of("S2", "MAIL FROM:<l@x>");
    for (int r = 0; r < 200; ++r) {
        halves += line_of("S2", "RCPT TO:<s" + std::to_string(r) + "@x>");
        if (r % 2 == 0)
            halves += line_of("S1", "RCPT TO:<r" + std::to_string(r) + "@x>");
    }
    halves += line_of("S2", "DATA") + line_of("S2", "250 OK") + line_of("S1", "DATA") +
              line_of("S1", "250 OK");
    set_node_allocator(failing_node_allocator);
    for (const std::string &log : {pairs, halves}) {
        for (int chunks : {0, 1, 2, 3, 4}) {
            node_chunks_left = chunks;
            const Summary single = summarise(log);
            if (chunks < 2) {
                ASSERT_TRUE(single.output.ends_with("unable to allocate memory\n"));
            }
            for (std::uint64_t block :
                 {std::uint64_t{500}, std::uint64_t{10'000}, std::uint64_t{log.size() / 2},
                  std::uint64_t{log.size() - 40}}) {
                SCOPED_TRACE(std::to_string(chunks) + " chunks, block " + std::to_string(block));
                node_chunks_left = chunks;
                MemoryFile file{log};
                EXPECT_EQ(block_scan_summary(
                              file, {.workers = 2, .block_size = block, .wait_for_workers = true},
                              best_level()),
                          single);
                node_chunks_left = chunks;
                EXPECT_EQ(stream_scan_summary(
                              MemorySource{log},
                              {.workers = 3, .block_size = block, .wait_for_workers = true},
                              best_level()),
                          single)
                    << "a stream";
            }
        }
    }
    set_node_allocator(nullptr);
    node_chunks_left = -1;
}

} // namespace
