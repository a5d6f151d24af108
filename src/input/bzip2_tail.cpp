#include "input/bzip2_tail.h"

#include "input/bzip2_bits.h"

#include <algorithm>

using namespace bzip2_bits;

namespace {

constexpr std::string_view NO_MEMORY = " cannot have the memory to decode it";

} // namespace

bool Bzip2Tail::start(char level, std::uint32_t combined, std::uint64_t start,
                      const unsigned char *held_bytes, std::size_t held_count, char *spill_to,
                      std::size_t spill_count) noexcept
{
    close();
    why = {};
    BitWriter writer(prefix.data(), prefix.size());
    (void)put_header(writer, level);
    discard = 0;
    const unsigned in_byte = static_cast<unsigned>(start % 8);
    if (combined != 0 || in_byte != 0) {
        discard = made_up_block(combined, in_byte, writer);
        if (discard == 0) {
            why = NO_MEMORY;
            return false;
        }
    }
    // The rest of the block's first byte completes the made-up block's last.
    const unsigned rest_of_byte = (8 - in_byte) % 8;
    if (rest_of_byte > 0)
        (void)writer.put(bits_at(held_bytes, held_count, in_byte, rest_of_byte), rest_of_byte);
    prefix_size = writer.finish();
    prefix_given = 0;
    held = held_bytes;
    held_size = held_count;
    held_given = rest_of_byte > 0 ? 1 : 0;
    spill = spill_to;
    spill_size = spill_count;
    stream = bz_stream{};
    open = BZ2_bzDecompressInit(&stream, 0, 0) == BZ_OK;
    if (!open)
        why = NO_MEMORY;
    return open;
}

void Bzip2Tail::close() noexcept
{
    if (open)
        BZ2_bzDecompressEnd(&stream);
    open = false;
}

DecodeStatus Bzip2Tail::decode(std::span<const unsigned char> &in, std::span<char> &out) noexcept
{
    for (;;) {
        const unsigned char *from = nullptr;
        std::size_t available = 0;
        bool from_input = false;
        if (prefix_given < prefix_size) {
            from = prefix.data() + prefix_given;
            available = prefix_size - prefix_given;
        } else if (held_given < held_size) {
            from = held + held_given;
            available = held_size - held_given;
        } else {
            from = in.data();
            available = in.size();
            from_input = true;
        }
        const bool discarding = discard > 0;
        char *to = discarding ? spill : out.data();
        const std::size_t room =
            discarding ? static_cast<std::size_t>(std::min<std::uint64_t>(spill_size, discard))
                       : out.size();
        const std::size_t in_size = std::min<std::size_t>(available, std::size_t{1} << 30);
        const std::size_t out_size = std::min<std::size_t>(room, std::size_t{1} << 30);
        // bzlib does not write through next_in; its interface only lacks const.
        stream.next_in = const_cast<char *>(reinterpret_cast<const char *>(from));
        stream.avail_in = static_cast<unsigned>(in_size);
        stream.next_out = to;
        stream.avail_out = static_cast<unsigned>(out_size);
        const int result = out_size == 0 ? BZ_OK : BZ2_bzDecompress(&stream);
        const std::size_t used = in_size - stream.avail_in;
        const std::size_t made = out_size - stream.avail_out;
        if (from_input)
            in = in.subspan(used);
        else if (prefix_given < prefix_size)
            prefix_given += used;
        else
            held_given += used;
        if (discarding)
            discard -= made;
        else
            out = out.subspan(made);
        if (result == BZ_STREAM_END) {
            close();
            return DecodeStatus::MEMBER_END;
        }
        if (result != BZ_OK) {
            why = result == BZ_MEM_ERROR ? NO_MEMORY : std::string_view{};
            return DecodeStatus::FAILED;
        }
        if ((!discarding && out.empty()) || (used == 0 && made == 0))
            return DecodeStatus::MORE;
    }
}
