// The phrase-spotting decoder (`FastSearch`): a frame-synchronous token-passing
// Viterbi search over a compiled search (recog/csearch.h) with explicit
// minimum and maximum state durations, 16-bit log scores, an adaptive beam and
// a traceback pool (recog/history.h). It runs phrase-spotting searches (those
// with entryScores: every frame scores each live path against the garbage
// model, so a path's score is its log-likelihood ratio against garbage since
// it entered) and the forced-alignment searches of the speaker and trigger
// code (no entryScores: scores are renormalised to a frame best of 0 and the
// per-frame amounts are kept for traceback).
//
// Units: scores are 1/32 natural-log units, clamped to -32767..32767, with
// -30000 (kNoToken) for a state without token. Model scores arrive in 1/1024
// units and are shifted right by 5 on the way in. Frames count in 16 bits
// from the last reset; `frameOffset` holds what renumbering has removed, so
// the absolute frame is frame + frameOffset.
//
// Per frame the caller writes `modelScores` (the network outputs of every
// model whose `needed` flag is set, at its network's model offset, and the
// garbage, any and nota penalties in the last three entries), calls
// FastSearch_step, then asks for a phrase decision (recog/phrase.h).
//
// A decoder borrows its compiled search and the names objects; it owns
// everything else. Nothing is allocated per frame except history growth and,
// for searches without entryScores, the per-frame arrays' growth.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "recog/align.h"
#include "recog/csearch.h"
#include "recog/fastsearch_pass.h"
#include "recog/history.h"

namespace kvr {

inline constexpr std::int16_t kNoToken = -30000;             // a state without token
inline constexpr std::uint16_t kStateInactive = 65535;       // entry frame of an inactive state
inline constexpr std::uint16_t kDelayEarlyDecision = 65534;  // PHRASESPOT_DELAY_ASAP (ms and frames)
inline constexpr std::uint16_t kDelayHoldOff = 65535;        // decide at once, with the word hold-off
inline constexpr std::uint16_t kNoLabel = 65535;             // start nodes and "no word" labels
inline constexpr std::uint16_t kRenumberFrame = 65534;       // frame counter value that renumbers

// Mode flags (the compiled search's flags without bit 1, plus bit 1 while
// phone-mark tracking is on).
inline constexpr std::uint16_t kModeInlineEntry = 1;    // entries compete inside the update; amodel score is the reference
inline constexpr std::uint16_t kModeTracking = 2;       // phone-mark tracking on
inline constexpr std::uint16_t kModeExitMinDur = 8;     // exits pay the minimum-duration penalty at the decision
inline constexpr std::uint16_t kModeGarbageRef = 16;    // garbage is the reference; amodel score paid past a word

// Level bits: what the traceback pool records and the alignments return.
inline constexpr std::uint16_t kLevelPhones = 1;        // record phone names
inline constexpr std::uint16_t kLevelModelNodes = 2;    // a model node at every state change
inline constexpr std::uint16_t kLevelModels = 4;        // return a model level
inline constexpr std::uint16_t kLevelStates = 8;        // the model level records states (early decision)

// Which levels a pending phrase reports, kept beside its level bits (the
// caller's slots when the phrase became pending).
inline constexpr std::uint16_t kPendingPhones = 0x100;
inline constexpr std::uint16_t kPendingModels = 0x200;

// Frame-skip: a state whose stateLinks parity equals the frame's lowest bit
// only stays that frame.

struct FastSearch {
  const searchfC* search;                 // borrowed, never changed
  const nn_descript3** names;             // [netCount] borrowed; all NULL when the search carries no check
  std::uint16_t modeFlags;                // kMode* bits
  std::uint16_t activeTarget;             // Q12 fraction of states the beam aims to keep active
  std::int16_t beam;                      // configured beam, 1/32 log units
  std::int16_t absFloor;                  // lowest score a token may have (negative)
  std::int16_t earlyLeavePenalty;         // per frame a path leaves before the minimum duration
  std::int16_t overstayPenalty;           // per frame a path stays beyond the maximum duration
  std::uint16_t levelBits;                // kLevel* bits
  std::uint16_t frame;                    // frames since reset (less what renumbering removed)
  std::uint32_t frameOffset;              // frames removed by renumbering
  std::int16_t currentBeam;               // adaptive beam
  std::int16_t frameBest;                 // best score of the last frame; kNoToken before any
  std::uint16_t delay;                    // decision delay in frames; kDelayEarlyDecision, kDelayHoldOff

