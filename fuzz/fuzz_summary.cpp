// Log bytes in, report bytes out, through the whole program but its command
// line: the reader, the line rules, the table, the tracker and the report,
// fatal paths included. The first two bytes choose the block size and after
// how many chunks of recipient nodes memory runs out; the rest is the log.
#include "fuzz_support.h"
#include "session_table.h"

#include <cstdlib>

namespace {

int chunks_left = -1;

void *failing_allocator(std::size_t size)
{
    if (chunks_left == 0)
        return nullptr;
    if (chunks_left > 0)
        --chunks_left;
    return std::malloc(size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    constexpr std::size_t BLOCK_SIZES[] = {1, 2, 3, 7, 64, 1023, 1024, 1025, DEFAULT_BLOCK_SIZE};
    const std::size_t block_size = BLOCK_SIZES[data[0] % std::size(BLOCK_SIZES)];
    chunks_left = data[1] < 8 ? data[1] : -1;
    set_node_allocator(failing_allocator);
    const std::string_view log(reinterpret_cast<const char *>(data) + 2, size - 2);
    const Summary summary = summarise(log, block_size, 0);
    set_node_allocator(nullptr);
    if (summary.status != 0 && summary.status != 1)
        std::abort();
    return 0;
}
