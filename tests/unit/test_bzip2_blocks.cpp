// bzip2 blocks decoded side by side give what libbz2 alone gives, byte
// for byte, with the same end: a whole stream ends where it ends, and a
// damaged or cut one fails after the same bytes, whatever the helpers,
// the pieces the input comes in and the room the output has.
#include "input/bzip2_blocks.h"
#include "input/decoders.h"

#include "base/threads.h"

#include <gtest/gtest.h>

#include <bzlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

std::string bzip2(const std::string &text, int level)
{
    std::string packed(text.size() + text.size() / 50 + 1024, '\0');
    unsigned size = static_cast<unsigned>(packed.size());
    const int result =
        BZ2_bzBuffToBuffCompress(packed.data(), &size, const_cast<char *>(text.data()),
                                 static_cast<unsigned>(text.size()), level, 0, 0);
    EXPECT_EQ(result, BZ_OK);
    packed.resize(size);
    return packed;
}

// Log lines, varied enough that each block of bzip2 -1 packs to tens of kB.
std::string log_text(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < size)
        text += "2026-12-21 09:30:" + std::to_string(random() % 60) + " S" +
                std::to_string(random() % 10) + "       RCPT TO:<user" +
                std::to_string(random() % 100000) + "@example.net>\n";
    text.resize(size);
    return text;
}

// The same 16 bytes over and over, which a block packs to next to nothing.
std::string said_over(std::size_t size)
{
    std::string text;
    while (text.size() < size)
        text += "0123456789abcdef";
    text.resize(size);
    return text;
}

// Text whose every block's map of the bytes it uses holds both of the
// stream's magics, at bits where a block cannot begin or end: made of
// exactly the bytes that spell them, never four alike in a row (which
// bzip2 would count in a byte of its own). The map: 16 bits, one for each
// 16 byte values in use, then 16 bits for each of those.
std::string text_with_planted_magics(std::size_t size, unsigned seed)
{
    std::vector<unsigned char> bytes;
    const auto use = [&bytes](unsigned range, unsigned map) {
        for (unsigned bit = 0; bit < 16; ++bit)
            if ((map & (0x8000U >> bit)) != 0)
                bytes.push_back(static_cast<unsigned char>(range * 16 + bit));
    };
    // Ranges 0 to 2 in use, then the block magic's 48 bits in the maps of
    // 3 to 5, and the end mark's in those of 8 to 10.
    for (unsigned range = 0; range < 3; ++range)
        use(range, 0x8001);
    use(3, 0x3141);
    use(4, 0x5926);
    use(5, 0x5359);
    use(8, 0x1772);
    use(9, 0x4538);
    use(10, 0x5090);
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < size) {
        const char next = static_cast<char>(bytes[random() % bytes.size()]);
        const std::size_t n = text.size();
        if (n >= 3 && text[n - 1] == next && text[n - 2] == next && text[n - 3] == next)
            continue;
        text += next;
    }
    return text;
}

enum class End { WHOLE, FAILED, CUT };

