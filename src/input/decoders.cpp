// One class per library, each holding that library's stream state. The
// limits that keep a crafted file from taking the machine's memory are set
// here: zstd's default window limit, and a memory limit for xz.
#include "input/decoders.h"

#include "base/cpus.h"

#include <bzlib.h>
#include <isa-l/igzip_lib.h>
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>

namespace {

// The libraries count in 32-bit sizes (isa-l, bzip2); no call is given
// more than this.
constexpr std::size_t MAX_CALL = std::size_t{1} << 30;

std::size_t capped(std::size_t size) noexcept { return size < MAX_CALL ? size : MAX_CALL; }

// Byte pointers for the C interfaces, which take unsigned input and give
// char-sized output.
unsigned char *out_bytes(std::span<char> out) noexcept
{
    return reinterpret_cast<unsigned char *>(out.data());
}

// gzip through isa-l's inflate, which reads each member's header, checks
// its CRC-32 and length, and stops at its end.
class GzipDecoder final : public Decoder {
  public:
    GzipDecoder() noexcept { restart(); }

    DecodeStatus decode(std::span<const unsigned char> &in, std::span<char> &out,
                        bool /*in_ends*/) noexcept override
    {
        // isa-l does not write through next_in; its interface only lacks const.
        const std::size_t in_size = capped(in.size());
        const std::size_t out_size = capped(out.size());
        state.next_in = const_cast<std::uint8_t *>(in.data());
        state.avail_in = static_cast<std::uint32_t>(in_size);
        state.next_out = out_bytes(out);
        state.avail_out = static_cast<std::uint32_t>(out_size);
        const int result = isal_inflate(&state);
        // On some faults isa-l leaves more input "available" than it was
        // given; nothing of such a call is trusted.
        if (state.avail_in > in_size || state.avail_out > out_size)
            return DecodeStatus::FAILED;
        in = in.subspan(in_size - state.avail_in);
        out = out.subspan(out_size - state.avail_out);
        if (result != ISAL_DECOMP_OK)
            return DecodeStatus::FAILED;
        return state.block_state == ISAL_BLOCK_FINISH ? DecodeStatus::MEMBER_END
                                                      : DecodeStatus::MORE;
    }

    bool restart() noexcept override
    {
        isal_inflate_init(&state);
        state.crc_flag = ISAL_GZIP;
        return true;
    }

  private:
    inflate_state state{};
};

// zstd: one context decodes frame after frame; the default window limit
// stands, so a frame that asks for a larger window fails.
class ZstdDecoder final : public Decoder {
  public:
    ZstdDecoder() noexcept : context(ZSTD_createDCtx()) {}
    ~ZstdDecoder() override { ZSTD_freeDCtx(context); }
    ZstdDecoder(const ZstdDecoder &) = delete;
    ZstdDecoder &operator=(const ZstdDecoder &) = delete;

    bool ready() const noexcept { return context != nullptr; }

    DecodeStatus decode(std::span<const unsigned char> &in, std::span<char> &out,
                        bool /*in_ends*/) noexcept override
    {
        ZSTD_inBuffer input{in.data(), in.size(), 0};
        ZSTD_outBuffer output{out.data(), out.size(), 0};
        const std::size_t result = ZSTD_decompressStream(context, &output, &input);
        in = in.subspan(input.pos);
        out = out.subspan(output.pos);
        if (ZSTD_isError(result) != 0)
            return DecodeStatus::FAILED;
        return result == 0 ? DecodeStatus::MEMBER_END : DecodeStatus::MORE;
    }

    bool restart() noexcept override
    {
        return ZSTD_isError(ZSTD_DCtx_reset(context, ZSTD_reset_session_only)) == 0;
    }

