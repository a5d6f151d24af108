// Where the log's bytes come from: the raw bytes of the input, and, when
// they begin with a compressed format's magic, the decoder that turns them
// back into the log. The line reader reads through a ReadFunction (see
// input/log_reader.h) and never learns which it is.
#ifndef VESTREL_LOG_SOURCE_H
#define VESTREL_LOG_SOURCE_H

#include "input/decoders.h"
#include "input/log_reader.h"

#include <array>
#include <cstddef>
#include <memory>

// Whether a read of the input that `context` names would wait now.
using WaitTest = bool (*)(void *context);

// The raw bytes: how they are read, and whether a read may wait.
struct RawInput {
    ReadFunction read;
    void *context;
    // Null for an input whose reads never wait (a regular file).
    WaitTest would_wait = nullptr;
    // Called on the scan's thread, with `wait_context`, before a read that
    // would wait: the entry writes out the report so far there, so that a
    // live log's blocks reach their reader as their transactions end. When
    // it returns false the run is ending: the read is not made, and fails.
    bool (*before_wait)(void *wait_context) = nullptr;
    void *wait_context = nullptr;
};

struct Decoding; // a compressed input's decoder and its buffers
struct LetGoOfDecoding {
    void operator()(Decoding *decoding) const noexcept;
};

// The first raw read: as large as the line reader's, so that judging the
// bytes costs a plain log no extra read.
inline constexpr std::size_t HEAD_SIZE = DEFAULT_BLOCK_SIZE;

// The log as text, from the raw bytes: handed on as they are, or, when they
// begin with a compressed format's magic, decompressed, member after
// member. After each member, what follows is judged anew: the format's
// padding, another member of any format, or a plain log, whose first line
// is text (see log_source.cpp), handed on as it is to the end. With `decode_ahead`, a compressed
// input is decompressed on a thread of its own, a bounded number of blocks ahead of the scan: only
// for raw reads that never wait, which the thread must be able to finish when the run ends early.
// Owns the decoder and its thread, and tells the thread to stop when
// destroyed, without waiting for it (see base/threads.h).
class LogSource {
  public:
    explicit LogSource(RawInput raw, bool decode_ahead = false) noexcept;
    ~LogSource();
    LogSource(const LogSource &) = delete;
    LogSource &operator=(const LogSource &) = delete;

    // What a ReadFunction gives. A damaged or cut compressed stream, bytes
    // after a member that are neither padding, a member nor a log's text,
    // or a decoder that cannot have its memory, read as a failed read,
    // after every byte decoded before the fault.
    long read(char *buffer, std::size_t capacity) noexcept;

  private:
    bool judge() noexcept;

    RawInput raw;
    bool decode_ahead;
    std::array<unsigned char, HEAD_SIZE> head; // the first raw bytes, read to judge them
    std::size_t head_size = 0;
    std::size_t head_given = 0; // of a plain input's head, how much was handed on
    bool judged = false;
    bool raw_ended = false; // the raw bytes ended while they were judged
    bool failed = false;
    std::unique_ptr<Decoding, LetGoOfDecoding> decoding; // null for a plain input
};

// A ReadFunction over the LogSource that `context` points to.
long read_log_source(void *context, char *buffer, std::size_t capacity) noexcept;

#endif
