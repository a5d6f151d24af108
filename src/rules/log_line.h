// The columns and leading fields of one log line. A line is the text of one
// read (see input/log_reader.h): at most 1023 characters, possibly ending
// in its line feed. Every rule looks at that text and nothing past it, so a
// column beyond the end of a short line holds empty text. The rules
// themselves are the speed levels' (rules/levels.h).
#ifndef VESTREL_LOG_LINE_H
#define VESTREL_LOG_LINE_H

#include "input/log_reader.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr char SESSION_TAG = 'S';
inline constexpr std::size_t STAMP_CHARS = 11; // longest date or time kept

// A line is skipped when one of these texts stands at its column, compared
// case-sensitively over the text's own length: the start-up notes, then the
// server's other threads.
struct SkipRule {
    std::size_t column;
    std::string_view text;
};
inline constexpr std::array SKIP_RULES{
    SkipRule{MESSAGE_COLUMN, "Server started"},
    SkipRule{MESSAGE_COLUMN, "Going on-line"},
    SkipRule{TAG_COLUMN, "Sorter"},
    SkipRule{TAG_COLUMN, "Send"},
    SkipRule{TAG_COLUMN, "Setup"},
};

// White space as the C library's formatted input knows it in the "C"
// locale: a blank, or tab to CR; bytes from 0x80 up never are.
constexpr bool is_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// What the field parse reads from the start of a line, as "%s %s %c %d"
// would, except that the number's digits end at MESSAGE_COLUMN, where the
// message begins: a digit there (a reply's code, or a client's command)
// never runs on into a full thread field's number.
struct LineFields {
    std::string_view date; // cut to STAMP_CHARS
    std::string_view time; // cut to STAMP_CHARS
    char tag;
    std::int32_t session_number;
};

// Where the date, time and tag of a line lay, kept by the scan from one
// line to the next for the levels that lean on it: the lines of one log
// nearly always share it. A value made with {} matches no line.
struct FieldLayout {
    std::uint32_t cover = 0;  // bits 0 to the tag's
    std::uint32_t spaces = 1; // the white space among them
    // Where the date and time begin, their lengths already cut to
    // STAMP_CHARS, and where the tag stands.
    int date_at = 0, date_size = 0, time_at = 0, time_size = 0, tag = 0;
};

// The line from MESSAGE_COLUMN on, less one trailing line feed; empty for a
// line that ends before the column.
constexpr std::string_view message_text(std::string_view line) noexcept
{
    if (line.size() <= MESSAGE_COLUMN)
        return {};
    std::string_view message = line.substr(MESSAGE_COLUMN);
    if (message.back() == '\n')
        message.remove_suffix(1);
    return message;
}

#endif
