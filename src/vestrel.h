// The program's entry, its scan loop and its report.
#ifndef VESTREL_VESTREL_H
#define VESTREL_VESTREL_H

#include "log_reader.h"
#include "log_source.h"

#include <cstddef>
#include <cstdint>
#include <span>

// The whole run: checks the command line, opens the log, summarises it and
// writes everything out. Returns the exit status: 0 when the log was read
// to its end and every byte of the report written, 1 otherwise.
int vestrel_main(int argc, char **argv);

// Sets up the table and runs the scan over the log that `source` gives (a
// fresh one), in blocks of `block_size` held in `storage`
// (reader_storage_words(block_size) words), reporting each finished
// transaction; then closes input_file (if it is open) and releases every
// list. Returns the exit status; output may still sit in the buffer (see
// flush_output).
int summarise_log(LogSource &source, std::span<std::uint64_t> storage, std::size_t block_size);

// Prints the report block of the record at `index`; changes nothing.
void print_report(int index);

// Prints the banner and the usage line and ends the run with status 1.
[[noreturn]] void print_usage();

#endif
