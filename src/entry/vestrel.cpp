// Vestrel reads a mail server's SMTP receiver log once and prints one block
// for every mail transaction that reaches a final answer: when the client
// connected, the reply that ended the transaction, the sender and each
// recipient in the order named.
#include "entry/vestrel.h"

#include "entry/process_exit.h"
#include "input/input_file.h"
#include "input/log_source.h"
#include "report/output.h"
#include "report/report.h"
#include "rules/log_line.h"
#include "tracking/session_table.h"
#include "tracking/tracker.h"

#include <array>
#include <unistd.h>

namespace {

// The read buffer lives outside the heap so that a run that is short of
// memory still gets as far as its first recipient.
std::array<std::uint64_t, reader_storage_words(DEFAULT_BLOCK_SIZE)> read_storage;

// `layout` is the line before's, for the field parse.
template <class Level> void handle_line(std::string_view line, FieldLayout &layout)
{
    if (Level::is_skipped_line(line))
        return;
    LineFields fields; // filled whenever the parse succeeds
    if (!Level::parse_fields(line, fields, layout))
        return;
    const std::string_view message = message_text(line);
    if (fields.tag != SESSION_TAG)
        return;
    const int index = track_line<Level>(fields.date, fields.time, fields.session_number, message);
    if (index == NO_SESSION)
        return;
    record_at(index).state = STATE_GREETED;
    print_report(index);
    release_recipients(index);
}

// A failed read of the log, and a failed close at its end, say so alike.
constexpr std::string_view READ_ERROR = "Error reading input file\r\n";

template <class Level> [[gnu::noinline, gnu::flatten]] void scan_loop(LineReader<Level> &reader)
{
    std::string_view line;
    FieldLayout layout{};
    for (;;) {
        switch (reader.read_line(line)) {
        case ReadStatus::LINE:
            break;
        case ReadStatus::END:
            return;
        case ReadStatus::FAILED:
            write_text(READ_ERROR);
            fatal_exit(1);
        }
        handle_line<Level>(line, layout);
        // Nobody reads the rest of a report that cannot be written.
        if (output_failed())
            fatal_exit(1);
        // Someone is watching: what this line printed goes out now.
        if (terminal_output())
            (void)flush_output();
    }
}

// Everything between opening the log and closing it. The source, and the
// decoder thread it may run, end before the file is closed.
int summarise_file(InputFile &input_file, SpeedLevel level)
{
    int status = 1;
    {
        // A compressed regular file is decompressed on a thread of its own,
        // ahead of the scan; a pipe's reads may wait, and are made by the
        // scan itself, which first writes out the report so far.
        const bool regular = input_file.is_regular_file();
        LogSource source(RawInput{read_input_file, &input_file,
                                  regular ? nullptr : input_file_would_wait,
                                  [] { (void)flush_output(); }},
                         regular);
        status = summarise_log(read_log_source, &source, read_storage, DEFAULT_BLOCK_SIZE, level);
    }
    if (!input_file.close() && status == 0) {
        write_text(READ_ERROR);
        status = 1;
    }
    return status;
}

} // namespace

void print_usage()
{
    write_text("Vestrel V1.4\n");
    write_text("Usage: vestrel inputfile\n");
    throw ProcessExit{1};
}

int summarise_log(ReadFunction read, void *read_context, std::span<std::uint64_t> storage,
                  std::size_t block_size, SpeedLevel level)
{
    try {
        init_session_table();
        at_level(level, [&]<class Level>(Level) {
            LineReader<Level> reader(read, read_context, storage, block_size);
            scan_loop(reader);
        });
        release_all_recipients();
        return 0;
    } catch (const ProcessExit &exit) {
        return exit.status;
    }
}

int vestrel_main(int argc, char **argv, SpeedLevel level)
{
    int status = 1;
    try {
        if (argc < 2)
            print_usage();
        set_terminal_output(::isatty(STDOUT_FILENO) == 1);
        InputFile input_file;
        if (!input_file.open(argv[1]))
            write_text("Error opening input file\r\n");
        else
            status = summarise_file(input_file, level);
    } catch (const ProcessExit &exit) {
        status = exit.status;
    }
    if (!flush_output()) {
        say_output_failed();
        status = 1;
    }
    return status;
}

int vestrel_main(int argc, char **argv) { return vestrel_main(argc, argv, best_level()); }
