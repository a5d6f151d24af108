// Reading the log as the text stream its writer produced: a CR is dropped
// and the byte after it taken as it is, not tested for a second CR; a CR
// that is the last byte is dropped. A run of 0x1A that reaches the end of
// the input is the writer's end-of-file mark and its padding, and is
// dropped; any other 0x1A is an ordinary character (remote clients write
// their own bytes into the log, and one of theirs must not end it). The
// stream is cut into reads of the characters up to and including the next
// line feed, at most 1023 of them; when a line goes on past those 1023, the
// rest of it, up to and including its line feed, is passed over, so that
// no tail of a client's long command can pass for a line of its own. A
// read's text ends at its first zero byte.
#ifndef VESTREL_LOG_READER_H
#define VESTREL_LOG_READER_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

inline constexpr std::size_t LINE_BUFFER_SIZE = 1024;
inline constexpr std::size_t MAX_READ_CHARS = LINE_BUFFER_SIZE - 1;
// The columns the log's writer puts each line's fields at: before the
// thread field stand the date and the time; from the message column, the
// message text, which a client's commands fill.
inline constexpr std::size_t TAG_COLUMN = 20;     // the thread field
inline constexpr std::size_t MESSAGE_COLUMN = 29; // the message text
// The most asked of a read at once: large enough that reads cost little
// next to the scan, small enough that a block is still in the second-level
// cache when its lines are handed out.
inline constexpr std::size_t DEFAULT_BLOCK_SIZE = std::size_t{64} * 1024;

// Fills up to `capacity` bytes: the count, 0 at the end of the input, or a
// negative value when the read failed.
using ReadFunction = long (*)(void *context, char *buffer, std::size_t capacity);

// The buffer holds a block after up to MAX_READ_CHARS carried over, in
// whole 64-byte chunks so that a pass over it in chunks needs no tail.
constexpr std::size_t reader_buffer_words(std::size_t block_size)
{
    return (block_size + MAX_READ_CHARS + 63) / 64 * 8;
}

// The 64-bit words of storage a reader with `block_size` needs: its buffer,
// then one bit per buffer byte, and one word more, for the fast line-end
// search.
constexpr std::size_t reader_storage_words(std::size_t block_size)
{
    return reader_buffer_words(block_size) + reader_buffer_words(block_size) / 8 + 1;
}

enum class ReadStatus {
    LINE,   // `line` holds the next read's text, valid until the next call
    END,    // the input is over
    FAILED, // the input could not be read; what was held is dropped
};

// A reader over `read`, asking it for at most `block_size` bytes at once,
// that finds line ends as `Level` does (rules/levels.h). `storage` must
// hold reader_storage_words(block_size) words and outlive the reader; what
// it holds at the start does not matter, as the reader writes each part of
// it before reading it, so one storage serves reader after reader.
template <class Level> class LineReader {
  public:
    LineReader(ReadFunction read_function, void *read_context, std::span<std::uint64_t> storage,
               std::size_t block) noexcept;

    // The next read's text. After END or FAILED every later call says the
    // same, and `read` is not asked again.
    ReadStatus read_line(std::string_view &line) noexcept;

  private:
    void refill() noexcept;
    std::size_t take_block(std::size_t at, std::size_t n) noexcept;
    std::size_t drop_carriage_returns(char *p, std::size_t n) noexcept;
    bool pass_over_tail() noexcept;
    const char *find_feed(std::size_t from, std::size_t n) const noexcept
    {
        return Level::find_line_feed(buffer, feeds, from, n);
    }

    ReadFunction read;
    void *context;
    char *buffer;           // the characters held, from offset 0
    std::uint64_t *feeds;   // the level's marks of the line feeds held
    std::size_t block_size; // the most asked of `read` at once
    std::size_t begin = 0;  // first character not yet handed out
    std::size_t end = 0;    // one past the last character held
    // 0x1A characters after the last one held, not yet known to be the end
    // mark: counted, not stored, so that a run of any length fits. No more
    // than MAX_READ_CHARS of a run can ever be handed out, so the count
    // stops there, and never wraps.
    std::size_t end_marks = 0;
    bool source_done = false;   // end of input or a failed read seen
    bool failed = false;        // a read failed
    bool in_tail = false;       // passing over the rest of a line longer than a read
    bool pending_cr = false;    // the block ended in a CR whose successor is unread
    bool may_hold_zero = false; // a zero byte may lie in [begin, end)
};

#endif
