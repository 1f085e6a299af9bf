// Tuning data collection: one field of feature frames run through the tuning
// search once per garbage level, every phrase end the search reports stored
// as a spot of the tuning store (udt/tune_store.h) with its score relative to
// the lowest score level, its frame and its timing.
//
// The tuning search is a phrase-spotting decoder over a grammar in which the
// garbage states of phrase i (from 0) carry the marker score
// Tune_phraseMarker(i + 1) and every other state a score <= 0. For garbage
// index g each garbage state gets the score of garbage value g while its
// phrase still has that garbage level, else 0. Scores, entry scores and the
// decoder's spotting offsets are restored before the call returns; the
// decoder is left with its decision delay 0, phone-mark tracking off and
// reset, and the search with a per-state floor table (all -32767, which never
// binds).
#pragma once

#include <cstdint>

#include "core/errstatus.h"
#include "core/records.h"
#include "recog/fastsearch.h"
#include "udt/tune_store.h"

namespace kvr {

// floor(k x (-20) x 32 x ln(1e-5) / 100 + 0.5) >> 5 in 16 bits: 2, 4, 6, 9, ...
std::int16_t Tune_phraseMarker(std::uint32_t k);
// floor(G x 32 x ln(1e-5) / 100 + 0.5) >> 5 in 16 bits (single-precision
// ln(1e-5), saturated before the shift): 0 gives 0, 50 gives -6.
std::int16_t Tune_garbageScore(std::uint16_t garbageValue);

// One field of tuning data.
struct TuneField {
  const char* name = nullptr;                   // the field's name in the store
  const char* phrase = nullptr;                 // "" for out-of-vocabulary data, else a phrase text of the store
  std::uint32_t frameCount = 0;
  const std::int16_t* const* frames = nullptr;  // frameCount feature frames
  std::uint16_t delayMs = 0;                    // decision delay the spots are recorded with
  // Models of kinds this build cannot score; each must be NULL.
  const void* extra1 = nullptr;
  const void* extra2 = nullptr;
  const void* extra3 = nullptr;
};

// Runs one field through the tuning search and adds it to the store;
// `runtime` scores the frames (its outputs must fit the search's models).
// Status: 1 "Net file for SDK must be cnn_t or dtw" for an extra model, 1 for
// missing arguments or a network the search cannot hold, 22 for an unknown
// phrase (the text) or a phrase end that matches no phrase (a word of it), 23
// when the limit cannot be met (the phrase text), 25 "The garbage values are
// not set up in a manner fitting for tuning objects". After a failure once
// the field was added, the field stays with the spots so far.
void Tune_addData(TuneStore* store, FastSearch* search, nn_cnn* runtime, const TuneField& field,
                  ErrorStatus* status);

}  // namespace kvr