  // Per recurrent state (R = recurrentCount): the values written during a
  // step, copied back at its end while the current ones still serve the
  // state's successors. Per state (S = stateCount): the current values.
  std::int16_t* savedScores;              // [R]
  double* savedTrackSums;                 // [R] tracking only, else NULL
  double* trackSums;                      // [S] sum of exp(model score / 1024) over tracked frames; tracking only
  std::int16_t* scores;                   // [S]
  std::uint16_t* trackCounts;             // [S] tracking only
  std::uint16_t* savedTrackCounts;        // [R] tracking only
  std::uint16_t* entryFrames;             // [S] frame the token entered; kStateInactive
  std::uint16_t* savedEntryFrames;        // [R]
  std::uint16_t* backPointers16;          // [S] short history, else NULL
  std::uint16_t* savedBackPointers16;     // [R] short history, else NULL
  std::uint32_t* backPointers32;          // [S] long history, else NULL
  std::uint32_t* savedBackPointers32;     // [R] long history, else NULL

  HistoryStore* history;                  // variant A, in collecting use (recog/history.h)
  std::uint32_t frameStartNode;           // the start node of this step's entries, kHistoryNone32 before

  std::uint8_t* needed;                   // [modelCount] models of active states, for the next frame's scoring
  std::int16_t* modelScores;              // [modelCount] written by the caller before each step, 1/1024 log units
  std::int16_t* entryScores;              // [entryCount] copy of the search's entryScores (+ paramA), or NULL

  // Pending phrase decision. Its path is kept as it was found (the history
  // keeps the chain from pendingBack alive) and traced back once, when the
  // phrase is reported; a better end replaces it before that.
  std::uint16_t pendingCountdown;         // frames until the pending phrase is decided; 0 none
  std::uint16_t pendingExitWeight;
  std::uint32_t pendingExit;              // exit state of the pending path
  std::uint32_t pendingBack;              // its back-pointer then, 32-bit terms (kHistoryNone32 none)
  std::int32_t pendingScore;              // its score then
  std::uint16_t pendingFrame;             // the frame it was found at (the alignments' last frame)
  std::uint16_t pendingLevelBits;         // levelBits then, with kPendingPhones / kPendingModels

  // Per exit state, with phone-mark tracking only (else NULL).
  std::uint16_t* exitCountdown;           // [exitCount] 0 none, 65535 ready
  alignTrace** exitWord;                  // [exitCount] owned
  alignTrace** exitPhone;                 // [exitCount] owned
  alignTrace** exitModel;                 // [exitCount] owned

  // Per-frame arrays, searches without entryScores only.
  std::int32_t growthStep;                // 100
  std::int32_t frameCapacity;             // entries of the two arrays
  std::int16_t* frameGarbage;             // [frameCapacity] garbage-model score per frame, 1/32 units
  std::uint32_t* cumulative;              // [frameCapacity] running sum of the frame bests removed

  std::uint8_t frameSkip;
  std::uint16_t spareA;                   // 0 after reset, not read
  std::uint16_t spareB;                   // 65535 after reset, not read
  std::int32_t activeStateFrames;         // active states summed over the frames
  std::int32_t maxActiveStates;           // largest active state count of a frame
  std::int32_t stats[7];                  // cleared at reset, not read

