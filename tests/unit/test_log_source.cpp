// The log source: which first bytes make an input compressed, and that a
// compressed log, however its raw bytes arrive and whatever the block size,
// reports exactly what the plain log does; damage reads as a failed read.
#include "base/failure.h"
#include "harness.h"
#include "input/decoders.h"

#include <gtest/gtest.h>

#include <lzma.h>
#include <random>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

struct SniffCase {
    const char *name;
    std::string head;
    bool head_ends;
    Sniff sniff;
    const char *format; // when FOUND
};

const SniffCase SNIFF_CASES[] = {
    {"gzip", "\x1f\x8b\x08\x00rest"s, false, Sniff::FOUND, "gzip"},
    {"gzip with every flag but the reserved", "\x1f\x8b\x08\x1f"s, false, Sniff::FOUND, "gzip"},
    {"gzip with a reserved flag", "\x1f\x8b\x08\x20"s, false, Sniff::PLAIN, nullptr},
    {"gzip of another method", "\x1f\x8b\x07\x00"s, false, Sniff::PLAIN, nullptr},
    {"zstd", "\x28\xb5\x2f\xfd"s, true, Sniff::FOUND, "zstd"},
    {"xz",
     "\xfd"
     "7zXZ\0"s,
     false, Sniff::FOUND, "xz"},
    {"bzip2 block", "BZh9\x31\x41\x59\x26\x53\x59"s, false, Sniff::FOUND, "bzip2"},
    {"bzip2 empty stream", "BZh1\x17\x72\x45\x38\x50\x90"s, false, Sniff::FOUND, "bzip2"},
    {"bzip2 block size 0", "BZh0\x31\x41\x59\x26\x53\x59"s, false, Sniff::PLAIN, nullptr},
    {"BZh and text", "BZh9 and then a log"s, false, Sniff::PLAIN, nullptr},
    {"a log line", "2026-12-21 08:14:03 S1"s, false, Sniff::PLAIN, nullptr},
    {"a gzip magic cut short, more to come", "\x1f\x8b"s, false, Sniff::NEED_MORE, nullptr},
    {"a gzip magic cut short at the end", "\x1f\x8b"s, true, Sniff::PLAIN, nullptr},
    {"BZh with more to come", "BZh"s, false, Sniff::NEED_MORE, nullptr},
    {"nothing yet", ""s, false, Sniff::NEED_MORE, nullptr},
    {"empty input", ""s, true, Sniff::PLAIN, nullptr},
};

TEST(LogSource, FirstBytesDecideTheFormat)
{
    for (const SniffCase &c : SNIFF_CASES) {
        SCOPED_TRACE(c.name);
        const Format *format = nullptr;
        const auto *bytes = reinterpret_cast<const unsigned char *>(c.head.data());
        EXPECT_EQ(sniff_format({bytes, c.head.size()}, c.head_ends, format), c.sniff);
        if (c.sniff == Sniff::FOUND) {
            ASSERT_NE(format, nullptr);
            EXPECT_EQ(format->name, c.format);
        }
    }
}

// Two sessions, a long line, a zero byte and CR LF ends: the reading rules
// apply to the decoded bytes as to a plain log's.
std::string test_log()
{
    std::string log;
    for (int s = 1; s <= 2; ++s) {
        const std::string thread = "S" + std::to_string(s);
        for (const char *m : {"New client: x", "MAIL FROM:<a@x>", "RCPT TO:<b@x>", "DATA"})
            log += line_of(thread, m);
    }
    log += std::string(3000, 'y') + "\n";
    log += line_of("S1", "RCPT\0TO"s);
    for (int i = 0; i < 2000; ++i)
        log += line_of("Sorter", "padding line " + std::to_string(i));
    log += line_of("S2", "250 second") + line_of("S1", "250 first");
    return log;
}

// Decoding on the scan's thread, and ahead of it on a thread of its own.
class LogSourceDecodedAhead : public testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(DecodedAhead, LogSourceDecodedAhead, testing::Bool());

