// Where the log's bytes come from: the one open log file, and, when its
// first bytes are a compressed format's magic, the decoder that turns it
// back into the log. The line layer reads through a ReadFunction (see
// log_reader.h) and never learns which it is.
#ifndef VESTREL_LOG_SOURCE_H
#define VESTREL_LOG_SOURCE_H

#include "decoders.h"
#include "log_reader.h"

#include <array>
#include <cstddef>
#include <memory>

// The open log: a file descriptor, -1 until open_input_file succeeds and
// after close_input_file.
extern int input_file;

// Opens `path` for reading into input_file. False, with input_file left at
// -1, when it cannot be opened or names a directory.
bool open_input_file(const char *path) noexcept;

// Stops the decoder thread if one runs, then closes input_file if it is
// open. False when the close reported an error.
bool close_input_file() noexcept;

// Whether input_file is a regular file, whose reads never wait.
bool input_is_regular_file() noexcept;

// True when a read of input_file would wait now: it is no regular file (a
// pipe, a FIFO, a terminal) and has no data ready.
bool input_would_wait() noexcept;

// A ReadFunction over input_file's raw bytes (`context` is unused). It
// touches nothing but the file, so the decoder thread may call it.
long read_input_file(void *context, char *buffer, std::size_t capacity) noexcept;

struct Decoding; // a compressed input's decoder and its buffers

// The first raw read: as large as the line reader's, so that judging the
// bytes costs a plain log no extra read.
inline constexpr std::size_t HEAD_SIZE = DEFAULT_BLOCK_SIZE;

// The log as text, from the raw bytes of `raw`: handed on as they are, or,
// when they begin with a compressed format's magic, decoded, member after
// member. Owns the decoder and releases it when destroyed.
struct LogSource {
    ReadFunction raw;
    void *raw_context;
    // Whether a raw read would wait now; null for a source that never
    // waits. Before such a read, everything reported so far is written out,
    // so that a live log's blocks reach their reader as their transactions
    // end.
    bool (*would_wait)();
    // Decode on a thread of its own, a bounded number of blocks ahead of
    // the scan. Only for raw reads that never wait, which the thread must
    // be able to finish when the run ends early.
    bool overlap;
    std::array<unsigned char, HEAD_SIZE> head; // the first raw bytes, read to judge them
    std::size_t head_size = 0;
    std::size_t head_given = 0; // of a plain input's head, how much was handed on
    bool judged = false;
    bool raw_ended = false; // the raw bytes ended while they were judged
    bool failed = false;
    std::unique_ptr<Decoding> decoding; // null for a plain input

    LogSource(ReadFunction read, void *context, bool (*wait_test)() = nullptr,
              bool decode_ahead = false) noexcept;
    ~LogSource();
    LogSource(const LogSource &) = delete;
    LogSource &operator=(const LogSource &) = delete;
};

// A ReadFunction over the LogSource that `context` points to. A damaged or
// cut compressed stream, bytes after its last member that are no member,
// or a decoder that cannot have its memory, read as a failed read, after
// every byte decoded before the fault.
long read_log_source(void *context, char *buffer, std::size_t capacity) noexcept;

#endif
