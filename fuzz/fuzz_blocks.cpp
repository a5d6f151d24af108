// The block scan against the single-threaded scan: the log, after two
// bytes that choose the block size (1 byte up) and the workers (2 or 3),
// written to a file and read in blocks, must give the single-threaded
// report and status, fatal ends included.
#include "harness.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::uint64_t block_size = 1 + data[0] % 300;
    const int workers = 2 + data[1] % 2;
    const std::string_view log(reinterpret_cast<const char *>(data) + 2, size - 2);
    // A log that begins with a format's magic is no plain log: the entry
    // never reads such a file in blocks.
    if (!is_plain_log(log))
        return 0;
    bool ran = false;
    const Summary blocks = block_scan_summary(log, block_size, workers, best_level(), &ran);
    if (!ran || blocks != summarise(log))
        std::abort();
    return 0;
}
