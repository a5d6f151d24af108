// One class per library, each holding that library's stream state. The
// limits that keep a crafted file from taking the machine's memory are set
// here: zstd's default window limit, lz4's largest block, and a memory
// limit for xz, lzma and lzip.
#include "input/decoders.h"

#include "input/bzip2_blocks.h"

#include "base/cpus.h"
#include "base/threads.h"

#include <bzlib.h>
#include <isa-l/igzip_lib.h>
#include <lz4frame.h>
#include <lzma.h>
#include <zstd.h>
#include <zstd_errors.h>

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

// zstd and lz4 decode a frame block by block, and a block that proves
// damaged costs the call that met it whatever output that call made. Each
// call is therefore given the input of one block at most, as the library's
// hint asks, and none while the block before is still being written out:
// damage ends the log after the same bytes however its input arrives (a
// file's large reads, a pipe's pieces) and whatever buffer takes it.
struct BlockPacing {
    static constexpr std::size_t FIRST = 1; // the first call learns the header's size
    std::size_t hint = FIRST;               // the most input the next call takes
    bool flushing = false;                  // the last call filled its output

    // What the next call may take of `available` bytes; 0 while flushing.
    std::size_t give(std::size_t available) const noexcept
    {
        return flushing ? 0 : std::min(available, hint);
    }
};

// A decoder paced so: `D::step` makes one call of its library; a flush
// that made nothing left nothing behind, and decoding goes on at once.
template <class D> class PacedDecoder : public Decoder {
  public:
    DecodeStatus decode(std::span<const unsigned char> &in, std::span<char> &out,
                        bool /*in_ends*/) noexcept final
    {
        auto &self = static_cast<D &>(*this);
        const std::size_t out_size = out.size();
        const DecodeStatus status = self.step(in, out);
        if (status == DecodeStatus::MORE && out.size() == out_size && !pace.flushing)
            return self.step(in, out);
        return status;
    }

  protected:
    BlockPacing pace;
};

// zstd: one context decodes frame after frame, skippable frames too (passed
// over, as zstd does); the default window limit stands, so a frame that
// asks for a larger window (one written with --long) fails, and says so.
// A frame that declares its content size must decode to that size: the
// library checks it only when the frame's last block holds data.
class ZstdDecoder final : public PacedDecoder<ZstdDecoder> {
  public:
    ZstdDecoder() noexcept : context(ZSTD_createDCtx()) {}
    ~ZstdDecoder() override { ZSTD_freeDCtx(context); }
    ZstdDecoder(const ZstdDecoder &) = delete;
    ZstdDecoder &operator=(const ZstdDecoder &) = delete;

    bool ready() const noexcept { return context != nullptr; }

    bool restart() noexcept override
    {
        start_frame();
        return ZSTD_isError(ZSTD_DCtx_reset(context, ZSTD_reset_session_only)) == 0;
    }

    std::string_view why_failed() const noexcept override { return why; }

  private:
    friend PacedDecoder<ZstdDecoder>;

    // The longest frame header (ZSTD_FRAMEHEADERSIZE_MAX).
    static constexpr std::size_t FRAME_HEADER_MAX = 18;

    void start_frame() noexcept
    {
        pace = BlockPacing{};
        header_size = 0;
        produced = 0;
    }

    DecodeStatus step(std::span<const unsigned char> &in, std::span<char> &out) noexcept
    {
        why = {};
        ZSTD_inBuffer input{in.data(), pace.give(in.size()), 0};
        ZSTD_outBuffer output{out.data(), out.size(), 0};
        const std::size_t result = ZSTD_decompressStream(context, &output, &input);
        if (ZSTD_isError(result) != 0) {
            if (ZSTD_getErrorCode(result) == ZSTD_error_frameParameter_windowTooLarge)
                why = " needs a window over the 128 MiB limit (written with --long: read it "
                      "through zstd -dc --long=31)";
            else if (ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation)
                why = " cannot have the memory to decode it";
            return DecodeStatus::FAILED;
        }
        const std::size_t header_part = std::min(input.pos, FRAME_HEADER_MAX - header_size);
        std::copy_n(in.data(), header_part, header.data() + header_size);
        header_size += header_part;
        in = in.subspan(input.pos);
        out = out.subspan(output.pos);
        produced += output.pos;
        pace.flushing = output.size > 0 && output.pos == output.size;
        pace.hint = result;
        if (result != 0)
            return DecodeStatus::MORE;
        const unsigned long long declared = ZSTD_getFrameContentSize(header.data(), header_size);
        const bool whole = declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == produced;
        start_frame();
        if (!whole)
            why = " holds less or more than the size it declares";
        return whole ? DecodeStatus::MEMBER_END : DecodeStatus::FAILED;
    }

    ZSTD_DCtx *context;
    std::array<unsigned char, FRAME_HEADER_MAX> header{};
    std::size_t header_size = 0;
    unsigned long long produced = 0; // bytes of this frame's content
    std::string_view why;
};

