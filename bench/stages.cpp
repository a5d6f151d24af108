// Runs only the first steps of vestrel's scan over a plain log at a speed
// level, for the benchmark: what those steps cost alone bounds how fast the
// whole program can be. Prints a sum over what each line gave, so that no
// step is optimised away.
//
//   stages read LEVEL LOG       the reader alone: every line, and nothing done with it
//   stages fields LEVEL LOG     and the line layer: skip rules, field parse, message, tag
//   stages classify LEVEL LOG   and the keyword classification of session lines
//
// LEVEL is plain, portable or sse2 (where the build has it).
#include "input/input_file.h"
#include "input/log_reader.h"
#include "input/log_source.h"
#include "rules/levels.h"
#include "rules/line_layer.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace {

enum class Stage { READ, FIELDS, CLASSIFY };

std::array<std::uint64_t, reader_storage_words(DEFAULT_BLOCK_SIZE)> storage;

// The sum, or false when the log could not be read to its end.
template <class Level> bool scan(LineReader<Level> &reader, Stage stage, std::uint64_t &sum)
{
    FieldLayout layout{};
    std::string_view line;
    ReadStatus status = ReadStatus::LINE;
    while ((status = reader.read_line(line)) == ReadStatus::LINE) {
        if (stage == Stage::READ) {
            sum += line.size();
            continue;
        }
        LineFields fields{};
        std::string_view message;
        if (!read_session_line<Level>(line, layout, fields, message))
            continue;
        sum += static_cast<std::uint32_t>(fields.session_number);
        sum += stage == Stage::FIELDS
                   ? message.size()
                   : static_cast<std::uint64_t>(Level::classify_message(message) + 1);
    }
    return status == ReadStatus::END;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fputs("usage: stages read|fields|classify plain|portable|sse2 LOG\n", stderr);
        return 2;
    }
    const std::string_view name = argv[1];
    Stage stage = Stage::READ;
    if (name == "fields")
        stage = Stage::FIELDS;
    else if (name == "classify")
        stage = Stage::CLASSIFY;
    else if (name != "read") {
        std::fputs("stages: no such stage\n", stderr);
        return 2;
    }
    const SpeedLevel *level = nullptr;
    for (const SpeedLevel &compiled : COMPILED_LEVELS) {
        if (level_name(compiled) == argv[2])
            level = &compiled;
    }
    if (level == nullptr) {
        std::fputs("stages: this build has no such level\n", stderr);
        return 2;
    }
    InputFile input_file;
    if (!input_file.open(argv[3])) {
        std::fputs("stages: cannot open the log\n", stderr);
        return 1;
    }
    std::uint64_t sum = 0;
    bool read = false;
    {
        LogSource source(RawInput{read_input_file, &input_file});
        read = at_level(*level, [&]<class Level>(Level) {
            LineReader<Level> reader(read_log_source, &source, storage, DEFAULT_BLOCK_SIZE);
            return scan(reader, stage, sum);
        });
    }
    if (!input_file.close() || !read) {
        std::fputs("stages: error reading the log\n", stderr);
        return 1;
    }
    std::printf("%llu\n", static_cast<unsigned long long>(sum));
    return 0;
}