  private:
    ZSTD_DCtx *context;
};

// xz: one stream is one member; the stream padding between streams is the
// caller's, as what follows any member is (input/log_source.h). A file
// of many blocks (as xz -T writes them) is decoded on as many threads as
// there are CPUs, up to XZ_THREADS; one of a single block, or on one CPU,
// on the calling thread alone. Either way a stream that would need more
// than XZ_MEMORY_LIMIT is refused when its headers are read, before any
// of that memory is taken: a dictionary of 1.5 GiB is damage.
constexpr std::uint64_t XZ_MEMORY_LIMIT = std::uint64_t{256} << 20;
constexpr int XZ_THREADS = 8;

class XzDecoder final : public Decoder {
  public:
    XzDecoder() noexcept { started = start(); }
    ~XzDecoder() override { lzma_end(&stream); }
    XzDecoder(const XzDecoder &) = delete;
    XzDecoder &operator=(const XzDecoder &) = delete;

    bool ready() const noexcept { return started; }

    DecodeStatus decode(std::span<const unsigned char> &in, std::span<char> &out,
                        bool in_ends) noexcept override
    {
        stream.next_in = in.data();
        stream.avail_in = in.size();
        stream.next_out = out_bytes(out);
        stream.avail_out = out.size();
        const lzma_ret result = lzma_code(&stream, in_ends ? LZMA_FINISH : LZMA_RUN);
        in = in.subspan(in.size() - stream.avail_in);
        out = out.subspan(out.size() - stream.avail_out);
        if (result == LZMA_STREAM_END)
            return DecodeStatus::MEMBER_END;
        return result == LZMA_OK ? DecodeStatus::MORE : DecodeStatus::FAILED;
    }

    bool restart() noexcept override
    {
        lzma_end(&stream);
        return started = start();
    }

  private:
    bool start() noexcept
    {
        stream = LZMA_STREAM_INIT;
        const int threads = std::min(usable_cpus(), XZ_THREADS);
        if (threads < 2)
            return lzma_stream_decoder(&stream, XZ_MEMORY_LIMIT, 0) == LZMA_OK;
        lzma_mt options{};
        options.threads = static_cast<std::uint32_t>(threads);
        // Fewer threads rather than more memory, and the same refusal as
        // on one thread.
        options.memlimit_threading = XZ_MEMORY_LIMIT;
        options.memlimit_stop = XZ_MEMORY_LIMIT;
        return lzma_stream_decoder_mt(&stream, &options) == LZMA_OK;
    }

    lzma_stream stream = LZMA_STREAM_INIT;
    bool started = false;
};

// bzip2: one stream per context; the next stream needs a fresh one.
class Bzip2Decoder final : public Decoder {
  public:
    Bzip2Decoder() noexcept { started = start(); }
    ~Bzip2Decoder() override
    {
        if (started)
            BZ2_bzDecompressEnd(&stream);
    }
    Bzip2Decoder(const Bzip2Decoder &) = delete;
    Bzip2Decoder &operator=(const Bzip2Decoder &) = delete;

    bool ready() const noexcept { return started; }

    DecodeStatus decode(std::span<const unsigned char> &in, std::span<char> &out,
                        bool /*in_ends*/) noexcept override
    {
        // bzlib does not write through next_in; its interface only lacks const.
        stream.next_in = const_cast<char *>(reinterpret_cast<const char *>(in.data()));
        const std::size_t in_size = capped(in.size());
        const std::size_t out_size = capped(out.size());
        stream.avail_in = static_cast<unsigned>(in_size);
        stream.next_out = out.data();
        stream.avail_out = static_cast<unsigned>(out_size);
        const int result = BZ2_bzDecompress(&stream);
        if (stream.avail_in > in_size || stream.avail_out > out_size)
            return DecodeStatus::FAILED;
        in = in.subspan(in_size - stream.avail_in);
        out = out.subspan(out_size - stream.avail_out);
        if (result == BZ_STREAM_END)
            return DecodeStatus::MEMBER_END;
        return result == BZ_OK ? DecodeStatus::MORE : DecodeStatus::FAILED;
    }

    bool restart() noexcept override
    {
        if (started)
            BZ2_bzDecompressEnd(&stream);
        return started = start();
    }

  private:
    bool start() noexcept
    {
        stream = bz_stream{};
        return BZ2_bzDecompressInit(&stream, 0, 0) == BZ_OK;
    }

