// The portable level: the rules eight bytes at a time, in 64-bit words that
// every processor has. Words are built from bytes in text order (the first
// byte lowest) on any byte order, so the answers never depend on it; only
// the loads are faster on a little-endian processor.
#include "rules/keywords.h"
#include "rules/levels.h"
#include "rules/text_word.h"
#include "rules/word_parse.h"

#include <array>
#include <bit>
#include <utility>

namespace {

struct RuleWord {
    std::size_t column;
    std::size_t length;
    std::uint64_t head; // the first eight bytes of the text, as text_word reads them
    std::uint64_t mask; // the bytes of `head` that the text covers
};

// The skip rules (rules/log_line.h), in their order, as words; each is
// compared with the word at its column, and only two columns are read.
static_assert(
    [] {
        for (const SkipRule &rule : SKIP_RULES) {
            if (rule.column != TAG_COLUMN && rule.column != MESSAGE_COLUMN)
                return false;
        }
        return true;
    }(),
    "a skip rule stands at the tag or the message column");
constexpr std::array<RuleWord, SKIP_RULES.size()> RULE_WORDS = [] {
    std::array<RuleWord, SKIP_RULES.size()> words{};
    for (std::size_t r = 0; r < SKIP_RULES.size(); ++r)
        words[r] =
            RuleWord{SKIP_RULES[r].column, SKIP_RULES[r].text.size(),
                     text_word(SKIP_RULES[r].text, 0), text_word_mask(SKIP_RULES[r].text.size())};
    return words;
}();

constexpr std::uint64_t EVERY_BYTE = 0x0101010101010101U;
constexpr std::uint64_t TOP = 0x8080808080808080U;

// Bit i set when byte i of `word` (text order, the first byte lowest) is
// white space: a blank, or tab to CR. Each test leaves its answer in the
// byte's top bit, with no carry from one byte into the next.
constexpr std::uint32_t space_bits(std::uint64_t word) noexcept
{
    const std::uint64_t low = word & ~TOP; // each byte below 0x80
    const std::uint64_t blank_off = word ^ (0x20 * EVERY_BYTE);
    const std::uint64_t not_blank = (((blank_off & ~TOP) + ~TOP) | blank_off) & TOP;
    const std::uint64_t from_tab = ((low | TOP) - 0x09 * EVERY_BYTE) & TOP; // 0x09 and up
    const std::uint64_t to_cr = (0x8D * EVERY_BYTE - low) & TOP;            // 0x0D and below
    const std::uint64_t control = from_tab & to_cr & ~word;                 // and below 0x80
    const std::uint64_t marks = (~not_blank | control) & TOP;
    // Gathers the eight top bits into one byte, bit i from byte i.
    return static_cast<std::uint32_t>(((marks >> 7) * 0x0102040810204080U) >> 56);
}

static_assert(
    [] {
        for (unsigned byte = 0; byte < 256; ++byte) {
            const bool space = is_space(static_cast<char>(byte));
            for (unsigned at = 0; at < 8; ++at) {
                // The byte at each place, among bytes that are white space
                // or not, so that no answer leaks into a neighbour.
                for (const std::uint64_t others : {0x2020202020202020U, 0x4141414141414141U}) {
                    const std::uint64_t word = (others & ~(std::uint64_t{0xFF} << (8 * at))) |
                                               (std::uint64_t{byte} << (8 * at));
                    const std::uint32_t want =
                        (others == 0x2020202020202020U ? 0xFFU & ~(1U << at) : 0U) |
                        (space ? 1U << at : 0U);
                    if (space_bits(word) != want)
                        return false;
                }
            }
        }
        return true;
    }(),
    "space_bits marks each white-space byte and nothing else");

// Bit i set when p[i] is white space, for i < 32: eight bytes at a time.
std::uint32_t space_mask(const char *p) noexcept
{
    std::uint32_t mask = 0;
    for (std::size_t w = 0; w < 4; ++w)
        mask |= space_bits(text_word(std::string_view(p + 8 * w, 8), 0)) << (8 * w);
    return mask;
}

// A-Z folded to a-z in all eight bytes of a word at once; every other byte,
// 0x80 and up included, stays as it is.
constexpr std::uint64_t fold_word(std::uint64_t word) noexcept
{
    const std::uint64_t low = word & ~TOP;                          // no carry can leave a byte
    const std::uint64_t from_a = (low + 0x3F3F3F3F3F3F3F3FU) & TOP; // 0x41 and up
    const std::uint64_t past_z = (low + 0x2525252525252525U) & TOP; // 0x5B and up
    const std::uint64_t upper = ~word & from_a & ~past_z;
    return word | upper >> 2; // the top bit moved to 0x20
}

static_assert(
    [] {
        for (unsigned byte = 0; byte < 256; ++byte) {
            const auto folded = static_cast<unsigned char>(fold(static_cast<char>(byte)));
            if (fold_word(byte * EVERY_BYTE) != folded * EVERY_BYTE)
                return false;
        }
        return true;
    }(),
    "fold_word folds as fold does, byte for byte");

// Each keyword's head as it is compared: folded where letter case is
// ignored, and the mask of the bytes it covers.
struct KeywordHead {
    std::uint64_t head;
    std::uint64_t mask;
};

constexpr std::array<KeywordHead, KEYWORDS.size()> KEYWORD_HEADS = [] {
    std::array<KeywordHead, KEYWORDS.size()> heads{};
    for (std::size_t k = 0; k < KEYWORDS.size(); ++k) {
        const Keyword &keyword = KEYWORDS[k];
        const std::uint64_t raw = text_word(keyword.text, 0);
        heads[k].head = keyword.letter_case == LetterCase::IGNORED ? fold_word(raw) : raw;
        heads[k].mask = text_word_mask(keyword.text.size());
    }
    return heads;
}();

// Whether KEYWORDS[k] begins the message, given the message's head as it is
// and folded. Only the bytes of a keyword past its eighth compare one by one.
bool begins_with(std::string_view message, std::uint64_t raw, std::uint64_t folded,
                 std::size_t k) noexcept
{
    const Keyword &keyword = KEYWORDS[k];
    if (message.size() < keyword.text.size())
        return false;
    const std::uint64_t head = keyword.letter_case == LetterCase::IGNORED ? folded : raw;
    if ((head & KEYWORD_HEADS[k].mask) != KEYWORD_HEADS[k].head)
        return false;
    for (std::size_t i = 8; i < keyword.text.size(); ++i) {
        if (!same_char(message[i], keyword.text[i], keyword.letter_case))
            return false;
    }
    return true;
}

using KeywordSet = std::uint16_t; // bit k stands for KEYWORDS[k]
static_assert(KEYWORDS.size() <= 16);

// For every first byte of a message, the keywords that may begin with it,
// so that a reply or free text is classified by one look-up.
constexpr std::array<KeywordSet, 256> CANDIDATES = [] {
    std::array<KeywordSet, 256> table{};
    for (std::size_t byte = 0; byte < table.size(); ++byte) {
        for (std::size_t k = 0; k < KEYWORDS.size(); ++k) {
            if (same_char(static_cast<char>(byte), KEYWORDS[k].text[0], KEYWORDS[k].letter_case))
                table[byte] = static_cast<KeywordSet>(table[byte] | (1U << k));
        }
    }
    return table;
}();

} // namespace

