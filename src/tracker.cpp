// The tracker keeps no state of its own: everything it knows about a session
// is in that session's record. No command is refused for coming out of
// order; each sets its state from any state, and a reply is judged by the
// state alone.
#include "tracker.h"

#include "fast_paths.h"
#include "output.h"
#include "session_table.h"
#include "text_word.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>

namespace {

enum class Command : std::uint8_t {
    NEW_CLIENT,
    RESET,
    QUIT,
    ABORTED,
    GREETING,
    SENDER,
    RECIPIENT,
    DATA,
    OTHER, // a reply, or anything else
};

enum class LetterCase : std::uint8_t { IGNORED, RESPECTED };

struct Keyword {
    std::string_view text;
    LetterCase letter_case;
    Command command;
    std::size_t argument_at; // where the command's argument text starts
};

// Walked in order; the first keyword that begins the message decides.
constexpr std::array KEYWORDS{
    Keyword{"New client", LetterCase::IGNORED, Command::NEW_CLIENT, 12},
    Keyword{"RSET", LetterCase::IGNORED, Command::RESET, 0},
    Keyword{"QUIT", LetterCase::IGNORED, Command::QUIT, 0},
    Keyword{"Session aborted by client", LetterCase::RESPECTED, Command::ABORTED, 0},
    Keyword{"HELO", LetterCase::IGNORED, Command::GREETING, 4},
    Keyword{"EHLO", LetterCase::RESPECTED, Command::GREETING, 4},
    Keyword{"MAIL FROM:", LetterCase::IGNORED, Command::SENDER, 10},
    Keyword{"RCPT TO:", LetterCase::IGNORED, Command::RECIPIENT, 8},
    Keyword{"DATA", LetterCase::IGNORED, Command::DATA, 0},
};

// Only A to Z fold; every other byte, 0x80 and up included, stays as it is.
constexpr char fold(char c) noexcept
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool same_char(char a, char b, LetterCase letter_case) noexcept
{
    return letter_case == LetterCase::RESPECTED ? a == b : fold(a) == fold(b);
}

// A-Z folded to a-z in all eight bytes of a word at once; every other byte,
// 0x80 and up included, stays as it is.
constexpr std::uint64_t fold_word(std::uint64_t word) noexcept
{
    constexpr std::uint64_t TOP = 0x8080808080808080U;
    const std::uint64_t low = word & ~TOP;                          // no carry can leave a byte
    const std::uint64_t from_a = (low + 0x3F3F3F3F3F3F3F3FU) & TOP; // 0x41 and up
    const std::uint64_t past_z = (low + 0x2525252525252525U) & TOP; // 0x5B and up
    const std::uint64_t upper = ~word & from_a & ~past_z;
    return word | upper >> 2; // the top bit moved to 0x20
}

static_assert(
    [] {
        for (unsigned byte = 0; byte < 256; ++byte) {
            constexpr std::uint64_t EVERY_BYTE = 0x0101010101010101U;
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

// The rule: the first keyword, in table order, that begins the message,
// compared byte by byte over its own length.
const Keyword *classify_plain(std::string_view message) noexcept
{
    for (const Keyword &keyword : KEYWORDS) {
        if (message.size() < keyword.text.size())
            continue;
        std::size_t i = 0;
        while (i < keyword.text.size() &&
               same_char(message[i], keyword.text[i], keyword.letter_case))
            ++i;
        if (i == keyword.text.size())
            return &keyword;
    }
    return nullptr;
}

// classify_plain, with the keywords that may begin with the message's first
// byte found by one look-up and compared eight bytes at a time.
const Keyword *classify_fast(std::string_view message) noexcept
{
    if (message.empty())
        return nullptr;
    unsigned candidates = CANDIDATES[static_cast<unsigned char>(message[0])];
    if (candidates == 0)
        return nullptr;
    const std::uint64_t raw = text_word(message, 0);
    const std::uint64_t folded = fold_word(raw);
    // Lowest bit first: table order, so the first keyword that matches wins.
    while (candidates != 0) {
        const auto k = static_cast<std::size_t>(std::countr_zero(candidates));
        if (begins_with(message, raw, folded, k))
            return &KEYWORDS[k];
        candidates &= candidates - 1;
    }
    return nullptr;
}

const Keyword *classify(std::string_view message) noexcept
{
    return fast_paths() ? classify_fast(message) : classify_plain(message);
}

std::string_view argument(std::string_view message, const Keyword &keyword) noexcept
{
    if (keyword.argument_at >= message.size())
        return {};
    return {message.data() + keyword.argument_at, message.size() - keyword.argument_at};
}

void open_session(std::string_view date, std::string_view time, std::int32_t session_number,
                  std::string_view client)
{
    // Session number -1 could never be found again (it marks a free
    // record), so such a session is not tracked at all.
    if (session_number == NO_SESSION)
        return;
    // A number that a record holds starts that record afresh: a client can
    // write "new client" as a command, and a restarted server reuses its
    // numbers. A further record would never be found, and never freed.
    int index = find_record(session_number);
    if (index != NO_SESSION) {
        release_recipients(index);
        record_at(index).state = STATE_IDLE;
    } else {
        index = allocate_record();
        if (index == NO_SESSION) {
            write_text("Too many records\r\n");
            fatal_exit(1);
        }
        claim_record(index, session_number);
    }
    SessionRecord &record = record_at(index);
    copy_text(record.client, client);
    copy_text(record.date, date);
    copy_text(record.time, time);
}

constexpr unsigned digit_bit(char digit) noexcept { return 1U << (digit - '0'); }

// For each state, the first digits of the replies that finish its
// transaction: a refusal once recipients are named, or any final answer
// after DATA. A table, not a switch: the state differs from line to line.
constexpr std::array<unsigned, 5> FINISHED_BY = [] {
    std::array<unsigned, 5> table{};
    table[STATE_RECIPIENTS] = digit_bit('5');
    table[STATE_DATA] = digit_bit('5') | digit_bit('2');
    return table;
}();
static_assert(STATE_DATA + 1 == FINISHED_BY.size());

bool finishes_transaction(SessionState state, std::string_view message) noexcept
{
    if (message.empty())
        return false;
    const unsigned digit = static_cast<unsigned char>(message[0]) - unsigned{'0'};
    return digit < 10 && (FINISHED_BY[state] >> digit & 1U) != 0;
}

} // namespace

int classify_message(std::string_view message) noexcept
{
    const Keyword *keyword = classify(message);
    return keyword == nullptr ? -1 : static_cast<int>(keyword - KEYWORDS.data());
}

int track_line(std::string_view date, std::string_view time, std::int32_t session_number,
               std::string_view message)
{
    const Keyword *keyword = classify(message);
    const Command command = keyword != nullptr ? keyword->command : Command::OTHER;
    if (command == Command::NEW_CLIENT) {
        open_session(date, time, session_number, argument(message, *keyword));
        return NO_SESSION;
    }

    const int index = session_number == NO_SESSION ? NO_SESSION : find_record(session_number);
    if (index == NO_SESSION) {
        // "221" answers QUIT, which has already freed the record.
        if (!message.starts_with("221"))
            write_text("Record not found\r\n");
        return NO_SESSION;
    }

    SessionRecord &record = record_at(index);
    switch (command) {
    case Command::RESET:
        record.state = STATE_GREETED;
        return NO_SESSION;
    case Command::QUIT:
    case Command::ABORTED:
        release_record(index);
        return NO_SESSION;
    case Command::GREETING:
        copy_text(record.greeting, argument(message, *keyword));
        record.state = STATE_GREETED;
        return NO_SESSION;
    case Command::SENDER:
        copy_text(record.sender, argument(message, *keyword));
        record.state = STATE_SENDER;
        return NO_SESSION;
    case Command::RECIPIENT:
        append_recipient(index, argument(message, *keyword));
        record.state = STATE_RECIPIENTS;
        return NO_SESSION;
    case Command::DATA:
        record.state = STATE_DATA;
        return NO_SESSION;
    case Command::NEW_CLIENT:
    case Command::OTHER:
        break;
    }
    if (!finishes_transaction(record.state, message))
        return NO_SESSION;
    copy_text(record.result, message);
    return index;
}
