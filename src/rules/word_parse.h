// The field parse of the portable and vector levels, over a mask of where
// white space lies among a line's first 32 bytes, which each level finds
// its own way. Included by those levels' files alone.
#ifndef VESTREL_WORD_PARSE_H
#define VESTREL_WORD_PARSE_H

#include "rules/levels.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace word_parse {

// The first set bit of `mask` at or after `from`, or -1 when there is none
// below 32.
inline int next_bit(std::uint64_t mask, int from) noexcept
{
    const std::uint64_t rest = (mask & 0xFFFFFFFFU) >> from;
    return rest == 0 ? -1 : from + std::countr_zero(rest);
}

// The usual line has its date, time and tag within its first 32 bytes: find
// the runs from a mask of its white space instead of byte by byte, and when
// the mask covers what the layout of the line before says, take that
// layout as it is. False when they do not all lie there.
inline bool find_stamps(std::string_view line, std::uint32_t space, LineFields &fields,
                        std::size_t &tag_at, FieldLayout &layout) noexcept
{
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
    fields.date = std::string_view(at(layout.date_at), static_cast<std::size_t>(layout.date_size));
    fields.time = std::string_view(at(layout.time_at), static_cast<std::size_t>(layout.time_size));
    tag_at = static_cast<std::size_t>(layout.tag);
    return true;
}

// The usual session number: one to seven digits straight after the tag,
// ended by a byte that is not a digit or by MESSAGE_COLUMN, with eight
// bytes of line from the first digit on. Reads them as one word and adds
// them up without a loop (the digits' count differs from line to line, and
// a loop's exit on it is a branch mispredicted as often as not). False when
// the number is of another shape; the plain parse then decides.
inline bool take_number(std::string_view line, std::size_t &i, std::int32_t &value) noexcept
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

// The whole parse; `space_mask` gives bit i set when p[i] is white space,
// for i < 32, from 32 readable bytes.
template <std::uint32_t (*space_mask)(const char *p) noexcept>
bool parse_fields(std::string_view line, LineFields &fields, FieldLayout &layout) noexcept
{
    std::size_t i = 0;
    if (line.size() < 32 || !find_stamps(line, space_mask(line.data()), fields, i, layout))
        return PlainLevel::parse_fields(line, fields, layout);
    fields.tag = line[i++];
    return take_number(line, i, fields.session_number) ||
           take_session_number(line, i, fields.session_number);
}

} // namespace word_parse

#endif
