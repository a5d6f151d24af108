#include "report/report.h"

#include "base/output.h"
#include "tracking/session_table.h"

#include <array>
#include <cstring>
#include <string_view>

namespace {

// A text from the log, most often from the remote client. On a terminal its
// control bytes would be obeyed by the terminal of whoever watches the
// report, so there they show as '?', tab excepted; elsewhere every byte is
// kept, for the scripts that read the report.
char *put_text(char *out, std::string_view text) noexcept
{
    if (text.empty()) // an empty text may have no data at all
        return out;
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

char *put_field(char *out, std::string_view text) noexcept
{
    (void)put_text(out, text);
    return out + (terminal_output() ? mask_control_bytes(out, text.size()) : text.size());
}

static_assert(REPORT_HEAD_ROOM <= MAX_RESERVE && REPORT_LINE_ROOM <= MAX_RESERVE);

void print_made(std::string_view made, std::size_t room) noexcept
{
    char *const out = reserve_output(room);
    if (out == nullptr)
        return;
    std::memcpy(out, made.data(), made.size());
    commit_output(made.size());
}

} // namespace

char *format_report_head(char *out, std::string_view date, std::string_view time,
                         std::string_view result, std::string_view sender) noexcept
{
    out = put_field(out, date);
    *out++ = ' ';
    out = put_field(out, time);
    out = put_text(out, RESULT_LABEL);
    out = put_field(out, result);
    out = put_text(out, FROM_LABEL);
    out = put_field(out, sender);
    *out++ = '\n';
    return out;
}

char *format_report_line(char *out, std::string_view address) noexcept
{
    out = put_text(out, TO_LABEL);
    out = put_field(out, address);
    *out++ = '\n';
    return out;
}

void print_report(int index)
{
    const SessionRecord &record = record_at(index);
    char *const start = reserve_output(REPORT_HEAD_ROOM);
    if (start == nullptr)
        return;
    const char *end = format_report_head(start, field_view(record.date), field_view(record.time),
                                         field_view(record.result), field_view(record.sender));
    commit_output(static_cast<std::size_t>(end - start));
    for (const RecipientNode *node = record.recipients; node != nullptr; node = node->next) {
        char *const line = reserve_output(REPORT_LINE_ROOM);
        if (line == nullptr)
            return;
        end = format_report_line(line, field_view(node->address));
        commit_output(static_cast<std::size_t>(end - line));
    }
}

void print_made_report(std::string_view text, std::size_t head_size,
                       std::span<const std::uint8_t> line_sizes) noexcept
{
    // With room for the whole block and the largest reservation after it,
    // no reservation of print_report's inside the block would write the
    // buffer out: one copy does.
    static_assert(REPORT_LINE_ROOM <= REPORT_HEAD_ROOM);
    if (char *const out = room_in_output(text.size() + REPORT_HEAD_ROOM)) {
        std::memcpy(out, text.data(), text.size());
        commit_output(text.size());
        return;
    }
    print_made(text.substr(0, head_size), REPORT_HEAD_ROOM);
    text.remove_prefix(head_size);
    for (const std::uint8_t size : line_sizes) {
        print_made(text.substr(0, size), REPORT_LINE_ROOM);
        text.remove_prefix(size);
    }
}
