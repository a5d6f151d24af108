// Blocks are read whole and passed over once, 64 bytes at a time, to mark
// every line feed in a bitmap and to see whether any of the three bytes that
// need care (CR, 0x1A and the zero byte) is there. A block that has none of
// them, the usual case, is handed out line by line straight from the buffer,
// each line's end found by a bit scan; only a block with a CR or 0x1A is
// rewritten in place, and only a zero byte makes each read search for where
// its text ends.
#include "log_reader.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

int input_file = -1;

namespace {

constexpr char CR = '\r';
constexpr char END_OF_TEXT = '\x1a';
constexpr std::size_t CHUNK = 64;

struct Survey {
    bool cr_or_end; // a CR or a 0x1A among the fresh bytes
    bool zero;      // a zero byte among them
};

#if defined(__SSE2__)
__m128i load16(const char *p) noexcept
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

std::uint64_t mask16(__m128i v, int shift) noexcept
{
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v))) << shift;
}
#endif

// The line feeds of one 64-byte chunk as a bit mask; with `special` and
// `zeros`, the chunk's CRs and 0x1As, and its zero bytes.
std::uint64_t chunk_masks(const char *p, std::uint64_t &special, std::uint64_t &zeros) noexcept
{
#if defined(__SSE2__)
    std::uint64_t feeds = 0;
    special = 0;
    zeros = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = load16(p + 16 * k);
        feeds |= mask16(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), 16 * k);
        special |= mask16(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(CR)),
                                       _mm_cmpeq_epi8(v, _mm_set1_epi8(END_OF_TEXT))),
                          16 * k);
        zeros |= mask16(_mm_cmpeq_epi8(v, _mm_setzero_si128()), 16 * k);
    }
    return feeds;
#else
    std::uint64_t feeds = 0;
    special = 0;
    zeros = 0;
    for (std::size_t i = 0; i < CHUNK; ++i) {
        feeds |= static_cast<std::uint64_t>(p[i] == '\n') << i;
        special |= static_cast<std::uint64_t>(p[i] == CR || p[i] == END_OF_TEXT) << i;
        zeros |= static_cast<std::uint64_t>(p[i] == '\0') << i;
    }
    return feeds;
#endif
}

// Bits [from, to) of a chunk's mask, for offsets within the chunk.
std::uint64_t bits_between(std::size_t from, std::size_t to) noexcept
{
    const std::uint64_t below_to = to >= CHUNK ? ~std::uint64_t{0} : (std::uint64_t{1} << to) - 1;
    const std::uint64_t below_from =
        from >= CHUNK ? ~std::uint64_t{0} : (std::uint64_t{1} << from) - 1;
    return below_to & ~below_from;
}

// Marks the line feeds of buffer[0, last) in the bitmap and reports what
// needs care among the fresh bytes, buffer[fresh, last). Only the chunks that
// hold an edge pay for the edge.
Survey mark_feeds(LineReader &reader, std::size_t fresh, std::size_t last) noexcept
{
    Survey found{false, false};
    const std::size_t chunks = (last + CHUNK - 1) / CHUNK;
    const std::size_t fresh_chunk = fresh / CHUNK;
    std::uint64_t any_special = 0;
    std::uint64_t any_zero = 0;
    for (std::size_t c = 0; c < chunks; ++c) {
        std::uint64_t special = 0;
        std::uint64_t zeros = 0;
        std::uint64_t feeds = chunk_masks(reader.buffer + c * CHUNK, special, zeros);
        const std::size_t base = c * CHUNK;
        if (c + 1 == chunks || c <= fresh_chunk) {
            const std::uint64_t held = bits_between(0, last - base);
            const std::uint64_t new_bytes =
                held & bits_between(fresh > base ? fresh - base : 0, CHUNK);
            feeds &= held;
            special &= new_bytes;
            zeros &= new_bytes;
        }
        reader.feeds[c] = feeds;
        any_special |= special;
        any_zero |= zeros;
    }
    found.cr_or_end = any_special != 0;
    found.zero = any_zero != 0;
    return found;
}

// The offset of the first CR or 0x1A in p[0, n), or n.
std::size_t find_cr_or_end(const char *p, std::size_t n) noexcept
{
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const __m128i v = load16(p + i);
        const int mask = _mm_movemask_epi8(_mm_or_si128(
            _mm_cmpeq_epi8(v, _mm_set1_epi8(CR)), _mm_cmpeq_epi8(v, _mm_set1_epi8(END_OF_TEXT))));
        if (mask != 0)
            return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
#endif
    for (; i < n; ++i) {
        if (p[i] == CR || p[i] == END_OF_TEXT)
            break;
    }
    return i;
}

