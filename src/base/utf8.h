// Well-formed UTF-8, as the terminal's mask and the test for a log's text
// both need it.
#ifndef VESTREL_UTF8_H
#define VESTREL_UTF8_H

#include <cstddef>

// The length of the well-formed UTF-8 sequence of two bytes or more that
// begins p[0, n), or 0 when none does: a lead byte and the continuation
// bytes it calls for, with no overlong form, surrogate or code point past
// U+10FFFF.
constexpr std::size_t utf8_sequence(const unsigned char *p, std::size_t n) noexcept
{
    std::size_t length = 0;
    unsigned char low = 0x80; // the range of the byte after the lead
    unsigned char high = 0xBF;
    if (p[0] >= 0xC2 && p[0] <= 0xDF) {
        length = 2;
    } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
        length = 3;
        low = p[0] == 0xE0 ? 0xA0 : low;
        high = p[0] == 0xED ? 0x9F : high;
    } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
        length = 4;
        low = p[0] == 0xF0 ? 0x90 : low;
        high = p[0] == 0xF4 ? 0x8F : high;
    }
    if (length == 0 || n < length || p[1] < low || p[1] > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF)
            return 0;
    }
    return length;
}

#endif
