// The one log file the run reads: opened by the entry, which owns it, and
// closed when it goes out of scope, on every path that opened it.
#ifndef VESTREL_INPUT_FILE_H
#define VESTREL_INPUT_FILE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

class InputFile {
  public:
    InputFile() noexcept = default;
    ~InputFile() { (void)close(); }
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

    // Opens `path` for reading. False, with nothing open, when it cannot be
    // opened or names a directory.
    bool open(const char *path) noexcept;

    // Closes the file if it is open. False when the close reported an
    // error.
    bool close() noexcept;

    // A regular file, whose reads never wait.
    bool is_regular_file() const noexcept { return regular; }

    // True when a read would wait now: it is no regular file (a pipe, a
    // FIFO, a terminal) and has no data ready.
    bool would_wait() const noexcept;

    // Up to `capacity` bytes: the count, 0 at the end, or -1 when the read
    // failed (as it does once the file is closed). Touches nothing but the
    // file, so any one thread may call it.
    long read(char *buffer, std::size_t capacity) const noexcept;

    // The same, from byte `offset` of the file, which it does not move:
    // for threads that read blocks of one regular file side by side.
    long read_at(char *buffer, std::size_t capacity, std::uint64_t offset) const noexcept;

    // The same where the file holds the bytes in memory already; a read
    // that would wait for the disk, or that the file system cannot tell
    // so of, fails (-1) at once.
    long read_at_now(char *buffer, std::size_t capacity, std::uint64_t offset) const noexcept;

    // The file's size now; 0 when it cannot be told.
    std::uint64_t size() const noexcept;

  private:
    // Read by threads that may still be reading when the entry closes the
    // file: theirs then fails.
    std::atomic<int> fd{-1};
    bool regular = true;
};

// The read and wait tests over the InputFile that `context` points to, for
// the log source (input/log_source.h), and its read at an offset, for the
// block scan.
long read_input_file(void *context, char *buffer, std::size_t capacity) noexcept;
bool input_file_would_wait(void *context) noexcept;
long read_input_file_at(void *context, char *buffer, std::size_t capacity,
                        std::uint64_t offset) noexcept;
long read_input_file_at_now(void *context, char *buffer, std::size_t capacity,
                            std::uint64_t offset) noexcept;

#endif
