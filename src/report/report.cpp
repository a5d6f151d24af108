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
char *put_masked(char *out, std::size_t size) noexcept
{
    return out + (terminal_output() ? mask_control_bytes(out, size) : size);
}

template <std::size_t N> char *put_field(char *out, const std::array<char, N> &field) noexcept
{
    const std::string_view text = field_view(field);
    std::memcpy(out, text.data(), text.size());
    return put_masked(out, text.size());
}

char *put_text(char *out, std::string_view text) noexcept
{
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

constexpr std::string_view RESULT_LABEL = "\n  Result ";
constexpr std::string_view FROM_LABEL = "\n  From ";
constexpr std::string_view TO_LABEL = "  To ";

// The longest a block's head and a To line can be: every text at the most
// its field holds.
constexpr std::size_t STAMP_CHARS_MAX = STAMP_FIELD_SIZE - 1;
constexpr std::size_t TEXT_CHARS_MAX = TEXT_FIELD_SIZE - 1;
constexpr std::size_t HEAD_ROOM = STAMP_CHARS_MAX + 1 + STAMP_CHARS_MAX + RESULT_LABEL.size() +
                                  TEXT_CHARS_MAX + FROM_LABEL.size() + TEXT_CHARS_MAX + 1;
constexpr std::size_t TO_ROOM = TO_LABEL.size() + TEXT_CHARS_MAX + 1;
static_assert(HEAD_ROOM <= MAX_RESERVE && TO_ROOM <= MAX_RESERVE);

} // namespace

void print_report(int index)
{
    const SessionRecord &record = record_at(index);
    char *const start = reserve_output(HEAD_ROOM);
    if (start == nullptr)
        return;
    char *out = put_field(start, record.date);
    *out++ = ' ';
    out = put_field(out, record.time);
    out = put_text(out, RESULT_LABEL);
    out = put_field(out, record.result);
    out = put_text(out, FROM_LABEL);
    out = put_field(out, record.sender);
    *out++ = '\n';
    commit_output(static_cast<std::size_t>(out - start));
    for (const RecipientNode *node = record.recipients; node != nullptr; node = node->next) {
        char *const line = reserve_output(TO_ROOM);
        if (line == nullptr)
            return;
        out = put_text(line, TO_LABEL);
        out = put_field(out, node->address);
        *out++ = '\n';
        commit_output(static_cast<std::size_t>(out - line));
    }
}
