// The fast paths against the plain ones that read as the rules: the same
// bytes, split into raw reads and blocks of sizes the first four bytes
// choose, must give the same lines, and each line the same skip decision,
// fields and keyword class, and the whole log the same report.
#include "harness.h"
#include "log_line.h"
#include "tracker.h"

#include <cstdlib>
#include <cstring>

namespace {

std::vector<std::string> lines_of(std::string_view bytes, std::size_t block_size,
                                  std::uint32_t seed, Paths paths)
{
    const UsingPaths using_paths(paths);
    MemorySource source{std::string(bytes), block_size, 0, std::string::npos, seed};
    TestReader test(source, block_size);
    std::vector<std::string> lines;
    std::string_view line;
    while (test.reader.read_line(line) == ReadStatus::LINE)
        lines.emplace_back(line);
    return lines;
}

bool same_fields(const LineFields &a, const LineFields &b)
{
    return a.date == b.date && a.time == b.time && a.tag == b.tag &&
           a.session_number == b.session_number;
}

int class_on(Paths paths, std::string_view message)
{
    const UsingPaths using_paths(paths);
    return classify_message(message);
}

bool skipped_on(Paths paths, std::string_view line)
{
    const UsingPaths using_paths(paths);
    return is_skipped_line(line);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 4)
        return 0;
    std::uint32_t seed = 0;
    std::memcpy(&seed, data, 4);
    const std::size_t block_size = 1 + seed % 1100;
    const std::string_view bytes(reinterpret_cast<const char *>(data) + 4, size - 4);

    const std::vector<std::string> lines = lines_of(bytes, block_size, seed | 1, Paths::PLAIN);
    if (lines_of(bytes, block_size, seed | 1, Paths::FAST) != lines ||
        lines_of(bytes, DEFAULT_BLOCK_SIZE, 0, Paths::FAST) != lines)
        std::abort();

    FieldLayout layout{};
    for (const std::string &line : lines) {
        if (skipped_on(Paths::PLAIN, line) != skipped_on(Paths::FAST, line))
            std::abort();
        LineFields plain{};
        LineFields fast{};
        const bool parsed = parse_fields(line, plain);
        if (parse_fields_fast(line, fast, layout) != parsed ||
            (parsed && !same_fields(plain, fast)))
            std::abort();
        const std::string_view message = message_text(line);
        if (class_on(Paths::PLAIN, message) != class_on(Paths::FAST, message))
            std::abort();
    }

    const auto report = [&](Paths paths) {
        const UsingPaths using_paths(paths);
        return summarise(MemorySource{std::string(bytes), block_size, 0, std::string::npos, seed},
                         block_size);
    };
    if (report(Paths::PLAIN) != report(Paths::FAST))
        std::abort();
    return 0;
}
