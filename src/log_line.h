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
// line, as "%s %s %c %d" would, except that the number's digits end at
// MESSAGE_COLUMN, where the message begins. False, with `fields`
// unspecified, when any of the four is missing or the number does not fit
// 32 bits. Byte by byte: this is the rule.
bool parse_fields(std::string_view line, LineFields &fields) noexcept;

// Where the date, time and tag of a line lay, kept by the caller from one
// line to the next: the lines of one log nearly always share it. A value
// made with {} matches no line.
struct FieldLayout {
    std::uint32_t cover = 0;  // bits 0 to the tag's
    std::uint32_t spaces = 1; // the white space among them
    // Where the date and time begin, their lengths already cut to
    // STAMP_CHARS, and where the tag stands.
    int date_at = 0, date_size = 0, time_at = 0, time_size = 0, tag = 0;
};

// parse_fields, faster for the usual line: one compare of its first 32
// bytes' white space with `layout` confirms where its fields lie, and the
// session number is read a word at a time. Same answers for every line;
// `layout` is updated to the line's.
bool parse_fields_fast(std::string_view line, LineFields &fields, FieldLayout &layout) noexcept;

// The line from MESSAGE_COLUMN on, less one trailing line feed; empty for a
// line that ends before the column.
std::string_view message_text(std::string_view line) noexcept;

#endif