    bz_stream stream{};
    bool started = false;
};

template <class D> std::unique_ptr<Decoder> make() noexcept
{
    std::unique_ptr<D> decoder(new (std::nothrow) D);
    if (decoder == nullptr)
        return nullptr;
    if constexpr (requires { decoder->ready(); }) {
        if (!decoder->ready())
            return nullptr;
    }
    return decoder;
}

constexpr ByteRange is(unsigned char byte) noexcept { return {byte, byte}; }

// A magic of fixed bytes, then the given ranges.
constexpr std::array<ByteRange, MAGIC_SIZE> magic_of(std::string_view bytes) noexcept
{
    std::array<ByteRange, MAGIC_SIZE> magic{};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        magic[i] = is(static_cast<unsigned char>(bytes[i]));
    return magic;
}

constexpr std::array<ByteRange, MAGIC_SIZE> with(std::array<ByteRange, MAGIC_SIZE> magic,
                                                 std::size_t at, ByteRange range) noexcept
{
    magic[at] = range;
    return magic;
}

using namespace std::string_view_literals;

// The whole list of formats. gzip's fourth byte is its flags, whose top
// three bits are reserved and zero; bzip2's is its block size, 1 to 9, and
// a block or the end of the stream follows, each with its own magic. Zero
// bytes after a gzip member end the input (as gzip itself reads them); xz
// has stream padding, in four-byte units, between streams and after them.
// Of the decoders, isa-l's inflate alone outpaces the scan: block workers
// beside it made a .gz faster, and beside zstd made a .zst slower, as
// zstd's window of megabytes shares the cache with them; xz's threads take
// the CPUs themselves, and bzip2 decodes at a twentieth of the scan's
// speed.
constexpr std::array FORMATS{
    Format{.name = "gzip",
           .magic = with(magic_of("\x1f\x8b\x08"sv), 3, {0x00, 0x1f}),
           .magic_size = 4,
           .padding_unit = 1,
           .more_after_padding = false,
           .outpaces_scan = true,
           .make_decoder = make<GzipDecoder>},
    Format{.name = "zstd",
           .magic = magic_of("\x28\xb5\x2f\xfd"sv),
           .magic_size = 4,
           .padding_unit = 0,
           .more_after_padding = false,
           .outpaces_scan = false,
           .make_decoder = make<ZstdDecoder>},
    Format{.name = "xz",
           .magic = magic_of("\xfd"
                             "7zXZ\0"sv),
           .magic_size = 6,
           .padding_unit = 4,
           .more_after_padding = true,
           .outpaces_scan = false,
           .make_decoder = make<XzDecoder>},
    Format{.name = "bzip2",
           .magic = with(magic_of("BZh?\x31\x41\x59\x26\x53\x59"sv), 3, {'1', '9'}),
           .magic_size = 10,
           .padding_unit = 0,
           .more_after_padding = false,
           .outpaces_scan = false,
           .make_decoder = make<Bzip2Decoder>},
    Format{.name = "bzip2",
           .magic = with(magic_of("BZh?\x17\x72\x45\x38\x50\x90"sv), 3, {'1', '9'}),
           .magic_size = 10,
           .padding_unit = 0,
           .more_after_padding = false,
           .outpaces_scan = false,
           .make_decoder = make<Bzip2Decoder>},
};

// How many of the first bytes of `head` agree with the format's magic.
std::size_t agreeing(const Format &format, std::span<const unsigned char> head) noexcept
{
    std::size_t i = 0;
    while (i < format.magic_size && i < head.size() && head[i] >= format.magic[i].low &&
           head[i] <= format.magic[i].high)
        ++i;
    return i;
}

} // namespace

Sniff sniff_format(std::span<const unsigned char> head, bool head_ends,
                   const Format *&format) noexcept
{
    bool undecided = false;
    for (const Format &candidate : FORMATS) {
        const std::size_t agree = agreeing(candidate, head);
        if (agree == candidate.magic_size) {
            format = &candidate;
            return Sniff::FOUND;
        }
        undecided = undecided || (agree == head.size() && !head_ends);
    }
    return undecided ? Sniff::NEED_MORE : Sniff::PLAIN;
}

bool is_plain_head(std::span<const unsigned char> head, bool head_ends) noexcept
{
    const Format *format = nullptr;
    return sniff_format(head, head_ends, format) == Sniff::PLAIN;
}
