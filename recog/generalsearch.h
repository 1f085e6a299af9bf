// The general decoder (`GeneralSearch`): recognises one utterance against a
// compiled search without phrase-spotting data (word lists and grammars),
// from the start of the utterance to its end, with up to five distinct best
// paths.
//
// A frame-synchronous Viterbi search over the compiled search's states with
// explicit minimum and maximum state durations, 16-bit log scores in 1/32
// natural-log units (clamped to -32767..32767; -30000 means no token) and an
// adaptive beam. Every state holds up to nbest tokens ("copies"), kept
// distinct by a 16-bit key of their word history (history store variant B),
// so that the exit states end up with the N best distinct word sequences.
// Entry states are seeded only at reset; scores are renormalised every frame
// by the frame best, whose running sum is kept per frame so that absolute
// scores can be recovered.
//
// Entry-frame encoding of a copy: below 32768 the frame its token entered
// (active); bit 15 set a pending state (no token yet, enterable from the frame
// in bits 0..14); 65535 empty. Only the first copy carries the pending mark; a
// copy whose entry frame is 65535 ends the state's list of copies.
//
// Limits: frames count in 16 bits from the reset and the decoder stops
// advancing at frame 65535 (further steps do nothing, no error). Entry frames
// of 32768 and more cannot be told from the pending mark, so tokens that move
// to a new state after frame 32766 are lost: utterances should stay well below
// 32767 frames.
//
// The caller writes the model scores (network outputs in 1/1024 natural-log
// units, and the garbage, any and nota penalties in the last three models)
// before each step; nothing in a step allocates except the growth of the
// history pool and of the per-frame arrays.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "recog/align.h"
#include "recog/csearch.h"
#include "recog/fastsearch.h"
#include "recog/history.h"

