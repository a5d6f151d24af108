// bzip2 streams decoded a block at a time on several threads. A stream's
// blocks are independent: each begins with a 48-bit magic at any bit, and
// carries the CRC of what it decodes to. The decoder finds the magics in
// the bytes it takes, copies each span between two of them to a byte
// boundary as a stream of its own (a header, the block, an end mark whose
// combined CRC is the block's), and has helpers decode those side by side,
// while the calling thread hands the decoded blocks on in order.
//
// A magic may also stand by chance inside compressed data. A span is taken
// as a block only when it decodes whole with its CRC right, so that the
// next block begins where it ended; else the span to the next magic is
// tried, up to a bounded length. At the end mark the stream's combined CRC
// is checked. A stream that cannot be read so (damage, a cut, a block too
// long for the spans) is decoded from its first block not yet handed on by
// libbz2 alone, on the calling thread, fed that block's bits behind a
// header and a made-up block that keeps the combined CRC: so whatever the
// input, the decoded bytes, the place of a fault and its kind are those of
// the one-thread decoder.
//
// The bytes taken stop at each possible end mark until it is judged, so
// that a stream's end is found with nothing of what follows it taken.
// Memory is fixed when the decoder is made: BZIP2_BLOCKS_IN_FLIGHT(helpers)
// spans of up to a MiB each, with up to 2 MiB decoded for each (a block
// that decodes to more is decoded again as it is handed on), and each
// thread's libbz2 state of up to 3.6 MiB.
#ifndef VESTREL_BZIP2_BLOCKS_H
#define VESTREL_BZIP2_BLOCKS_H

#include "input/decoders.h"

#include <cstddef>
#include <memory>

// How many blocks are decoded, or held decoded, at once beside the one
// being handed on.
constexpr int bzip2_blocks_in_flight(int helpers) noexcept { return 2 * helpers + 2; }

// The longest span of a stream's bytes taken as one block: a block of
// bzip2 -9 takes at most about 905 kB.
inline constexpr std::size_t BZIP2_LONGEST_SPAN = (std::size_t{1} << 20) - 32;

// A decoder of bzip2 streams, one after another, with `helpers` threads
// beside the calling one (with none, the calling thread decodes each
// block, as the tests want it). A block longer than `longest_span` bytes
// (a shorter bound, for the tests) is decoded with the rest of its stream
// on the calling thread. Null when its memory cannot be had, or when
// helpers were wanted and none could start.
std::unique_ptr<Decoder>
make_bzip2_blocks_decoder(int helpers, std::size_t longest_span = BZIP2_LONGEST_SPAN) noexcept;

#endif
