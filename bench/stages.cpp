// Runs only the first steps of vestrel's scan over a plain log, for the
// benchmark: what those steps cost alone bounds how fast the whole program
// can be. Prints a sum over what each line gave, so that no step is
// optimised away.
//
//   stages read LOG       the reader alone: every line, and nothing done with it
//   stages fields LOG     and the skip rules, the field parse and the message
//   stages classify LOG   and the keyword classification of session lines
#include "log_line.h"
#include "log_reader.h"
#include "log_source.h"
#include "tracker.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace {

enum class Stage { READ, FIELDS, CLASSIFY };

std::array<std::uint64_t, reader_storage_words(DEFAULT_BLOCK_SIZE)> storage;

// The sum, or false when the log could not be read to its end.
bool scan(LineReader &reader, Stage stage, std::uint64_t &sum)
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
        if (is_skipped_line(line) || !parse_fields_fast(line, fields, layout))
            continue;
        const std::string_view message = message_text(line);
        if (fields.tag != SESSION_TAG)
            continue;
        sum += static_cast<std::uint32_t>(fields.session_number);
        sum += stage == Stage::FIELDS ? message.size()
                                      : static_cast<std::uint64_t>(classify_message(message) + 1);
    }
    return status == ReadStatus::END;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fputs("usage: stages read|fields|classify LOG\n", stderr);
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
    if (!open_input_file(argv[2])) {
        std::fputs("stages: cannot open the log\n", stderr);
        return 1;
    }
    LogSource source(read_input_file, nullptr);
    LineReader reader(read_log_source, &source, storage, DEFAULT_BLOCK_SIZE);
    std::uint64_t sum = 0;
    const bool read = scan(reader, stage, sum);
    if (!close_input_file() || !read) {
        std::fputs("stages: error reading the log\n", stderr);
        return 1;
    }
    std::printf("%llu\n", static_cast<unsigned long long>(sum));
    return 0;
}
