// The block scan under faults and in what it promises beyond equal
// output: a stream's failed read, a file's failing read, a failed write, a
// file cut, grown or rewritten while read, threads that cannot start, a
// worker held off its CPU; and the workers' results used, a stream's
// report out before each wait.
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
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// A stream's failed read, its damaged or cut compressed data, and a
// rotated set of every format, through the block workers: the same report,
// and the same end, as the single-threaded scan of the same bytes.
TEST(BlockScan, AStreamEndsWhereTheSingleScanOfItEnds)
{
    const std::string log = long_log(200'000);
    // A byte at a time, so that both scans read every byte before the
    // failure, whatever they ask for.
    for (std::size_t fail = 0; fail < log.size(); fail += 9001) {
        const Summary single = summarise(MemorySource{log, 1, 0, fail});
        ASSERT_TRUE(single.output.ends_with("Error reading input file\r\n"));
        for (std::uint64_t block : {std::uint64_t{1000}, std::uint64_t{20'000}}) {
            for (const std::size_t wait_every : {std::size_t{0}, std::size_t{3}}) {
                SCOPED_TRACE("failing after " + std::to_string(fail) + ", block " +
                             std::to_string(block) + ", waits every " + std::to_string(wait_every));
                MemorySource source{log, 1, 0, fail, 0, wait_every};
                EXPECT_EQ(
                    stream_scan_summary(source, {.workers = 3, .block_size = block}, best_level()),
                    single);
            }
        }
    }
    const std::size_t third = log.size() / 3 / 1000 * 1000;
    std::vector<std::pair<std::string, std::string>> inputs;
    for (Compression format : COMPRESSIONS) {
        const std::string whole = compress(format, log);
        std::string damaged = whole;
        damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
        inputs.emplace_back(std::string(compression_name(format)), whole);
        inputs.emplace_back(std::string(compression_name(format)) + ", damaged", damaged);
        inputs.emplace_back(std::string(compression_name(format)) + ", cut",
                            whole.substr(0, whole.size() * 2 / 3));
    }
    inputs.emplace_back("a rotated set", compress(Compression::XZ, log.substr(0, third)) +
                                             compress(Compression::GZIP, log.substr(third, third)) +
                                             compress(Compression::ZSTD, log.substr(2 * third)) +
                                             log);
    for (const auto &[name, bytes] : inputs) {
        for (const bool ahead : {false, true}) {
            SCOPED_TRACE(name + (ahead ? ", decoded ahead" : ""));
            const Summary single = summarise(MemorySource{bytes}, DEFAULT_BLOCK_SIZE, ahead);
            for (std::uint64_t block : {std::uint64_t{3000}, std::uint64_t{50'000}}) {
                MemorySource source{bytes, DEFAULT_BLOCK_SIZE, 0, std::string::npos, 5};
                EXPECT_EQ(stream_scan_summary(source, {.workers = 3, .block_size = block},
                                              best_level(), ahead),
                          single);
            }
        }
    }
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
                EXPECT_EQ(block_scan_summary(file, {.workers = workers, .block_size = block},
                                             best_level()),
                          single);
            }
        }
    }
}

// A write that fails takes the whole buffer it was given: where the
// report breaks off shows where the buffer was written out. Reports made
// by the workers, of one to four recipients each, must fill and drain it
// at the very bytes the single scan's do.
TEST(BlockScan, AFailedWriteCutsTheReportWhereASingleScanCutsIt)
{
    std::string log;
    for (int n = 0; n < 3000; ++n) {
        const std::string s = "S" + std::to_string(n % 5);
        log += line_of(s, "New client: 192.0.2." + std::to_string(n)) +
               line_of(s, "MAIL FROM:<sender" + std::to_string(n) + "@example.org>");
        for (int r = 0; r <= n % 4; ++r)
            log += line_of(s, "RCPT TO:<r" + std::to_string(r) + "-" + std::to_string(n) + "@x>");
        log += line_of(s, "DATA") + line_of(s, "250 OK queued " + std::to_string(n)) +
               line_of(s, "QUIT");
    }
    ASSERT_GT(summarise(log).output.size(), std::size_t{4} * 65536);
    for (const std::size_t room : {std::size_t{65536}, std::size_t{65536 + 900},
                                   std::size_t{2 * 65536 + 1}, std::size_t{3 * 65536 - 77}}) {
        SCOPED_TRACE("room " + std::to_string(room));
        output_room = room;
        const Summary single = summarise(log);
        MemoryFile file{log};
        const Summary blocks = block_scan_summary(
            file, {.workers = 3, .block_size = 4096, .wait_for_workers = true}, best_level());
        output_room = std::string::npos;
        ASSERT_EQ(single.status, 1);
        EXPECT_EQ(blocks, single);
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
            const Summary cut_short =
                block_scan_summary(file, {.workers = 3, .block_size = block}, best_level());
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
        EXPECT_EQ(block_scan_summary(file, {.workers = 3, .block_size = block}, best_level()),
                  single);
        const std::uint64_t blocks = (log.size() + block - 1) / block;
        EXPECT_LE(file.bytes_read, 3 * log.size() + blocks * DEFAULT_BLOCK_SIZE);
    }
}

// Turns a worker hold off, and waits until every worker has left.
void let_go(WorkerHold &hold)
{
    hold.on = false;
    hold.on.notify_all();
    await_helpers();
}

// A fatal end early in the file stops the workers inside their reads: a
// long run of zero bytes after it is not read to its end. The worker is
// held before its first read until the scan is over, so that the test
// does not hang on which thread the scheduler runs first.
TEST(BlockScan, AFatalEndStopsReadsInsideALongLine)
{
    std::string log;
    for (int s = 10; s <= 21; ++s)
        log += line_of("S" + std::to_string(s), "New client: x");
    log += std::string(std::size_t{32} << 20, '\0') + "\n" + edgy_log();
    const Summary single = summarise(log);
    ASSERT_TRUE(single.output.ends_with("Too many records\r\n"));
    WorkerHold hold;
    MemoryFile file{log};
    EXPECT_EQ(
        block_scan_summary(file, {.workers = 1, .block_size = 4096, .hold = &hold}, best_level()),
        single);
    let_go(hold);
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
            block_scan_summary(file, {.workers = 3, .block_size = 100, .start_thread = start_some},
                               best_level(), &ran);
        EXPECT_EQ(ran, started > 0);
        const Summary none{"", 1};
        EXPECT_EQ(blocks, started > 0 ? single : none);
        if (started == 0) {
            EXPECT_EQ(file.bytes_read, 0U);
        }
        // A stream too: with no worker, it is left to the single-threaded
        // scan, with nothing printed.
        starts = started;
        MemorySource source{log};
        const Summary stream = stream_scan_summary(
            source, {.workers = 3, .block_size = 100, .start_thread = start_some}, best_level(),
            false, &ran);
        EXPECT_EQ(ran, started > 0);
        EXPECT_EQ(stream, started > 0 ? single : none);
    }
}

} // namespace

