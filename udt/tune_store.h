// The tuning store (usearch/tuning9): for every phrase of a tuning search, for
// every garbage level tried and every field (file) of recorded data, the spots
// the tuning search produced. Collection (udt/tune_collect.h) fills it, the
// operating-point search (udt/frontier.h) reads it.
//
// Vocabulary: a field is one named piece of recorded data, in-vocabulary (its
// phrase index is a tuning phrase) or out-of-vocabulary (kTuneOov). Score
// levels are the candidate paramA thresholds (signed 16-bit; the last one is
// the lowest, and spots are stored relative to it); a garbage record keeps
// its `keptLevels` leading levels. Garbage values are the candidate paramB
// values; every phrase has one garbage record per garbage level still tried.
// A false accept is a spot in out-of-vocabulary data; spots closer together
// than the spotting delay count once.
//
// Layout invariants every operation keeps: each garbage record has one slot
// per field; a slot is -1 or the index of a spot record of that field in the
// same garbage record (a record may stay in the array empty, with no slot
// naming it); spotEntries is the sum of the records' spot counts; a garbage
// record's prune-statistics count is 0 or the store's score-level count less
// the levels dropped.
//
// Units: frames count from 1; delays in frames come from Tune_delayFrames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/errstatus.h"
#include "core/records.h"
#include "recog/fastsearch.h"

