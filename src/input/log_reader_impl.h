// The line reader's workings, included by the one file that instantiates
// it for each speed level (rules/levels.cpp): a level's line-feed search
// is all it asks of the level.
//
// Each block is made into text once, as it arrives: memchr finds each CR,
// and the runs between CRs move down over them. A run of 0x1A at the end of
// what has arrived is held back, counted, until the next byte shows whether
// it is the end mark. The level then marks the block's line feeds, and
// lines are handed out straight from the buffer, each ending at the line
// feed that the level finds within its 1023 bytes. The characters carried
// to the front of the buffer hold no line feed (a block is read only when
// none is left), so the marks are simply made anew over the whole buffer
// after each read.
#ifndef VESTREL_LOG_READER_IMPL_H
#define VESTREL_LOG_READER_IMPL_H

#include "input/log_reader.h"

#include <cstring>

namespace line_reading {

constexpr char CR = '\r';
constexpr char END_OF_TEXT = '\x1a';

inline const char *find(const char *p, std::size_t n, char byte) noexcept
{
    return static_cast<const char *>(std::memchr(p, byte, n));
}

} // namespace line_reading

template <class Level>
LineReader<Level>::LineReader(ReadFunction read_function, void *read_context,
                              std::span<std::uint64_t> storage, std::size_t block) noexcept
    : read(read_function), context(read_context),
      // Any object's bytes may be read and written as char.
      buffer(reinterpret_cast<char *>(storage.data())),
      feeds(storage.data() + reader_buffer_words(block)), block_size(block)
{
}

// Rewrites p[0, n) in place as the text stream it stands for and returns
// how many characters remain. A CR at the end of the block leaves
// pending_cr set, so that its successor is judged with the next block.
template <class Level>
std::size_t LineReader<Level>::drop_carriage_returns(char *p, std::size_t n) noexcept
{
    std::size_t in = 0;
    std::size_t out = 0;
    if (pending_cr && n > 0) {
        pending_cr = false;
        ++out;
        ++in;
    }
    while (in < n) {
        const char *cr = line_reading::find(p + in, n - in, line_reading::CR);
        const std::size_t run = cr != nullptr ? static_cast<std::size_t>(cr - p) - in : n - in;
        if (out != in)
            std::memmove(p + out, p + in, run);
        out += run;
        in += run;
        if (in == n)
            break;
        // A CR: dropped, and the byte after it kept without a second test
        // for CR.
        ++in;
        if (in == n) {
            pending_cr = true;
            break;
        }
        p[out++] = p[in++];
    }
    return out;
}

// Moves the unread characters to the front and reads one more block after
// them. A run of 0x1A held back from the blocks before goes in front of the
// new one: as much of it as the line can still take, since the rest of a
// line past 1023 characters is passed over, and a run holds no line feed.
template <class Level> void LineReader<Level>::refill() noexcept
{
    const std::size_t held = end - begin;
    if (begin > 0 && held > 0)
        std::memmove(buffer, buffer + begin, held);
    begin = 0;
    end = held;
    // The held characters are one line's start, with no line feed, so they
    // are fewer than MAX_READ_CHARS: the run fits before the block.
    const std::size_t marks = end_marks < MAX_READ_CHARS - held ? end_marks : MAX_READ_CHARS - held;
    std::memset(buffer + held, line_reading::END_OF_TEXT, marks);
    const std::size_t at = held + marks;
    const long got = read(context, buffer + at, block_size);
    if (got > 0) {
        const auto n = static_cast<std::size_t>(got);
        const std::size_t size = take_block(at, n);
        // The block's own run of 0x1A at its end is held back in turn. A
        // block of nothing else joins the run held before it.
        std::size_t run = 0;
        while (run < size && buffer[at + size - 1 - run] == line_reading::END_OF_TEXT)
            ++run;
        if (run == size) {
            end_marks += size < MAX_READ_CHARS - end_marks ? size : MAX_READ_CHARS - end_marks;
        } else {
            end = at + size - run;
            end_marks = run < MAX_READ_CHARS ? run : MAX_READ_CHARS;
        }
        return;
    }
    failed = got < 0;
    source_done = true; // a CR still pending was the last byte, a run held the end mark
    end_marks = 0;
    // The characters moved: marks left where they were would cut the last
    // line.
    Level::mark_line_feeds(buffer, end, feeds);
}

// Makes the n bytes read at `at`, after the characters before them, text,
// and marks the line feeds; returns how many characters they leave.
template <class Level>
std::size_t LineReader<Level>::take_block(std::size_t at, std::size_t n) noexcept
{
    const std::size_t size = drop_carriage_returns(buffer + at, n);
    may_hold_zero =
        (at > 0 && may_hold_zero) || line_reading::find(buffer + at, size, '\0') != nullptr;
    Level::mark_line_feeds(buffer, at + size, feeds);
    return size;
}

// Passes over what is held of a line's rest, up to and including its line
// feed. True when the line feed was found; otherwise everything held is
// gone and more must be read.
template <class Level> bool LineReader<Level>::pass_over_tail() noexcept
{
    const char *feed = find_feed(begin, end - begin);
    if (feed == nullptr) {
        begin = end;
        return false;
    }
    begin = static_cast<std::size_t>(feed - buffer) + 1;
    in_tail = false;
    return true;
}

template <class Level> ReadStatus LineReader<Level>::read_line(std::string_view &line) noexcept
{
    for (;;) {
        if (in_tail && !pass_over_tail()) {
            if (!source_done) {
                refill();
                continue;
            }
            in_tail = false;
        }
        const std::size_t held = end - begin;
        const char *start = buffer + begin;
        const char *feed = find_feed(begin, held < MAX_READ_CHARS ? held : MAX_READ_CHARS);
        std::size_t size = 0;
        if (feed != nullptr) {
            size = static_cast<std::size_t>(feed - start) + 1;
        } else if (held >= MAX_READ_CHARS) {
            size = MAX_READ_CHARS;
            in_tail = true;
        } else if (!source_done) {
            refill();
            continue;
        } else if (failed) {
            return ReadStatus::FAILED;
        } else if (held == 0) {
            return ReadStatus::END;
        } else {
            size = held;
        }
        begin += size;
        if (may_hold_zero) {
            const char *zero = line_reading::find(start, size, '\0');
            if (zero != nullptr)
                size = static_cast<std::size_t>(zero - start);
        }
        line = std::string_view(start, size);
        return ReadStatus::LINE;
    }
}

#endif
