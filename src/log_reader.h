// Reading the log as the text stream its writer produced: a CR is dropped
// and the byte after it taken as it is (not tested for a second CR, but
// still for 0x1A); a CR that is the last byte is dropped; 0x1A ends the
// input for good. The stream is cut into reads of the characters up to and
// including the next line feed, at most 1023 of them; a longer line arrives
// as several reads. A read's text ends at its first zero byte.
#ifndef VESTREL_LOG_READER_H
#define VESTREL_LOG_READER_H

#include <cstddef>
#include <span>
#include <string_view>

inline constexpr std::size_t LINE_BUFFER_SIZE = 1024;
inline constexpr std::size_t MAX_READ_CHARS = LINE_BUFFER_SIZE - 1;
inline constexpr std::size_t DEFAULT_BLOCK_SIZE = 256 * 1024;

// Fills up to `capacity` bytes: the count, 0 at the end of the input, or a
// negative value when the read failed.
using ReadFunction = long (*)(void *context, char *buffer, std::size_t capacity);

struct LineReader {
    ReadFunction read;
    void *context;
    char *buffer;           // block_size + MAX_READ_CHARS bytes
    std::size_t block_size; // the most asked of `read` at once
    std::size_t begin;      // first character not yet handed out
    std::size_t end;        // one past the last character held
    bool source_done;       // end of input, 0x1A or a failed read seen
    bool failed;            // a read failed
    bool pending_cr;        // the block ended in a CR whose successor is unread
    bool may_hold_zero;     // a zero byte may lie in [begin, end)
};

// The storage a reader with `block_size` needs.
constexpr std::size_t reader_storage_size(std::size_t block_size)
{
    return block_size + MAX_READ_CHARS;
}

// A reader over `read`; `storage` must hold reader_storage_size(block_size)
// bytes and outlive the reader.
LineReader make_line_reader(ReadFunction read, void *context, std::span<char> storage,
                            std::size_t block_size) noexcept;

enum class ReadStatus {
    LINE,   // `line` holds the next read's text, valid until the next call
    END,    // the input is over
    FAILED, // the input could not be read; what was held is dropped
};

ReadStatus read_line(LineReader &reader, std::string_view &line) noexcept;

// The open log: a file descriptor, -1 until open_input_file succeeds and
// after close_input_file.
extern int input_file;

// Opens `path` for reading into input_file. False, with input_file left at
// -1, when it cannot be opened or names a directory.
bool open_input_file(const char *path) noexcept;

// Closes input_file if it is open.
void close_input_file() noexcept;

// A ReadFunction over the file descriptor that `context` points to.
long read_descriptor(void *context, char *buffer, std::size_t capacity) noexcept;

#endif
