// The rest of a bzip2 stream decoded by libbz2 alone, from one of its
// blocks on, as the one-thread decoder would decode it: libbz2 is fed a
// header, a made-up block whose CRC is the combined CRC of the blocks
// before (so that the stream's own is checked as it would be) and which
// ends where the block begins in its byte (so that the input after the
// held bytes is given as it stands), then the block's bits and all that
// follows. The made-up block's decoded bytes are not handed on.
#ifndef VESTREL_BZIP2_TAIL_H
#define VESTREL_BZIP2_TAIL_H

#include "input/decoders.h"

#include <array>
#include <bzlib.h>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

class Bzip2Tail {
  public:
    Bzip2Tail() noexcept = default;
    ~Bzip2Tail() { close(); }
    Bzip2Tail(const Bzip2Tail &) = delete;
    Bzip2Tail &operator=(const Bzip2Tail &) = delete;

    // Starts at the block at bit `start` of a stream of blocks of `level`,
    // whose bytes from byte start / 8 on are held[0, held_size), and stay
    // there while it decodes; `combined` is the CRC of the blocks before.
    // `spill` (`spill_size` bytes) takes the made-up block's bytes. False
    // when libbz2 cannot have its memory.
    bool start(char level, std::uint32_t combined, std::uint64_t start, const unsigned char *held,
               std::size_t held_size, char *spill, std::size_t spill_size) noexcept;

    // As Decoder::decode, the held bytes first, then `in`.
    DecodeStatus decode(std::span<const unsigned char> &in, std::span<char> &out) noexcept;

    void close() noexcept;

    std::string_view why_failed() const noexcept { return why; }

  private:
    bz_stream stream{};
    bool open = false;
    std::array<unsigned char, 512> prefix{};
    std::size_t prefix_size = 0;
    std::size_t prefix_given = 0;
    const unsigned char *held = nullptr;
    std::size_t held_size = 0;
    std::size_t held_given = 0;
    char *spill = nullptr;
    std::size_t spill_size = 0;
    std::uint64_t discard = 0; // the made-up block's decoded bytes still to come
    std::string_view why;
};

#endif