struct Decoded {
    std::string bytes;
    End end = End::CUT;
    std::size_t used = 0; // input bytes taken by a whole end (past a fault, they are no one's)
    bool operator==(const Decoded &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Decoded &d)
{
    return out << "{" << d.bytes.size() << " bytes, end "
               << (d.end == End::WHOLE    ? "whole"
                   : d.end == End::FAILED ? "failed"
                                          : "cut")
               << ", " << d.used << " taken}";
}

// Decodes one stream of `packed` as the log source does: the input in
// pieces of `piece` bytes, held until taken, and the output into room of
// `room` bytes at a time.
Decoded decode(Decoder &decoder, const std::string &packed, std::size_t piece, std::size_t room)
{
    Decoded d;
    std::vector<unsigned char> held;
    std::size_t given = 0;
    std::vector<char> out(room);
    bool stuck = false;
    for (int calls = 0; calls < 10'000'000; ++calls) {
        if (held.empty() || stuck || calls % 3 == 0) {
            const std::size_t n = std::min(piece, packed.size() - given);
            held.insert(held.end(), packed.begin() + static_cast<long>(given),
                        packed.begin() + static_cast<long>(given + n));
            given += n;
        }
        std::span<const unsigned char> in(held.data(), held.size());
        std::span<char> to(out.data(), out.size());
        const bool ends = given == packed.size();
        const DecodeStatus status = decoder.decode(in, to, ends);
        const std::size_t taken = held.size() - in.size();
        const std::size_t made = out.size() - to.size();
        d.bytes.append(out.data(), made);
        d.used += taken;
        held.erase(held.begin(), held.begin() + static_cast<long>(taken));
        if (status == DecodeStatus::MEMBER_END) {
            d.end = End::WHOLE;
            return d;
        }
        if (status == DecodeStatus::FAILED) {
            d.end = End::FAILED;
            d.used = 0;
            return d;
        }
        stuck = taken == 0 && made == 0;
        if (stuck && ends) {
            d.used = 0;
            return d; // cut: no step forward, and nothing more to come
        }
    }
    ADD_FAILURE() << "no end";
    return d;
}

Decoded one_thread(const std::string &packed, std::size_t room = 1 << 18)
{
    set_decoder_threads(1);
    const Format *format = nullptr;
    const std::span head(reinterpret_cast<const unsigned char *>(packed.data()),
                         std::min<std::size_t>(packed.size(), MAGIC_SIZE));
    if (sniff_format(head, packed.size() < MAGIC_SIZE, format) != Sniff::FOUND) {
        ADD_FAILURE() << "no bzip2 stream";
        return {};
    }
    auto decoder = format->make_decoder();
    set_decoder_threads(0);
    return decode(*decoder, packed, 1 << 16, room);
}

struct Way {
    int helpers;
    std::size_t piece;
    std::size_t room;
};

// The helpers, none to seven, and pieces of input and room for output
// from a byte to more than a block.
constexpr Way WAYS[] = {
    {0, 1 << 17, 1 << 18}, {1, 4096, 1 << 16}, {2, 1 << 17, 7}, {3, 1 << 20, 1 << 20},
    {7, 100'003, 4095},    {0, 1, 1 << 16},    {3, 3, 1 << 17},
};

// Whether `shorter`'s bytes begin `longer`'s.
bool begins(const Decoded &longer, const Decoded &shorter)
{
    return shorter.bytes.size() <= longer.bytes.size() &&
           longer.bytes.compare(0, shorter.bytes.size(), shorter.bytes) == 0;
}

// Every way of decoding `packed` against libbz2 alone. Where libbz2 finds
// damage while it writes a block out, it reports none of the bytes that
// call wrote, so what comes before the fault depends on where its output's
// room ends, on one thread too: there both end alike, after bytes of which
// one's begin the other's.
void expect_as_one_thread(const std::string &packed, std::size_t longest_span = BZIP2_LONGEST_SPAN)
{
    const Decoded expected = one_thread(packed);
    const bool by_room = one_thread(packed, 7) != expected;
    if (by_room) {
        EXPECT_EQ(expected.end, End::FAILED); // only damage found so depends on the room
    }
    for (const Way &way : WAYS) {
        // A piece of a byte over a large stream takes long for nothing new.
        if (way.piece < 16 && packed.size() > 200'000)
            continue;
        SCOPED_TRACE("helpers " + std::to_string(way.helpers) + ", pieces of " +
                     std::to_string(way.piece) + ", room " + std::to_string(way.room));
        auto decoder = make_bzip2_blocks_decoder(way.helpers, longest_span);
        ASSERT_NE(decoder, nullptr);
        const Decoded got = decode(*decoder, packed, way.piece, way.room);
        if (!by_room) {
            EXPECT_EQ(got, expected);
        } else {
            EXPECT_EQ(got.end, expected.end);
            EXPECT_TRUE(begins(got, expected) || begins(expected, got)) << got;
        }
    }
}

// Each test ends once every helper it started has left.
class Bzip2Blocks : public ::testing::Test {
  protected:
    void TearDown() override { await_helpers(); }
};

TEST_F(Bzip2Blocks, WholeStreamsDecodeAsOneThreadDecodesThem)
{
    const struct {
        const char *name;
        std::string text;
        int level;
    } cases[] = {
        {"many blocks of bzip2 -1", log_text(1'200'000, 1), 1},
        {"blocks of bzip2 -9", log_text(1'000'000, 2), 9},
        {"one block", log_text(5'000, 3), 1},
        {"nothing", "", 9},
        {"blocks with both magics inside", text_with_planted_magics(700'000, 4), 1},
        // A block of runs decodes to more than a block's decoded bytes are
        // held in, and is decoded again as it is handed on.
        {"blocks of long runs", std::string(5'300'000, 'a') + log_text(100'000, 5), 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string packed = bzip2(c.text, c.level);
        ASSERT_EQ(one_thread(packed), (Decoded{c.text, End::WHOLE, packed.size()}));
        expect_as_one_thread(packed);
    }
}

// A stream's end is found with nothing after it taken: the next stream,
// or whatever follows, is the caller's.
TEST_F(Bzip2Blocks, AStreamEndsWhereItEnds)
{
    const std::string first = bzip2(log_text(700'000, 6), 1);
    const std::string second = bzip2(log_text(200'000, 7), 1);
    for (const std::string &after : {second, std::string("2026-12-21 plain text\n"), first}) {
        const std::string packed = first + after;
        const Decoded expected = one_thread(packed);
        ASSERT_EQ(expected.used, first.size());
        expect_as_one_thread(packed);
    }
    // And the decoder starts afresh for the next one.
    auto decoder = make_bzip2_blocks_decoder(2);
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(decode(*decoder, first + second, 1 << 16, 1 << 16).used, first.size());
    ASSERT_TRUE(decoder->restart());
    EXPECT_EQ(decode(*decoder, second, 1 << 16, 1 << 16), one_thread(second));
}

// Where a stream is damaged or cut, the bytes before the fault and the
// kind of end are libbz2's own, wherever the fault lies.
TEST_F(Bzip2Blocks, DamageEndsAsOneThreadEndsIt)
{
    const std::string text = log_text(600'000, 8);
    const std::string whole = bzip2(text, 1);
    const std::string planted = bzip2(text_with_planted_magics(300'000, 9), 1);
    std::vector<std::pair<std::string, std::string>> cases;
    // Past the first block's magic, which tells bzip2 data from a log.
    for (const std::size_t at :
         {std::size_t{10}, std::size_t{13}, std::size_t{30}, whole.size() / 3, whole.size() / 2,
          whole.size() - 8, whole.size() - 2}) {
        std::string flipped = whole;
        flipped[at] = static_cast<char>(flipped[at] ^ 0x10);
        cases.emplace_back("a flipped bit at byte " + std::to_string(at), flipped);
        cases.emplace_back("cut at byte " + std::to_string(at), whole.substr(0, at));
    }
    // The stream's combined CRC, in the last bytes before the padding.
    std::string crc = whole;
    crc[crc.size() - 2] = static_cast<char>(crc[crc.size() - 2] ^ 0x01);
    cases.emplace_back("a wrong combined CRC", crc);
    std::string planted_flip = planted;
    planted_flip[planted.size() / 2] = static_cast<char>(planted_flip[planted.size() / 2] ^ 0x04);
    cases.emplace_back("a flipped bit among planted magics", planted_flip);
    cases.emplace_back("planted magics cut", planted.substr(0, planted.size() * 2 / 3));
    for (const auto &[name, packed] : cases) {
        SCOPED_TRACE(name);
        EXPECT_NE(one_thread(packed).end, End::WHOLE);
        expect_as_one_thread(packed);
    }
}

// A block longer than the spans is decoded with the rest of its stream by
// libbz2 alone, behind a block made up to keep the combined CRC, which the
// stream's end then checks: whole streams stay whole, and damage after
// that block ends as it would.
TEST_F(Bzip2Blocks, ABlockTooLongForTheSpansIsDecodedOneByOne)
{
    // A block of text said over and over packs to a few hundred bytes, a
    // block of log text to tens of kB: the spans hold the first and not
    // the second.
    const std::string packed = bzip2(
        said_over(150'000) + log_text(300'000, 10) + said_over(250'000) + log_text(100'000, 11), 1);
    expect_as_one_thread(packed, 2'000);
    std::string damaged = packed;
    damaged[packed.size() * 3 / 4] = static_cast<char>(damaged[packed.size() * 3 / 4] ^ 0x40);
    expect_as_one_thread(damaged, 2'000);
    // Whatever bit of a byte the long block begins at.
    for (std::size_t shift = 0; shift < 16; ++shift) {
        const std::string shifted = bzip2(std::string("abcdefghijklmnop").substr(0, shift) +
                                              said_over(100'000) + log_text(50'000, 12),
                                          1);
        auto decoder = make_bzip2_blocks_decoder(1, 2'000);
        ASSERT_NE(decoder, nullptr);
        EXPECT_EQ(decode(*decoder, shifted, 1 << 16, 1 << 16), one_thread(shifted));
    }
}

} // namespace
