// Whole recordings for the speaker engine: feature frames of a waveform, the
// alignment of a waveform against a phrase-spotting search trimmed to the
// spotted phrase, the one-word forced-alignment search, copies of the
// decoder's alignment levels, and the base model of a names object's model ID.
//
// Frames are rows of featDim signed 16-bit values (3 x the front end's
// cepstrum count). Every row array handed out points into one block: free
// it with Mfcc_freeVectors (the block through the first row, then the array).
//
// Alignment levels are recog/align.h's alignTrace: count segments with start
// and end frames (end exclusive), scores, optional decoder states, label
// indices (the model-level label is the category, a network output index)
// and owned label texts.
//
// Failures are logged at information level with the tag "ZUZER".
#pragma once

#include <cstdint>

#include "core/records.h"
#include "recog/align.h"
#include "recog/csearch.h"
#include "recog/fastsearch.h"

namespace kvr {

// Search types of getFeatsFromWaveform.
inline constexpr std::int16_t kAlignStandard = 1;
inline constexpr std::int16_t kAlignPhrasespot = 2;
// getFeatsFromWaveform: an empty waveform (warned, nothing handed out).
inline constexpr int kWaveEmpty = 3;

// The base model of model `id` of `names`: base models as they are, a tied
// model its source; 65535 for 65535, a NULL names object, an ID beyond the
// tied models or a source that is not a base model (the last two logged).
std::uint16_t resolveModel(std::uint16_t id, const nn_descript3* names);

// Features of a whole waveform, flushed at its end. With a state, the state
// (and its constants) is used and left reset with its mean cleared; without,
// a temporary state is made from `constants`. 1 with the rows (NULL for no
// frame), their count and featDim; 0 (logged) when no state can be made.
int computeWaveFeatures(mfccdd_ivariable2* state, const mfccdd_iconstant5* constants, const std::int16_t* samples,
                        std::uint32_t sampleCount, std::int16_t*** rows, std::uint32_t* frames,
                        std::uint16_t* featDim);

// The same over a required state, also handing out per frame the front end's
// level (the frame's first cepstrum before mean removal) as a new array of
// *frames values (free with DBFree). 0, with nothing allocated, for a NULL
// state or one without constants.
int computeWaveFeaturesAndFrameInfo(mfccdd_ivariable2* state, const std::int16_t* samples, std::uint32_t sampleCount,
                                    std::int16_t*** rows, std::uint32_t* frames, std::uint16_t* featDim,
                                    std::uint16_t** frameInfo);

// Aligns a waveform with `net` through a temporary decoder over `decoder`'s
// compiled search (same names objects, activity target and duration
// penalties; no pruning; a decision delay of 254 frames; for a phrase-spotting
// search no duration weights and entry scores 0). `special` (or 0s) scores
// the search's garbage, any and nota categories. Type kAlignPhrasespot keeps
// the best phrase end (highest word-level score) and cuts the frames to its
// model-level segments: rows and all three levels then start at the phrase's
// first frame and *startMs is that frame's time. Results:
//   1: done; the rows are NULL (and the levels NULL) when no phrase end was
//      found, always so for kAlignStandard; *frames is the frames computed;
//   kWaveEmpty: zero samples (warned);
//   0: a refusal or failure (logged); every output NULL or 0.
// The caller owns the rows and the levels. The given decoder and its search
// are not changed.
int getFeatsFromWaveform(const mfccdd_iconstant5* constants, const std::int16_t* special, const nn_cnnC* net,
                         const FastSearch* decoder, std::int16_t searchType, const std::int16_t* samples,
                         std::uint32_t sampleCount, std::int16_t*** rows, std::uint32_t* frames,
                         std::uint16_t* featDim, alignTrace** word, alignTrace** phone, alignTrace** model,
                         std::uint32_t* startMs);

// A one-word phrase-spotting search for forced alignment: the grammar
// "force = <word> ; prior: $force 0; garbage: $force <garbage>; durW: $force
// <durW>;" with `pronunciation` as the word's phone graph, expanded over
// `names`, optionally optimised for enrollment (graph_optimiseForEnrollment:
// determinised, minimised, inner states bypassed), compiled with
// `framePeriod` (ms) and given a decoder (all levels, no pruning, decision
// at the end of input, duration penalty factors earlyLeave and overstay).
// The compiled search and decoder held in *search and *decoder are freed
// first. 1 when the grammar compiled: *search and *decoder are the new ones,
// either may be NULL when building it failed (check both); 0 (logged) when
// the grammar, the pronunciation or the expansion failed, or when the
// optimisation stopped at the graph's growth bound ("Error creating search").
int buildForcedAlignSearch(const char* word, const char* pronunciation, const nn_descript3* names,
                           std::int32_t garbage, std::int32_t durW, searchfC** search, FastSearch** decoder,
                           std::int16_t optimise, float framePeriod, float earlyLeave, float overstay);

// Whether `net` reads rows of `featDim` values (its inputs less the bias) and
// writes no further than the models of `search` before its three special
// categories: a network that does not fit would read past a frame or write
// past the decoder's score row.
bool netFitsSearch(const nn_cnnC* net, std::uint32_t featDim, const searchfC* search);

// The decoder of a forced-alignment search (over the one names object): all
// levels, no pruning, decision at the end of input, duration penalty
// factors earlyLeave and overstay. NULL on a names signature mismatch.
FastSearch* forcedAlignDecoder(const searchfC* search, const nn_descript3* names, float earlyLeave, float overstay);

// A deep copy with `offset` added to every start and end frame (saturating
// at 65535); a level of 0 segments copies as an all-zero level. NULL for NULL
// or an offset above 65534.
alignTrace* alignTrace_copy(const alignTrace* level, std::uint32_t offset);
// The best phrase end of an alignment run: after each step, check() asks the
// decoder for a phrase end without threshold or duration refusal (and, on
// the last frame, for the final decision) and keeps its word, phone and model
// levels when none are kept yet or its word-level score is strictly higher.
struct BestPhraseEnd {
  OwnedAlignment level[3];  // kAlignWord, kAlignPhone, kAlignModel
  void check(FastSearch* decoder, bool lastFrame);
  // Hands each level to its slot (freed when the slot is NULL); none kept after.
  void handOut(alignTrace** word, alignTrace** phone, alignTrace** model);
};

// Frees a level with its arrays and texts; NULL is ignored.
inline void alignTrace_destroy(alignTrace* level) { freeAlignmentLevel(level); }

}  // namespace kvr
