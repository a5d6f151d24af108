// The SSE2 level, for x86-64, where every processor has SSE2: the steps
// whose inputs are blocks, 32-byte heads or ten ids, done in 16-byte
// vectors. The only file that holds intrinsics.
#include "rules/levels.h"
#include "rules/word_parse.h"

#include <bit>
#include <emmintrin.h>

namespace {

constexpr std::size_t CHUNK = 64; // bytes a feed word covers

__m128i load(const char *p) noexcept
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

unsigned bits_of(__m128i bytes) noexcept { return static_cast<unsigned>(_mm_movemask_epi8(bytes)); }

// Bit i set where chunk[i] == byte.
std::uint64_t chunk_bits(const char *chunk, __m128i byte) noexcept
{
    std::uint64_t bits = 0;
#pragma GCC unroll 8 // whole, so that every shift is a constant
    for (std::size_t k = 0; k < 4; ++k)
        bits |= std::uint64_t{bits_of(_mm_cmpeq_epi8(load(chunk + 16 * k), byte))} << (16 * k);
    return bits;
}

// Bit i set when p[i] is white space (blank, or tab to CR), for i < 32.
std::uint32_t space_mask(const char *p) noexcept
{
    std::uint32_t mask = 0;
#pragma GCC unroll 8 // whole, so that every shift is a constant
    for (std::size_t half = 0; half < 2; ++half) {
        const __m128i v = load(p + 16 * half);
        const __m128i blank = _mm_cmpeq_epi8(v, _mm_set1_epi8(' '));
        // Tab to CR, 0x09 to 0x0D: v - 9 is at most 4 as an unsigned byte.
        const __m128i shifted = _mm_sub_epi8(v, _mm_set1_epi8('\t'));
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(shifted, _mm_set1_epi8(4)), shifted);
        mask |= bits_of(_mm_or_si128(blank, control)) << (16 * half);
    }
    return mask;
}

} // namespace

// In whole chunks: the bits past n are of no meaning, and no search looks
// at them.
void Sse2Level::mark_line_feeds(const char *text, std::size_t n, std::uint64_t *feeds) noexcept
{
    const __m128i feed = _mm_set1_epi8('\n');
    for (std::size_t c = 0; c * CHUNK < n; ++c)
        feeds[c] = chunk_bits(text + c * CHUNK, feed);
}

const char *Sse2Level::find_line_feed(const char *text, const std::uint64_t *feeds,
                                      std::size_t from, std::size_t n) noexcept
{
    if (n == 0)
        return nullptr;
    const std::size_t limit = from + n;
    std::size_t word = from / CHUNK;
    std::uint64_t bits = feeds[word] >> (from % CHUNK) << (from % CHUNK);
    while (bits == 0) {
        if (++word * CHUNK >= limit)
            return nullptr;
        bits = feeds[word];
    }
    const std::size_t at = word * CHUNK + static_cast<std::size_t>(std::countr_zero(bits));
    return at < limit ? text + at : nullptr;
}

bool Sse2Level::parse_fields(std::string_view line, LineFields &fields,
                             FieldLayout &layout) noexcept
{
    return word_parse::parse_fields<space_mask>(line, fields, layout);
}

int Sse2Level::find_session(const SessionIds &ids, std::int32_t number) noexcept
{
    // All ten are looked at, without an early exit (see the portable
    // level's); the lowest set bit is the lowest index.
    const __m128i key = _mm_set1_epi32(number);
    unsigned matches = 0;
#pragma GCC unroll 8 // whole, so that every shift is a constant
    for (std::size_t v = 0; v < SESSION_ID_SLOTS / 4; ++v) {
        const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i *>(ids.data() + 4 * v));
        matches |=
            static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(four, key))))
            << (4 * v);
    }
    matches &= (1U << MAX_SESSIONS) - 1;
    return matches == 0 ? NO_SESSION : std::countr_zero(matches);
}
