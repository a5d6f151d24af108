// Which version of each rule the scan runs: the plain one, which reads as
// the rule, or the fast one beside it, which must give the same answer for
// every input (the differential fuzz target holds them equal). Fast unless
// a test asks for the plain ones.
#ifndef VESTREL_FAST_PATHS_H
#define VESTREL_FAST_PATHS_H

enum class Paths : unsigned char { PLAIN, FAST };

// Read once per line by the functions that have both versions.
extern Paths active_paths;

// For the tests and fuzz targets: runs everything after it on `paths`.
inline void use_paths(Paths paths) noexcept { active_paths = paths; }

inline bool fast_paths() noexcept { return active_paths == Paths::FAST; }

#endif
