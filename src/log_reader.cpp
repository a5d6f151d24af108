// Blocks are read whole and passed over once, 64 bytes at a time, to mark
// every line feed in a bitmap and to see whether any of the three bytes that
// need care (CR, 0x1A and the zero byte) is there. A block that has none of
// them, the usual case, is handed out line by line straight from the buffer,
// each line's end found by a bit scan; only a block with a CR or 0x1A is
// rewritten in place, and only a zero byte makes each read search for where
// its text ends.
#include "log_reader.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VESTREL_AVX2 1
#endif

namespace {

constexpr char CR = '\r';
constexpr char END_OF_TEXT = '\x1a';
constexpr std::size_t CHUNK = 64;

struct Survey {
    bool cr_or_end; // a CR or a 0x1A among the fresh bytes
    bool zero;      // a zero byte among them
};

// The chunks that hold an edge: the carried-over characters (whose CRs are
// already decoded text, not to be decoded again) and the last, partly
// filled chunk. Each is looked at byte by byte; it is at most 17 chunks.
void mark_edge_chunk(LineReader &reader, std::size_t c, std::size_t fresh, std::size_t last,
                     Survey &found) noexcept
{
    const std::size_t base = c * CHUNK;
    std::uint64_t feeds = 0;
    for (std::size_t i = base; i < base + CHUNK && i < last; ++i) {
        const char byte = reader.buffer[i];
        feeds |= static_cast<std::uint64_t>(byte == '\n') << (i - base);
        if (i >= fresh) {
            found.cr_or_end = found.cr_or_end || byte == CR || byte == END_OF_TEXT;
            found.zero = found.zero || byte == '\0';
        }
    }
    reader.feeds[c] = feeds;
}

#if defined(__SSE2__)
// Marks the line feeds of the whole chunks [first, end) and reports whether
// any holds a CR, a 0x1A or a zero byte.
Survey mark_inner_chunks(LineReader &reader, std::size_t first, std::size_t end) noexcept
{
    __m128i special = _mm_setzero_si128();
    __m128i zeros = _mm_setzero_si128();
    for (std::size_t c = first; c < end; ++c) {
        std::uint64_t feeds = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const __m128i v = _mm_loadu_si128(
                reinterpret_cast<const __m128i *>(reader.buffer + c * CHUNK + 16 * k));
            feeds |= std::uint64_t{static_cast<unsigned>(
                         _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))))}
                     << (16 * k);
            special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8(CR)));
            special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8(END_OF_TEXT)));
            zeros = _mm_or_si128(zeros, _mm_cmpeq_epi8(v, _mm_setzero_si128()));
        }
        reader.feeds[c] = feeds;
    }
    return Survey{_mm_movemask_epi8(special) != 0, _mm_movemask_epi8(zeros) != 0};
}
#else
Survey mark_inner_chunks(LineReader &reader, std::size_t first, std::size_t end) noexcept
{
    Survey found{false, false};
    for (std::size_t c = first; c < end; ++c)
        mark_edge_chunk(reader, c, 0, (c + 1) * CHUNK, found);
    return found;
}
#endif

#if defined(VESTREL_AVX2)
// The same as mark_inner_chunks, 32 bytes at a time, on processors that
// have AVX2. It is a copy for want of a portable way to compile one loop
// for two instruction sets.
__attribute__((target("avx2"))) Survey mark_inner_chunks_avx2(LineReader &reader, std::size_t first,
                                                              std::size_t end) noexcept
{
    __m256i special = _mm256_setzero_si256();
    __m256i zeros = _mm256_setzero_si256();
    for (std::size_t c = first; c < end; ++c) {
        std::uint64_t feeds = 0;
        for (std::size_t k = 0; k < 2; ++k) {
            const __m256i v = _mm256_loadu_si256(
                reinterpret_cast<const __m256i *>(reader.buffer + c * CHUNK + 32 * k));
            feeds |= std::uint64_t{static_cast<unsigned>(
                         _mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n'))))}
                     << (32 * k);
            special = _mm256_or_si256(special, _mm256_cmpeq_epi8(v, _mm256_set1_epi8(CR)));
            special = _mm256_or_si256(special, _mm256_cmpeq_epi8(v, _mm256_set1_epi8(END_OF_TEXT)));
            zeros = _mm256_or_si256(zeros, _mm256_cmpeq_epi8(v, _mm256_setzero_si256()));
        }
        reader.feeds[c] = feeds;
    }
    return Survey{_mm256_movemask_epi8(special) != 0, _mm256_movemask_epi8(zeros) != 0};
}

// Asked among the static constructors, where the processor must be
// examined first.
const bool HAS_AVX2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#endif

// Marks the line feeds of buffer[0, last) in the bitmap and reports what
// needs care among the fresh bytes, buffer[fresh, last).
Survey mark_feeds(LineReader &reader, std::size_t fresh, std::size_t last) noexcept
{
    Survey found{false, false};
    const std::size_t chunks = (last + CHUNK - 1) / CHUNK;
    const std::size_t inner_first = std::min(fresh / CHUNK + (fresh % CHUNK != 0), chunks);
    const std::size_t inner_end = std::max(inner_first, last / CHUNK);
    for (std::size_t c = 0; c < inner_first; ++c)
        mark_edge_chunk(reader, c, fresh, last, found);
#if defined(VESTREL_AVX2)
    const Survey inner = HAS_AVX2 ? mark_inner_chunks_avx2(reader, inner_first, inner_end)
                                  : mark_inner_chunks(reader, inner_first, inner_end);
#else
    const Survey inner = mark_inner_chunks(reader, inner_first, inner_end);
#endif
    for (std::size_t c = inner_end; c < chunks; ++c)
        mark_edge_chunk(reader, c, fresh, last, found);
    found.cr_or_end = found.cr_or_end || inner.cr_or_end;
    found.zero = found.zero || inner.zero;
    return found;
}

// The offset of the first CR or 0x1A in p[0, n), or n.
std::size_t find_cr_or_end(const char *p, std::size_t n) noexcept
{
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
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
    if (got <= 0) {
        // The characters moved: their line feeds are marked anew, or marks
        // left from where they were would cut the last line.
        mark_feeds(reader, held, held);
        reader.failed = got < 0;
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
