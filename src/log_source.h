// Where the log's bytes come from: the one open log file, read through a
// ReadFunction (see log_reader.h) so that the line layer never learns what
// kind of file it is reading.
#ifndef VESTREL_LOG_SOURCE_H
#define VESTREL_LOG_SOURCE_H

#include <cstddef>

// The open log: a file descriptor, -1 until open_input_file succeeds and
// after close_input_file.
extern int input_file;

// Opens `path` for reading into input_file. False, with input_file left at
// -1, when it cannot be opened or names a directory.
bool open_input_file(const char *path) noexcept;

// Closes input_file if it is open. False when the close reported an error.
bool close_input_file() noexcept;

// A ReadFunction over input_file (`context` is unused). Before a read that
// may have to wait for data, a pipe's or a terminal's that has none ready,
// everything reported so far is written out, so that a live log's blocks
// reach their reader as their transactions end.
long read_input_file(void *context, char *buffer, std::size_t capacity) noexcept;

#endif