TEST_P(LogSourceDecodedAhead, CompressedLogReportsAsPlainWhateverThePieces)
{
    const bool decode_ahead = GetParam();
    const std::string log = test_log();
    const Summary plain = summarise(log);
    ASSERT_EQ(plain.status, 0);
    ASSERT_NE(plain.output.find("250 first"), std::string::npos);
    for (Compression format : COMPRESSIONS) {
        SCOPED_TRACE(compression_name(format));
        const std::string packed = compress(format, log);
        EXPECT_EQ(summarise(MemorySource{packed}, DEFAULT_BLOCK_SIZE, decode_ahead), plain);
        // A log larger than the ring, so that the decoder waits for the scan.
        std::string big;
        while (big.size() < 4 * 1024 * 1024)
            big += log;
        EXPECT_EQ(summarise(MemorySource{compress(format, big)}, DEFAULT_BLOCK_SIZE, decode_ahead),
                  summarise(big));
        // Raw reads of one byte judge the magic across many reads.
        EXPECT_EQ(summarise(MemorySource{packed, 1}, 1025), plain);
        EXPECT_EQ(summarise(MemorySource{packed, 7}, 3), plain);
        // Members one after another read as one log.
        const std::string twice = summarise(log + log).output;
        EXPECT_EQ(summarise(packed + packed).output, twice);
    }
}

TEST_P(LogSourceDecodedAhead, DamageIsAReadErrorAfterWhatCameBefore)
{
    const bool decode_ahead = GetParam();
    const auto run = [decode_ahead](const std::string &bytes) {
        return summarise(MemorySource{bytes}, DEFAULT_BLOCK_SIZE, decode_ahead);
    };
    const std::string log = test_log();
    const std::string error = "Error reading input file\r\n";
    for (Compression format : COMPRESSIONS) {
        SCOPED_TRACE(compression_name(format));
        const std::string packed = compress(format, log);
        const Summary cut = run(packed.substr(0, packed.size() - 1));
        EXPECT_EQ(cut.status, 1);
        EXPECT_TRUE(cut.output.ends_with(error)) << cut.output;
        const Summary trailing = run(packed + "x");
        EXPECT_EQ(trailing.status, 1);
        EXPECT_EQ(trailing.output, summarise(log).output + error);
        // A 0x1A in mid-log is a character like any other: the stream is
        // read on, and damage after it is found.
        const std::string marked = compress(format, "\x1a\n" + log + "\x1a\x1a");
        EXPECT_EQ(run(marked), summarise(log));
        const Summary marked_cut = run(marked.substr(0, marked.size() - 1));
        EXPECT_EQ(marked_cut.status, 1);
        EXPECT_TRUE(marked_cut.output.ends_with(error)) << marked_cut.output;
        if (format == Compression::GZIP) {
            // A member's CRC-32, its last eight bytes but four, that does
            // not match what it decodes to.
            std::string bad_check = packed;
            bad_check[bad_check.size() - 8] ^= 1;
            const Summary checked = run(bad_check);
            EXPECT_EQ(checked.status, 1);
            EXPECT_TRUE(checked.output.ends_with(error)) << checked.output;
            // Zero bytes end a gzip stream as padding: nothing may follow.
            EXPECT_EQ(run(packed + std::string(3, '\0')), summarise(log));
            const Summary after_padding = run(packed + std::string(1, '\0') + packed);
            EXPECT_EQ(after_padding.status, 1);
            EXPECT_EQ(after_padding.output, summarise(log).output + error);
        }
        // A raw read that fails mid-stream is the same read error.
        MemorySource failing{packed, 64};
        failing.fail_after = packed.size() / 2;
        const Summary failed = summarise(failing, 64, decode_ahead);
        EXPECT_EQ(failed.status, 1);
        EXPECT_TRUE(failed.output.ends_with(error));
    }
}

