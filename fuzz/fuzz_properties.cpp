// Properties of the reader that no input may break: the same plain log with
// CR LF line ends reports exactly what it reports with LF alone, and cutting
// the input into pieces of any sizes, or blocks of any size, changes nothing
// (of a damaged compressed one, nothing but how much comes before the fault).
#include "harness.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 4)
        return 0;
    std::uint32_t seed = 0;
    std::memcpy(&seed, data, 4);
    seed |= 1; // never 0, which would mean one piece
    const std::string_view input(reinterpret_cast<const char *>(data) + 4, size - 4);
    if (!reports_agree(input, 1 + seed % 1100, seed))
        std::abort();
    return 0;
}