namespace {

// A worker stopped before a read, as one that the machine gives no CPU or
// whose read hangs: the tracking thread reads its block itself, writes the
// whole report and returns from the scan while the worker is still
// stopped; let go, the worker leaves by itself.
TEST(BlockScan, AStoppedWorkerHoldsNothingUp)
{
    const std::string log = long_log(300'000);
    const Summary single = summarise(log);
    for (const int workers : {1, 3}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        {
            WorkerHold hold;
            MemoryFile file{log};
            EXPECT_EQ(block_scan_summary(file,
                                         {.workers = workers, .block_size = 4096, .hold = &hold},
                                         best_level()),
                      single);
            EXPECT_EQ(hold.stopped, 1);
            EXPECT_FALSE(helpers_gone(std::chrono::microseconds(0)));
            let_go(hold);
        }
        {
            WorkerHold hold;
            EXPECT_EQ(stream_scan_summary(MemorySource{log},
                                          {.workers = workers, .block_size = 4096, .hold = &hold},
                                          best_level()),
                      single)
                << "a stream";
            EXPECT_EQ(hold.stopped, 1);
            EXPECT_FALSE(helpers_gone(std::chrono::microseconds(0)));
            let_go(hold);
        }
    }
}

// The read size and block size of the tests of a file that changes while
// read: blocks of a few reads each.
constexpr std::size_t READ = 1000;
constexpr std::size_t BLOCK = 4 * READ;

// Sessions whose replies run to every length up to a few hundred bytes, so
// that one that ends a transaction, whose text its report shows, straddles
// many a block's start: `size` bytes or a little more.
std::string long_replies_log(std::size_t size)
{
    std::string log;
    for (int n = 0; log.size() < size; ++n) {
        const std::string s = "S" + std::to_string(n % 5);
        log += line_of(s, "New client: 192.0.2." + std::to_string(n)) +
               line_of(s, "MAIL FROM:<a" + std::to_string(n) + "@x>") +
               line_of(s, "RCPT TO:<r" + std::to_string(n) + "@x>") + line_of(s, "DATA") +
               line_of(s, "250 OK " + std::string(static_cast<std::size_t>(n * 37 % 300), 'q') +
                              std::to_string(n));
    }
    return log;
}

// A file cut while it is read, inside a line that straddles a block's
// start, once a worker has read past the cut: the report is one that a
// single scan, reading the file one piece after another, could give. Such
// a scan sees the file whole up to the piece in which it first meets the
// cut, and from there the cut file: the whole file up to the cut, or up to
// the end of the piece holding it or of any later one.
TEST(BlockScan, AFileCutWhileReadEndsWhereASingleScanCould)
{
    const std::string log = long_replies_log(200'000);
    // Cut inside such a reply.
    std::vector<std::size_t> cuts;
    for (std::size_t k = 3; k * BLOCK < log.size() - BLOCK; ++k) {
        const std::size_t line = log.rfind('\n', k * BLOCK - 1) + 1;
        if (log.compare(line + 29, 7, "250 OK ") == 0 && line + 40 < k * BLOCK &&
            log.find('\n', line) > k * BLOCK + 4)
            cuts.push_back(k * BLOCK - 3);
    }
    ASSERT_GT(cuts.size(), 5U);
    for (const std::size_t cut : cuts) {
        std::vector<Summary> possible{summarise(log.substr(0, cut), READ)};
        for (std::size_t piece = cut / READ * READ + READ; piece <= log.size(); piece += READ)
            possible.push_back(summarise(log.substr(0, piece), READ));
        possible.push_back(summarise(log, READ));
        for (const int workers : {1, 2, 3}) {
            SCOPED_TRACE("cut at " + std::to_string(cut) + ", " + std::to_string(workers) +
                         " workers");
            // Cut once the read from the last byte of the block before,
            // where a worker looks for the block's start, has returned.
            MemoryFile file{log};
            file.cut_at = cut / BLOCK * BLOCK + BLOCK - 1;
            file.cut_to = cut;
            file.cut_after = true;
            // Every block from its worker, which reads ahead of the cut.
            const Summary cut_short = block_scan_summary(file,
                                                         {.workers = workers,
                                                          .block_size = BLOCK,
                                                          .read_size = READ,
                                                          .wait_for_workers = true},
                                                         best_level());
            EXPECT_NE(std::find(possible.begin(), possible.end(), cut_short), possible.end())
                << cut_short.output.substr(
                       cut_short.output.size() > 300 ? cut_short.output.size() - 300 : 0);
        }
    }
}

} // namespace

namespace {

// What the block scan promises beyond equal output: the workers' work is
// used. With the tracking thread waiting for each block's worker, it reads
// only the last block itself, and the workers resolve most session lines.
TEST(BlockScan, WorkersResultsAreUsed)
{
    const std::string log = long_log(300'000);
    const Summary single = summarise(log);
    for (const int workers : {1, 3}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        MemoryFile file{log};
        EXPECT_EQ(block_scan_summary(
                      file, {.workers = workers, .block_size = 4096, .wait_for_workers = true},
                      best_level()),
                  single);
        BlockScanCounts counts = block_scan_counts();
        EXPECT_GT(counts.blocks, 50U);
        EXPECT_LE(counts.read_by_tracker, 1U);
        EXPECT_LT(2 * counts.lines_handed_on, counts.session_lines);
        EXPECT_EQ(stream_scan_summary(MemorySource{log},
                                      {.workers = workers,
                                       .block_size = 4096,
                                       .wait_for_workers = true,
                                       .follow_sessions = true},
                                      best_level()),
                  single)
            << "a stream";
        counts = block_scan_counts();
        EXPECT_GT(counts.blocks, 50U);
        EXPECT_EQ(counts.read_by_tracker, 0U);
        EXPECT_LT(2 * counts.lines_handed_on, counts.session_lines);
    }
}

// A live stream: before each read that would wait for the log's writer,
// the report of every whole line that has arrived is already out, as the
// single scan's is.
struct WatchedStream {
    std::string log;
    std::size_t piece = 0;
    std::size_t offset = 0;
    // The single scan's report of the log up to each line feed, by the
    // offset just after it.
    const std::map<std::size_t, std::string> *reports = nullptr;
    CapturedOutput *caught = nullptr;
    std::vector<std::size_t> late; // offsets where the report was behind
};

long read_watched(void *context, char *buffer, std::size_t capacity)
{
    auto &w = *static_cast<WatchedStream *>(context);
    // Every read would wait, and the scan wrote out what it had first.
    const std::size_t whole = w.log.rfind('\n', w.offset == 0 ? 0 : w.offset - 1);
    if (w.offset > 0 && whole != std::string::npos && w.caught->text() != w.reports->at(whole + 1))
        w.late.push_back(w.offset);
    const std::size_t n = std::min({capacity, w.piece, w.log.size() - w.offset});
    std::memcpy(buffer, w.log.data() + w.offset, n);
    w.offset += n;
    return static_cast<long>(n);
}

bool always_waits(void *) { return true; }

TEST(BlockScan, AStreamsReportIsOutBeforeEachWait)
{
    const std::string log = long_log(60'000);
    std::map<std::size_t, std::string> reports;
    for (std::size_t feed = log.find('\n'); feed != std::string::npos;
         feed = log.find('\n', feed + 1))
        reports[feed + 1] = summarise(log.substr(0, feed + 1)).output;
    for (const std::size_t piece : {std::size_t{777}, std::size_t{5000}, std::size_t{30'000}}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        WatchedStream stream;
        stream.reports = &reports;
        stream.log = log;
        stream.piece = piece;
        {
            session_table = SessionTable{};
            CapturedOutput output;
            stream.caught = &output;
            BeforeWait hook;
            LogSource source(
                RawInput{read_watched, &stream, always_waits, before_stream_wait, &hook});
            bool ran = false;
            const int status =
                summarise_stream_in_blocks({read_log_source, &source, always_waits, &stream}, hook,
                                           best_level(), {.workers = 3, .block_size = 4096}, ran);
            EXPECT_TRUE(ran);
            EXPECT_EQ(status, 0);
            await_helpers();
            EXPECT_EQ(output.text(), summarise(log).output);
        }
        EXPECT_EQ(stream.late, std::vector<std::size_t>{});
    }
}

} // namespace

namespace {

// A file still being written: the scan sees it end inside a reply whose
// text its report shows, and the rest is appended once the piece that ends
// there has been read to its end twice, as a reader that found the end
// does. A single scan reads the file either as it
// first ended or as it grew; a worker's block that the file's end cut short
// is never taken whole.
TEST(BlockScan, AFileThatGrowsWhileReadReportsAsItWasOrAsItGrew)
{
    const std::string log = long_replies_log(60'000);
    // Inside a long reply, past the fourth block, where what the report
    // keeps of it (99 characters) is cut.
    std::vector<std::size_t> ends;
    for (std::size_t at = 4 * BLOCK; at < log.size() - 1000; at += 277) {
        const std::size_t line = log.rfind('\n', at) + 1;
        if (log.compare(line + 29, 7, "250 OK ") == 0 && line + 45 < at && at < line + 29 + 90 &&
            log.find('\n', line) > at + 5)
            ends.push_back(at);
    }
    ASSERT_GT(ends.size(), 3U);
    const Summary grown = summarise(log, READ);
    for (const std::size_t end : ends) {
        const Summary as_it_was = summarise(log.substr(0, end), READ);
        ASSERT_NE(as_it_was.output, grown.output.substr(0, as_it_was.output.size()));
        for (const bool wait : {false, true}) {
            for (const int workers : {1, 3}) {
                SCOPED_TRACE("end at " + std::to_string(end) + ", " + std::to_string(workers) +
                             " workers" + (wait ? ", waited for" : ""));
                MemoryFile file{log};
                file.shown = end;
                file.grow_from = (end - 1) / READ * READ;
                file.grow_after = 2;
                const Summary read = block_scan_summary(file,
                                                        {.workers = workers,
                                                         .block_size = BLOCK,
                                                         .read_size = READ,
                                                         .wait_for_workers = wait},
                                                        best_level());
                EXPECT_TRUE(read == as_it_was || read == grown)
                    << read.output.substr(read.output.size() > 300 ? read.output.size() - 300 : 0);
            }
        }
    }
}

// A file rewritten in place while it is read, so that the line feed after
// a block's start moves: the worker that found that block's start in the
// old bytes made lines that do not follow on from the rewritten block
// before it, and the tracking thread reads the block again itself. Here
// the reply that straddles the block's start gains three characters and
// the next reply loses three, so that the rest of the file is as it was,
// and the block before reads its end from the new bytes (its read of the
// block's last bytes waits for the worker of the next block to read
// first): the report is the new file's.
TEST(BlockScan, AFileRewrittenInPlaceReportsItsNewBytes)
{
    const std::string log = long_replies_log(200'000);
    int tried = 0;
    for (std::size_t k = 3; k * BLOCK < log.size() - BLOCK && tried < 6; ++k) {
        const std::size_t start = k * BLOCK;
        const std::size_t line = log.rfind('\n', start - 2) + 1;
        const std::size_t next = log.find("250 OK qqq", log.find('\n', start - 1));
        if (log.compare(line + 29, 7, "250 OK ") != 0 || line + 40 >= start - 2 ||
            line + 36 < start - READ || log.find('\n', line) < start - 1 ||
            next == std::string::npos || next > start + BLOCK / 2)
            continue;
        ++tried;
        std::string rewritten = log;
        rewritten.erase(next + 7, 3);
        rewritten.insert(line + 36, "xyz");
        const Summary now = summarise(rewritten, READ);
        ASSERT_NE(now, summarise(log, READ));
        for (const int workers : {2, 3}) {
            SCOPED_TRACE("block " + std::to_string(k) + ", " + std::to_string(workers) +
                         " workers");
            MemoryFile file{log};
            file.rewritten = rewritten;
            file.cut_at = start - 2;
            file.wait_for = start - 1 + READ;
            EXPECT_EQ(block_scan_summary(file,
                                         {.workers = workers,
                                          .block_size = BLOCK,
                                          .read_size = READ,
                                          .wait_for_workers = true},
                                         best_level()),
                      now);
        }
    }
    EXPECT_EQ(tried, 6);
}

} // namespace