// Rewrites p[0, n) in place as the text stream it stands for and returns
// how many characters remain. A CR at the end of the block leaves
// pending_cr set, so that its successor is judged in the next block.
std::size_t decode_block(LineReader &reader, char *p, std::size_t n) noexcept
{
    std::size_t in = 0;
    std::size_t out = 0;
    if (reader.pending_cr && n > 0) {
        reader.pending_cr = false;
        if (p[0] == END_OF_TEXT) {
            reader.source_done = true;
            return 0;
        }
        p[out++] = p[in++];
    }
    while (in < n) {
        const std::size_t run = find_cr_or_end(p + in, n - in);
        if (out != in)
            std::memmove(p + out, p + in, run);
        out += run;
        in += run;
        if (in == n)
            break;
        if (p[in] == END_OF_TEXT) {
            reader.source_done = true;
            break;
        }
        // A CR: dropped, and the byte after it kept without a second test
        // for CR. Only 0x1A still ends the input there.
        ++in;
        if (in == n) {
            reader.pending_cr = true;
            break;
        }
        if (p[in] == END_OF_TEXT) {
            reader.source_done = true;
            break;
        }
        p[out++] = p[in++];
    }
    return out;
}

// Moves the unread characters to the front and reads one more block after
// them.
void refill(LineReader &reader) noexcept
{
    const std::size_t held = reader.end - reader.begin;
    if (reader.begin > 0 && held > 0)
        std::memmove(reader.buffer, reader.buffer + reader.begin, held);
    reader.begin = 0;
    reader.end = held;

    const long got = reader.read(reader.context, reader.buffer + held, reader.block_size);
    if (got < 0) {
        reader.failed = true;
        reader.source_done = true;
        return;
    }
    if (got == 0) {
        reader.source_done = true; // a CR still pending was the last byte
        return;
    }
    auto size = static_cast<std::size_t>(got);
    const Survey found = mark_feeds(reader, held, held + size);
    if (found.cr_or_end || reader.pending_cr) {
        size = decode_block(reader, reader.buffer + held, size);
        mark_feeds(reader, held, held + size);
    }
    reader.may_hold_zero = (held > 0 && reader.may_hold_zero) || found.zero;
    reader.end = held + size;
}

// The offset of the first line feed in buffer[from, limit), or limit.
std::size_t next_feed(const LineReader &reader, std::size_t from, std::size_t limit) noexcept
{
    if (from >= limit)
        return limit;
    std::size_t word = from / CHUNK;
    std::uint64_t bits = reader.feeds[word] & (~std::uint64_t{0} << (from % CHUNK));
    while (bits == 0) {
        ++word;
        if (word * CHUNK >= limit)
            return limit;
        bits = reader.feeds[word];
    }
    const std::size_t at = word * CHUNK + static_cast<std::size_t>(std::countr_zero(bits));
    return at < limit ? at : limit;
}

} // namespace

LineReader make_line_reader(ReadFunction read, void *context, std::span<std::uint64_t> storage,
                            std::size_t block_size) noexcept
{
    // Any object's bytes may be read and written as char.
    char *buffer = reinterpret_cast<char *>(storage.data());
    std::uint64_t *feeds = storage.data() + reader_buffer_words(block_size);
    return LineReader{read, context, buffer, feeds, block_size, 0, 0, false, false, false, false};
}

ReadStatus read_line(LineReader &reader, std::string_view &line) noexcept
{
    for (;;) {
        const std::size_t held = reader.end - reader.begin;
        const std::size_t limit = reader.begin + (held < MAX_READ_CHARS ? held : MAX_READ_CHARS);
        const std::size_t feed = next_feed(reader, reader.begin, limit);
        std::size_t size = 0;
        if (feed < limit) {
            size = feed - reader.begin + 1;
        } else if (held >= MAX_READ_CHARS) {
            size = MAX_READ_CHARS;
        } else if (!reader.source_done) {
            refill(reader);
            continue;
        } else if (reader.failed) {
            return ReadStatus::FAILED;
        } else if (held == 0) {
            return ReadStatus::END;
        } else {
            size = held;
        }
        const char *start = reader.buffer + reader.begin;
        reader.begin += size;
        if (reader.may_hold_zero) {
            const auto *zero = static_cast<const char *>(std::memchr(start, '\0', size));
            if (zero != nullptr)
                size = static_cast<std::size_t>(zero - start);
        }
        line = std::string_view(start, size);
        return ReadStatus::LINE;
    }
}

bool open_input_file(const char *path) noexcept
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(fd);
        return false;
    }
#if defined(POSIX_FADV_SEQUENTIAL)
    if (S_ISREG(info.st_mode))
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    input_file = fd;
    return true;
}

void close_input_file() noexcept
{
    if (input_file >= 0) {
        ::close(input_file);
        input_file = -1;
    }
}

long read_descriptor(void *context, char *buffer, std::size_t capacity) noexcept
{
    const int fd = *static_cast<const int *>(context);
    for (;;) {
        const ssize_t n = ::read(fd, buffer, capacity);
        if (n >= 0 || errno != EINTR)
            return static_cast<long>(n);
    }
}
