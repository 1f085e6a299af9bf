// Alignment levels: one level (words, phones, models or a fourth kind) of a
// decoded path, with per-entry frames, scores and labels. The history stores
// create them by traceback; the decoders' result code labels them; results,
// timing texts and the speaker engine read them. Whoever receives a level owns
// it and frees it with freeAlignmentLevel.
#pragma once

#include <cstdint>

#include "core/owned.h"

namespace kvr {

// Alignment levels in the order the traceback produces them.
inline constexpr unsigned kAlignWord = 0;
inline constexpr unsigned kAlignPhone = 1;
inline constexpr unsigned kAlignModel = 2;
inline constexpr unsigned kAlignFourth = 3;
inline constexpr unsigned kAlignLevels = 4;

// One alignment level. Entries are in time order, the first entry first.
// Frames count from the decoder's last reset or renumbering.
struct alignTrace {
  std::uint32_t count;        // entries
  std::int32_t score;         // the path's total score, 1/32 natural-log units (callers may overwrite)
  std::int32_t finalScore;    // word level: the phrase's score after its duration check; else 0
  double avgPosterior;        // word level: average posterior of the path's tracked frames; else 0
  std::uint32_t spare[2];     // always 0; not read
  std::uint16_t* startFrame;  // [count]
  std::uint16_t* endFrame;    // [count]
  std::int32_t* scores;       // [count] score of each entry alone
  std::uint16_t* states;      // [count] decoder states (model level of a spotting path), or NULL
  // An entry's label is two fields: labelIndex holds the raw label (word or
  // name index, unit, model or state) from the traceback on, and labelText
  // the owned text once the result code has labelled it (NULL before).
  std::uint16_t* labelIndex;  // [count]
  char** labelText;           // [count] owned texts or NULL
};

// A level of `count` entries, every value 0 and every text NULL; with
// `withStates` the states array is allocated too.
alignTrace* alignTrace_create(std::uint32_t count, bool withStates);

// Frees a level with its label texts; NULL is ignored.
void freeAlignmentLevel(alignTrace* level);
// A level owned by a scope or a record (freeAlignmentLevel).
using OwnedAlignment = Owned<alignTrace, freeAlignmentLevel>;

// Subtracts `frames` from every start and end frame, with 0 as floor (frame
// renumbering of long spotting runs); NULL is ignored.
void shiftAlignmentFrames(alignTrace* level, std::uint32_t frames);

// Gives entry `i` an owned copy of `text` (NULL clears it), freeing the text it
// held. False, with nothing changed, when the level is NULL or i is not an entry.
bool alignTrace_setLabelText(alignTrace* level, std::uint32_t i, const char* text);

}  // namespace kvr
