// The scan loop at a speed level: each line read by the line rules, handed
// to the tracker, and each finished transaction reported. Shared by the
// single-threaded scan and the block scan, whose tracking thread ends with
// it.
#ifndef VESTREL_SCAN_LOOP_H
#define VESTREL_SCAN_LOOP_H

#include "base/failure.h"
#include "base/output.h"
#include "base/process_exit.h"
#include "input/log_reader.h"
#include "report/report.h"
#include "rules/line_layer.h"
#include "rules/log_line.h"
#include "tracking/session_table.h"
#include "tracking/tracker.h"

#include <string_view>

// A failed read of the log, and a failed close at its end, say so alike,
// and say why on standard error (base/failure.h).
inline constexpr std::string_view READ_ERROR = "Error reading input file\r\n";

// The end of a scan whose read failed: the message, and why on standard
// error, unless the read was refused because the report can no longer be
// written (before a wait), which is no read error. Out of the loop's way.
[[noreturn, gnu::cold, gnu::noinline]] inline void end_on_failed_read()
{
    if (!output_failed()) {
        write_text(READ_ERROR);
        say_failure();
    }
    fatal_exit(1);
}

// A session line's tracking, given its keyword as Level classified it,
// and its report when it finished a transaction. Its callers end the run
// once the report can no longer be written: nobody reads the rest of it.
template <class Level>
void track_and_report(std::string_view date, std::string_view time, std::int32_t number,
                      std::string_view message, int keyword)
{
    const int index = track_classified_line<Level>(date, time, number, message, keyword);
    if (index != NO_SESSION) {
        print_report(index);
        report_finished(index);
    }
}

// What the scan does with one line.
template <class Level> void handle_line(std::string_view line, FieldLayout &layout)
{
    LineFields fields; // filled whenever the parse succeeds
    std::string_view message;
    if (!read_session_line<Level>(line, layout, fields, message))
        return;
    track_and_report<Level>(fields.date, fields.time, fields.session_number, message,
                            Level::classify_message(message));
}

// The frame of a whole scan: the table set up, `scan()` run, every list
// released. Returns 0, or the status of the fatal end that unwound it (its
// lists already released by fatal_exit).
template <class F> int run_scan(F &&scan)
{
    try {
        init_session_table();
        scan();
        release_all_recipients();
        return 0;
    } catch (const ProcessExit &exit) {
        return exit.status;
    }
}

// Every line of `reader` to the end of its input. The per-line steps are
// inlined into the loop, which each level has one of.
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
            end_on_failed_read();
        }
        handle_line<Level>(line, layout);
        if (output_failed())
            fatal_exit(1);
        // Someone is watching: what this line printed goes out now.
        if (terminal_output())
            (void)flush_output();
    }
}

#endif
