#include "input/input_file.h"

#include "base/failure.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr int PIPE_BUFFER_WANTED = 1 << 20;

} // namespace

bool InputFile::open(const char *path) noexcept
{
    (void)close();
    const int opened = ::open(path, O_RDONLY | O_CLOEXEC);
    if (opened < 0) {
        note_failure_errno(errno);
        return false;
    }
    struct stat info {};
    if (::fstat(opened, &info) != 0 || S_ISDIR(info.st_mode)) {
        note_failure_errno(S_ISDIR(info.st_mode) ? EISDIR : errno);
        ::close(opened);
        return false;
    }
#if defined(POSIX_FADV_SEQUENTIAL)
    if (S_ISREG(info.st_mode))
        (void)::posix_fadvise(opened, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
#if defined(F_SETPIPE_SZ)
    // A pipe's writer runs ahead of the reads by no more than the pipe's
    // buffer: at its 64 KiB, writer and reader take turns, and a log fed
    // through cat moves at a third of the speed it moves at with 1 MiB,
    // the most an unprivileged process may ask for by default. Refused,
    // the pipe works as it was.
    if (S_ISFIFO(info.st_mode))
        (void)::fcntl(opened, F_SETPIPE_SZ, PIPE_BUFFER_WANTED);
#endif
    regular = S_ISREG(info.st_mode);
    fd.store(opened, std::memory_order_relaxed);
    return true;
}

bool InputFile::close() noexcept
{
    const int closing = fd.exchange(-1);
    if (closing < 0 || ::close(closing) == 0)
        return true;
    note_failure_errno(errno);
    return false;
}

bool InputFile::would_wait() const noexcept
{
    if (regular)
        return false;
    pollfd ready{fd.load(std::memory_order_relaxed), POLLIN, 0};
    int n = 0;
    do {
        n = ::poll(&ready, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n == 0;
}

long InputFile::read(char *buffer, std::size_t capacity) const noexcept
{
    for (;;) {
        const ssize_t n = ::read(fd.load(std::memory_order_relaxed), buffer, capacity);
        if (n >= 0)
            return static_cast<long>(n);
        if (errno != EINTR) {
            note_failure_errno(errno);
            return -1;
        }
    }
}

long InputFile::read_at(char *buffer, std::size_t capacity, std::uint64_t offset) const noexcept
{
    for (;;) {
        const ssize_t n = ::pread(fd.load(std::memory_order_relaxed), buffer, capacity,
                                  static_cast<off_t>(offset));
        if (n >= 0)
            return static_cast<long>(n);
        if (errno != EINTR) {
            note_failure_errno(errno);
            return -1;
        }
    }
}

long InputFile::read_at_now(char *buffer, std::size_t capacity, std::uint64_t offset) const noexcept
{
#if defined(RWF_NOWAIT)
    iovec piece{buffer, capacity};
    for (;;) {
        const ssize_t n = ::preadv2(fd.load(std::memory_order_relaxed), &piece, 1,
                                    static_cast<off_t>(offset), RWF_NOWAIT);
        if (n >= 0 || errno != EINTR)
            return n < 0 ? -1 : static_cast<long>(n);
    }
#else
    (void)buffer;
    (void)capacity;
    (void)offset;
    return -1;
#endif
}

std::uint64_t InputFile::size() const noexcept
{
    struct stat info {};
    const int file = fd.load(std::memory_order_relaxed);
    if (file < 0 || ::fstat(file, &info) != 0 || info.st_size < 0)
        return 0;
    return static_cast<std::uint64_t>(info.st_size);
}

long read_input_file(void *context, char *buffer, std::size_t capacity) noexcept
{
    return static_cast<const InputFile *>(context)->read(buffer, capacity);
}

bool input_file_would_wait(void *context) noexcept
{
    return static_cast<const InputFile *>(context)->would_wait();
}

long read_input_file_at(void *context, char *buffer, std::size_t capacity,
                        std::uint64_t offset) noexcept
{
    return static_cast<const InputFile *>(context)->read_at(buffer, capacity, offset);
}

long read_input_file_at_now(void *context, char *buffer, std::size_t capacity,
                            std::uint64_t offset) noexcept
{
    return static_cast<const InputFile *>(context)->read_at_now(buffer, capacity, offset);
}
