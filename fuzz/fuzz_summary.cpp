// Log bytes in, report bytes out, through the whole program but its command
// line: the log source, the reader, the line rules, the table, the tracker
// and the report, fatal paths included. The first three bytes choose the
// block size; after how many chunks of recipient nodes memory runs out, how
// much output may be written before a write fails, and whether standard
// output is a terminal (which masks control bytes and writes out each
// line's report at once); and whether the log is compressed before it is
// read (in which format, and whether it is decoded on a thread of its own).
// The rest is the log. A compressed log must report exactly what the plain
// one does.
#include "base/output.h"
#include "harness.h"
#include "tracking/session_table.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

namespace {

int chunks_at_start = -1;

Summary summarise_with_memory(std::string_view log, std::size_t block_size,
                              bool decode_ahead = false)
{
    node_chunks_left = chunks_at_start;
    return summarise(MemorySource{std::string(log), block_size}, block_size, decode_ahead);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 3)
        return 0;
    constexpr std::size_t BLOCK_SIZES[] = {1, 2, 3, 7, 64, 1023, 1024, 1025, DEFAULT_BLOCK_SIZE};
    const std::size_t block_size = BLOCK_SIZES[data[0] % std::size(BLOCK_SIZES)];
    chunks_at_start = data[1] % 16 < 8 ? data[1] % 16 : -1;
    output_room =
        (data[1] >> 4 & 7) < 7 ? std::size_t{64} << (data[1] >> 4 & 7) : std::string::npos;
    set_terminal_output((data[1] & 0x80) != 0);
    const unsigned compression = (data[2] & 0x7F) % (std::size(COMPRESSIONS) + 1);
    const bool decode_ahead = (data[2] & 0x80) != 0;
    set_node_allocator(failing_node_allocator);
    const std::string_view log(reinterpret_cast<const char *>(data) + 3, size - 3);
    const Summary report = summarise_with_memory(log, block_size);
    if (report.status != 0 && report.status != 1)
        std::abort();
    // A log that itself begins with a format's magic is read as that format,
    // and its decoded bytes are never judged again: no plain report to match.
    if (compression > 0 && is_plain_log(log)) {
        const std::string packed = compress(COMPRESSIONS[compression - 1], log);
        if (summarise_with_memory(packed, block_size, decode_ahead) != report)
            std::abort();
    }
    set_node_allocator(nullptr);
    output_room = std::string::npos;
    set_terminal_output(false);
    return 0;
}
