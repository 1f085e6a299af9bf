// Phrase decision and alignments of the phrase-spotting decoder, and the
// integer duration score and logarithm that the decision and the tuning code
// use. After each FastSearch_step the recogniser asks FastSearch_checkPhraseEnd
// whether a phrase has ended: the best exit above the threshold, held for the
// decision delay unless a better end comes, checked against its phone
// durations and, with the immediate delay, against the word hold-off. The
// winning path becomes alignment levels (recog/align.h) of words, phones and
// models with frames, scores and owned label texts; reported levels belong to
// the caller (free with freeAlignmentLevel).
//
// The labelling helpers at the end are shared with the general decoder.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "recog/align.h"
#include "recog/csearch.h"
#include "recog/fastsearch.h"

namespace kvr {

inline constexpr std::int32_t kCannotScore = -8191;  // durationScore of a level it cannot score
inline constexpr std::int32_t kResultBound = 2048;   // FastSearch_getResult's bound for a score of 0 or more
inline constexpr std::int16_t kResultTaken = 2049;   // an exit FastSearch_getResult has returned

// Decision mode bits of FastSearch_checkPhraseEnd.
inline constexpr std::uint8_t kDecideFinal = 1;      // end of input: decide now
inline constexpr std::uint8_t kDecideParamAOff = 2;  // threshold -32767, no duration rejection

// Garbage modes of FastSearch_getResult.
inline constexpr std::uint8_t kGarbageRelabel = 1;   // entries the garbage model explains better become "*garbage"/".garbage"
inline constexpr std::uint8_t kGarbageRatio = 2;     // entry scores become garbage score x 4096 / score

// Returns 1 when a phrase is reported, its word, phone and model levels then
// handed to the slots given (each may be NULL; a level not wanted or not
// reported leaves NULL); 0 otherwise, with NULL in every slot. `score` is an
// exclusive upper bound on entry (the pipeline passes 0x7FFFFFFF) and the best
// exit score on return (the threshold when no exit qualifies). With phone-mark
// tracking each exit keeps a decision of its own and `score` is not used.
int FastSearch_checkPhraseEnd(FastSearch* d, std::int32_t* score, std::uint8_t mode, alignTrace** word,
                              alignTrace** phone, alignTrace** model);

// The best path ending in an exit state that leads to a word: its word count,
// with its levels (owned by the caller) in the slots given. `score` on entry:
// 0 bounds the search at 2048 and marks the exit returned (a next call with a
// non-zero score skips it); negative bounds it at score - the last frame's
// renormalisation; positive bounds it at 2048. On return the path's absolute
// score. `ratio` (may be NULL): the score without per-frame arrays, else the
// garbage-model score of all frames x 4096 / score. Garbage modes as above.
// 0 when no exit qualifies (slots NULL, score unchanged).
std::uint32_t FastSearch_getResult(FastSearch* d, alignTrace** word, alignTrace** phone, alignTrace** model,
                                   std::int32_t* score, std::int32_t* ratio, std::uint8_t garbageMode);

// Traceback and labelling of the path that ends in exit state `exitState` with
// score `score`: the levels the slots and level bits ask for, with texts; the
// word level loses the path's start node and carries `score` and `value`.
// Returns the word level's count (0 without one).
std::uint32_t FastSearch_buildAlignment(FastSearch* d, std::uint32_t exitState, std::int32_t score,
                                        alignTrace** word, alignTrace** phone, alignTrace** model, double value);

// Garbage-model score over the best path's real words (not empty, not
// beginning with '*' or '.') divided by their path score; 0 when that is 0
// or there is no path.
float FastSearch_bestPathReferenceRatio(FastSearch* d);

// 1 when an exit state is active and holds score 0 (the frame best after
// renormalisation), else 0.
int FastSearch_anyFinalActive(const FastSearch* d);

// Frees the three pending levels of exit `exitIndex` (phone-mark tracking).
void FastSearch_clearAlignment(FastSearch* d, std::uint32_t exitIndex);

// About 256 ln x in unsigned 32-bit steps, returned as a signed 32-bit value:
// 1 gives 0, 2 gives 177, 10 gives 590, 128 gives 1241, 0 gives -256.
std::int32_t fixedLn256(std::uint32_t x);

// How well the phones of `level` (label indices are units of `names`: phones,
// then maps) fit their duration statistics, as a log-likelihood-like value
// <= 0 in 1/32-ish units, floored at -8191. `frameUnit` is the frame period
// in milliseconds. -8191 (kCannotScore) when the level is NULL, empty or has
// more than 127 entries, the names object is NULL, the frame unit is above
// 32, or the level's frames or fitted rate cannot be scored.
std::int32_t durationScore(const alignTrace* level, const nn_descript3* names, std::uint32_t frameUnit);

// Shared labelling helpers ------------------------------------------------

// Name k of a compiled search, or NULL when k is not a name or its offset
// lies outside the pool.
const char* searchNameText(const searchfC* search, std::uint32_t k);

// The unit of `names` called `name`: a phone index, or nPhones + a map index;
// nPhones + nMaps when none is; 65535 without a names object.
std::uint16_t namesUnitIndex(const nn_descript3* names, const char* name);

// The name of global model `model` in the names object of the network that
// holds it (found from netModelOffsets), or NULL when that names object is
// missing or the model is beyond its model count.
const char* modelNameText(const searchfC* search, const nn_descript3* const* names, std::uint16_t model);

// Garbage score x 4096 / score, saturated to 32 bits; 0 when score is 0.
std::int32_t garbageRatio(std::int64_t garbageSum, std::int32_t score);

// Labels every entry of a level with its search name: "dummy" for no label,
// "nope!" for a name that cannot be found. NULL is a no-op.
void labelSearchNames(const searchfC* search, alignTrace* level);

// Garbage mode kGarbageRelabel relabels the entries the garbage model
// explains better with `garbageText` (taking its score); kGarbageRatio turns
// non-zero entry scores into garbage ratios. `garbageSum(start, end)` is the
// decoder's garbage score over those frames. NULL is a no-op.
template <class GarbageSum>
void applyGarbageMode(alignTrace* level, std::uint8_t mode, const char* garbageText, GarbageSum garbageSum) {
  if (!level) return;
  for (std::uint32_t i = 0; i < level->count; ++i) {
    const std::int32_t g = garbageSum(level->startFrame[i], level->endFrame[i]);
    if (mode == kGarbageRatio) {
      if (level->scores[i] != 0) level->scores[i] = garbageRatio(g, level->scores[i]);
    } else if (mode == kGarbageRelabel && g > level->scores[i] && level->labelText[i] && level->labelText[i][0]) {
      level->scores[i] = g;
      alignTrace_setLabelText(level, i, garbageText);
    }
  }
}

}  // namespace kvr
