/*
 * Feeds logs from memory to the line reader and the whole summary, and catches what they print.
 * The bytes are copied into a MemorySource, whose offset read_memory moves on with each call. The
 * output sink is a global setting, so summarise holds a CapturedOutput for the length of the run
 * and takes the text, flushed, once the status is known.
 */
#include "test_support.h"

#include "output.h"
#include "session_table.h"
#include "vestrel.h"

#include <algorithm>
#include <cstring>

long read_memory(void *context, char *buffer, std::size_t capacity)
{
    auto &source = *static_cast<MemorySource *>(context);
    // At the end of the bytes n is 0, which is returned as such. A failing read leaves the offset
    // alone: with fail_after 10, offset 8 and n 4, 12 passes 10 and the result is -1.
    std::size_t n = std::min({capacity, source.chunk, source.bytes.size() - source.offset});
    if (source.fail_after != std::string::npos && source.offset + n > source.fail_after)
        return -1;
    std::memcpy(buffer, source.bytes.data() + source.offset, n);
    source.offset += n;
    return static_cast<long>(n);
}

// The storage is declared before the reader and so is built first, as the reader works in it. The
// source is kept by address and must outlive the reader.
TestReader::TestReader(MemorySource &source, std::size_t block_size)
    : storage(reader_storage_words(block_size)),
      reader(make_line_reader(read_memory, &source, storage, block_size))
{
}

std::vector<std::string> read_all(std::string_view bytes, std::size_t block_size, bool *failed)
{
    MemorySource source{std::string(bytes), block_size};
    TestReader test(source, block_size);
    std::vector<std::string> reads;
    std::string_view line;
    ReadStatus status = ReadStatus::LINE;
    while ((status = read_line(test.reader, line)) == ReadStatus::LINE)
        reads.emplace_back(line);
    if (failed != nullptr)
        *failed = status == ReadStatus::FAILED;
    return reads;
}

namespace {

bool append_to_string(void *context, const char *data, std::size_t size)
{
    static_cast<std::string *>(context)->append(data, size);
    return true;
}

} // namespace

CapturedOutput::CapturedOutput() { set_output_sink(append_to_string, &text_); }

CapturedOutput::~CapturedOutput() { set_output_sink(nullptr, nullptr); }

const std::string &CapturedOutput::text()
{
    flush_output();
    return text_;
}

RunResult summarise(MemorySource source, std::size_t block_size)
{
    CapturedOutput output;
    std::vector<std::uint64_t> storage(reader_storage_words(block_size));
    const int status = summarise_log(read_memory, &source, storage, block_size);
    return {output.text(), status};
}

RunResult summarise(std::string_view log, std::size_t block_size)
{
    return summarise(MemorySource{std::string(log), block_size}, block_size);
}
