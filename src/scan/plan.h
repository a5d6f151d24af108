// The choice of scan: from what is known of the input and the machine, the
// single-threaded scan or a block scan, with how many workers, and whether
// a compressed file is decoded on a thread of its own. Every number the
// choice uses is named in plan.cpp, once.
#ifndef VESTREL_PLAN_H
#define VESTREL_PLAN_H

#include <cstdint>

// What the input's first bytes said it is.
enum class Content {
    PLAIN,      // a log as it stands
    COMPRESSED, // a compressed format's magic
    UNKNOWN,    // not told (no regular file, or its first bytes unread)
};

struct ScanFacts {
    bool terminal = false; // standard output is a terminal: each line's report goes out at once
    int cpus = 1;          // that the process may run on
    bool regular = true;   // a regular file, whose reads never wait; else a pipe or a FIFO
    std::uint64_t size = 0;
    Content content = Content::UNKNOWN;
    // The format's decoder gives the log faster than one thread reads it.
    bool decoder_outpaces_scan = false;
    // The tests' and the benchmark's choice of workers; -1: by the CPUs.
    int chosen_workers = -1;
};

enum class ScanKind {
    SINGLE,        // the single-threaded scan
    FILE_BLOCKS,   // a plain regular file in blocks
    STREAM_BLOCKS, // the log as it arrives, in blocks
};

struct ScanPlan {
    ScanKind kind = ScanKind::SINGLE;
    int workers = 0;
    bool follow_sessions = false; // a stream's workers report what they can
    bool decode_ahead = false;    // a regular file, if compressed, decoded on a thread of its own
    bool operator==(const ScanPlan &) const = default;
};

// The plan for `facts`. A block scan whose workers or memory cannot be
// had gives way to the single-threaded scan.
ScanPlan plan_scan(const ScanFacts &facts) noexcept;

#endif
