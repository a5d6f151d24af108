// The line rules. The field parse is written out by hand: it runs on every
// line of a log of many gigabytes, and it must match "%s %s %c %d" exactly,
// which for this narrow pattern is easier to show by hand than to get out
// of the locale-dependent scanf family.
#include "log_line.h"

#include "fast_paths.h"
#include "text_word.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__) && !defined(VESTREL_NO_VECTOR)
#include <emmintrin.h>
#define VESTREL_SSE2_FIELDS 1
#endif

namespace {

struct SkipRule {
    std::size_t column;
    std::string_view text;
};

// Start-up notes, then the other threads; each compared case-sensitively
// over its own length at its column.
constexpr std::array SKIP_RULES{
    SkipRule{MESSAGE_COLUMN, "Server started"},
    SkipRule{MESSAGE_COLUMN, "Going on-line"},
    SkipRule{TAG_COLUMN, "Sorter"},
    SkipRule{TAG_COLUMN, "Send"},
    SkipRule{TAG_COLUMN, "Setup"},
};

// White space as the C library's formatted input knows it in the "C"
// locale; bytes from 0x80 up are never white space.
constexpr bool is_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

std::size_t skip_space(std::string_view line, std::size_t i) noexcept
{
    while (i < line.size() && is_space(line[i]))
        ++i;
    return i;
}

// One "%s": leading white space, then the run of other characters. Empty
// when the line has nothing but white space left.
std::string_view take_word(std::string_view line, std::size_t &i) noexcept
{
    i = skip_space(line, i);
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i]))
        ++i;
    return line.substr(start, i - start);
}

// The line before its message: a session number's digits end at
// MESSAGE_COLUMN, so that a digit that begins the message (a reply's code,
// or a client's command) never runs on into a full thread field's number.
std::string_view thread_field(std::string_view line) noexcept
{
    return line.substr(0, std::min(line.size(), MESSAGE_COLUMN));
}

// One "%d" into a signed 32-bit value. The magnitude is tracked in 64 bits
// and stops growing once it is past any 32-bit value, so that long runs of
// digits are read to their end without overflow.
bool take_number(std::string_view line, std::size_t &i, std::int32_t &value) noexcept
{
    constexpr std::int64_t LIMIT = std::int64_t{1} << 31;
    i = skip_space(line, i);
    bool negative = false;
    if (i < line.size() && (line[i] == '+' || line[i] == '-')) {
        negative = line[i] == '-';
        ++i;
    }
    if (i >= line.size() || !is_digit(line[i]))
        return false;
    std::int64_t magnitude = 0;
    for (; i < line.size() && is_digit(line[i]); ++i) {
        if (magnitude <= LIMIT)
            magnitude = magnitude * 10 + (line[i] - '0');
    }
    if (magnitude > (negative ? LIMIT : LIMIT - 1))
        return false;
    value = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
    return true;
}

// The first eight bytes of a rule's text as a little-endian word, with a
// mask of the bytes it covers.
struct RuleWord {
    std::size_t column;
    std::size_t length;
    std::uint64_t head;
    std::uint64_t mask;
};

constexpr std::array<RuleWord, SKIP_RULES.size()> RULE_WORDS = [] {
    std::array<RuleWord, SKIP_RULES.size()> words{};
    for (std::size_t r = 0; r < SKIP_RULES.size(); ++r) {
        const SkipRule &rule = SKIP_RULES[r];
        words[r] = RuleWord{rule.column, rule.text.size(), text_word(rule.text, 0),
                            text_word_mask(rule.text.size())};
    }
    return words;
}();
static_assert(TAG_COLUMN != MESSAGE_COLUMN);

// The usual session number: one to seven digits straight after the tag,
// with eight bytes of line from there on. Reads them as one word and adds
// them up without a loop (the digits' count differs from line to line, and
// a loop's exit on it is a branch mispredicted as often as not). False when
// the number is of another shape; the byte-by-byte parse then decides.
bool take_number_fast(std::string_view line, std::size_t &i, std::int32_t &value) noexcept
{
    if constexpr (std::endian::native != std::endian::little)
        return false;
    if (i + 8 > line.size() || i >= MESSAGE_COLUMN)
        return false;
    std::uint64_t word = 0;
    std::memcpy(&word, line.data() + i, 8);
    // Digits become 0 to 9; any other byte becomes 10 or more, or has its top
    // bit set. A carry out of one byte only disturbs the bytes after it.
    const std::uint64_t digits = word ^ 0x3030303030303030U;
    std::uint64_t other = ((digits + 0x7676767676767676U) | digits) & 0x8080808080808080U;
    // The message's first byte ends the number, digit or not.
    if (MESSAGE_COLUMN - i < 8)
        other |= std::uint64_t{0x80} << (8 * (MESSAGE_COLUMN - i));
    const int count = std::countr_zero(other) / 8;
    if (count == 0 || count == 8)
        return false;
    std::uint64_t v = digits << (8 * (8 - count));
    v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFU;
    v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFU;
    v = (v * 10000 + (v >> 32)) & 0xFFFFFFFFU;
    value = static_cast<std::int32_t>(v);
    i += static_cast<std::size_t>(count);
    return true;
}

// The rules' texts are short, so a byte loop beats a call to memcmp.
bool rule_matches(std::string_view line, const SkipRule &rule) noexcept
{
    if (line.size() < rule.column + rule.text.size() || line[rule.column] != rule.text[0])
        return false;
    for (std::size_t i = 1; i < rule.text.size(); ++i) {
        if (line[rule.column + i] != rule.text[i])
            return false;
    }
    return true;
}

