// The report: one block per finished mail transaction, into the output
// buffer (base/output.h).
#ifndef VESTREL_REPORT_H
#define VESTREL_REPORT_H

#include "tracking/session_table.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// The labels between a block's texts.
inline constexpr std::string_view RESULT_LABEL = "\n  Result ";
inline constexpr std::string_view FROM_LABEL = "\n  From ";
inline constexpr std::string_view TO_LABEL = "  To ";

// The longest a block's head and a To line can be: every text at the most
// its field holds.
inline constexpr std::size_t REPORT_HEAD_ROOM = 2 * (STAMP_FIELD_SIZE - 1) + 1 +
                                                RESULT_LABEL.size() + 2 * (TEXT_FIELD_SIZE - 1) +
                                                FROM_LABEL.size() + 1;
inline constexpr std::size_t REPORT_LINE_ROOM = TO_LABEL.size() + (TEXT_FIELD_SIZE - 1) + 1;

// Prints the report block of the record at `index` and changes nothing:
// the date and time, "  Result " and the result, "  From " and the sender,
// and "  To " and the address of each recipient in the order named, each
// line ended by a line feed. On a terminal, control bytes of these texts
// show as '?' (base/output.h).
void print_report(int index);

// The same block made ahead, from the texts as the record would hold them
// (tracking/field_text.h), by a block worker: the head (the date and time,
// the Result and From lines) into REPORT_HEAD_ROOM bytes at `out`, and each
// To line into REPORT_LINE_ROOM bytes. Each returns the end of what it
// wrote.
char *format_report_head(char *out, std::string_view date, std::string_view time,
                         std::string_view result, std::string_view sender) noexcept;
char *format_report_line(char *out, std::string_view address) noexcept;

// A block made by the functions above: its head, then its To lines of
// `line_sizes` bytes each, one after another in `text`; printed as
// print_report prints its own, so the output buffer drains at the same
// bytes.
void print_made_report(std::string_view text, std::size_t head_size,
                       std::span<const std::uint8_t> line_sizes) noexcept;

#endif
