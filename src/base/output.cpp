// The output buffer is large so that a long report costs one system call
// per 64 KiB rather than one per line.
#include "base/output.h"

#include "base/utf8.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

constexpr std::size_t OUTPUT_BUFFER_SIZE = std::size_t{64} * 1024;
static_assert(MAX_RESERVE <= OUTPUT_BUFFER_SIZE, "a reservation fits an empty buffer");

std::array<char, OUTPUT_BUFFER_SIZE> buffer;
std::size_t buffered = 0;
bool failed = false;
int failure = 0; // the failed write's errno; EIO for one that wrote nothing
// Read by block workers as they make reports, while the calling thread
// writes the buffer's count: on a cache line of its own, so that the
// count's writes do not take the line from under every worker's read.
struct alignas(64) TerminalFlag {
    bool on = false;
};
TerminalFlag terminal;

bool write_stdout(void * /*context*/, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            failure = n < 0 ? errno : EIO;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

OutputSink sink = write_stdout;
void *sink_context = nullptr;

void drain() noexcept
{
    if (buffered > 0 && !failed && !sink(sink_context, buffer.data(), buffered))
        failed = true;
    buffered = 0;
}

} // namespace

void write_text(std::string_view text) noexcept
{
    if (failed)
        return;
    while (!text.empty()) {
        if (buffered == buffer.size())
            drain();
        const std::size_t n = std::min(text.size(), buffer.size() - buffered);
        std::memcpy(buffer.data() + buffered, text.data(), n);
        buffered += n;
        text.remove_prefix(n);
    }
}

char *reserve_output(std::size_t size) noexcept
{
    if (buffered + size > buffer.size())
        drain();
    return failed ? nullptr : buffer.data() + buffered;
}

void commit_output(std::size_t size) noexcept { buffered += size; }

char *room_in_output(std::size_t size) noexcept
{
    return failed || size > buffer.size() - buffered ? nullptr : buffer.data() + buffered;
}

bool flush_output() noexcept
{
    drain();
    return !failed;
}

bool finish_output() noexcept
{
    drain();
    if (sink == write_stdout && ::close(STDOUT_FILENO) != 0 && !failed && errno != EBADF) {
        failure = errno;
        failed = true;
    }
    return !failed;
}

bool output_failed() noexcept { return failed; }

void say_output_failed() noexcept
{
    const std::string_view parts[] = {"vestrel: cannot write the report: ", std::strerror(failure)};
    std::array<char, 256> message{};
    std::size_t size = 0;
    for (std::string_view part : parts) {
        const std::size_t n = std::min(part.size(), message.size() - 1 - size);
        std::memcpy(message.data() + size, part.data(), n);
        size += n;
    }
    message[size++] = '\n';
    // One write, so that the line arrives whole; if it fails too, nothing
    // is left to say it on.
    (void)!::write(STDERR_FILENO, message.data(), size);
}

void set_terminal_output(bool on) noexcept { terminal.on = on; }

bool terminal_output() noexcept { return terminal.on; }

namespace {

bool is_c0_control(unsigned char byte) noexcept
{
    return (byte >= 0x01 && byte <= 0x08) || (byte >= 0x0B && byte <= 0x1F) || byte == 0x7F;
}

} // namespace

std::size_t mask_control_bytes(char *text, std::size_t size) noexcept
{
    std::size_t out = 0;
    for (std::size_t in = 0; in < size;) {
        const auto *p = reinterpret_cast<const unsigned char *>(text + in);
        const std::size_t sequence = utf8_sequence(p, size - in);
        if (sequence == 2 && p[0] == 0xC2 && p[1] <= 0x9F) {
            text[out++] = '?'; // a C1 control in UTF-8
            in += 2;
        } else if (sequence > 0) {
            for (std::size_t i = 0; i < sequence; ++i)
                text[out++] = text[in++];
        } else {
            // A byte of no UTF-8 sequence: 0x80 to 0x9F is the 8-bit form of a
            // C1 control, and 0x9B starts an escape sequence on a terminal in
            // 8-bit mode.
            text[out++] = is_c0_control(p[0]) || (p[0] >= 0x80 && p[0] <= 0x9F) ? '?' : text[in];
            ++in;
        }
    }
    return out;
}

void set_output_sink(OutputSink new_sink, void *context) noexcept
{
    sink = new_sink != nullptr ? new_sink : write_stdout;
    sink_context = context;
    buffered = 0;
    failed = false;
    failure = 0;
}
