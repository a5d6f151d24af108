// Eight bytes of text as one number, for comparing short keywords a word at
// a time.
#ifndef VESTREL_TEXT_WORD_H
#define VESTREL_TEXT_WORD_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

// The eight bytes of `text` from `at` on as a little-endian word, the first
// byte lowest; bytes past the end of the text read as zero.
constexpr std::uint64_t text_word(std::string_view text, std::size_t at) noexcept
{
    std::uint64_t word = 0;
    if (!std::is_constant_evaluated() && std::endian::native == std::endian::little &&
        text.size() >= at + 8) {
        std::memcpy(&word, text.data() + at, 8);
        return word;
    }
    for (std::size_t i = at; i < text.size() && i < at + 8; ++i)
        word |= std::uint64_t{static_cast<unsigned char>(text[i])} << (8 * (i - at));
    return word;
}

// The bytes of a text_word that a text of `length` covers.
constexpr std::uint64_t text_word_mask(std::size_t length) noexcept
{
    return length >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * length)) - 1;
}

#endif
