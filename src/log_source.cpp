#include "log_source.h"

#include "output.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

int input_file = -1;

namespace {

// A regular file never makes a read wait; anything else (a pipe, a FIFO, a
// terminal, a socket, a character device) may.
bool input_may_wait = false;

// True when a read of input_file would wait now.
bool nothing_ready() noexcept
{
    pollfd ready{input_file, POLLIN, 0};
    int n = 0;
    do {
        n = ::poll(&ready, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n == 0;
}

} // namespace

bool open_input_file(const char *path) noexcept
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(fd);
        return false;
    }
#if defined(POSIX_FADV_SEQUENTIAL)
    if (S_ISREG(info.st_mode))
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    input_may_wait = !S_ISREG(info.st_mode);
    input_file = fd;
    return true;
}

bool close_input_file() noexcept
{
    if (input_file < 0)
        return true;
    const int fd = input_file;
    input_file = -1;
    return ::close(fd) == 0;
}

long read_input_file(void * /*context*/, char *buffer, std::size_t capacity) noexcept
{
    // A failed write is remembered by the output and ends the scan after
    // this line; it needs no answer here.
    if (input_may_wait && nothing_ready())
        (void)flush_output();
    for (;;) {
        const ssize_t n = ::read(input_file, buffer, capacity);
        if (n >= 0 || errno != EINTR)
            return static_cast<long>(n);
    }
}

// A compressed input: its raw bytes pass through a buffer of their own into
// the decoder, which writes the log's bytes straight into the reader's
// buffer.
struct Decoding {
    static constexpr std::size_t RAW_BLOCK_SIZE = std::size_t{128} * 1024;
    static constexpr std::size_t SCRATCH_SIZE = std::size_t{64} * 1024;

    const Format *format = nullptr;
    std::unique_ptr<Decoder> decoder;
    std::array<unsigned char, RAW_BLOCK_SIZE> raw;
    std::size_t begin = 0; // first raw byte not yet decoded
    std::size_t end = 0;   // one past the last raw byte held
    bool raw_ended = false;
    bool between_members = false; // a member has ended; another or nothing follows
    bool in_padding = false;      // zero bytes after the last member seen
    bool failed = false;
    std::array<char, SCRATCH_SIZE> scratch; // where the rest after a 0x1A is decoded
};
static_assert(Decoding::RAW_BLOCK_SIZE >= HEAD_SIZE, "the head is the first raw block");

LogSource::LogSource(ReadFunction read, void *context) noexcept : raw(read), raw_context(context) {}

LogSource::~LogSource() = default;

namespace {

// Reads more raw bytes after those held. False when the read failed.
bool refill_raw(LogSource &source, Decoding &d) noexcept
{
    if (d.begin > 0) {
        std::memmove(d.raw.data(), d.raw.data() + d.begin, d.end - d.begin);
        d.end -= d.begin;
        d.begin = 0;
    }
    if (d.end == d.raw.size())
        return false; // a decoder that takes nothing from a full block is stuck
    const long got = source.raw(source.raw_context, reinterpret_cast<char *>(d.raw.data() + d.end),
                                d.raw.size() - d.end);
    if (got < 0)
        return false;
    if (got == 0)
        d.raw_ended = true;
    d.end += static_cast<std::size_t>(got);
    return true;
}

// What follows a member: nothing, another member, or (for gzip) zero bytes
// to the end. True when decoding may go on; `over` is set at a clean end.
bool next_member(LogSource &source, Decoding &d, bool &over) noexcept
{
    for (;;) {
        if (d.begin == d.end) {
            if (d.raw_ended) {
                over = true;
                return true;
            }
            if (!refill_raw(source, d))
                return false;
            continue;
        }
        if (d.format->zero_padding && d.raw[d.begin] == 0) {
            d.in_padding = true;
            while (d.begin < d.end && d.raw[d.begin] == 0)
                ++d.begin;
            continue;
        }
        if (d.in_padding || !d.decoder->restart())
            return false;
        d.between_members = false;
        return true;
    }
}

long read_decoded(LogSource &source, Decoding &d, char *buffer, std::size_t capacity) noexcept
{
    while (!d.failed) {
        if (d.between_members) {
            bool over = false;
            d.failed = !next_member(source, d, over);
            if (over)
                return 0;
            continue;
        }
        if (d.begin == d.end && !d.raw_ended) {
            d.failed = !refill_raw(source, d);
            continue;
        }
        std::span<const unsigned char> in(d.raw.data() + d.begin, d.end - d.begin);
        std::span<char> out(buffer, capacity);
        const DecodeStatus status = d.decoder->decode(in, out, d.raw_ended);
        const std::size_t taken = (d.end - d.begin) - in.size();
        const std::size_t made = capacity - out.size();
        d.begin += taken;
        switch (status) {
        case DecodeStatus::FAILED:
            d.failed = true;
            break;
        case DecodeStatus::MEMBER_END:
            d.between_members = true;
            break;
        case DecodeStatus::MORE:
            // No step forward: the member is cut short when no input is
            // left to come, and otherwise needs more than is held.
            if (taken == 0 && made == 0)
                d.failed = d.raw_ended || !refill_raw(source, d);
            break;
        }
        if (made > 0)
            return static_cast<long>(made);
    }
    return -1;
}

// Reads the first raw bytes until they tell whether the input is
// compressed, and sets up its decoder if it is. False when a read failed
// or the decoder's memory could not be had.
bool judge(LogSource &source) noexcept
{
    source.judged = true;
    bool head_ends = false;
    const Format *format = nullptr;
    Sniff sniff = Sniff::NEED_MORE;
    while ((sniff = sniff_format({source.head.data(), source.head_size}, head_ends, format)) ==
           Sniff::NEED_MORE) {
        const long got = source.raw(source.raw_context,
                                    reinterpret_cast<char *>(source.head.data() + source.head_size),
                                    source.head.size() - source.head_size);
        if (got < 0)
            return false;
        head_ends = got == 0;
        source.head_size += static_cast<std::size_t>(got);
    }
    source.raw_ended = head_ends;
    if (sniff == Sniff::PLAIN)
        return true;
    source.decoding.reset(new (std::nothrow) Decoding);
    if (source.decoding == nullptr)
        return false;
    Decoding &d = *source.decoding;
    d.format = format;
    d.decoder = format->make_decoder();
    std::memcpy(d.raw.data(), source.head.data(), source.head_size);
    d.end = source.head_size;
    d.raw_ended = head_ends;
    return d.decoder != nullptr;
}

} // namespace

long read_log_source(void *context, char *buffer, std::size_t capacity) noexcept
{
    auto &source = *static_cast<LogSource *>(context);
    if (!source.judged && !judge(source))
        source.failed = true;
    if (source.failed)
        return -1;
    if (source.decoding != nullptr)
        return read_decoded(source, *source.decoding, buffer, capacity);
    if (source.head_given < source.head_size) {
        const std::size_t n = std::min(capacity, source.head_size - source.head_given);
        std::memcpy(buffer, source.head.data() + source.head_given, n);
        source.head_given += n;
        return static_cast<long>(n);
    }
    if (source.raw_ended)
        return 0;
    return source.raw(source.raw_context, buffer, capacity);
}

bool finish_log_source(LogSource &source) noexcept
{
    if (source.decoding == nullptr)
        return !source.failed;
    Decoding &d = *source.decoding;
    long got = 0;
    while ((got = read_decoded(source, d, d.scratch.data(), d.scratch.size())) > 0) {
    }
    return got == 0;
}
