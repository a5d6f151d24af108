// Vestrel reads a mail server's SMTP receiver log once and prints one block
// for every mail transaction that reaches a final answer: when the client
// connected, the reply that ended the transaction, the sender and each
// recipient in the order named.
#include "entry/vestrel.h"

#include "base/cpus.h"
#include "base/failure.h"
#include "base/output.h"
#include "base/process_exit.h"
#include "base/threads.h"
#include "input/input_file.h"
#include "input/log_source.h"
#include "scan/block_scan.h"
#include "scan/plan.h"
#include "scan/scan_loop.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <unistd.h>

namespace {

// How long the end of the run gives helper threads to leave by themselves,
// which on a CPU with room for them takes a fraction of a millisecond.
constexpr auto HELPERS_END_WAIT = std::chrono::microseconds(10'000);

// The read buffer lives outside the heap so that a run that is short of
// memory still gets as far as its first recipient.
std::array<std::uint64_t, reader_storage_words(DEFAULT_BLOCK_SIZE)> read_storage;

// What the file's first bytes say it is: a plain log (PLAIN), a compressed
// one (FOUND, with its `format`), read through its decompressor, one block
// after another, or neither (NEED_MORE, when they cannot be read).
Sniff sniff_file(const InputFile &input_file, const Format *&format) noexcept
{
    std::array<unsigned char, MAGIC_SIZE> head{};
    const long got = input_file.read_at(reinterpret_cast<char *>(head.data()), head.size(), 0);
    if (got < 0)
        return Sniff::NEED_MORE;
    return sniff_format({head.data(), static_cast<std::size_t>(got)}, true, format);
}

// Everything between opening the log and closing it. The source, and the
// decoder thread it may run, end before the file is closed.
int summarise_file(InputFile &input_file, SpeedLevel level, int chosen_workers)
{
    int status = 1;
    bool done = false;
    const bool regular = input_file.is_regular_file();
    const Format *format = nullptr;
    const Sniff kind = regular ? sniff_file(input_file, format) : Sniff::NEED_MORE;
    const ScanPlan plan = plan_scan({
        .terminal = terminal_output(),
        .cpus = cpus_for_threads(),
        .regular = regular,
        .size = regular ? input_file.size() : 0,
        .content = kind == Sniff::PLAIN   ? Content::PLAIN
                   : kind == Sniff::FOUND ? Content::COMPRESSED
                                          : Content::UNKNOWN,
        .decoder_outpaces_scan = kind == Sniff::FOUND && format->outpaces_scan,
        .chosen_workers = chosen_workers,
    });
    if (plan.kind == ScanKind::FILE_BLOCKS)
        status = summarise_in_blocks(
            {read_input_file_at, &input_file, input_file.size(), read_input_file_at_now}, level,
            {.workers = plan.workers, .follow_sessions = plan.follow_sessions}, done);
    // A file whose workers could not be had, like any other input, reads
    // through the log source: as it stands, or decompressed.
    if (!done) {
        BeforeWait hook;
        const WaitTest would_wait = regular ? nullptr : input_file_would_wait;
        LogSource source(
            RawInput{read_input_file, &input_file, would_wait, before_stream_wait, &hook},
            plan.decode_ahead);
        if (plan.kind == ScanKind::STREAM_BLOCKS)
            status = summarise_stream_in_blocks({read_log_source, &source, would_wait, &input_file},
                                                hook, level,
                                                {.workers = plan.workers,
                                                 .block_size = STREAM_BLOCK_SIZE,
                                                 .follow_sessions = plan.follow_sessions},
                                                done);
        if (!done)
            status =
                summarise_log(read_log_source, &source, read_storage, DEFAULT_BLOCK_SIZE, level);
    }
    // A helper thread still on its way out may be inside a read of the
    // file: the file is then left to the process's end to close (a close of
    // a file only read reports nothing).
    if (helpers_gone(std::chrono::microseconds(0)) && !input_file.close() && status == 0) {
        write_text(READ_ERROR);
        say_failure();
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
    return run_scan([&] {
        at_level(level, [&]<class Level>(Level) {
            LineReader<Level> reader(read, read_context, storage, block_size);
            scan_loop(reader);
        });
    });
}

int run_vestrel(int argc, char **argv, SpeedLevel level, int workers, InputFile &input_file)
{
    int status = 1;
    try {
        if (argc < 2)
            print_usage();
        set_terminal_output(::isatty(STDOUT_FILENO) == 1);
        set_input_name(argv[1]);
        if (!input_file.open(argv[1])) {
            write_text("Error opening input file\r\n");
            say_failure();
        } else
            status = summarise_file(input_file, level, workers);
    } catch (const ProcessExit &exit) {
        status = exit.status;
    }
    if (!finish_output()) {
        say_output_failed();
        status = 1;
    }
    return status;
}

int vestrel_main(int argc, char **argv, SpeedLevel level, int workers)
{
    // Outlives every helper thread that reads it (see the end).
    InputFile input_file;
    const int status = run_vestrel(argc, argv, level, workers, input_file);
    // The report is out and standard output closed. A helper that has not
    // left by now (a worker the machine gives no CPU, a read that hangs) is
    // not waited for: the process ends here, the input and the helpers'
    // memory still in place for them.
    if (!helpers_gone(HELPERS_END_WAIT))
        std::_Exit(status);
    return status;
}

int vestrel_main(int argc, char **argv) { return vestrel_main(argc, argv, best_level()); }
