// Texts in fixed-size fields: the one way a text reaches a field, cut to
// the field and terminated, and the way back out.
#ifndef VESTREL_FIELD_TEXT_H
#define VESTREL_FIELD_TEXT_H

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

// Copies `text` into `field`, cut to the field's capacity less one, and
// terminates it. The only way a text reaches a record or a node.
template <std::size_t N> void copy_text(std::array<char, N> &field, std::string_view text) noexcept
{
    static_assert(N > 0);
    const std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    if (n > 0) // an empty text may have no data at all
        std::memcpy(field.data(), text.data(), n);
    field[n] = '\0';
}

// The text held by a field, up to its zero byte.
template <std::size_t N> std::string_view field_view(const std::array<char, N> &field) noexcept
{
    const auto *end = static_cast<const char *>(std::memchr(field.data(), '\0', N));
    return {field.data(), end != nullptr ? static_cast<std::size_t>(end - field.data()) : N};
}

#endif
