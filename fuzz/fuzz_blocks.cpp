// The block scan against the single-threaded scan: the log, after four
// bytes that choose the block size (1 byte up), the workers (2 or 3), the
// level, a fault (none, a read that fails over one byte, or the file cut
// short once its size was taken) and the fault's offset, read as a file in
// blocks, must give the single-threaded report and status of the same
// file, fatal ends included.
#include "harness.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 4)
        return 0;
    const std::uint64_t block_size = 1 + data[0] % 300;
    const int workers = 2 + data[1] % 2;
    const int fault = data[1] / 2 % 3;
    const SpeedLevel level = LEVELS[data[1] / 8 % LEVELS.size()];
    const std::uint64_t offset = data[2] | std::uint64_t{data[3]} << 8;
    const std::string_view log(reinterpret_cast<const char *>(data) + 4, size - 4);
    // A log that begins with a format's magic is no plain log: the entry
    // never reads such a file in blocks.
    if (!is_plain_log(log) || (fault == 2 && !is_plain_log(log.substr(0, offset))))
        return 0;
    const auto file = [&](MemoryFile &f) {
        f.bytes = std::string(log);
        if (fault == 1)
            f.bad_at = offset;
        if (fault == 2) {
            f.cut = true;
            f.cut_to = offset;
        }
    };
    MemoryFile single_file;
    file(single_file);
    MemoryFile blocks_file;
    file(blocks_file);
    bool ran = false;
    const Summary blocks = block_scan_summary(blocks_file, {workers, block_size}, level, &ran);
    if (!ran || blocks != single_scan_summary(single_file, level))
        std::abort();
    return 0;
}
