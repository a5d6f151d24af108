// Reading the log as the text stream its writer produced: a CR is dropped
// and the byte after it taken as it is (not tested for a second CR, but
// still for 0x1A); a CR that is the last byte is dropped; 0x1A ends the
// input for good. The stream is cut into reads of the characters up to and
// including the next line feed, at most 1023 of them; a longer line arrives
// as several reads. A read's text ends at its first zero byte.
#ifndef VESTREL_LOG_READER_H
#define VESTREL_LOG_READER_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

inline constexpr std::size_t LINE_BUFFER_SIZE = 1024;
inline constexpr std::size_t MAX_READ_CHARS = LINE_BUFFER_SIZE - 1;
// Small enough that a block is still in the first-level cache when its lines
// are handed out.
inline constexpr std::size_t DEFAULT_BLOCK_SIZE = std::size_t{64} * 1024;

// Fills up to `capacity` bytes: the count, 0 at the end of the input, or a
// negative value when the read failed.
using ReadFunction = long (*)(void *context, char *buffer, std::size_t capacity);

struct LineReader {
    ReadFunction read;
    void *context;
    char *buffer;           // the characters held, from offset 0
    std::uint64_t *feeds;   // bit i of word i / 64: buffer[i] is a line feed
    std::size_t block_size; // the most asked of `read` at once
    std::size_t begin;      // first character not yet handed out
    std::size_t end;        // one past the last character held
    bool source_done;       // end of input, 0x1A or a failed read seen
    bool failed;            // a read failed
    bool pending_cr;        // the block ended in a CR whose successor is unread
    bool may_hold_zero;     // a zero byte may lie in [begin, end)
};

// The buffer holds a block after up to MAX_READ_CHARS carried over, in
// whole 64-byte chunks so that the line feed search never needs a tail.
constexpr std::size_t reader_buffer_words(std::size_t block_size)
{
    return (block_size + MAX_READ_CHARS + 63) / 64 * 8;
}

// The 64-bit words of storage that a reader with `block_size` needs: its
// buffer, then one bit per buffer byte.
constexpr std::size_t reader_storage_words(std::size_t block_size)
{
    return reader_buffer_words(block_size) + reader_buffer_words(block_size) / 8;
}

// A reader over `read`; `storage` must hold reader_storage_words(block_size)
// words and outlive the reader.
LineReader make_line_reader(ReadFunction read, void *context, std::span<std::uint64_t> storage,
                            std::size_t block_size) noexcept;

enum class ReadStatus {
    LINE,   // `line` holds the next read's text, valid until the next call
    END,    // the input is over
    FAILED, // the input could not be read; what was held is dropped
};

ReadStatus read_line(LineReader &reader, std::string_view &line) noexcept;

#endif
