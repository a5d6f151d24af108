#include "log_source.h"

#include "output.h"

#include <cerrno>
#include <fcntl.h>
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
