// The terminal's mask over log texts: every byte alone, every byte after
// C2, and UTF-8 text beside lone bytes that a terminal would obey.
#include "base/output.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string masked(std::string text)
{
    text.resize(mask_control_bytes(text.data(), text.size()));
    return text;
}

bool obeyed_alone(unsigned char byte)
{
    return (byte >= 0x01 && byte <= 0x08) || (byte >= 0x0B && byte <= 0x1F) || byte == 0x7F ||
           (byte >= 0x80 && byte <= 0x9F);
}

TEST(TerminalMask, EachByteAlone)
{
    for (int b = 1; b < 256; ++b) {
        const auto byte = static_cast<unsigned char>(b);
        SCOPED_TRACE("byte " + std::to_string(b));
        const std::string text(1, static_cast<char>(byte));
        EXPECT_EQ(masked("a" + text + "b"), obeyed_alone(byte) ? "a?b" : "a" + text + "b");
    }
}

TEST(TerminalMask, EachByteAfterC2)
{
    for (int b = 1; b < 256; ++b) {
        const auto byte = static_cast<unsigned char>(b);
        SCOPED_TRACE("C2 then byte " + std::to_string(b));
        const std::string text = std::string("\xc2") + static_cast<char>(byte);
        std::string want;
        if (byte >= 0x80 && byte <= 0x9F)
            want = "?"; // a C1 control in UTF-8
        else if (byte >= 0xA0 && byte <= 0xBF)
            want = text; // a letter or sign of Latin-1
        else
            want = "\xc2" + masked(std::string(1, static_cast<char>(byte))); // C2 cut short
        EXPECT_EQ(masked(text), want);
    }
}

TEST(TerminalMask, UTF8TextStaysBesideLoneBytes)
{
    const struct {
        const char *text;
        const char *want;
    } cases[] = {
        {"\x9b"
         "1m caf\xc3\xa9",
         "?1m caf\xc3\xa9"}, // a lone CSI, then UTF-8
        {"\x85\xe2\x82\xac\xf0\x9f\x98\x80", "?\xe2\x82\xac\xf0\x9f\x98\x80"}, // 80-9F inside
        {"\xe2\x82", "\xe2?"},                   // a sequence cut short
        {"\xe0\x80\x80", "\xe0??"},              // an overlong form
        {"\xed\xa0\x80", "\xed\xa0?"},           // a surrogate
        {"\xf4\x90\x80\x80", "\xf4???"},         // past U+10FFFF
        {"\xc3\xa9\x1b[2J\t", "\xc3\xa9?[2J\t"}, // ESC; the tab stays
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(masked(c.text), c.want);
    }
}

} // namespace
