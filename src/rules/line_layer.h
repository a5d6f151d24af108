// The line layer at a speed level: from a line's text to a session line's
// fields and message, or nothing. Both scans, and the benchmark's stages,
// run a line through it before anything is tracked.
#ifndef VESTREL_LINE_LAYER_H
#define VESTREL_LINE_LAYER_H

#include "rules/log_line.h"

#include <string_view>

// False for a line that the skip rules drop, whose fields do not parse,
// or that the tag filter drops; otherwise its fields and its message text.
// `layout` is the line before's, for the field parse.
template <class Level>
bool read_session_line(std::string_view line, FieldLayout &layout, LineFields &fields,
                       std::string_view &message) noexcept
{
    if (Level::is_skipped_line(line) || !Level::parse_fields(line, fields, layout))
        return false;
    message = message_text(line);
    return fields.tag == SESSION_TAG;
}

#endif
