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

// What field_view gives back of a field of N bytes after copy_text(field,
// text): the text cut to the field's capacity less one, and then at its
// first zero byte. For a copy kept elsewhere, with its size.
template <std::size_t N> std::string_view stored_text(std::string_view text) noexcept
{
    const std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    const auto *zero =
        n > 0 ? static_cast<const char *>(std::memchr(text.data(), '\0', n)) : nullptr;
    return {text.data(), zero != nullptr ? static_cast<std::size_t>(zero - text.data()) : n};
}

// A text as a field of N bytes would hold it, kept with its size, so that
// its reader need not search for its end.
template <std::size_t N> struct KeptText {
    std::array<char, N - 1> bytes{};
    std::size_t size = 0;

    void keep(std::string_view text) noexcept
    {
        const std::string_view stored = stored_text<N>(text);
        if (!stored.empty()) // an empty text may have no data at all
            std::memcpy(bytes.data(), stored.data(), stored.size());
        size = stored.size();
    }
    std::string_view view() const noexcept { return {bytes.data(), size}; }
};

#endif
