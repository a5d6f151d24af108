// Each block is made into text once, as it arrives: memchr finds the first
// 0x1A (after which nothing counts) and each CR, and the runs between CRs
// move down over them. Lines are then handed out straight from the buffer,
// each ending at the line feed that memchr finds within its 1023 bytes.
#include "log_reader.h"

#include <cstring>

namespace {

constexpr char CR = '\r';
constexpr char END_OF_TEXT = '\x1a';

const char *find(const char *p, std::size_t n, char byte) noexcept
{
    return static_cast<const char *>(std::memchr(p, byte, n));
}

} // namespace

LineReader::LineReader(ReadFunction read, void *context, std::span<char> storage,
                       std::size_t block_size) noexcept
    : read_(read), context_(context), buffer_(storage.data()), block_size_(block_size)
{
}

// Rewrites p[0, n) in place as the text stream it stands for and returns
// how many characters remain. A CR at the end of the block leaves
// pending_cr_ set, so that its successor is judged with the next block.
std::size_t LineReader::decode_text(char *p, std::size_t n) noexcept
{
    std::size_t in = 0;
    std::size_t out = 0;
    // 0x1A ends the input wherever it stands, even right after a CR.
    const char *end_of_text = find(p, n, END_OF_TEXT);
    const std::size_t stop = end_of_text != nullptr ? static_cast<std::size_t>(end_of_text - p) : n;
    if (end_of_text != nullptr)
        source_done_ = true;
    if (pending_cr_ && stop > 0) {
        pending_cr_ = false;
        ++out;
        ++in;
    }
    pending_cr_ = pending_cr_ && end_of_text == nullptr;
    while (in < stop) {
        const char *cr = find(p + in, stop - in, CR);
        const std::size_t run = cr != nullptr ? static_cast<std::size_t>(cr - p) - in : stop - in;
        if (out != in)
            std::memmove(p + out, p + in, run);
        out += run;
        in += run;
        if (in == stop)
            break;
        // A CR: dropped, and the byte after it kept without a second test
        // for CR.
        ++in;
        if (in == stop) {
            pending_cr_ = end_of_text == nullptr;
            break;
        }
        p[out++] = p[in++];
    }
    return out;
}

// Moves the unread characters to the front and reads one more block after
// them.
void LineReader::refill() noexcept
{
    const std::size_t held = end_ - begin_;
    if (begin_ > 0 && held > 0)
        std::memmove(buffer_, buffer_ + begin_, held);
    begin_ = 0;
    end_ = held;
    const long got = read_(context_, buffer_ + held, block_size_);
    if (got <= 0) {
        failed_ = got < 0;
        source_done_ = true; // a CR still pending was the last byte
        return;
    }
    const std::size_t size = decode_text(buffer_ + held, static_cast<std::size_t>(got));
    may_hold_zero_ = (held > 0 && may_hold_zero_) || find(buffer_ + held, size, '\0') != nullptr;
    end_ = held + size;
}

ReadStatus LineReader::read_line(std::string_view &line) noexcept
{
    for (;;) {
        const std::size_t held = end_ - begin_;
        const char *start = buffer_ + begin_;
        const char *feed = find(start, held < MAX_READ_CHARS ? held : MAX_READ_CHARS, '\n');
        std::size_t size = 0;
        if (feed != nullptr) {
            size = static_cast<std::size_t>(feed - start) + 1;
        } else if (held >= MAX_READ_CHARS) {
            size = MAX_READ_CHARS;
        } else if (!source_done_) {
            refill();
            continue;
        } else if (failed_) {
            return ReadStatus::FAILED;
        } else if (held == 0) {
            return ReadStatus::END;
        } else {
            size = held;
        }
        begin_ += size;
        if (may_hold_zero_) {
            const char *zero = find(start, size, '\0');
            if (zero != nullptr)
                size = static_cast<std::size_t>(zero - start);
        }
        line = std::string_view(start, size);
        return ReadStatus::LINE;
    }
}