// Bit i set when line[i] is white space, for i < 32; the line must hold 32
// bytes.
std::uint32_t space_mask(const char *p) noexcept
{
#if defined(VESTREL_SSE2_FIELDS)
    std::uint32_t mask = 0;
#pragma GCC unroll 8 // whole, so that every shift is a constant
    for (std::size_t half = 0; half < 2; ++half) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * half));
        const __m128i blank = _mm_cmpeq_epi8(v, _mm_set1_epi8(' '));
        // Tab to CR, 0x09 to 0x0D: v - 9 is at most 4 as an unsigned byte.
        const __m128i shifted = _mm_sub_epi8(v, _mm_set1_epi8('\t'));
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(shifted, _mm_set1_epi8(4)), shifted);
        const auto bits =
            static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_or_si128(blank, control)));
        mask |= bits << (16 * half);
    }
    return mask;
#else
    std::uint32_t mask = 0;
    for (int i = 0; i < 32; ++i)
        mask |= static_cast<std::uint32_t>(is_space(p[i])) << i;
    return mask;
#endif
}

// The first set bit of `mask` at or after `from`, or -1 when there is none
// below 32.
int next_bit(std::uint64_t mask, int from) noexcept
{
    const std::uint64_t rest = (mask & 0xFFFFFFFFU) >> from;
    return rest == 0 ? -1 : from + std::countr_zero(rest);
}

// The usual line has its date, time and tag within its first 32 bytes: find
// the runs from a mask of its white space instead of byte by byte. False
// when they do not all lie there; the byte-by-byte parse then decides.
bool find_stamps_fast(std::string_view line, LineFields &fields, std::size_t &tag_at,
                      FieldLayout &layout) noexcept
{
    if (line.size() < 32)
        return false;
    const std::uint32_t space = space_mask(line.data());
    if ((space & layout.cover) != layout.spaces) {
        const std::uint64_t text = ~space & 0xFFFFFFFFU;
        const int date_at = next_bit(text, 0);
        const int date_end = date_at < 0 ? -1 : next_bit(space, date_at);
        const int time_at = date_end < 0 ? -1 : next_bit(text, date_end);
        const int time_end = time_at < 0 ? -1 : next_bit(space, time_at);
        const int tag = time_end < 0 ? -1 : next_bit(text, time_end);
        if (tag < 0)
            return false;
        const std::uint32_t cover = tag == 31 ? ~0U : (2U << tag) - 1;
        constexpr int CUT = static_cast<int>(STAMP_CHARS);
        layout = FieldLayout{cover,   space & cover,
                             date_at, std::min(date_end - date_at, CUT),
                             time_at, std::min(time_end - time_at, CUT),
                             tag};
    }
    // Every place lies within the line's first 32 bytes.
    const auto at = [line](int i) { return line.data() + i; };
    const FieldLayout &l = layout;
    fields.date = std::string_view(at(l.date_at), static_cast<std::size_t>(l.date_size));
    fields.time = std::string_view(at(l.time_at), static_cast<std::size_t>(l.time_size));
    tag_at = static_cast<std::size_t>(l.tag);
    return true;
}

// The rule: each skip rule in order, byte by byte.
bool is_skipped_line_plain(std::string_view line) noexcept
{
    for (const SkipRule &rule : SKIP_RULES) {
        if (rule_matches(line, rule))
            return true;
    }
    return false;
}

bool is_skipped_line_fast(std::string_view line) noexcept
{
    // Every rule's first eight bytes at once, without a branch between the
    // rules. That settles a rule of up to eight bytes; a longer one that
    // matches so far compares the rest of its text.
    const std::uint64_t at_tag = text_word(line, TAG_COLUMN);
    const std::uint64_t at_message = text_word(line, MESSAGE_COLUMN);
    bool matched = false;
    bool longer = false;
    for (const RuleWord &rule : RULE_WORDS) {
        const std::uint64_t word = rule.column == TAG_COLUMN ? at_tag : at_message;
        const bool head =
            ((word & rule.mask) == rule.head) & (line.size() >= rule.column + rule.length);
        matched |= head & (rule.length <= 8);
        longer |= head & (rule.length > 8);
    }
    if (matched)
        return true;
    if (!longer)
        return false;
    return is_skipped_line_plain(line);
}

} // namespace

bool is_skipped_line(std::string_view line) noexcept
{
    return fast_paths() ? is_skipped_line_fast(line) : is_skipped_line_plain(line);
}

bool parse_fields(std::string_view line, LineFields &fields) noexcept
{
    std::size_t i = 0;
    fields.date = take_word(line, i);
    if (fields.date.empty())
        return false;
    fields.time = take_word(line, i);
    if (fields.time.empty())
        return false;
    fields.date = fields.date.substr(0, STAMP_CHARS);
    fields.time = fields.time.substr(0, STAMP_CHARS);
    i = skip_space(line, i);
    if (i >= line.size())
        return false;
    fields.tag = line[i++];
    return take_number(thread_field(line), i, fields.session_number);
}

bool parse_fields_fast(std::string_view line, LineFields &fields, FieldLayout &layout) noexcept
{
    std::size_t i = 0;
    if (!find_stamps_fast(line, fields, i, layout))
        return parse_fields(line, fields);
    fields.tag = line[i++];
    return take_number_fast(line, i, fields.session_number) ||
           take_number(thread_field(line), i, fields.session_number);
}

std::string_view message_text(std::string_view line) noexcept
{
    if (line.size() <= MESSAGE_COLUMN)
        return {};
    std::string_view message(line.data() + MESSAGE_COLUMN, line.size() - MESSAGE_COLUMN);
    if (message.back() == '\n')
        message.remove_suffix(1);
    return message;
}