// Damage ends the log after the same bytes however they arrive: in pieces
// of a byte, of a few or of many, decoded on the scan's thread or ahead of
// it; what was decoded before the fault is the decoder's, not the path's.
TEST(LogSource, DamageReadsAlikeInAnyPieces)
{
    std::mt19937 random(11);
    std::string log;
    while (log.size() < 600'000) {
        const std::string s = "S" + std::to_string(random() % 5);
        log += line_of(s, "New client: x") +
               line_of(s, "MAIL FROM:<" + std::to_string(random()) + "@x>") + line_of(s, "DATA") +
               line_of(s, "250 OK " + std::to_string(random()));
    }
    for (Compression format : COMPRESSIONS) {
        SCOPED_TRACE(compression_name(format));
        const std::string packed = compress(format, log);
        std::string flipped = packed;
        flipped[packed.size() / 2] = static_cast<char>(flipped[packed.size() / 2] ^ 0x55);
        const std::string cut = packed.substr(0, packed.size() * 2 / 3) + log.substr(0, 65536);
        for (const bool is_cut : {false, true}) {
            const std::string &damaged = is_cut ? cut : flipped;
            // A flipped byte that no check covers (zstd's frames here carry
            // no checksum) may decode whole: alike in every piece all the same.
            const Summary whole = summarise(MemorySource{damaged}, DEFAULT_BLOCK_SIZE);
            if (is_cut) {
                EXPECT_EQ(whole.status, 1);
            }
            for (const std::size_t chunk :
                 {std::size_t{997}, std::size_t{4096}, std::size_t{100'000}})
                for (const bool ahead : {false, true})
                    EXPECT_EQ(summarise(MemorySource{damaged, chunk}, DEFAULT_BLOCK_SIZE, ahead),
                              whole)
                        << chunk << (ahead ? " decoded ahead" : "");
        }
    }
}

// A zstd frame that declares more content than its blocks hold, its last
// block empty: damage, in one piece or many (the library checks the size
// only when the frame comes whole or its last block holds data).
TEST(LogSource, AZstdFrameShortOfItsDeclaredSizeIsDamage)
{
    const std::string text = line_of("S1", "New client: x");
    ASSERT_LT(text.size(), 200U);
    std::string frame = "\x28\xb5\x2f\xfd\x20"; // single segment, a one-byte size
    frame += static_cast<char>(text.size() + 10);
    const std::uint32_t raw_block = static_cast<std::uint32_t>(text.size()) << 3;
    frame += {static_cast<char>(raw_block), static_cast<char>(raw_block >> 8),
              static_cast<char>(raw_block >> 16)};
    frame += text;
    frame += std::string("\x01\0\0", 3); // the last block, empty
    const std::string rest =
        line_of("S1", "MAIL FROM:<a@x>") + line_of("S1", "DATA") + line_of("S1", "250 OK");
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{10}, DEFAULT_BLOCK_SIZE}) {
        SCOPED_TRACE(chunk);
        const Summary got = summarise(MemorySource{frame + rest, chunk}, chunk);
        EXPECT_EQ(got, (Summary{"Error reading input file\r\n", 1}));
    }
}

// A rotated set through one cat: streams of any format one after another,
// then, once, a plain log to the end, read as the one log they hold,
// whatever the pieces the bytes come in.
TEST_P(LogSourceDecodedAhead, RotatedSetsReadAsOneLog)
{
    const bool decode_ahead = GetParam();
    std::vector<std::string> parts;
    for (int p = 0; p < 5; ++p) {
        std::string part;
        for (int s = 1; s <= 3; ++s) {
            const std::string thread = "S" + std::to_string(p * 3 + s);
            for (const char *m : {"New client: x", "MAIL FROM:<a@x>", "RCPT TO:<b@x>"})
                part += line_of(thread, m);
        }
        // Sessions that span the files: their ends are in the next one.
        if (p > 0)
            part += line_of("S" + std::to_string(p * 3), "DATA") +
                    line_of("S" + std::to_string(p * 3), "250 queued in part " + std::to_string(p));
        parts.push_back(part);
    }
    std::string whole;
    for (const std::string &part : parts)
        whole += part;
    const Summary want = summarise(whole);
    ASSERT_NE(want.output, "");
    const auto read = [decode_ahead](const std::string &bytes, std::size_t chunk) {
        return summarise(MemorySource{bytes, chunk}, chunk, decode_ahead);
    };
    // Each format with more of itself and with the plain rest; then all of
    // them in a row, oldest first, as a mail server rotates them.
    for (Compression format : COMPRESSIONS) {
        SCOPED_TRACE(compression_name(format));
        const std::string set = compress(format, parts[0]) + compress(format, parts[1]) +
                                compress(format, parts[2] + parts[3]) + parts[4];
        for (std::size_t chunk : {std::size_t{7}, DEFAULT_BLOCK_SIZE})
            EXPECT_EQ(read(set, chunk), want);
    }
    const std::string mixed =
        compress(Compression::XZ, parts[0]) + compress(Compression::GZIP, parts[1]) +
        compress(Compression::ZSTD, parts[2]) + compress(Compression::BZIP2, parts[3]) + parts[4];
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, DEFAULT_BLOCK_SIZE})
        EXPECT_EQ(read(mixed, chunk), want);
    // xz's stream padding, in four-byte units, may stand between streams.
    const std::string padded = compress(Compression::XZ, parts[0]) + std::string(8, '\0') +
                               compress(Compression::XZ, parts[1] + parts[2] + parts[3]) +
                               std::string(4, '\0') + parts[4];
    EXPECT_EQ(read(padded, 7), want);
}

