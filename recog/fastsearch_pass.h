// The first pass of the spotting step's usual form (recog/fastsearch.cpp):
// for a run of states, what each one's update will do and the score it will
// have, found before any of them is written.
//
// A state whose predecessor is implicit reads only itself and the state after
// it, and an update in increasing index order reaches neither before it (an
// earlier state's move may open one that was inactive, and both the pass and
// the update then see a state without token). So these states carry no
// dependence from one to the next, and the pass runs without branches, in
// vector form where the processor has one. A state with listed predecessors
// may read states the frame has already updated; the pass leaves it to the
// update in order.
//
// Every form gives the same kinds, scores and best as the scalar reference;
// FastSearch picks one when it is made (fastSearchFirstPassForms).
#pragma once

#include <cstdint>

#include "core/records.h"

namespace kvr {

inline constexpr std::int32_t kMaxTokenAge = 2000;  // frames a token may stay in one state

// Ties between equal scores go to the smaller (maxDur, model, minDur): the
// three packed into one number that orders them the same way.
inline std::uint32_t tieKey(const usearch_amodel& x) {
  return (std::uint32_t{x.maxDur} << 24) | (std::uint32_t{x.model} << 8) | x.minDur;
}

// What the update of a state does this frame.
enum FirstPassKind : std::uint8_t {
  kPassSkip = 0,          // no token this frame (inactive, or opened for a later frame)
  kPassStay = 1,          // kept, the token stays
  kPassMove = 2,          // kept, the predecessor's token moves in
  kPassDrop = 3,          // dropped, and nothing within the beam feeds it
  kPassDropFeedable = 4,  // dropped, open for the next frame: its predecessor is within the beam
  kPassInOrder = 5,       // listed predecessors: updated in full, in order
};

// The frame's constants and the arrays the pass reads (none written).
struct FirstPassInputs {
  const usearch_amodel* amodels;
  const std::uint16_t* stateAmodel;
  const std::uint16_t* predCount;
  const std::uint32_t* stateLinks;
  const std::int16_t* floors;       // [stateCount] or NULL
  const std::int16_t* modelScores;  // 1/1024 log units
  const std::uint16_t* entryFrames;
  const std::int16_t* scores;
  std::uint32_t stateCount;
  std::int32_t frame;               // the frame being stepped
  std::int32_t reference;           // the garbage score, 1/32 units
  std::int32_t lastBest;            // the last frame's best
  std::int32_t beam;
  std::int32_t absFloor;
  std::int32_t earlyLeave;          // per frame a path leaves before its minimum duration
  std::int32_t overstay;            // per frame a path stays beyond its maximum duration
  std::int32_t keptModel;           // the always-kept unit's model, -1 without one
  bool garbageRef;                  // the amodel score is paid on a word's successor link
};

// What the pass finds for one state.
struct FirstPassResult {
  std::uint8_t* kinds;    // FirstPassKind
  std::int16_t* scores;   // the new score of a kept state (clamped to +-32767)
  std::uint16_t* models;  // the state's model, for the needed flags
};

// For states from .. to-1 (to <= stateCount), entry s - from of each array;
// for a state updated in order only its kind, for a state without token only
// kind and model, for a dropped one no score. Returns the larger of `best`
// and every kept state's score.
using FirstPassFn = std::int32_t (*)(const FirstPassInputs& in, std::uint32_t from, std::uint32_t to,
                                     const FirstPassResult& out, std::int32_t best);

std::int32_t fastSearchFirstPass_c(const FirstPassInputs& in, std::uint32_t from, std::uint32_t to,
                                   const FirstPassResult& out, std::int32_t best);
#if defined(__x86_64__)
// Eight states at a time; the last few of the states go to the scalar form.
std::int32_t fastSearchFirstPass_avx2(const FirstPassInputs& in, std::uint32_t from, std::uint32_t to,
                                      const FirstPassResult& out, std::int32_t best);
#endif

struct FirstPassForm {
  const char* name;  // "c", "avx2"
  FirstPassFn run;
};

// The forms this processor runs, the scalar one first and the best last.
const FirstPassForm* fastSearchFirstPassForms(std::uint32_t* count);

}  // namespace kvr