  std::uint32_t* holdOff;                 // [wordCount] absolute frame before which the word is not spotted again
  std::int16_t* bias;                     // [S] early-decision bias, or NULL
  FirstPassFn firstPass;                  // the first pass of the usual step, the processor's best form
  nn_descript3* ownedNames;               // owned, or NULL
};

// A new decoder over `search` (borrowed), reset and configured for `delay`
// (milliseconds; kDelayEarlyDecision for early decision). `names` holds
// netCount names objects (may be NULL when the search carries no check).
// Level bits as above: exit weights add kLevelPhones, early decision adds
// kLevelModelNodes, kLevelModels and kLevelStates. Active target is a
// fraction of states, beam and absolute beam in natural-log units, the two
// factors are probabilities whose 32 ln becomes the early-leave and overstay
// penalties. NULL on a names signature mismatch (logged: "%u != %u\n" or
// "CRC = %u but names = NULL\n", then "CRC mismatch!\n"), for a NULL search,
// or when early decision meets 65536 or more states.
FastSearch* initFastSearch(const searchfC* search, const nn_descript3* const* names, std::uint16_t levelBits,
                           std::uint8_t frameSkip, std::uint16_t delay, float activeTarget, float beam,
                           float absBeam, float earlyLeaveFactor, float overstayFactor);

// Frees the arrays, history store, pending alignments and owned names object;
// never the compiled search. NULL does nothing.
void destroyFastSearch(FastSearch* d);

// Whether `names` (netCount entries) pass the signature check of construction
// (without its log lines): the names objects of the model the search was made
// for, or any when the search carries no check.
bool FastSearch_namesFit(const FastSearch* d, const nn_descript3* const* names);
// When they fit, the decoder reads these names objects (borrowed) from now on
// (none when the search carries no check) and true; else false, nothing changed.
bool FastSearch_useNames(FastSearch* d, const nn_descript3* const* names);

// Starts a new utterance. A non-zero release also shrinks the history store
// and the per-frame arrays back to nothing (they are remade as needed).
void FastSearch_reset(FastSearch* d, std::uint64_t release);

// Key bit 0: phone-mark tracking on (value not 0) or off. Key bit 1: the
// decision delay in milliseconds (kDelayEarlyDecision: early decision, which
// computes the bias table; 65535 or more frames: immediate decision with the
// word hold-off). Returns 0 when tracking is asked of a search without phone
// marks (flags bit 1) or early decision of a search with 65536 or more
// states, else 1.
int FastSearch_configure(FastSearch* d, std::uint16_t keys, std::uint8_t value, std::uint16_t delay);

// Advances one frame over the model scores the caller has written.
void FastSearch_step(FastSearch* d);

// Sum of the per-frame garbage-model scores of frames from .. to-1 that lie
// below the current frame; 0 when from >= to, from is not below the current
// frame, or the search keeps no per-frame arrays.
std::int32_t FastSearch_sumFrameScores(const FastSearch* d, std::uint16_t from, std::uint16_t to);

// Gives state s no token: score kNoToken, tracking values 0; a non-recurrent
// state gets entry frame f and no back-pointer, a recurrent one the saved
// entry frame f, saved score x, saved tracking 0 and no saved back-pointer.
void FastSearch_clearState(FastSearch* d, std::uint32_t s, std::uint16_t f, std::int16_t x);
// FastSearch_clearState(f, x) on every inactive state among s's successors.
void FastSearch_clearSuccessors(FastSearch* d, std::uint32_t s, std::uint16_t f, std::int16_t x);

// The successors of state s listed in `links` (states and names, in list
// order): their count, with *at set to the first; 0 when the successor is
// implicit. The search must have passed validateCompiledSearch.
inline std::uint32_t searchListedSuccessors(const searchfC* c, std::uint32_t s, const std::uint32_t** at) {
  if (c->stateSuccCount[s] == kImplicitNeighbour) return 0;
  std::uint32_t offset = c->stateLinks[s] & kLinkOffsetMask;
  if (c->statePredCount[s] != kImplicitNeighbour) offset += c->statePredCount[s];
  *at = c->links + offset;
  return c->stateSuccCount[s];
}

// The back-pointer of state s, in 32-bit terms (kHistoryNone32 for none).
std::uint32_t FastSearch_backPointer(const FastSearch* d, std::uint32_t s);

// Drops the pending phrase: clears its countdown and lets its path go.
void FastSearch_freePending(FastSearch* d);

// A history node for the decoder: collection, when the pool is out of free
// nodes, keeps what the decoder's back-pointers, this step's start node, the
// pending path and `predecessor` reach.
std::uint32_t FastSearch_allocNode(FastSearch* d, std::uint16_t label, std::uint16_t frame,
                                   std::uint32_t predecessor, std::int16_t score, std::uint8_t level);

// The adaptive beam after a frame with `active` active states (both decoders
// use it): the current beam moves toward keeping stateCount x activeTarget / 4096
// states active, never above the configured beam and never below 80.
std::int16_t adaptBeam(std::int16_t currentBeam, std::int16_t configuredBeam, std::uint32_t active,
                       std::uint32_t stateCount, std::uint16_t activeTarget);

}  // namespace kvr
