// The speed levels: each is one whole implementation of the steps that the
// scan runs per block and per line, and every level gives the same answer
// as the plain one for every input.
//
//   plain     (plain.cpp)     reads as the rules, and is the reference
//   portable  (portable.cpp)  eight bytes at a time in 64-bit words; correct
//                             on any byte order, and fastest where there is
//                             no vector level
//   sse2      (sse2.cpp)      16-byte vectors, on x86-64
//
// A level that has no faster way for a step takes the step of a level
// below it, and says so in its declaration. The scan is instantiated per
// level (a template over the level type), and the level is chosen once,
// before the scan begins: no rule asks which level runs.
#ifndef VESTREL_LEVELS_H
#define VESTREL_LEVELS_H

#include "rules/log_line.h"
#include "rules/session_ids.h"

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>

enum class SpeedLevel : std::uint8_t { PLAIN, PORTABLE, SSE2 };

struct PlainLevel {
    static constexpr SpeedLevel LEVEL = SpeedLevel::PLAIN;

    // The reader's line-end search. Each block is handed to
    // mark_line_feeds as it arrives, with the reader's feed words (one bit
    // per byte, whole 64-byte chunks); find_line_feed then gives the first
    // line feed of text[from, from + n), or nullptr. The plain level marks
    // nothing and searches the text itself.
    static void mark_line_feeds(const char *text, std::size_t n, std::uint64_t *feeds) noexcept;
    static const char *find_line_feed(const char *text, const std::uint64_t *feeds,
                                      std::size_t from, std::size_t n) noexcept;

    // True when the line is a start-up note or belongs to another thread:
    // its message begins with "Server started" or "Going on-line", or its
    // thread field with "Sorter", "Send" or "Setup", case-sensitively.
    static bool is_skipped_line(std::string_view line) noexcept;

    // The four leading fields (see LineFields). False, with `fields`
    // unspecified, when any is missing or the number does not fit 32 bits.
    // `layout` is the line before's, for the levels that lean on it.
    static bool parse_fields(std::string_view line, LineFields &fields,
                             FieldLayout &layout) noexcept;

    // The place in KEYWORDS (rules/keywords.h) of the first keyword that
    // begins the message, or NO_KEYWORD.
    static int classify_message(std::string_view message) noexcept;

    // The lowest index whose id equals `number`, or NO_SESSION.
    static int find_session(const SessionIds &ids, std::int32_t number) noexcept;
};

// The rest of the plain field parse from `i`, just past the tag: the
// session number, read byte by byte. No step of its own: the faster
// levels' parse ends with it on unusual lines.
bool take_session_number(std::string_view line, std::size_t &i, std::int32_t &value) noexcept;

struct PortableLevel {
    static constexpr SpeedLevel LEVEL = SpeedLevel::PORTABLE;

    // A 64-bit word has no faster way to find one line feed than memchr.
    static void mark_line_feeds(const char *text, std::size_t n, std::uint64_t *feeds) noexcept
    {
        PlainLevel::mark_line_feeds(text, n, feeds);
    }
    static const char *find_line_feed(const char *text, const std::uint64_t *feeds,
                                      std::size_t from, std::size_t n) noexcept
    {
        return PlainLevel::find_line_feed(text, feeds, from, n);
    }
    // Every rule's first eight bytes compared at once.
    static bool is_skipped_line(std::string_view line) noexcept;
    // One compare of the first 32 bytes' white space with the line before's
    // layout, and the session number read as one word.
    static bool parse_fields(std::string_view line, LineFields &fields,
                             FieldLayout &layout) noexcept;
    // One look-up by the first byte, and eight bytes compared at once.
    static int classify_message(std::string_view message) noexcept;
    // All ten ids compared, with no early exit.
    static int find_session(const SessionIds &ids, std::int32_t number) noexcept;
};

struct Sse2Level {
    static constexpr SpeedLevel LEVEL = SpeedLevel::SSE2;

    // Every line feed of a block marked in one vector pass, and each found
    // by a bit scan: a call to memchr per line costs more.
    static void mark_line_feeds(const char *text, std::size_t n, std::uint64_t *feeds) noexcept;
    static const char *find_line_feed(const char *text, const std::uint64_t *feeds,
                                      std::size_t from, std::size_t n) noexcept;
    static bool is_skipped_line(std::string_view line) noexcept
    {
        return PortableLevel::is_skipped_line(line);
    }
    // The portable parse, with the white space of the first 32 bytes found
    // by vector compares.
    static bool parse_fields(std::string_view line, LineFields &fields,
                             FieldLayout &layout) noexcept;
    static int classify_message(std::string_view message) noexcept
    {
        return PortableLevel::classify_message(message);
    }
    // The ten ids in three vectors.
    static int find_session(const SessionIds &ids, std::int32_t number) noexcept;
};

// The steps every level has, with their types: the interface that the
// reader, the line layer, the tracker and the scans are written against.
template <class L>
concept LevelSteps = requires(const char *text, std::size_t n, std::uint64_t *feeds,
                              const std::uint64_t *marks, std::string_view line, LineFields &fields,
                              FieldLayout &layout, const SessionIds &ids, std::int32_t number)
{
    {
        L::LEVEL
        } -> std::convertible_to<SpeedLevel>;
    {
        L::mark_line_feeds(text, n, feeds)
    }
    noexcept;
    {
        L::find_line_feed(text, marks, n, n)
    }
    noexcept->std::same_as<const char *>;
    {
        L::is_skipped_line(line)
    }
    noexcept->std::same_as<bool>;
    {
        L::parse_fields(line, fields, layout)
    }
    noexcept->std::same_as<bool>;
    {
        L::classify_message(line)
    }
    noexcept->std::same_as<int>;
    {
        L::find_session(ids, number)
    }
    noexcept->std::same_as<int>;
};

// The levels this build holds, plainest first, and the best of them;
// VESTREL_EACH_LEVEL(M) expands to M(PlainLevel) M(PortableLevel) ... for
// the templates instantiated once per level. The build compiles sse2.cpp,
// and defines VESTREL_SSE2_LEVEL, on x86-64 alone.
#if defined(VESTREL_SSE2_LEVEL)
using BestLevel = Sse2Level;
inline constexpr std::array COMPILED_LEVELS{SpeedLevel::PLAIN, SpeedLevel::PORTABLE,
                                            SpeedLevel::SSE2};
#define VESTREL_EACH_LEVEL(M) M(PlainLevel) M(PortableLevel) M(Sse2Level)
#else
using BestLevel = PortableLevel;
inline constexpr std::array COMPILED_LEVELS{SpeedLevel::PLAIN, SpeedLevel::PORTABLE};
#define VESTREL_EACH_LEVEL(M) M(PlainLevel) M(PortableLevel)
#endif

#define VESTREL_HAS_STEPS(Level) static_assert(LevelSteps<Level>);
VESTREL_EACH_LEVEL(VESTREL_HAS_STEPS)
#undef VESTREL_HAS_STEPS

// "plain", "portable" or "sse2".
std::string_view level_name(SpeedLevel level) noexcept;

// The best level that the build and the processor offer.
SpeedLevel best_level() noexcept;

// Calls f with a value of the level type for `level`: f(PlainLevel{}), and
// so on. A level this build lacks runs as the best one it has.
template <class F> decltype(auto) at_level(SpeedLevel level, F &&f)
{
    switch (level) {
    case SpeedLevel::PLAIN:
        return f(PlainLevel{});
    case SpeedLevel::PORTABLE:
        return f(PortableLevel{});
    case SpeedLevel::SSE2:
        break;
    }
    return f(BestLevel{});
}

#endif
