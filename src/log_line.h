// The columns and leading fields of one log line. A line is the text of one
// read (see log_reader.h): at most 1023 characters, possibly ending in its
// line feed. Every rule here looks at that text and nothing past it, so a
// column beyond the end of a short line holds empty text.
#ifndef VESTREL_LOG_LINE_H
#define VESTREL_LOG_LINE_H

#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr std::size_t TAG_COLUMN = 20;     // the thread field
inline constexpr std::size_t MESSAGE_COLUMN = 29; // the message text
inline constexpr char SESSION_TAG = 'S';
inline constexpr std::size_t STAMP_CHARS = 11; // longest date or time kept

// True when the line is a start-up note or belongs to another thread.
bool is_skipped_line(std::string_view line) noexcept;

struct LineFields {
    std::string_view date; // cut to STAMP_CHARS
    std::string_view time; // cut to STAMP_CHARS
    char tag;
    std::int32_t session_number;
};

// Reads date, time, tag character and session number from the start of the
// line, as "%s %s %c %d" would. False, with `fields` unspecified, when any
// of the four is missing or the number does not fit 32 bits.
bool parse_fields(std::string_view line, LineFields &fields) noexcept;

// The line from MESSAGE_COLUMN on, less one trailing line feed; empty for a
// line that ends before the column.
std::string_view message_text(std::string_view line) noexcept;

#endif
