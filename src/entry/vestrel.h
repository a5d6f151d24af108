// The program's entry and its scan loop.
#ifndef VESTREL_VESTREL_H
#define VESTREL_VESTREL_H

#include "input/input_file.h"
#include "input/log_reader.h"
#include "rules/levels.h"

#include <cstddef>
#include <cstdint>
#include <span>

// The whole run at the best speed level: checks the command line, opens the
// log, summarises it and writes everything out. Returns the exit status: 0
// when the log was read to its end and every byte of the report written, 1
// otherwise.
int vestrel_main(int argc, char **argv);

// The same at `level`, for the tests and the benchmark; with `workers` 0
// or more, a plain regular file is read with that many block workers (0:
// the single-threaded scan), whatever the CPUs.
inline constexpr int WORKERS_FOR_THE_CPUS = -1;
int vestrel_main(int argc, char **argv, SpeedLevel level, int workers = WORKERS_FOR_THE_CPUS);

// The run without its end: the same, with `input_file` the log's, which
// must outlive every helper thread, still perhaps on its way out inside a
// read of it (base/threads.h). For the fuzz targets, which wait for them;
// vestrel_main ends the process without them.
int run_vestrel(int argc, char **argv, SpeedLevel level, int workers, InputFile &input_file);

// Sets up the table and runs the scan at `level` over the log that `read`
// gives, in blocks of `block_size` held in `storage`
// (reader_storage_words(block_size) words), reporting each finished
// transaction; then releases every list. Returns the exit status; output
// may still sit in the buffer (see base/output.h).
int summarise_log(ReadFunction read, void *read_context, std::span<std::uint64_t> storage,
                  std::size_t block_size, SpeedLevel level);

// Prints the banner and the usage line and ends the run with status 1.
[[noreturn]] void print_usage();

#endif
