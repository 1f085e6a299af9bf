// Operating-point frontier: from the spots of one or more tuning stores
// (udt/tune_store.h), per-phrase spotting parameters (paramA a score level,
// paramB a garbage value, paramC a duration weight when durations were
// recorded). A setting is simulated over every recorded field, counting
// false accepts in out-of-vocabulary data and misses in in-vocabulary data;
// for each of an odd number of targets along the two axes the closest setting
// is searched, and the non-dominated ones are returned by false-accept rate.
//
// Rates are fixed point: FA in 1/128 false accepts per hour of
// out-of-vocabulary audio, FR in 1/128 percent of in-vocabulary fields. A
// group is a set of phrases sharing one setting (score-level index, garbage
// index); paramC is one Q11 value shared by all groups. The margin of a spot
// under threshold v is relative score + v in 16 bits; it passes at margin >= 0.
//
// Stores given together describe the same phrases and levels (synchronised
// stores); frontier-wide choices (counting mode, the duration search, paramC
// in the results) follow the first store, per-field rules the field's own.
#pragma once

#include <cstdint>

#include "core/errstatus.h"
#include "udt/tune_store.h"

namespace kvr {

inline constexpr std::uint32_t kFrontierFaBound = 512;   // 4 false accepts per hour
inline constexpr std::uint32_t kFrontierFrBound = 5120;  // 40 percent
inline constexpr std::uint16_t kFrontierAllPoints = 65535;
inline constexpr std::uint16_t kFrontierDefaultPoints = 21;

// One returned operating point; the arrays hold one entry per phrase of the
// first store. Free a result array with Tune_freeResults.
struct TuneResult {
  std::int16_t* paramA;
  std::uint16_t* paramB;
  std::uint16_t* paramC;   // all 0 unless the first store has kTuneFlagDurations
  std::uint32_t fa;
  std::uint32_t fr;
  std::uint32_t extra[2];  // further statistics; 0 (not computed)
};
void Tune_freeResults(TuneResult* results, std::uint16_t count);

// The detection list: one entry per accepted detection, in simulation order.
// Parallel arrays grown 100 entries at a time.
struct PointList {
  std::uint32_t* field;        // field number over all stores, in order
  std::uint32_t* start;        // start frame
  std::uint32_t* end;          // end frame (+ delay, see Frontier_phraseStats)
  std::uint16_t* slope;        // smallest paramC rejecting the detection
  std::int16_t* truePhrase;    // the field's phrase, -1 out of vocabulary
  std::uint16_t* phrase;       // the detected phrase
  std::uint16_t* store;        // the field's store
  std::uint32_t count;
  std::uint32_t capacity;
};
void PointList_add(PointList* list, std::uint32_t field, std::uint32_t start, std::uint32_t end,
                   std::uint16_t slope, std::int16_t truePhrase, std::uint16_t phrase, std::uint16_t store);
void PointList_free(PointList* list);

// Groups of phrases: groupCount groups, group g has sizes[g] members
// (phrase indices) in members[g].
struct FrontierGroups {
  std::uint32_t count;
  const std::int32_t* sizes;
  const std::int32_t* const* members;
};

// Rates from a false-accept count and per-phrase miss counts (the first
// phrase's used). FA = ((h >> 13) + (falseAccepts << 14)) / (h >> 12), 0 when
// h <= 4095, with h = 4y / 5 and y = ((fp + 37) / 75) x ((N + 37) / 75) + 2560
// (fp the first store's frame period in Q10 ms, N the stores' out-of-vocabulary
// frames); FR = (12800 + misses x 12800 + n / 2) / n with n the first phrase's
// in-vocabulary field count (first store) + 2. Both saturate to 32 bits.
void Tune_rateScale(const TuneStore* const* stores, std::uint16_t storeCount, std::uint32_t falseAccepts,
                    const std::uint32_t* misses, std::uint32_t* fa, std::uint32_t* fr);

// d1^2 + d2^2 with d = |rate - target| x 2048 / bound (rates and targets
// first capped at 65535; 0 for a bound of 0; each capped at 32767).
std::uint64_t Frontier_distance2(std::uint32_t fa, std::uint32_t fr, std::uint32_t faTarget, std::uint32_t frTarget,
                                 std::uint32_t faBound, std::uint32_t frBound);

// Smallest paramC at which a detection of margin m and duration score d is
// rejected by the duration rule (m - ((-(d x c)) >> 11) < 0), clamped to
// 0..65535; 0 when d is 0.
std::uint16_t Frontier_slopeQ11(std::int16_t margin, std::int16_t durationScore);

// True when the duration rule rejects a detection under paramC c.
bool Frontier_durationRejects(std::int16_t margin, std::int16_t durationScore, std::uint16_t paramC);

// Visited grid of levelCount x garbageCount cells (0 unseen, 1 accepted,
// 2 rejected), row index the level. Finds the first accepted cell in row
// order with an unseen neighbour among its eight, and that neighbour (first in
// the same order); marks it 1 and returns it. 0 when there is none.
int Frontier_nextNeighbour(std::uint8_t* grid, std::uint32_t levelCount, std::uint32_t garbageCount,
                           std::uint32_t* level, std::uint32_t* garbage);

// Outcome of simulating one per-phrase setting.
struct FrontierStats {
  std::uint32_t falseAccepts;
  std::uint32_t* misses;  // [phrase count of the widest store], owned by the caller
};

// Simulates the setting given per phrase (threshold index and garbage index
// into each store's lists; paramC per phrase or NULL) over every field of
// every store, as the spotting decision would: the candidates' spots in frame
// order, per frame the best passing spot, a pending detection replaced by a
// strictly better one and decided once the next spot is more than the delay
// frames later or the spots run out (delay 65534: at the next frame; 65535:
// at the next frame, with phrases mapped to their base phrase and each base
// phrase held off for 300 ms after a passing spot). misses must hold one
// entry per phrase (cleared here). With `list` every detection is kept and the
// walk runs to the end of each field; without, each field ends at its first
// accepted detection.
void Frontier_phraseStats(const TuneStore* const* stores, std::uint16_t storeCount, const std::uint16_t* levelIndex,
                          const std::uint16_t* garbageIndex, const std::uint16_t* paramC, std::uint16_t delayMs,
                          FrontierStats* stats, PointList* list);

// The same for a group setting (indices and paramC per group).
void Frontier_phraseStatsFromLists(const TuneStore* const* stores, std::uint16_t storeCount,
                                   const FrontierGroups& groups, const std::uint16_t* levelIndex,
                                   const std::uint16_t* garbageIndex, const std::uint16_t* paramC,
                                   std::uint16_t delayMs, FrontierStats* stats, PointList* list);

// Rates of the detection list with every group at paramC c (entries whose
// slope is at most c dropped); the distance to the targets is returned.
struct FrontierTargets {
  std::uint32_t fa, fr;            // targets
  std::uint32_t faBound, frBound;
};
std::uint64_t Frontier_evalPoint(const TuneStore* const* stores, std::uint16_t storeCount, const PointList& list,
                                 std::uint16_t c, const FrontierTargets& t, std::uint32_t* fa, std::uint32_t* fr);

// The paramC search over the detection list (20 rounds of interval
// narrowing); returns the chosen c and its rates.
std::uint16_t Frontier_scan(const TuneStore* const* stores, std::uint16_t storeCount, const PointList& list,
                            const FrontierTargets& t, std::uint32_t* fa, std::uint32_t* fr,
                            std::uint64_t* distance);

// The group setting closest to the targets: a uniform search over every
// (level, garbage) pair every group can take, then a local search per group
// over its grid until a pass brings no improvement. levelIndex, garbageIndex
// and paramC (may be NULL) receive one entry per group. 0 when no group has
// a setting (an empty store list or group without members), else 1.
int Frontier_build(const TuneStore* const* stores, std::uint16_t storeCount, const FrontierGroups& groups,
                   std::uint16_t* levelIndex, std::uint16_t* garbageIndex, std::uint16_t* paramC,
                   std::uint16_t delayMs, const FrontierTargets& t, std::uint32_t* fa, std::uint32_t* fr,
                   bool keepList);

// Targets of point k of n (odd): for k <= h = (n - 1) / 2 FA 0 and FR
// (h - k) x 2 x frBound / (n - 1), beyond FA (k - h) x 2 x faBound / (n - 1)
// and FR 0; a single point has both targets 0.
void Frontier_target(std::uint32_t k, std::uint32_t n, std::uint32_t faBound, std::uint32_t frBound,
                     std::uint32_t* fa, std::uint32_t* fr);

// Called after each computed point; its return value is not used.
using TuneProgress = int (*)(const TuneStore* first, std::uint16_t point, std::uint16_t pointCount,
                             std::uint32_t fa, std::uint32_t fr, std::uint32_t extra1, std::uint32_t extra2,
                             const std::uint16_t* levelIndex, const std::uint16_t* garbageIndex,
                             const std::uint16_t* paramC);

// The frontier: pointCount (65535 = 21, must be odd) targets, the first half
// along the FR axis down to (0, 0), the rest along the FA axis; each computed
// by Frontier_build (only `pointIndex` unless 65535), the dominated ones
// dropped, the rest returned by increasing FA in a new array (*results,
// *resultCount). Status 1 "# of frontier points must be odd", 24 when a store
// without memory limit has a maximum false-accept rate below faBound, 1 for a
// point index past the count or no stores; nothing is returned then.
int Tune_optimize(TuneProgress progress, const TuneStore* const* stores, std::uint16_t storeCount,
                  const FrontierGroups& groups, std::uint32_t faBound, std::uint32_t frBound, std::uint16_t delayMs,
                  std::uint8_t extraStatistics, std::uint16_t* resultCount, TuneResult** results,
                  std::uint16_t pointIndex, std::uint16_t pointCount, ErrorStatus* status);

}  // namespace kvr
