// Every speed level against the plain one, which reads as the rules: the
// same bytes, split into raw reads and blocks of sizes the first four bytes
// choose, must give the same lines, and each line the same skip decision,
// fields and keyword class, and the whole log the same report. The lines
// themselves must be those of the reading rules applied byte by byte.
#include "harness.h"
#include "rules/keywords.h"
#include "rules/levels.h"

#include <cstdlib>
#include <cstring>

namespace {

struct LineAnswers {
    bool skipped;
    bool parsed;
    LineFields fields;
    int keyword;

    bool operator==(const LineAnswers &other) const
    {
        return skipped == other.skipped && parsed == other.parsed && keyword == other.keyword &&
               (!parsed || (fields.date == other.fields.date && fields.time == other.fields.time &&
                            fields.tag == other.fields.tag &&
                            fields.session_number == other.fields.session_number));
    }
};

// What `Level` says of each line, with its layout carried from one line to
// the next as the scan carries it.
template <class Level> std::vector<LineAnswers> answers(const std::vector<std::string> &lines)
{
    std::vector<LineAnswers> out;
    FieldLayout layout{};
    for (const std::string &line : lines) {
        LineAnswers a{Level::is_skipped_line(line), false, {}, NO_KEYWORD};
        a.parsed = Level::parse_fields(line, a.fields, layout);
        a.keyword = Level::classify_message(message_text(line));
        out.push_back(a);
    }
    return out;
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

    const std::vector<std::string> lines =
        read_all(bytes, block_size, SpeedLevel::PLAIN, nullptr, block_size, seed | 1);
    // The reader itself, against the rules read byte by byte.
    if (lines != reads_by_the_rules(bytes))
        std::abort();
    const std::vector<LineAnswers> plain = answers<PlainLevel>(lines);
    const auto report = [&](SpeedLevel level) {
        return summarise(MemorySource{std::string(bytes), block_size, 0, std::string::npos, seed},
                         block_size, false, level);
    };
    const Summary plain_report = report(SpeedLevel::PLAIN);
    for (SpeedLevel level : LEVELS) {
        if (read_all(bytes, block_size, level, nullptr, block_size, seed | 1) != lines ||
            read_all(bytes, DEFAULT_BLOCK_SIZE, level) != lines)
            std::abort();
        if (at_level(level, [&]<class Level>(Level) { return answers<Level>(lines); }) != plain)
            std::abort();
        if (report(level) != plain_report)
            std::abort();
    }
    return 0;
}
