// The compressed formats a log may come in, each known by the first bytes
// of its data, and a decoder for each that is read. A decoder turns one
// member (a gzip member, a zstd or lz4 frame, an xz, lzma or bzip2 stream,
// an lzip member) at a time into the log's bytes; what comes between
// members (padding, another member of any format, or a plain log) is the
// caller's to judge. Formats known by their magic but not read (lzop, zip,
// compress, 7z, rar) have no decoder: such input is refused, not read as a
// log.
#ifndef VESTREL_DECODERS_H
#define VESTREL_DECODERS_H

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

enum class DecodeStatus {
    MORE,       // the output is full, or all input was taken: call again
    MEMBER_END, // a member ended whole where the input now stands
    FAILED,     // damaged data, a failed check, or more memory than allowed
};

class Decoder {
  public:
    virtual ~Decoder() = default;
    // Decodes from `in` into `out`, moving each past what it took or made.
    // `in_ends` says that no input follows `in`, so that a member cut short
    // is FAILED rather than MORE.
    virtual DecodeStatus decode(std::span<const unsigned char> &in, std::span<char> &out,
                                bool in_ends) noexcept = 0;
    // Ready to decode another member after MEMBER_END. False when it cannot
    // be made ready (no memory).
    virtual bool restart() noexcept = 0;
    // Why the last FAILED came, in words that follow the member's name
    // (" needs more than 256 MiB of memory"), when it is more than damage;
    // empty for damaged data.
    virtual std::string_view why_failed() const noexcept { return {}; }
};

// The most bytes any format's magic needs.
inline constexpr std::size_t MAGIC_SIZE = 10;

struct ByteRange {
    unsigned char low;
    unsigned char high;
};

struct Format {
    std::string_view name;
    std::string_view member; // what one unit of it is called: "member", "frame", "stream"
    std::array<ByteRange, MAGIC_SIZE> magic; // the first `magic_size` bytes
    std::size_t magic_size;
    // Zero bytes after a member are padding, passed over, in units of
    // this many (0: the format has none); then only the input's end may
    // follow, or, with `more_after_padding`, another member too.
    std::size_t padding_unit;
    bool more_after_padding;
    // Whether its decoder gives the log faster than one thread reads the
    // lines: only then do block workers beside its decoder thread pay.
    bool outpaces_scan;
    // A decoder for the first member; nullptr when no memory is left. Null
    // for a format that is known but not read.
    std::unique_ptr<Decoder> (*make_decoder)() noexcept;
};

enum class Sniff {
    FOUND,     // `format` names the format
    PLAIN,     // no format's magic: the bytes are a plain log
    NEED_MORE, // the bytes begin some magic: more of them decide
};

// Judges the first bytes of an input. `head` holds all of the input's
// first bytes there are, or MAGIC_SIZE of them; when `head_ends`, no more
// follow.
Sniff sniff_format(std::span<const unsigned char> head, bool head_ends,
                   const Format *&format) noexcept;

// The most threads a decoder may use, for the tests and fuzz targets: 1
// keeps xz on the calling thread whatever the CPUs; 0, the default, leaves
// it to the CPUs for threads (base/cpus.h).
void set_decoder_threads(int most) noexcept;

// Whether an input whose first bytes these are, all of them or MAGIC_SIZE,
// is a plain log: sniff_format says PLAIN.
bool is_plain_head(std::span<const unsigned char> head, bool head_ends) noexcept;

#endif