// lz4 frames through liblz4's frame decoder, which checks the block and
// content checksums a frame carries and its declared size, and passes over
// skippable frames. Its blocks are 4 MiB at most.
class Lz4Decoder final : public PacedDecoder<Lz4Decoder> {
  public:
    Lz4Decoder() noexcept
    {
        if (LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION)) != 0)
            context = nullptr;
    }
    ~Lz4Decoder() override { (void)LZ4F_freeDecompressionContext(context); }
    Lz4Decoder(const Lz4Decoder &) = delete;
    Lz4Decoder &operator=(const Lz4Decoder &) = delete;

    bool ready() const noexcept { return context != nullptr; }

    bool restart() noexcept override
    {
        LZ4F_resetDecompressionContext(context);
        pace = BlockPacing{};
        return true;
    }

  private:
    friend PacedDecoder<Lz4Decoder>;

    DecodeStatus step(std::span<const unsigned char> &in, std::span<char> &out) noexcept
    {
        std::size_t taken = pace.give(in.size());
        std::size_t made = out.size();
        const std::size_t result =
            LZ4F_decompress(context, out.data(), &made, in.data(), &taken, nullptr);
        if (LZ4F_isError(result) != 0)
            return DecodeStatus::FAILED;
        in = in.subspan(taken);
        pace.flushing = out.size() > 0 && made == out.size();
        out = out.subspan(made);
        pace.hint = result;
        if (result != 0)
            return DecodeStatus::MORE;
        pace = BlockPacing{};
        return DecodeStatus::MEMBER_END;
    }

    LZ4F_dctx *context = nullptr;
};

// liblzma's formats. xz: one stream is one member; the stream padding
// between streams is the caller's, as what follows any member is
// (input/log_source.h). A file of many blocks (as xz -T writes them) is
// decoded on as many threads as there are CPUs for threads, up to
// XZ_THREADS, where a thread can be started; one of a single block, or on
// one CPU, on the calling thread alone. Legacy .lzma (one stream) and lzip
// (one member at a time) decode on the calling thread. Every one refuses a
// stream that would need more than LZMA_MEMORY_LIMIT when its headers are
// read, before any of that memory is taken: a dictionary of 1.5 GiB fails
// so, and says why.
constexpr std::uint64_t LZMA_MEMORY_LIMIT = std::uint64_t{256} << 20;
constexpr int XZ_THREADS = 8;

int most_decoder_threads = 0; // 0: no limit but the format's

// How many threads a decoder that may use up to `most` takes: one a CPU
// for threads.
int decoder_threads(int most) noexcept
{
    const int threads = std::min(cpus_for_threads(), most);
    return most_decoder_threads > 0 ? std::min(threads, most_decoder_threads) : threads;
}

void *leave_at_once(void * /*argument*/) noexcept
{
    helper_leaves();
    return nullptr;
}

// Whether a thread can be started now: the threaded decoder starts its
// threads as the stream goes on, and one that fails to start then fails
// the stream.
bool thread_can_start() noexcept { return start_helper(pthread_create, leave_at_once, nullptr); }

enum class LzmaKind { XZ, LZMA, LZIP };

template <LzmaKind Kind> class LzmaDecoder final : public Decoder {
  public:
    LzmaDecoder() noexcept { started = start(); }
    ~LzmaDecoder() override { lzma_end(&stream); }
    LzmaDecoder(const LzmaDecoder &) = delete;
    LzmaDecoder &operator=(const LzmaDecoder &) = delete;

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
        why = result == LZMA_MEMLIMIT_ERROR ? " needs more than 256 MiB of memory to decode"
              : result == LZMA_MEM_ERROR    ? " cannot have the memory to decode it"
                                            : "";
        if (result == LZMA_STREAM_END)
            return DecodeStatus::MEMBER_END;
        return result == LZMA_OK ? DecodeStatus::MORE : DecodeStatus::FAILED;
    }

    bool restart() noexcept override
    {
        lzma_end(&stream);
        return started = start();
    }

    std::string_view why_failed() const noexcept override { return why; }

  private:
    bool start() noexcept
    {
        stream = LZMA_STREAM_INIT;
        if constexpr (Kind == LzmaKind::LZMA)
            return lzma_alone_decoder(&stream, LZMA_MEMORY_LIMIT) == LZMA_OK;
        if constexpr (Kind == LzmaKind::LZIP)
            return lzma_lzip_decoder(&stream, LZMA_MEMORY_LIMIT, 0) == LZMA_OK;
        const int threads = decoder_threads(XZ_THREADS);
        if (threads < 2 || !thread_can_start())
            return lzma_stream_decoder(&stream, LZMA_MEMORY_LIMIT, 0) == LZMA_OK;
        lzma_mt options{};
        options.threads = static_cast<std::uint32_t>(threads);
        // Fewer threads rather than more memory, and the same refusal as
        // on one thread.
        options.memlimit_threading = LZMA_MEMORY_LIMIT;
        options.memlimit_stop = LZMA_MEMORY_LIMIT;
        return lzma_stream_decoder_mt(&stream, &options) == LZMA_OK;
    }

    lzma_stream stream = LZMA_STREAM_INIT;
    bool started = false;
    std::string_view why;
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
        why = result == BZ_MEM_ERROR ? " cannot have the memory to decode it" : "";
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

    std::string_view why_failed() const noexcept override { return why; }

  private:
    bool start() noexcept
    {
        stream = bz_stream{};
        return BZ2_bzDecompressInit(&stream, 0, 0) == BZ_OK;
    }

    bz_stream stream{};
    bool started = false;
    std::string_view why;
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

