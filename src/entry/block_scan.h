// The scan of a plain regular file on several cores. Block workers each
// take whole blocks of the file, read them by the line rules (the reader,
// the skip rules, the field parse, the tag and the keyword), and hand the
// calling thread the session lines they found. The calling thread tracks
// and reports those lines in log order, so the report is the
// single-threaded scan's to the byte. A block runs from just after the
// first line feed at or after its nominal start to just after the first at
// or after its nominal end: every line feed ends a line, whatever came
// before it (a CR before it is dropped, and the tail of a long line ends
// there too), so each block reads as the whole file would read there. What
// lies past the last such block, the last line and whatever the file grows
// by included, the calling thread reads the single-threaded way.
#ifndef VESTREL_BLOCK_SCAN_H
#define VESTREL_BLOCK_SCAN_H

#include "input/input_file.h"
#include "rules/levels.h"

#include <cstddef>
#include <cstdint>

// The nominal size of a block.
inline constexpr std::uint64_t SCAN_BLOCK_SIZE = std::uint64_t{1} << 20;

// How many block workers a scan of a file of `size` bytes runs with, given
// `cpus` CPUs to run on: 0 when the block scan does not pay.
int block_workers_for(std::uint64_t size, int cpus) noexcept;

// The CPUs this process may run on.
int usable_cpus() noexcept;

// Sets up the table and scans `input_file`, a plain regular file, at
// `level`, with `workers` block workers, reporting each finished
// transaction; then releases every list. Returns the exit status, as
// summarise_log does. Sets `ran` to false, with nothing read or printed,
// when no worker could be started or their memory could not be had: the
// single-threaded scan is then the caller's to run. Blocks are of
// `block_size` bytes, nominally; the tests choose small ones.
int summarise_in_blocks(const InputFile &input_file, SpeedLevel level, int workers, bool &ran,
                        std::uint64_t block_size = SCAN_BLOCK_SIZE);

// What the last block scan of this process waited on, for the benchmark:
// the blocks the tracking thread took (a handed-back one included), how
// often it found the next one not yet read, and how often a worker found
// no free slot, the tracking thread being a ring of blocks behind.
struct BlockScanCounts {
    std::uint64_t blocks = 0;
    bool handed_back = false; // the last block taken was handed back
    std::uint64_t tracker_waits = 0;
    std::uint64_t worker_waits = 0;
};
BlockScanCounts block_scan_counts() noexcept;

#endif
