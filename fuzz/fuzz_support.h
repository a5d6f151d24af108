// What the fuzz targets share: a log in memory handed to the reader in
// pieces of chosen sizes, and a whole summary run with its output caught.
#ifndef VESTREL_FUZZ_SUPPORT_H
#define VESTREL_FUZZ_SUPPORT_H

#include "log_reader.h"
#include "output.h"
#include "session_table.h"
#include "vestrel.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

struct PieceSource {
    std::string_view bytes;
    std::size_t offset = 0;
    std::uint32_t seed = 0; // 0: as much as is asked for; otherwise pieces of random size
};

inline long read_pieces(void *context, char *buffer, std::size_t capacity)
{
    auto &source = *static_cast<PieceSource *>(context);
    std::size_t n = std::min(capacity, source.bytes.size() - source.offset);
    if (source.seed != 0) {
        source.seed = source.seed * 1664525U + 1013904223U;
        n = std::min<std::size_t>(n, 1 + (source.seed >> 8) % 2000);
    }
    std::memcpy(buffer, source.bytes.data() + source.offset, n);
    source.offset += n;
    return static_cast<long>(n);
}

inline bool append_output(void *context, const char *data, std::size_t size)
{
    static_cast<std::string *>(context)->append(data, size);
    return true;
}

struct Summary {
    std::string output;
    int status;
    bool operator==(const Summary &) const = default;
};

// The report of `log`, read in blocks of `block_size` that the source fills
// in pieces chosen by `seed`.
inline Summary summarise(std::string_view log, std::size_t block_size, std::uint32_t seed)
{
    Summary summary{{}, 0};
    // As at program start: a record taken again shows its old texts, and
    // those must not leak from one run into the next.
    session_table = SessionTable{};
    set_output_sink(append_output, &summary.output);
    PieceSource source{log, 0, seed};
    std::vector<std::uint64_t> storage(reader_storage_words(block_size));
    summary.status = summarise_log(read_pieces, &source, storage, block_size);
    if (!flush_output())
        summary.status = 1;
    set_output_sink(nullptr, nullptr);
    return summary;
}

// The input as a log without stray CRs (what a text-mode reader sees of it
// anyway), and the same log with CR LF line ends.
struct LineEnds {
    std::string lf;
    std::string crlf;
};

inline LineEnds line_ends_of(std::string_view input)
{
    LineEnds ends;
    for (char c : input) {
        if (c != '\r')
            ends.lf += c;
    }
    for (char c : ends.lf) {
        if (c == '\n')
            ends.crlf += '\r';
        ends.crlf += c;
    }
    return ends;
}

// Whether the input's report stays the same with LF and with CR LF line
// ends, in one piece and read in blocks of `block_size` that arrive in
// pieces chosen by `seed`.
inline bool reports_agree(std::string_view input, std::size_t block_size, std::uint32_t seed)
{
    const LineEnds ends = line_ends_of(input);
    const Summary whole = summarise(ends.lf, DEFAULT_BLOCK_SIZE, 0);
    return summarise(ends.crlf, DEFAULT_BLOCK_SIZE, 0) == whole &&
           summarise(ends.lf, block_size, seed) == whole &&
           summarise(ends.crlf, block_size, seed) == whole;
}

#endif
