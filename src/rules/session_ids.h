// The session numbers of the ten records, side by side: what a session
// line's number is looked up in. The table (tracking/session_table.h)
// keeps them; each speed level searches them (rules/levels.h).
#ifndef VESTREL_SESSION_IDS_H
#define VESTREL_SESSION_IDS_H

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr int MAX_SESSIONS = 10;
inline constexpr int NO_SESSION = -1;

// Rounded up to whole 16-byte vectors. A search looks at the first
// MAX_SESSIONS alone; what the others hold is of no meaning.
inline constexpr std::size_t SESSION_ID_SLOTS = (std::size_t{MAX_SESSIONS} + 3) / 4 * 4;
using SessionIds = std::array<std::int32_t, SESSION_ID_SLOTS>;

#endif
