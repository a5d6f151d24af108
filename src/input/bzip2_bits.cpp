#include "input/bzip2_bits.h"

#include <bzlib.h>

namespace bzip2_bits {

namespace {

// bzip2's CRC: CRC-32, MSB first, as each block states it.
constexpr std::uint32_t CRC_POLY = 0x04c11db7;

std::uint32_t crc_step(std::uint32_t crc, unsigned char byte) noexcept
{
    crc ^= static_cast<std::uint32_t>(byte) << 24;
    for (int i = 0; i < 8; ++i)
        crc = (crc & 0x80000000U) != 0 ? crc << 1 ^ CRC_POLY : crc << 1;
    return crc;
}

// The state before 32 steps that left `crc`: the polynomial's lowest bit
// is set, so each step can be undone.
std::uint32_t crc_unstep32(std::uint32_t crc) noexcept
{
    for (int i = 0; i < 32; ++i)
        crc = (crc & 1) != 0 ? ((crc ^ CRC_POLY) >> 1) | 0x80000000U : crc >> 1;
    return crc;
}

} // namespace

// Filler text and then four bytes that bring its CRC to `crc`, packed by
// libbz2 into a stream of one block, whose bits between the header and the
// end mark are the block; more filler moves where the block ends in a byte.
std::size_t made_up_block(std::uint32_t crc, unsigned bits_mod_8, BitWriter &writer) noexcept
{
    constexpr std::size_t MOST_FILLER = 64;
    std::array<unsigned char, MOST_FILLER + 4> text{};
    std::array<char, 512> packed{};
    for (std::size_t filler = 0; filler < MOST_FILLER; ++filler) {
        std::uint32_t state = 0xffffffffU;
        for (std::size_t i = 0; i < filler; ++i) {
            text[i] = static_cast<unsigned char>('a' + i % 26);
            state = crc_step(state, text[i]);
        }
        const std::uint32_t forced = crc_unstep32(~crc) ^ state;
        for (std::size_t i = 0; i < 4; ++i)
            text[filler + i] = static_cast<unsigned char>(forced >> (24 - 8 * i));
        unsigned packed_size = static_cast<unsigned>(packed.size());
        if (BZ2_bzBuffToBuffCompress(packed.data(), &packed_size,
                                     reinterpret_cast<char *>(text.data()),
                                     static_cast<unsigned>(filler + 4), 1, 0, 0) != BZ_OK)
            return 0;
        const auto *bytes = reinterpret_cast<const unsigned char *>(packed.data());
        // Its end mark: in the last byte's bits, before the padding.
        for (unsigned pad = 0; pad < 8; ++pad) {
            const std::uint64_t mark = std::uint64_t{packed_size} * 8 - pad - END_BITS;
            if ((std::uint64_t{bits_at(bytes, packed_size, mark, 24)} << 24 |
                 bits_at(bytes, packed_size, mark + 24, 24)) != END_MAGIC ||
                bits_at(bytes, packed_size, mark + MAGIC_BITS, CRC_BITS) != crc)
                continue;
            if ((mark % 8) != bits_mod_8)
                break;
            return put_bits(writer, bytes, packed_size, HEADER_BITS, mark) ? filler + 4 : 0;
        }
    }
    return 0;
}

} // namespace bzip2_bits