// What follows a member: another member, zero bytes that are padding, a
// plain log, read as the same bytes alone would be, or damage, with
// everything before it reported, then the read error. A plain log is told
// by its first line's date, time and thread columns, after any zero bytes
// (a copytruncate's hole), never by its message, which a client writes.
TEST_P(LogSourceDecodedAhead, WhatFollowsAMemberIsAMemberALogOrDamage)
{
    const bool decode_ahead = GetParam();
    const std::string first = line_of("S1", "New client: x") + line_of("S1", "MAIL FROM:<a@x>") +
                              line_of("S1", "DATA") + line_of("S1", "250 first");
    const std::string second =
        line_of("S2", "New client: y") + line_of("S2", "DATA") + line_of("S2", "250 second");
    const std::string error = "Error reading input file\r\n";
    const Summary before = summarise(first);
    std::mt19937 random(7);
    std::string noise(64, '\0');
    for (char &c : noise)
        c = static_cast<char>(random());
    enum Outcome { LOG, DAMAGE };
    for (Compression format : COMPRESSIONS) {
        SCOPED_TRACE(compression_name(format));
        const std::string packed = compress(format, first);
        std::string damaged_header = compress(format, second);
        damaged_header[1] = static_cast<char>(damaged_header[1] ^ 0x01);
        std::string cut = compress(format, second);
        cut.resize(cut.size() / 2);
        const bool xz = format == Compression::XZ;
        const bool gzip = format == Compression::GZIP;
        const struct {
            const char *name;
            std::string after;
            Outcome outcome;
            std::string log{}; // for a LOG, what it reads as after `first`, when not `after`
        } cases[] = {
            {"a member whose header is damaged", damaged_header + second, DAMAGE},
            {"a member cut short, then a log", cut + second, DAMAGE},
            {"binary bytes", "\x01\x02\x03\xff more" + second, DAMAGE},
            {"random bytes", noise + second, DAMAGE},
            {"a client's Latin-1 byte", line_of("S2", "HELO caf\xe9") + second, LOG},
            {"a client's control bytes", line_of("S2", "HELO \x01\x1b[2J\x7f") + second, LOG},
            {"a client's UTF-8", line_of("S2", "New client: caf\xc3\xa9") + second, LOG},
            {"a message that begins with a byte past ASCII", line_of("S2", "\xff\x01") + second,
             LOG},
            {"a line that ends in its thread field", "2026-12-21 08:14:03 S2\n" + second, LOG},
            {"a line of the date and time columns alone", "2026-12-21 08:14:03 \n" + second, LOG},
            {"a line that ends in its time", "2026-12-21 08:14:03\n" + second, DAMAGE},
            {"a blank line", "\n" + second, DAMAGE},
            {"a log that ends in its first line's thread field", "2026-12-21 08:14:03 S2", LOG},
            {"a log that ends in its first line's time", "2026-12-21 08:14", DAMAGE},
            {"a byte past ASCII in the thread field", "2026-12-21 08:14:03 S\xc3\xa9" + second,
             DAMAGE},
            {"DEL in the time", "2026-12-21 08:14:0\x7f S2       DATA\n" + second, DAMAGE},
            {"a hole of one byte, then a log", std::string(1, '\0') + second, LOG},
            {"a hole of 8 KiB, then a log", std::string(8192, '\0') + second, LOG},
            {"a hole of 1 MiB, then a log", std::string(1 << 20, '\0') + second, LOG},
            {"zero bytes, then a member", std::string(xz ? 8 : 1, '\0') + compress(format, second),
             xz ? LOG : DAMAGE, second},
            {"zero bytes in part of a unit, then a member",
             std::string(3, '\0') + compress(format, second), DAMAGE},
            {"zero bytes to the end", std::string(xz ? 8 : 5, '\0'), xz || gzip ? LOG : DAMAGE},
            {"zero bytes in part of a unit to the end", std::string(3, '\0'), gzip ? LOG : DAMAGE},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            const std::string plain = c.log.empty() ? c.after : c.log;
            for (std::size_t chunk : {std::size_t{3}, DEFAULT_BLOCK_SIZE}) {
                if (chunk < 4096 && c.after.size() > 4096)
                    continue;
                const Summary got =
                    summarise(MemorySource{packed + c.after, chunk}, chunk, decode_ahead);
                if (c.outcome == LOG) {
                    EXPECT_EQ(got, summarise(first + plain));
                } else {
                    EXPECT_EQ(got.status, 1);
                    EXPECT_TRUE(got.output.starts_with(before.output)) << got.output;
                    EXPECT_TRUE(got.output.ends_with(error)) << got.output;
                }
            }
        }
    }
}

