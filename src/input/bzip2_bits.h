// The bits of a bzip2 stream, as the block decoder finds and rewrites
// them: MSB first, a 32-bit header ("BZh" and the level), then blocks,
// each opening with a 48-bit magic at any bit and the 32-bit CRC of what
// it decodes to, then an end mark with the CRC of them all, and zero bits
// to the byte's end.
#ifndef VESTREL_BZIP2_BITS_H
#define VESTREL_BZIP2_BITS_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace bzip2_bits {

constexpr std::uint64_t BLOCK_MAGIC = 0x314159265359;
constexpr std::uint64_t END_MAGIC = 0x177245385090;
constexpr unsigned MAGIC_BITS = 48;
constexpr std::uint64_t MAGIC_MASK = (std::uint64_t{1} << MAGIC_BITS) - 1;
constexpr unsigned CRC_BITS = 32;
constexpr std::uint64_t HEADER_BITS = 32;                 // "BZh" and the level
constexpr std::uint64_t END_BITS = MAGIC_BITS + CRC_BITS; // the end mark and the combined CRC
// No block is shorter: its magic, CRC, the randomised bit, the origin
// pointer, the map of bytes used, the table and selector counts.
constexpr std::uint64_t LEAST_BLOCK_BITS = MAGIC_BITS + CRC_BITS + 1 + 24 + 16 + 16 + 3 + 15;

// The stream's CRC after one more block's.
constexpr std::uint32_t combine_crc(std::uint32_t combined, std::uint32_t block) noexcept
{
    return (combined << 1 | combined >> 31) ^ block;
}

// Which bytes stand just before the last byte of a magic that ends at any
// bit of it: the only ones after which the magics need be looked for.
constexpr std::array<bool, 256> MAGIC_PENULTIMATE = [] {
    std::array<bool, 256> table{};
    for (const std::uint64_t magic : {BLOCK_MAGIC, END_MAGIC})
        for (unsigned k = 0; k < 8; ++k)
            table[((magic << k) >> 8) & 0xff] = true;
    return table;
}();

// Bits appended MSB first to a bounded buffer.
class BitWriter {
  public:
    BitWriter(unsigned char *to, std::size_t capacity) noexcept : bytes(to), room(capacity) {}

    // The low `n` bits of `value`, n at most 32. False when they do not fit.
    bool put(std::uint64_t value, unsigned n) noexcept
    {
        held = held << n | (value & ((std::uint64_t{1} << n) - 1));
        count += n;
        while (count >= 8) {
            if (size == room)
                return false;
            count -= 8;
            bytes[size++] = static_cast<unsigned char>(held >> count);
        }
        return true;
    }

    // The bytes written, the last filled out with zero bits; 0 when they
    // did not fit.
    std::size_t finish() noexcept
    {
        if (count > 0 && !put(0, 8 - count))
            return 0;
        return size;
    }

  private:
    unsigned char *bytes;
    std::size_t room;
    std::size_t size = 0;
    std::uint64_t held = 0;
    unsigned count = 0;
};

// A stream's header for blocks of `level` ('1' to '9').
inline bool put_header(BitWriter &writer, char level) noexcept
{
    return writer.put(std::uint32_t{'B'} << 24 | std::uint32_t{'Z'} << 16 |
                          std::uint32_t{'h'} << 8 | static_cast<unsigned char>(level),
                      32);
}

// The `n` bits (at most 32) at bit `at` of bytes[0, size); zero past the
// end.
inline std::uint32_t bits_at(const unsigned char *bytes, std::size_t size, std::uint64_t at,
                             unsigned n) noexcept
{
    const std::size_t first = static_cast<std::size_t>(at / 8);
    std::uint64_t window = 0;
    for (std::size_t i = 0; i < 5; ++i)
        window = window << 8 | (first + i < size ? bytes[first + i] : 0);
    const unsigned shift = 40 - static_cast<unsigned>(at % 8) - n;
    return static_cast<std::uint32_t>((window >> shift) & ((std::uint64_t{1} << n) - 1));
}

// Bits [from, to) of bytes[0, size), appended to `writer`. False when they
// do not fit.
inline bool put_bits(BitWriter &writer, const unsigned char *bytes, std::size_t size,
                     std::uint64_t from, std::uint64_t to) noexcept
{
    for (std::uint64_t at = from; at < to; at += 32) {
        const unsigned n = to - at < 32 ? static_cast<unsigned>(to - at) : 32;
        if (!writer.put(bits_at(bytes, size, at, n), n))
            return false;
    }
    return true;
}

// Writes after a header a made-up block that decodes to bytes whose CRC is
// `crc`, and that ends `bits_mod_8` bits into a byte: how many bytes it
// decodes to, or 0 when none could be made (libbz2 had no memory to pack
// it).
std::size_t made_up_block(std::uint32_t crc, unsigned bits_mod_8, BitWriter &writer) noexcept;

} // namespace bzip2_bits

#endif
