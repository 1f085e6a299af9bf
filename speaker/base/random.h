// The engine's one source of random numbers: Knuth's subtractive
// lagged-Fibonacci generator (ran_array, lags 100 and 37, modulus 2^30) with
// its revised seeding routine, behind an explicitly seeded state so that every
// result repeats for the same input. Values are handed out from batches of
// 1009, of which only the first 100 are used.
#pragma once

#include <cstdint>

#include "core/records.h"

namespace kvr {

inline constexpr std::uint32_t kRandomLongLag = 100;   // KK
inline constexpr std::uint32_t kRandomShortLag = 37;   // LL
inline constexpr std::uint32_t kRandomBatch = 1009;    // values drawn per refill
inline constexpr std::uint32_t kRandomModulusMask = (1u << 30) - 1;

// A new zeroed generator seeded with `seed` (warm-up included); the first draw
// refills the batch. Owned by the caller: free with srandom_destroy.
srandom_srandom* srandom_create(std::uint32_t seed);
// The next value, 0 .. 2^30 - 1; 0 for a NULL generator.
std::uint32_t srandom_next(srandom_srandom* gen);
// Frees the generator; NULL is ignored.
void srandom_destroy(srandom_srandom* gen);

// Knuth's ran_array: writes `count` values to `out` and advances the state.
// `count` must be at least 100 (the routine needs the long lag as working
// room); false, with nothing changed, when it is not or a pointer is NULL.
bool ran_array(srandom_srandom* gen, std::uint32_t* out, std::uint32_t count);

}  // namespace kvr
