// Raw bytes read as a possibly compressed log: damaged streams, cut
// members, bytes between members and decoders' limits must end in a report
// and a status of 0 or 1, never a crash, a hang or a leak. Seeded with
// compressed logs, so that most inputs begin with a format's magic.
#include "harness.h"

#include "input/decoders.h"

#include <cstdlib>

namespace {

// The same status, and, but for a read error's line at the end, the same
// report, or one report the first part of the other.
bool one_begins_the_other(const Summary &a, const Summary &b)
{
    if (a.status != b.status)
        return false;
    if (a.status == 0)
        return a == b;
    const std::string_view error = "Error reading input file\r\n";
    std::string_view x = a.output;
    std::string_view y = b.output;
    if (x.ends_with(error))
        x.remove_suffix(error.size());
    if (y.ends_with(error))
        y.remove_suffix(error.size());
    return x.starts_with(y) || y.starts_with(x);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const Summary whole = summarise(input);
    if (whole.status != 0 && whole.status != 1)
        std::abort();
    // Where the raw reads end changes nothing of a whole stream's report. Of
    // a damaged one it may change how much is decoded before the fault is
    // found, but never that it is found.
    if (!same_outcome(whole, summarise(MemorySource{std::string(input), 3}, 1025)))
        std::abort();
    // Nor does decoding ahead on a thread of its own.
    if (!same_outcome(whole, summarise(MemorySource{std::string(input)}, DEFAULT_BLOCK_SIZE, true)))
        std::abort();
    // Nor do the decoders' threads: bzip2's blocks, decoded side by side,
    // give the one thread's report to the byte, where no xz stream (whose
    // threads may decode more before a fault) follows; of damage that
    // libbz2 finds while writing a block out, how much comes before the
    // fault depends on its output's room, on one thread too, and one
    // report begins the other.
    set_decoder_threads(1);
    const Summary one_thread = summarise(input);
    set_decoder_threads(0);
    const bool bzip2_alone =
        input.starts_with("BZh") && input.find("\xfd"
                                               "7zXZ") == std::string_view::npos;
    if (bzip2_alone ? !one_begins_the_other(whole, one_thread) : !same_outcome(whole, one_thread))
        std::abort();
    return 0;
}
