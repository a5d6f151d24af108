// The whole run through its entry, as the command line starts it: the
// bytes after two option bytes written to a regular file and to a pipe,
// each opened by name, judged by their first bytes (plain, compressed,
// refused) and read by the scan the plan chooses. Byte 0 chooses the
// workers (those of the CPUs, none, or one to three) and the level; byte 1
// whether xz keeps to one thread and whether the log is compressed first
// (in which format). Every way must give the same report and status as the
// single-threaded scan of the same bytes: a file and a pipe alike, at any
// worker count, damaged or cut compressed data included.
#include "entry/vestrel.h"
#include "harness.h"
#include "input/decoders.h"
#include "tracking/session_table.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <iterator>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace {

// The run of `argv[1]`, its report caught, and every helper gone after.
Summary run(const std::string &path, SpeedLevel level, int workers)
{
    std::string program = "vestrel";
    std::string argument = path;
    char *argv[] = {program.data(), argument.data(), nullptr};
    InputFile input_file;
    int status = 1;
    std::string output;
    session_table = SessionTable{}; // as at program start
    {
        CapturedOutput captured;
        status = run_vestrel(2, argv, level, workers, input_file);
        output = captured.text();
    }
    await_helpers();
    (void)input_file.close();
    return {output, status};
}

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

Summary as_file(std::string_view bytes, SpeedLevel level, int workers)
{
    const int fd = ::memfd_create("log", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        std::abort();
    const Summary summary = run(fd_path(fd), level, workers);
    ::close(fd);
    return summary;
}

Summary as_pipe(std::string_view bytes, SpeedLevel level, int workers)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        std::abort();
    // The writer stops at the first write the run no longer reads.
    std::thread writer([&bytes, fd = ends[1]] {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
            if (n <= 0)
                break;
            at += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    const Summary summary = run(fd_path(ends[0]), level, workers);
    ::close(ends[0]);
    writer.join();
    return summary;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/)
{
    std::signal(SIGPIPE, SIG_IGN); // the pipe's writer learns of a reader gone by EPIPE
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    constexpr int WORKERS[] = {WORKERS_FOR_THE_CPUS, 0, 1, 2, 3};
    const int workers = WORKERS[data[0] % std::size(WORKERS)];
    const SpeedLevel level = LEVELS[data[0] / 8 % LEVELS.size()];
    set_decoder_threads((data[1] & 1) != 0 ? 1 : 0);
    const std::string_view log(reinterpret_cast<const char *>(data) + 2, size - 2);
    const unsigned compression = (data[1] >> 1) % (std::size(COMPRESSIONS) + 1);
    const std::string bytes =
        compression == 0 ? std::string(log) : compress(COMPRESSIONS[compression - 1], log);
    const Summary single = summarise(MemorySource{bytes}, DEFAULT_BLOCK_SIZE, false, level);
    const Summary file = as_file(bytes, level, workers);
    const Summary pipe = as_pipe(bytes, level, workers);
    set_decoder_threads(0);
    if (file != single || pipe != single)
        std::abort();
    return 0;
}
