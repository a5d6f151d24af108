// Standard output, buffered: every report line and message goes through
// here, in order. A write that fails is not retried: from then on output is
// dropped and output_failed() is true, so the run can end with status 1.
#ifndef VESTREL_OUTPUT_H
#define VESTREL_OUTPUT_H

#include <cstddef>
#include <string_view>

// Appends `text` to the buffer, writing the buffer out when it fills.
void write_text(std::string_view text) noexcept;

// The most reserve_output gives at once.
inline constexpr std::size_t MAX_RESERVE = 4096;

// Room for `size` bytes (at most MAX_RESERVE) at the end of the buffer, to
// be filled and then claimed with commit_output. Null once a write has
// failed.
char *reserve_output(std::size_t size) noexcept;
void commit_output(std::size_t size) noexcept;

// The same, but only where the buffer has room for `size` bytes now: null,
// with nothing written out, where it has not, and once a write has failed.
char *room_in_output(std::size_t size) noexcept;

// Writes out what is buffered. False if this or any earlier write failed.
bool flush_output() noexcept;

// The end of the report: writes out what is buffered and, for standard
// output (the default sink), closes it, so that whoever reads it sees its
// end at once. False if this or any earlier write failed, or the close
// did.
bool finish_output() noexcept;

// True once a write has failed.
bool output_failed() noexcept;

// The one word on standard error: the report could not be written, and
// why (the failed write's errno). Standard output cannot carry it, and a cron job that mails what a
// command prints would otherwise mail nothing.
void say_output_failed() noexcept;

// Whether standard output is a terminal, where each line's output goes out
// at once and log texts show their control bytes as '?'. Off by default.
void set_terminal_output(bool on) noexcept;
bool terminal_output() noexcept;

// Replaces each byte of text[0, size) in 0x01-0x08, 0x0B-0x1F or 0x7F, each
// UTF-8 form of a C1 control (C2 80 to C2 9F), and each byte 0x80 to 0x9F
// that is no part of a well-formed UTF-8 sequence (the 8-bit form of a C1
// control), with one '?': everything a terminal would obey but the tab
// (some take U+009B, or a lone 0x9B, for the start of an escape sequence).
// UTF-8 text stays as it is, its continuation bytes included. Returns the
// text's new size, never more than `size`.
std::size_t mask_control_bytes(char *text, std::size_t size) noexcept;

// Where buffered output goes: `sink` receives each filled buffer and
// returns false when it could not take it all. The default writes to file
// descriptor 1. nullptr restores the default. Discards anything buffered
// and clears the failure.
using OutputSink = bool (*)(void *context, const char *data, std::size_t size);
void set_output_sink(OutputSink sink, void *context) noexcept;

#endif
