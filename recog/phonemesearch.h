// The phoneme search (`PhonemeSearch`, "phonemerec object" in messages): a
// phoneme-recogniser model of version 1 or 2 that a recogniser borrows once it
// is attached, so that its pipe, result and reset calls decode phonemes.
//
// A phoneme-search file is a container of, in any order: one compiled search
// (usearch/searchfC14, or searchfC13 / searchfC12, converted), a version 1
// model (phonerec/const), a version 2 model (phonerec/const2) or both, one
// names object (nn/descript3) and optionally a `raw` record whose first two
// bytes, little-endian, give the model parameter (5000 without it). The
// compiled search and the names object are required even for version 2,
// which does not use them. Every record is checked before it is used: the
// search and names object by their validators, the models against the
// recogniser's names object when their runtimes are made.
#pragma once

#include <cstdint>

#include "core/container.h"
#include "core/records.h"
#include "kvr.h"
#include "recog/recog.h"

namespace kvr {
struct PhonemeRec1;
struct PhonemeRec2;
}  // namespace kvr

// Global like RecogObject: the public header names it opaquely.
struct PhonemeSearch {
  kvr::PhonemeRec1* runtime1;  // owned: version 1 runtime, or NULL
  kvr::PhonemeRec2* runtime2;  // owned: version 2 runtime, or NULL
  // The session it was made with. Kept for the caller's bookkeeping only:
  // destroying looks the record types up in the registry, so the session may
  // be gone by then.
  kvrSession_t* session;
  // Version 1 only: 1 decodes with traceback, 0 with the posterior lattice.
  // 0 at creation, 1 once attached; recogniser key REC_PHONEME_SEQUENCE.
  std::uint8_t useSequence;
  // What the runtimes borrow, owned here.
  kvr::phonerec_const* model1;         // with runtime1
  kvr::phonerec_const2* model2;        // with runtime2
  kvr::usearch_searchfC14* search;     // the file's compiled search: kept with runtime1 only
  kvr::nn_descript3* fileNames;        // the file's names object: kept with runtime1 only
  float* extraDefaults;                // with runtime2: one value per extra model of the recogniser's names
};

namespace kvr {

using ::PhonemeSearch;

// The model parameter without a `raw` record: version 1's lattice divisor,
// version 2's kept parameter.
inline constexpr std::uint16_t kPhonemeDefaultParam = 5000;
// What version 2 gives every extra model in the pipe hook.
inline constexpr float kPhonemeExtraDefault = 8894.0f;
// Endpoint parameters the result hook trims with: minimum span (ms), ratio
// and spike (dB).
inline constexpr float kPhonemeMinSpanMs = 500.0f;
inline constexpr float kPhonemeRatioDb = 18.0f;
inline constexpr float kPhonemeSpikeDb = 10.0f;

// A phoneme search for the recogniser from a phoneme-search file's records,
// taken in file order; the list is consumed in every case (also when recog is
// NULL). NULL with the reason in the session
// ("kvrPhonemeSearchCreateFromFile failed: ...").
PhonemeSearch* phonemeSearchFromObjects(kvrSession_t* session, RecogObject* recog, ObjListNode* list,
                                        std::uint16_t searchParam);

// The hooks kvrPhonemeRecogInit installs. They write nothing into a session.
//
// Decodes `count` feature frames with the recogniser's network runtime:
// version 1 by Viterbi (useSequence 1) or into its lattice (0), else version
// 2. 0; -1 without recogniser, phoneme search, frames (count above 0),
// runtime or network runtime, or when the runtime refuses the network.
int phonemeRecogPipeHook(RecogObject* recog, std::int16_t** frames, std::uint16_t count);
// The phone sequence of the utterance in *result (a level for
// freeResultRec, or NULL), trimmed to the speech of the recording except for
// the lattice read-out; *second (when given) becomes NULL. Returns the phone
// count of the operation that ran, or -1 without recogniser, result, score
// outputs, phoneme search or runtime.
int phonemeRecogResultHook(RecogObject* recog, RecogResult** result, RecogResult** second, std::int32_t* bestScore,
                           std::int32_t* normScore, const std::int16_t* samples, std::uint64_t sampleCount);
// Resets the version 1 runtime when there is one, else the version 2 runtime.
void phonemeRecogResetHook(RecogObject* recog);

}  // namespace kvr
