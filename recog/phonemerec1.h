// Phoneme recogniser, version 1: a loop of phone units, each a left-to-right
// chain of states with a stay probability per state (`phonerec/const`), over
// the normalised outputs of the recogniser's acoustic network. Two ways lead
// to a phone sequence: a Viterbi decoder with a traceback, and a
// forward-backward posterior lattice read out frame by frame
// (pRec1_FindMax). Results are alignment levels with starts, ends, scores and
// phone names, as version 2 gives them.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "recog/generalsearch.h"
#include "recog/recog.h"

namespace kvr {

inline constexpr std::uint32_t kPhoneme1None = 0xFFFFFFFFu;  // no trace, no unit

// One unit end on a surviving Viterbi path.
struct Phoneme1Trace {
  std::uint32_t frame;  // kPhoneme1None: free slot; bit 31 marks a used slot during collection
  std::uint32_t prev;  // trace of the unit end before, or kPhoneme1None
  std::uint32_t unit;  // the unit that ended
  float prob;
};

struct PhonemeRec1 {
  const phonerec_const* model;      // borrowed
  const nn_descript3* names;        // borrowed: the recogniser's names object
  const usearch_searchfC14* search;           // borrowed: a phoneme-search file's search, for diagnosis only
  const nn_descript3* fileNames;    // borrowed: that file's names object
  std::uint32_t frameCount;         // frames decoded since reset
  std::uint16_t latticeParam;       // divisor of the lattice threshold
  std::uint16_t searchParam;        // passed to the general decoder
  float decoderParams[3];           // passed to the general decoder
  std::uint16_t flags;              // kPhoneme1LatticeFinished
  bool viterbiRan;                  // the Viterbi step has run since reset
  std::uint32_t nBase;              // models with a network output
  std::int16_t* netOut;             // [nBase]
  float* modelProb;                 // [nBase]
  float* unitIn;                    // [nUnits]
  std::uint32_t* unitBack;          // [nUnits], made by the first Viterbi frame
  std::uint32_t* unitExitBack;      // [nUnits] history of the exit that won unitIn
  float* statePrev;                 // [nStates]
  std::uint32_t* stateBack;         // [nStates]
  std::uint32_t traceCapacity;
  Phoneme1Trace* trace;             // [traceCapacity]
  // The lattice: per frame the entries of the units that carry enough mass.
  std::uint32_t latticeCapacity;    // frames the per-frame arrays hold
  std::uint32_t latticeFrames;      // frames recorded
  std::uint32_t* frameStart;        // [latticeCapacity] first entry of each frame
  float* modelPost;                 // [latticeCapacity * nBase] normalised network posteriors
  std::uint32_t latticeCount;       // entries
  std::uint32_t entryCapacity;
  std::uint32_t* entryUnit;         // [entryCapacity]
  float* entryPost;                 // [entryCapacity] forward mass, times the backward mass once finished
  GeneralSearch* debugDecoder;      // over search, made by the first PhonemeRec1_debugDecode
};

inline constexpr std::uint16_t kPhoneme1LatticeFinished = 1;

// True when every count agrees with its arrays, the cumulative tables rise to
// their totals, every transition, model and state index is in range (state
// models below the names' base models) and the seeding of a reset is defined.
bool PhonemeRec1_checkModel(const phonerec_const* model, const nn_descript3* names);

// A new runtime, reset; NULL when exactly one of search and fileNames is
// given, or the model is missing or fails PhonemeRec1_checkModel.
PhonemeRec1* PhonemeRec1_create(const phonerec_const* model, const nn_descript3* names, std::uint16_t latticeParam,
                                const usearch_searchfC14* search, const nn_descript3* fileNames, std::uint16_t searchParam,
                                float paramA, float paramB, float paramC);
// Frees every array, the lattice, the trace pool and the runtime; not what
// it borrows. NULL is ignored.
void PhonemeRec1_destroy(PhonemeRec1* rec);
// No frame decoded, lattice freed, the first states of the start segments seeded.
void PhonemeRec1_reset(PhonemeRec1* rec);

// Viterbi decoding of nFrames feature rows; false, with nothing decoded, when
// an argument is missing or the network has fewer outputs than base models.
bool PhonemeRec1_step(PhonemeRec1* rec, std::uint32_t nFrames, const std::int16_t* const* frames, nn_cnn* net);

// Position, phone and model of a unit (outputs may be NULL); false for a unit
// out of range.
bool PhonemeRec1_decodeState(const PhonemeRec1* rec, std::uint32_t unit, std::uint32_t* position,
                             std::uint32_t* phone, std::uint32_t* model);
// The name of phone index i: "" past the model's labels, the names' phones,
// then the maps whose maxDur exceeds minDur; NULL past those.
const char* PhonemeRec1_phoneName(const PhonemeRec1* rec, std::uint32_t phone);
// 1 when the unit's phone has a non-empty name, else 0.
int PhonemeRec1_phoneHasName(const PhonemeRec1* rec, std::uint32_t unit);

// The best Viterbi path. Scores are 1/32 natural-log units; normScore is 0
// before any frame. With result given, *result is a new level (freeResultRec)
// of the path's named phones, NULL when no unit is alive. Returns the phone count.
std::uint32_t PhonemeRec1_traceback(const PhonemeRec1* rec, RecogResult** result, std::int32_t* bestScore,
                                    std::int32_t* normScore);

// The Viterbi traceback, or the lattice read-out when no Viterbi step has run
// since reset, trimmed to the recording's speech span. -1 when result,
// normScore, speechStart or speechEnd is missing; else the phone count.
std::int32_t PhonemeRec1_getSequence(PhonemeRec1* rec, const std::int16_t* samples, std::int32_t nSamples,
                                     std::uint32_t sampleRate, bool highPass, RecogResult** result,
                                     std::int32_t* bestScore, std::int32_t* normScore, std::int32_t* speechStart,
                                     std::int32_t* speechEnd, float framePeriodMs, float minSpanMs, float ratioDb,
                                     float spikeDb);

// A whole recording to a phone sequence in *result (NULL on failure, logged):
// mode 0 through the posterior lattice of the speech span with noise mixed in
// at snrDb, any other mode by Viterbi. Returns 1 when there are no samples, else 0.
int PhonemeRec1_recognizeWave(int mode, PhonemeRec1* rec, mfccdd_ivariable2* featureState,
                              const mfccdd_iconstant5* featureConstants, nn_cnn* netRuntime, const nn_cnnC* net,
                              std::int32_t nSamples, const std::int16_t* samples, bool highPass, RecogResult** result,
                              std::int32_t* bestScore, std::int32_t* normScore, std::int32_t* speechStart,
                              std::int32_t* speechEnd, float minSpanMs, float ratioDb, float spikeDb, float snrDb);

// The lattice.

// Forward pass over nFrames feature rows, recording per frame the units with
// enough mass; false, with nothing decoded, as for PhonemeRec1_step.
bool PhonemeRec1_stepFrames(PhonemeRec1* rec, std::uint32_t nFrames, const std::int16_t* const* frames, nn_cnn* net);
// Backward pass: entries become forward-backward posteriors. Runs once.
void PhonemeRec1_finishLattice(PhonemeRec1* rec);
// Mean entry value of a unit over frames t-2 to t+2; 0 for t below 2 or without entries.
float PhonemeRec1_localPosterior(const PhonemeRec1* rec, std::uint32_t unit, std::uint32_t t);
// Product over n runtimes of the mean entry value of unit over frames m-2 to m,
// m = maps[k][t] when runtime k has a frame map (maps or maps[k] may be NULL),
// else t; a runtime without such entries gives 0, n = 0 gives 1.
float PhonemeRec1_productPosterior(std::uint32_t unit, std::uint32_t t, std::uint32_t n,
                                   const PhonemeRec1* const* runtimes, const std::uint32_t* const* maps);
void PhonemeRec1_freeLattice(PhonemeRec1* rec);
// Labels every frame with its most probable unit, smooths single frames,
// merges runs of a phone into entries of *result (when given) and frees the
// lattice. Returns the number of phone runs.
std::uint32_t pRec1_FindMax(PhonemeRec1* rec, RecogResult** result, std::int32_t* bestScore,
                            std::int32_t* normScore);

// Diagnosis; nothing in the engine calls these.

// The lattice read as frames of phone scores by the general decoder over the
// runtime's own compiled search and names object (those of its phoneme-search
// file): the lattice is finished, each frame's entries summed by phone
// (phones below the file names object's base models), each share m / sum
// given to the decoder as floor(1024 ln(m / sum) + 0.5) (-30000 for an empty
// share and below; every other model -30000), and the lattice freed. The
// decoder (made once: nbest = searchParam, 1 for 0; level bits and frame
// skip 0; active target 1.0; beam, early-leave and overstay factors the
// runtime's three floats) is reset first. *result is the best path's word
// level (freeAlignmentLevel; NULL without one), *bestScore its score and
// *normScore the decoder's garbage ratio. A lattice of no frames gives 0 and
// no result. Returns the word count, or -1 with
// nothing changed without a runtime, outputs, or a search and names object
// of its own, or when no decoder can be made over them.
std::int32_t PhonemeRec1_debugDecode(PhonemeRec1* rec, alignTrace** result, std::int32_t* bestScore,
                                     std::int32_t* normScore);

// The lattices of n runtimes decoded from recordings of the same phrase,
// read out together: each lattice is finished, every other recording is
// aligned to the one with the most frames (the first of those) by dynamic
// time warping of their network posteriors, each frame of that recording is
// labelled by the largest product posterior over all of them
// (PhonemeRec1_productPosterior over the alignments' frame maps), and the
// labels are read out as pRec1_FindMax reads them. Prints one line per frame
// to the standard output: "f:%3i" with the frame, then " %3.0f" with each
// recording's posterior of the frame's label in percent. Every lattice is
// freed. Returns the number of phone runs; 0 (result NULL, nothing printed,
// the lattices kept) without runtimes, for a missing one, for runtimes over
// different base-model counts, or when a recording is too long to warp.
std::uint32_t PhonemeRec1_debugPrint(std::uint32_t n, PhonemeRec1* const* runtimes, RecogResult** result,
                                     std::int32_t* bestScore, std::int32_t* normScore);

}  // namespace kvr
