// The message layer's keywords: how the message of a session line begins
// decides what it means. The tracker acts on the command; the speed levels
// find which keyword begins a message (rules/levels.h).
#ifndef VESTREL_KEYWORDS_H
#define VESTREL_KEYWORDS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

enum class Command : std::uint8_t {
    NEW_CLIENT,
    RESET,
    QUIT,
    ABORTED,
    GREETING,
    SENDER,
    RECIPIENT,
    DATA, // the last
};
inline constexpr std::size_t COMMAND_COUNT = static_cast<std::size_t>(Command::DATA) + 1;

enum class LetterCase : std::uint8_t { IGNORED, RESPECTED };

struct Keyword {
    std::string_view text;
    LetterCase letter_case;
    Command command;
    // Where the command's argument text starts; 0 for a command that keeps
    // no argument.
    std::size_t argument_at;
};

// Walked in order; the first keyword that begins the message decides. A
// keyword is compared over its own length at the message's start and
// nothing else; a message shorter than it does not match.
inline constexpr std::array KEYWORDS{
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

// The furthest into its message that an argument starts.
inline constexpr std::size_t MAX_ARGUMENT_AT = [] {
    std::size_t furthest = 0;
    for (const Keyword &keyword : KEYWORDS)
        furthest = keyword.argument_at > furthest ? keyword.argument_at : furthest;
    return furthest;
}();

// What a classification gives for a message that no keyword begins: a
// reply, or any other text.
inline constexpr int NO_KEYWORD = -1;

// Only A to Z fold; every other byte, 0x80 and up included, stays as it is.
constexpr char fold(char c) noexcept
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool same_char(char a, char b, LetterCase letter_case) noexcept
{
    return letter_case == LetterCase::RESPECTED ? a == b : fold(a) == fold(b);
}

#endif