namespace kvr {

// Units, kNoToken and the level bits are the phrase-spotting decoder's
// (recog/fastsearch.h); of the level bits the general decoder knows
// kLevelPhones, kLevelModelNodes and kLevelModels (which implies
// kLevelModelNodes).
inline constexpr std::uint16_t kGeneralMaxNbest = 5;
inline constexpr std::uint16_t kEntryEmpty = 65535;
inline constexpr std::uint16_t kEntryPending = 0x8000;     // bit 15 of an entry frame
inline constexpr std::uint16_t kGeneralLastFrame = 65535;  // the frame at which decoding stops

// The values of one N-best copy for every state. Exactly one of the 16-bit and
// 32-bit back-pointer pairs exists; "none" is 32767 in the 16-bit arrays and
// 0xFFFFFFF in the 32-bit ones. The saved values of a recurrent state receive
// its new values during a step while its current values still serve its
// successors, and are copied back at the end of the step.
struct GeneralSearchCopy {
  std::int16_t* savedScores;             // [recurrentCount]
  std::int16_t* scores;                  // [stateCount]
  std::uint16_t* entryFrames;            // [stateCount]
  std::uint16_t* savedEntryFrames;       // [recurrentCount]
  std::uint16_t* backPointers16;         // [stateCount] or NULL
  std::uint16_t* savedBackPointers16;    // [recurrentCount] or NULL
  std::uint32_t* backPointers32;         // [stateCount] or NULL
  std::uint32_t* savedBackPointers32;    // [recurrentCount] or NULL
};

struct GeneralSearch {
  const searchfC* search;               // borrowed; must outlive the decoder
  const nn_descript3** names;           // [netCount] borrowed names objects, or NULL when netCount is 0
  std::uint16_t activeTarget;           // 4096 x target fraction of active states
  std::int16_t beam;                    // configured beam, 1/32 units
  std::int16_t earlyLeavePenalty;       // per frame a path leaves a state before its minimum duration
  std::int16_t overstayPenalty;         // per frame a path stays beyond the maximum duration
  std::uint16_t levelBits;              // kLevelPhones | kLevelModelNodes | kLevelModels
  std::uint16_t frame;                  // frames decoded since the reset; 65535 stops decoding
  std::int16_t currentBeam;
  std::int16_t frameBest;               // best score of the last frame; -30000 before any
  std::uint16_t nbest;                  // copies per state, 1..5
  GeneralSearchCopy* copies;            // [nbest]
  HistoryStore* history;                // variant B
  BackPointerSlot* slots;               // [2 x nbest] the back-pointer arrays, for widening
  std::uint8_t* needed;                 // [modelCount] models of active or pending states
  std::int16_t* modelScores;            // [modelCount] filled by the caller before each step
  std::int32_t growthStep;              // per-frame arrays grow by this many frames (100)
  std::int32_t capacity;                // frames the per-frame arrays hold
  std::int16_t* frameGarbage;           // [capacity] garbage-model score of each frame, 1/32 units
  std::uint32_t* cumulative;            // [capacity] running sum of the frame bests removed
  std::uint8_t frameSkip;               // odd frames only add model scores
  std::uint16_t spareA, spareB;         // 0 and 65535 after reset; not read
  std::int32_t stats[7];                // cleared at reset; not read
};

// A decoder over `search` (which must have passed validateCompiledSearch),
// reset for a first utterance. NULL when the search is NULL, nbest is not 1..5,
// or, for any network k, names is NULL, names[k] is NULL or the signature of
// names[k] differs from namesCrcs[k]: every slot is checked, 0xDEADBEEF
// included. Level bit 2 adds bit 1; any level bit gives long history links
// and 32-bit back-pointers, else short links and 16-bit back-pointers. Factors
// become floor(32 ln x + 0.5) (0 for x <= 0), beam floor(32 x + 0.5), the
// target floor(4096 x + 0.5), each saturated to its field.
GeneralSearch* initGeneralSearch(const searchfC* search, const nn_descript3* const* names, std::uint16_t levelBits,
                                 std::uint16_t nbest, std::uint8_t frameSkip, float activeTarget, float beam,
                                 float earlyLeaveFactor, float overstayFactor);

// Frees everything the decoder owns; never the compiled search or the names
// objects. NULL does nothing.
void destroyGeneralSearch(GeneralSearch* decoder);

// Whether `names` (netCount entries) pass the signature check of construction.
bool GeneralSearch_namesFit(const GeneralSearch* d, const nn_descript3* const* names);
// When they fit, the decoder reads these names objects (borrowed) from now on
// and true; else false, nothing changed.
bool GeneralSearch_useNames(GeneralSearch* d, const nn_descript3* const* names);

// Starts a new utterance: every copy empty, each entry state's first copy
// active at frame 0 with score 0 and its successors pending, frame 0, beam
// as configured. release not 0 also frees the per-frame arrays and the history
// pool before they are made anew at their starting size.
void GeneralSearch_reset(GeneralSearch* decoder, std::uint64_t release);

// Switch the back-pointer arrays to 16 bits (values of 32767 and more become
// none): 0 when level bits are set (they need long links), else 1. And to 32
// bits (values kept). The binding calls these and then replaces the history
// store; a reset follows before decoding.
int GeneralSearch_useShortScores(GeneralSearch* decoder);
void GeneralSearch_useLongScores(GeneralSearch* decoder);

// One frame over decoder->modelScores. Does nothing at frame 65535.
void GeneralSearch_step(GeneralSearch* decoder);

// The best path ending in an exit state that leads to a word, as alignment
// levels owned by the caller (free with freeAlignmentLevel): the word level,
// the phone level (level bit 0 and a phone slot given, and the exit leads to
// a markup name) and the model level (level bit 2, a model slot and names
// objects). Slots may be NULL; the levels not made are set to NULL.
//   *score in 0: the best copy below 2048, which is then marked (its score
//     becomes 2049) so that the next call returns the next one: repeated calls
//     walk the N-best list.
//   *score in < 0: the best copy below *score minus the last frame's
//     cumulative renormalisation (so a previous result's score gives the next
//     lower path), nothing marked. > 0: as 0 without marking.
// On success *score is the path's absolute score; ratio (may be NULL) is
// (garbage-model score over the utterance x 4096) / score (0 for a score of 0).
// Garbage mode 1: a word or phone entry that the garbage model explains better
// over its frames takes that score and the text "*garbage" / ".garbage";
// mode 2: each word and phone entry's score becomes (garbage score over its
// frames x 4096) / its score. Returns the word level's entry count, or 0 (no
// candidate, NULL decoder or score) with *score unchanged.
std::uint32_t GeneralSearch_getResult(GeneralSearch* decoder, alignTrace** word, alignTrace** phone,
                                      alignTrace** model, std::int32_t* score, std::int32_t* ratio,
                                      std::uint8_t garbageMode);

// 1 when some exit state's first copy entered before the current frame and
// holds score 0 (it was the last frame's best), else 0.
int GeneralSearch_anyFinalActive(const GeneralSearch* decoder);

// Sum of the per-frame garbage-model scores of frames from..to-1 that are
// below the current frame; 0 when from >= to or from is not below it.
std::int32_t GeneralSearch_sumFrameScores(const GeneralSearch* decoder, std::uint16_t from, std::uint16_t to);

// The path key a token of copy `copy` gets when it leaves `state`: when the
// state's first listed successor is word k, (key of its back-pointer node x
// 7919 + k + 1) mod 65536, else that node's key (0 for no node).
std::uint16_t GeneralSearch_pathKey(const GeneralSearch* decoder, std::uint32_t copy, std::uint32_t state);

// The candidate tokens of one state in one frame: the best `capacity`
// candidates with distinct keys.
struct TopListEntry {
  std::int32_t score;
  std::uint32_t state;        // the state the token comes from (the state itself for a stay)
  std::uint32_t copy;         // its copy there
  std::uint16_t key;          // path key
  std::uint16_t entryFrame;   // 65535 marks a free slot
  std::uint32_t backPointer;  // the back-pointer the token starts from
  std::uint8_t shortFlag;     // backPointer was read from a 16-bit array
};

struct TopList {
  std::uint16_t capacity;     // at most kGeneralMaxNbest
  std::uint16_t insertAt;     // slot the next new key takes: the next free one, then the worst entry
  std::int32_t worst;         // lowest score once full; INT32_MIN while a slot is free
  TopListEntry entries[kGeneralMaxNbest];
};

// An empty list of `size` slots (cut to kGeneralMaxNbest).
void initTopList(TopList* list, std::uint16_t size);
// Offers a candidate. Nothing happens unless the score is above the worst. A
// candidate whose key is already listed replaces that entry only when it
// scores higher; otherwise it takes the insertion slot. Once the list is full
// the insertion slot is the entry with the lowest score (the earlier slot on
// ties).
void insertTopList(TopList* list, std::int32_t score, std::uint32_t state, std::uint32_t copy, std::uint16_t key,
                   std::uint16_t entryFrame, std::uint32_t backPointer, std::uint8_t shortFlag);

// Mark the empty successors of `state` pending from `frame` (the first copy
// gets frame | 0x8000, the second copy is emptied). The reset form writes the
// current values of every state and sets the first copy's back-pointer to
// none; the step form writes a recurrent successor's saved values.
void GeneralSearch_openSuccessorsAtReset(GeneralSearch* decoder, std::uint32_t state, std::uint16_t frame);
void GeneralSearch_openSuccessors(GeneralSearch* decoder, std::uint32_t state, std::uint16_t frame);

}  // namespace kvr