// An xz block that asks for a dictionary of 1.5 GiB is refused when its
// header is read, before any such memory is taken, whether the stream is
// decoded on one thread or on several.
TEST_P(LogSourceDecodedAhead, XzBlockAskingForTooMuchMemoryIsDamage)
{
    std::string packed = compress(Compression::XZ, test_log());
    // The stream header's 12 bytes, then the block header: its size in
    // words less one, its flags, the sizes the flags name (each a
    // variable-length number), LZMA2's id, the size of its properties and
    // the dictionary's size; at its end, its CRC-32.
    const auto byte = [&packed](std::size_t at) { return static_cast<unsigned char>(packed[at]); };
    const std::size_t header_size = (std::size_t{byte(12)} + 1) * 4;
    std::size_t at = 14;
    for (const unsigned flag : {0x40U, 0x80U}) {
        if ((byte(13) & flag) != 0) {
            while ((byte(at) & 0x80) != 0)
                ++at;
            ++at;
        }
    }
    ASSERT_EQ(packed.substr(at, 2), "\x21\x01");
    packed[at + 2] = 37; // (2 | 1) << (37 / 2 + 11) bytes: 1.5 GiB
    const std::size_t check_at = 12 + header_size - 4;
    const std::uint32_t check =
        lzma_crc32(reinterpret_cast<const std::uint8_t *>(packed.data() + 12), header_size - 4, 0);
    for (std::size_t i = 0; i < 4; ++i)
        packed[check_at + i] = static_cast<char>(check >> (8 * i));
    // On one thread and on as many as the CPUs give.
    for (const int threads : {1, 0}) {
        SCOPED_TRACE(threads == 1 ? "one thread" : "the CPUs' threads");
        set_decoder_threads(threads);
        const Summary refused = summarise(MemorySource{packed}, DEFAULT_BLOCK_SIZE, GetParam());
        EXPECT_EQ(refused, (Summary{"Error reading input file\r\n", 1}));
        // The reason, taken over from the decoder thread when it decodes ahead.
        EXPECT_EQ(failure_reason(),
                  "xz stream at byte 0 needs more than 256 MiB of memory to decode");
    }
    set_decoder_threads(0);
}

// A fatal end of the scan (here a full table) stops the decoder thread
// however far ahead it is, and the report is that of the plain log.
TEST_P(LogSourceDecodedAhead, FatalEndStopsTheDecoder)
{
    std::string log;
    for (int s = 0; s <= 10; ++s)
        log += line_of("S" + std::to_string(s), "New client: x");
    for (int i = 0; i < 100000; ++i)
        log += line_of("Sorter", "after the end " + std::to_string(i));
    const Summary plain = summarise(log);
    ASSERT_EQ(plain, (Summary{"Too many records\r\n", 1}));
    for (Compression format : COMPRESSIONS) {
        SCOPED_TRACE(compression_name(format));
        EXPECT_EQ(summarise(MemorySource{compress(format, log)}, DEFAULT_BLOCK_SIZE, GetParam()),
                  plain);
    }
}

} // namespace
