// Helpers shared by the unit tests: an in-memory log that arrives in blocks
// of a chosen size, and a run of the whole summary with its output caught.
#ifndef VESTREL_TEST_SUPPORT_H
#define VESTREL_TEST_SUPPORT_H

#include "log_reader.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Hands out `bytes` at most `chunk` bytes a call; when `fail_after` is set,
// the read that would pass that offset fails instead.
struct MemorySource {
    std::string bytes;
    std::size_t chunk = DEFAULT_BLOCK_SIZE;
    std::size_t offset = 0;
    std::size_t fail_after = std::string::npos;
};

long read_memory(void *context, char *buffer, std::size_t capacity);

// A reader over `source` with its own storage.
struct TestReader {
    explicit TestReader(MemorySource &source, std::size_t block_size = DEFAULT_BLOCK_SIZE);
    std::vector<std::uint64_t> storage;
    LineReader reader;
};

// Every read's text, in order, until the end or a failure; `failed` tells
// which.
std::vector<std::string> read_all(std::string_view bytes, std::size_t block_size,
                                  bool *failed = nullptr);

struct RunResult {
    std::string output;
    int status;
};

// The summary of `source` read in blocks of `block_size`, with the table
// set up fresh and the output caught.
RunResult summarise(MemorySource source, std::size_t block_size = DEFAULT_BLOCK_SIZE);
RunResult summarise(std::string_view log, std::size_t block_size = DEFAULT_BLOCK_SIZE);

// Catches buffered output into a string for as long as it lives.
class CapturedOutput {
  public:
    CapturedOutput();
    ~CapturedOutput();
    CapturedOutput(const CapturedOutput &) = delete;
    CapturedOutput &operator=(const CapturedOutput &) = delete;
    // Flushes and returns everything written so far.
    const std::string &text();

  private:
    std::string text_;
};

#endif