namespace kvr {

using TuneStore = usearch_tuning9;

// Phrase index of an out-of-vocabulary field.
inline constexpr std::uint16_t kTuneOov = 65535;
// Best score of a spot record without spots.
inline constexpr std::int16_t kTuneNoScore = -32767;
// Delay setting that stands for 300 ms.
inline constexpr std::uint16_t kTuneDefaultDelay = 65535;

// Store flags.
inline constexpr std::uint16_t kTuneFlagDurations = 1;    // duration score per spot, paramC optimised
inline constexpr std::uint16_t kTuneFlagPruneStats = 2;   // prune statistics per level, state graph kept
inline constexpr std::uint16_t kTuneFlagAnyPhraseHit = 4; // any detection in an in-vocabulary field is a hit
inline constexpr std::uint16_t kTuneFlagMemoryLimit = 8;  // the memory limit applies
inline constexpr std::uint16_t kTuneFlagSearchOption8 = 16;  // the tuning search's option bits include 8

// ErrorStatus codes of the tuning engine.
inline constexpr std::int32_t kTuneStatusParameter = 1;
inline constexpr std::int32_t kTuneStatusNoPhrases = 18;
inline constexpr std::int32_t kTuneStatusNoScoreLevels = 19;
inline constexpr std::int32_t kTuneStatusNoGarbageLevels = 20;
inline constexpr std::int32_t kTuneStatusUnknownWord = 21;     // "Word %s is not in the grammar"
inline constexpr std::int32_t kTuneStatusUnknownPhrase = 22;   // the phrase text or a word of a phrase end
inline constexpr std::int32_t kTuneStatusLimit = 23;           // the phrase text
inline constexpr std::int32_t kTuneStatusMaxFa = 24;           // empty
inline constexpr std::int32_t kTuneStatusGarbageSetup = 25;
inline constexpr std::int32_t kTuneStatusNoSuchFile = 26;      // the field name

// The delay in frames: (delay x 1024 + P / 2) / P with P the frame period in
// Q10 ms; kTuneDefaultDelay stands for 300 ms; 0 when P <= 0; saturated to 16 bits.
std::uint16_t Tune_delayFrames(std::uint16_t delayMs, std::int32_t framePeriodQ10);

// A new store for the phrases of `search` (a phrase-spotting decoder over the
// tuning grammar), empty of fields. Every phrase text is split at spaces and
// each word looked up in the compiled search's word names. Per-level
// false-accept limit: (maxFaRate x faScale / phraseCount) >> 10 with fewer than
// 16 phrases, else (maxFaRate x faScale) >> 14, in 32-bit unsigned arithmetic.
// Flags: `flags` (1, 2, 4), plus kTuneFlagMemoryLimit when memoryLimit is not
// 0 and kTuneFlagSearchOption8 when the decoder's option bits include 8. With
// kTuneFlagPruneStats the store also keeps the search's state graph. NULL with
// status 18/19/20 for an empty phrase, score-level or garbage-level list, 21
// "Word %s is not in the grammar" for an unknown word, 1 for a NULL search
// or text or a phrase text too long for its 16-bit size. Free with Tune_freeStore.
TuneStore* Tune_createFromSearch(const FastSearch* search, std::int32_t framePeriodQ10, std::uint16_t countingMode,
                                 std::uint16_t phraseCount, const char* const* phrases, std::uint16_t levelCount,
                                 const std::int16_t* levels, std::uint16_t garbageCount,
                                 const std::uint16_t* garbageValues, std::uint32_t maxFaRate, std::uint32_t faScale,
                                 std::int32_t memoryLimit, std::uint16_t flags, ErrorStatus* status);

// Frees the store and everything it owns. NULL does nothing.
void Tune_freeStore(TuneStore* store);

// One step of false-accept counting for a spot of an out-of-vocabulary field
// (the caller sets lastFaFrame to -1 at the start of each field): the first
// spot becomes pending; a spot more than `delay` frames after the pending one
// starts a new false accept (the count rises); a spot within the window
// replaces the pending one unless the pending score is greater. The pending
// group of a field is never counted. `phrase` is not used.
void Spot_record(std::uint16_t phrase, usearch_garbages6* garbage, std::uint32_t frame, std::int16_t score,
                 std::uint16_t delay);

// Drops the last kept score level of (phrase, garbage): spots whose score
// plus the new lowest level is negative go, a record left without spots is
// emptied and unlinked from its slot, and the false accepts are recounted
// from the kept spots. 1 when a level was dropped; 0 when fewer than 2 levels
// are kept or the indices name no garbage record.
int Tune_dropLastLevel(TuneStore* store, std::uint16_t phrase, std::uint16_t garbage, std::uint16_t delay);

// Cuts the phrase's garbage records to the first `count`, freeing the rest.
// 0 when count is 0 or the phrase does not exist (nothing changes), else 1. A
// count at or above the current one changes nothing: garbage levels are never
// added after creation.
int Tune_setGarbageCount(TuneStore* store, std::uint16_t phrase, std::uint16_t count);

// Bytes of spot data: over every garbage record, 2 x slots + 48 x records +
// 10 x spots + 32 x prune records + 20 x prune entries (u32, wrapping). 0 for NULL.
std::uint32_t Tune_memoryEstimate(const TuneStore* store);

// After a spot was stored for (phrase, garbage). With kTuneFlagMemoryLimit:
// while the estimate is not below the limit, the garbage record with the
// most false accepts (over all phrases in order, a later record winning a
// tie) loses its last score level; when it has only one, its phrase's garbage
// levels are cut at its index and the result of that cut is returned.
// Without the flag: while (phrase, garbage) has more false accepts than the
// per-level limit it loses score levels, and when it has only one left its
// phrase's garbage levels are cut at `garbage`. 1 when within the limit, 0
// when it cannot be met (the caller reports kTuneStatusLimit).
int Tune_enforceMemoryLimit(TuneStore* store, std::uint16_t delay, std::uint16_t phrase, std::uint16_t garbage);

// Appends a field: every garbage record gets a slot -1, the file arrays and
// the name pool grow. An out-of-vocabulary field, or one of a phrase with the
// nota flag, adds its frames to the out-of-vocabulary frames; any other
// raises its phrase's in-vocabulary field count. 0 (nothing changes) for a
// NULL store or name, a phrase index that is neither a phrase nor kTuneOov,
// or a store whose counts are full; else 1.
int Tune_addField(TuneStore* store, std::uint16_t phrase, std::uint32_t frames, const char* name);

// Start of the pass of the last field at garbage index `garbage`: the
// pending false accept of that garbage record of every phrase is cleared.
void Tune_beginPass(TuneStore* store, std::uint16_t garbage);

// One phrase end of the tuning search at frame `frame` (counted from 1) while
// the last field runs at garbage index `garbage`: `score` is its score, the
// distances are frames back to the start of its first and to the end of its
// last word (stored as 255 above 254), `durationScore` the phone-level
// duration score (stored only with kTuneFlagDurations). The spot is ignored
// when the phrase has no such garbage level, when its level index is at or
// above the kept levels, or when a spot of the same frame has a higher
// relative score; otherwise it is appended to the field's record (made when
// the slot has none), counted with Spot_record in an out-of-vocabulary field,
// and the limit is enforced. 1, or 0 when the limit cannot be met.
int Tune_recordSpot(TuneStore* store, std::uint16_t phrase, std::uint16_t garbage, std::int16_t score,
                    std::uint32_t frame, std::uint32_t startDistance, std::uint32_t endDistance,
                    std::uint16_t durationScore, std::uint16_t delay);

// Removes the first field named `name` with all its spots, and recounts the
// false accepts of every garbage record (delay in milliseconds). Clears
// kTuneFlagPruneStats in every case. Status 26 with the name when there is
// no such field; 1 for a NULL store or name.
void Tune_deleteField(TuneStore* store, const char* name, std::uint16_t delayMs, ErrorStatus* status);

// Checks a store read from a file before any operation here uses it: at
// least one phrase, score level and garbage level; every phrase's garbage
// records at most the store's, each with one slot per field naming -1 or one
// of its records, kept levels 1 .. score-level count, prune records at most
// that many, spot entries the sum of its records' spots; field phrases
// phrases or kTuneOov; field names back to back in field order, filling the
// pool, each terminated there; in-vocabulary field counts at least the
// phrase's fields (nota phrases: not negative);
// phrase names terminated within their size; at most one graph and names
// object; a frame period not negative. true, or false with a short reason
// (reason may be NULL).
bool validateTuneStore(const TuneStore* store, char* reason, std::size_t reasonSize);

}  // namespace kvr