bool PortableLevel::is_skipped_line(std::string_view line) noexcept
{
    // Every rule's first eight bytes at once, without a branch between the
    // rules. That settles a rule of up to eight bytes; a longer one that
    // matches so far compares the rest of its text.
    const std::uint64_t at_tag = text_word(line, TAG_COLUMN);
    const std::uint64_t at_message = text_word(line, MESSAGE_COLUMN);
    bool matched = false;
    bool longer = false;
    for (const RuleWord &rule : RULE_WORDS) {
        const std::uint64_t word = rule.column == TAG_COLUMN ? at_tag : at_message;
        const bool head =
            ((word & rule.mask) == rule.head) & (line.size() >= rule.column + rule.length);
        matched |= head & (rule.length <= 8);
        longer |= head & (rule.length > 8);
    }
    if (matched)
        return true;
    if (!longer)
        return false;
    return PlainLevel::is_skipped_line(line);
}

bool PortableLevel::parse_fields(std::string_view line, LineFields &fields,
                                 FieldLayout &layout) noexcept
{
    return word_parse::parse_fields<space_mask>(line, fields, layout);
}

int PortableLevel::classify_message(std::string_view message) noexcept
{
    if (message.empty())
        return NO_KEYWORD;
    unsigned candidates = CANDIDATES[static_cast<unsigned char>(message[0])];
    if (candidates == 0)
        return NO_KEYWORD;
    const std::uint64_t raw = text_word(message, 0);
    const std::uint64_t folded = fold_word(raw);
    // Lowest bit first: table order, so the first keyword that matches wins.
    while (candidates != 0) {
        const auto k = static_cast<std::size_t>(std::countr_zero(candidates));
        if (begins_with(message, raw, folded, k))
            return static_cast<int>(k);
        candidates &= candidates - 1;
    }
    return NO_KEYWORD;
}

int PortableLevel::find_session(const SessionIds &ids, std::int32_t number) noexcept
{
    // All ten are looked at, without an early exit: which record a line
    // belongs to is as good as random, and a branch on it mostly guesses
    // wrong. The lowest set bit is the lowest index.
    const unsigned matches = [&ids, number ]<std::size_t... I>(std::index_sequence<I...>)
    {
        return ((static_cast<unsigned>(ids[I] == number) << I) | ...);
    }
    (std::make_index_sequence<MAX_SESSIONS>{});
    return matches == 0 ? NO_SESSION : std::countr_zero(matches);
}
