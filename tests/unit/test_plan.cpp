// The choice of scan, from the rules the README and the man page state:
// which input, on how many CPUs, gets which scan with how many workers.
#include "scan/block_scan.h"
#include "scan/plan.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr std::uint64_t GIB = std::uint64_t{1} << 30;

ScanFacts plain_file(int cpus, std::uint64_t size = GIB)
{
    return {.cpus = cpus, .regular = true, .size = size, .content = Content::PLAIN};
}

ScanFacts compressed_file(int cpus, bool outpaces)
{
    return {.cpus = cpus,
            .regular = true,
            .size = GIB,
            .content = Content::COMPRESSED,
            .decoder_outpaces_scan = outpaces};
}

ScanFacts pipe_on(int cpus) { return {.cpus = cpus, .regular = false}; }

TEST(Plan, EachInputGetsTheScanItsRulesGive)
{
    const ScanPlan single{};
    const ScanPlan decoded_single{.decode_ahead = true};
    const auto file_blocks = [](int workers) {
        return ScanPlan{.kind = ScanKind::FILE_BLOCKS, .workers = workers, .follow_sessions = true};
    };
    const auto stream_blocks = [](int workers, bool follow, bool decoded) {
        return ScanPlan{.kind = ScanKind::STREAM_BLOCKS,
                        .workers = workers,
                        .follow_sessions = follow,
                        .decode_ahead = decoded};
    };
    ScanFacts terminal = plain_file(8);
    terminal.terminal = true;
    ScanFacts terminal_pipe = pipe_on(8);
    terminal_pipe.terminal = true;
    ScanFacts told_none = plain_file(2);
    told_none.chosen_workers = 0;
    ScanFacts told_three = plain_file(2);
    told_three.chosen_workers = 3;
    ScanFacts told_on_terminal = terminal;
    told_on_terminal.chosen_workers = 3;
    ScanFacts unread = plain_file(8);
    unread.content = Content::UNKNOWN;
    const struct {
        const char *name;
        ScanFacts facts;
        ScanPlan plan;
    } cases[] = {
        {"a plain file on one CPU", plain_file(1), single},
        {"a plain file on two CPUs: one worker", plain_file(2), file_blocks(1)},
        {"on eight CPUs: seven", plain_file(8), file_blocks(7)},
        {"on eleven: ten", plain_file(11), file_blocks(10)},
        {"on fifteen: no more than ten", plain_file(15), file_blocks(10)},
        {"a file under 4 MiB", plain_file(8, 4 * SCAN_BLOCK_SIZE - 1), single},
        {"a file of 4 MiB", plain_file(8, 4 * SCAN_BLOCK_SIZE), file_blocks(7)},
        {"a terminal watching", terminal, single},
        {"a terminal watching a pipe", terminal_pipe, single},
        {"told no workers", told_none, single},
        {"told three on two CPUs", told_three, file_blocks(3)},
        {"told three with a terminal watching", told_on_terminal, single},
        {"a pipe on two CPUs", pipe_on(2), single},
        {"a pipe on three", pipe_on(3), single},
        {"a pipe on four: three following", pipe_on(4), stream_blocks(3, true, false)},
        {"a pipe on fifteen: no more than three", pipe_on(15), stream_blocks(3, true, false)},
        {"a compressed file on one CPU", compressed_file(1, true), single},
        {"a fast decoder's file on two CPUs", compressed_file(2, true), decoded_single},
        {"on three: two handing on", compressed_file(3, true), stream_blocks(2, false, true)},
        {"on four: two", compressed_file(4, true), stream_blocks(2, false, true)},
        {"on five: three following", compressed_file(5, true), stream_blocks(3, true, true)},
        {"a slow decoder's file on eight", compressed_file(8, false), decoded_single},
        {"a file whose first bytes were not read", unread, decoded_single},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ScanPlan plan = plan_scan(c.facts);
        EXPECT_EQ(static_cast<int>(plan.kind), static_cast<int>(c.plan.kind));
        EXPECT_EQ(plan.workers, c.plan.workers);
        EXPECT_EQ(plan.follow_sessions, c.plan.follow_sessions);
        EXPECT_EQ(plan.decode_ahead, c.plan.decode_ahead);
    }
}

} // namespace
