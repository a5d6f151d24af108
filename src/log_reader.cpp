// Blocks are read whole and searched once for the three bytes that need
// care (CR, 0x1A and the zero byte). A block that has none of them, the
// usual case, is handed out line by line straight from the buffer; only a
// block with a CR or 0x1A is rewritten in place, and only a zero byte makes
// each read search for where its text ends.
#include "log_reader.h"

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

struct BlockBytes {
    bool cr_or_end; // a CR or a 0x1A
    bool zero;
};

BlockBytes survey_block(const char *p, std::size_t n) noexcept
{
    std::size_t i = 0;
    BlockBytes found{false, false};
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8(CR);
    const __m128i eot = _mm_set1_epi8(END_OF_TEXT);
    const __m128i zero = _mm_setzero_si128();
    __m128i special = zero;
    __m128i zeros = zero;
    for (; i + 64 <= n; i += 64) {
        for (std::size_t k = 0; k < 64; k += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i + k));
            special =
                _mm_or_si128(special, _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, eot)));
            zeros = _mm_or_si128(zeros, _mm_cmpeq_epi8(v, zero));
        }
    }
    found.cr_or_end = _mm_movemask_epi8(special) != 0;
    found.zero = _mm_movemask_epi8(zeros) != 0;
#endif
    for (; i < n; ++i) {
        found.cr_or_end = found.cr_or_end || p[i] == CR || p[i] == END_OF_TEXT;
        found.zero = found.zero || p[i] == '\0';
    }
    return found;
}

// The offset of the first CR or 0x1A in p[0, n), or n.
std::size_t find_cr_or_end(const char *p, std::size_t n) noexcept
{
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8(CR);
    const __m128i eot = _mm_set1_epi8(END_OF_TEXT);
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        const int mask =
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, eot)));
        if (mask != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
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
    char *block = reader.buffer + held;
    auto size = static_cast<std::size_t>(got);
    const BlockBytes found = survey_block(block, size);
    if (found.cr_or_end || reader.pending_cr)
        size = decode_block(reader, block, size);
    reader.may_hold_zero = (held > 0 && reader.may_hold_zero) || found.zero;
    reader.end = held + size;
}

} // namespace

LineReader make_line_reader(ReadFunction read, void *context, std::span<char> storage,
                            std::size_t block_size) noexcept
{
    return LineReader{read, context, storage.data(), block_size, 0, 0, false, false, false, false};
}

ReadStatus read_line(LineReader &reader, std::string_view &line) noexcept
{
    for (;;) {
        const std::size_t held = reader.end - reader.begin;
        const char *start = reader.buffer + reader.begin;
        const std::size_t window = held < MAX_READ_CHARS ? held : MAX_READ_CHARS;
        const auto *feed = static_cast<const char *>(std::memchr(start, '\n', window));
        std::size_t size = 0;
        if (feed != nullptr) {
            size = static_cast<std::size_t>(feed - start) + 1;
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