// bzip2's blocks are decoded side by side, one thread a CPU for threads
// up to BZIP2_THREADS (input/bzip2_blocks.h), where helpers can start and
// their memory be had; otherwise on the calling thread alone.
constexpr int BZIP2_THREADS = 8;

std::unique_ptr<Decoder> make_bzip2() noexcept
{
    const int threads = decoder_threads(BZIP2_THREADS);
    if (threads >= 2) {
        if (auto decoder = make_bzip2_blocks_decoder(threads - 1))
            return decoder;
    }
    return make<Bzip2Decoder>();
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
// a block or the end of the stream follows, each with its own magic; a
// zstd skippable frame (which lz4 shares) has any of 16 magics, told
// apart by its first byte; a legacy .lzma file has no magic, and is known
// by the properties byte and dictionary size that lzma writes (5D, then a
// size whose low two bytes are zero). Zero bytes after a gzip member end
// the input (as gzip itself reads them); xz has stream padding, in
// four-byte units, between streams and after them. Of the decoders,
// isa-l's inflate alone outpaces the scan: block workers beside it made a
// .gz faster, and beside zstd made a .zst slower, as zstd's window of
// megabytes shares the cache with them; xz's threads take the CPUs
// themselves, and bzip2 decodes at a twentieth of the scan's speed.
constexpr Format read_as(std::string_view name, std::string_view member,
                         std::array<ByteRange, MAGIC_SIZE> magic, std::size_t magic_size,
                         std::unique_ptr<Decoder> (*make_decoder)() noexcept) noexcept
{
    return {.name = name,
            .member = member,
            .magic = magic,
            .magic_size = magic_size,
            .padding_unit = 0,
            .more_after_padding = false,
            .outpaces_scan = false,
            .make_decoder = make_decoder};
}

// A format known by its magic and refused.
constexpr Format refused(std::string_view name, std::string_view magic) noexcept
{
    return read_as(name, "file", magic_of(magic), magic.size(), nullptr);
}

constexpr std::array FORMATS{
    Format{.name = "gzip",
           .member = "member",
           .magic = with(magic_of("\x1f\x8b\x08"sv), 3, {0x00, 0x1f}),
           .magic_size = 4,
           .padding_unit = 1,
           .more_after_padding = false,
           .outpaces_scan = true,
           .make_decoder = make<GzipDecoder>},
    read_as("zstd", "frame", magic_of("\x28\xb5\x2f\xfd"sv), 4, make<ZstdDecoder>),
    read_as("zstd", "skippable frame", with(magic_of("?\x2a\x4d\x18"sv), 0, {0x50, 0x5f}), 4,
            make<ZstdDecoder>),
    read_as("lz4", "frame", magic_of("\x04\x22\x4d\x18"sv), 4, make<Lz4Decoder>),
    Format{.name = "xz",
           .member = "stream",
           .magic = magic_of("\xfd"
                             "7zXZ\0"sv),
           .magic_size = 6,
           .padding_unit = 4,
           .more_after_padding = true,
           .outpaces_scan = false,
           .make_decoder = make<LzmaDecoder<LzmaKind::XZ>>},
    read_as("lzma", "stream", magic_of("\x5d\0\0"sv), 3, make<LzmaDecoder<LzmaKind::LZMA>>),
    read_as("lzip", "member", magic_of("LZIP"sv), 4, make<LzmaDecoder<LzmaKind::LZIP>>),
    read_as("bzip2", "stream", with(magic_of("BZh?\x31\x41\x59\x26\x53\x59"sv), 3, {'1', '9'}), 10,
            make_bzip2),
    read_as("bzip2", "stream", with(magic_of("BZh?\x17\x72\x45\x38\x50\x90"sv), 3, {'1', '9'}), 10,
            make_bzip2),
    refused("lzop", "\x89LZO\0\r\n\x1a\n"sv),
    refused("zip", "PK\x03\x04"sv),
    refused("zip", "PK\x05\x06"sv),
    refused("compress", "\x1f\x9d"sv),
    refused("7z", "7z\xbc\xaf\x27\x1c"sv),
    refused("rar", "Rar!\x1a\x07"sv),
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

void set_decoder_threads(int most) noexcept { most_decoder_threads = most; }

bool is_plain_head(std::span<const unsigned char> head, bool head_ends) noexcept
{
    const Format *format = nullptr;
    return sniff_format(head, head_ends, format) == Sniff::PLAIN;
}
