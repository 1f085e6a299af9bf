// Phoneme recogniser, version 2: a Viterbi decoder in the probability domain
// over an arbitrary state network (`phonerec/const2`), fed by the outputs of
// the recogniser's acoustic network. A recording becomes the phones that best
// explain it, each with start and end frame and a score, trimmed to the speech
// span found by energy endpointing. Results are alignment levels (the
// recogniser's result record) with starts, ends, scores and phone names only.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "recog/recog.h"

namespace kvr {

inline constexpr std::uint32_t kPhonemeNoIndex = 0xFFFFFFFFu;  // no trace, no state
inline constexpr std::uint32_t kPhonemeTraceGrowth = 1024;      // pool grows by this many slots

// One phone end on a surviving path.
struct PhonemeTrace {
  std::uint32_t prev;   // trace of the previous phone end, or kPhonemeNoIndex
  std::int16_t phone;
  std::uint32_t frame;  // kPhonemeNoIndex: free slot; bit 31 marks during collection
  float prob;
};

struct PhonemeRec2 {
  const phonerec_const2* model;  // borrowed
  const nn_descript3* names;     // borrowed
  std::uint32_t frameCount;      // frames decoded since the last reset
  float param;                   // kept, not used in decoding
  std::uint32_t traceCapacity;
  std::uint32_t nBase;           // models with a network output
  std::uint32_t nExtra;          // models with fixed probabilities
  std::int16_t* netOut;          // [nBase]
  float* modelProb;              // [nBase + nExtra]
  float* stateProb;              // [nStates] current frame, -1 = no path
  float* statePrev;              // [nStates] previous frame normalised, 0 = inactive
  float* nodeDirect;             // [nNodes]
  float* nodeWeighted;           // [nNodes]
  std::uint32_t* nodeDirectBack;
  std::uint32_t* nodeWeightedBack;
  std::uint32_t* stateBackPrev;  // [nStates]
  std::uint32_t* stateBack;      // [nStates]
  std::uint32_t* fromState;      // [nStates]
  PhonemeTrace* trace;           // [traceCapacity]
};

// True when every count agrees with its arrays and every state, node,
// transition and model index lies in range (models against `names`).
bool PhonemeRec2_checkModel(const phonerec_const2* model, const nn_descript3* names);

// A new runtime over a model and names object (both borrowed), reset; NULL
// when either is missing or the model fails PhonemeRec2_checkModel.
PhonemeRec2* PhonemeRec2_create(const phonerec_const2* model, const nn_descript3* names, float param);
// Frees the runtime's arrays and the runtime; NULL is ignored.
void PhonemeRec2_destroy(PhonemeRec2* rec);
// Back to no frame decoded: entry states active, trace pool all free.
PhonemeRec2* PhonemeRec2_reset(PhonemeRec2* rec);

// Decodes nFrames feature rows with the network runtime; extraDefaults holds
// nExtra values (or NULL for the fixed default). False, with nothing decoded,
// when an argument is missing or the network has fewer outputs than the names'
// base models; frames past 2^31 - 1 are not decoded.
bool PhonemeRec2_step(PhonemeRec2* rec, std::uint32_t nFrames, const std::int16_t* const* frames, nn_cnn* net,
                      const float* extraDefaults);

// The name of a phone index: ordinary phones, then the maps whose maxDur
// exceeds minDur, then the last nExtra phones; "" past the model's labels (or
// for a negative index), NULL past the names.
const char* PhonemeRec2_phoneName(const PhonemeRec2* rec, std::int32_t phone);

// The best path ending in a final state. Scores are 1/32 natural-log units;
// normScore is 0 before any frame. With result given, *result is a new level
// (freeResultRec) of the path's phones. Returns the phone count (0 without result).
std::uint32_t PhonemeRec2_traceback(const PhonemeRec2* rec, RecogResult** result, std::int32_t* bestScore,
                                    std::int32_t* normScore);

// Drops the phones outside a speech span [speechStart, speechEnd) given in
// samples: leading phones ending before the span's first frame (less 3) + 2,
// trailing ones (never the first kept) starting after its last frame (plus 3)
// - 2. Every array shrinks to the kept entries. Nothing for a rate or frame
// period of 0.
void trimPhonemeResult(RecogResult* result, std::uint32_t speechStart, std::uint32_t speechEnd,
                       std::uint32_t sampleRate, float framePeriodMs);

// The traceback, then the phones outside the recording's speech span (energy
// endpointing, on the high-pass filtered copy with highPass) dropped. Any
// output pointer may be NULL. Returns the traceback's count (before trimming).
std::uint32_t PhonemeRec2_getSequence(const PhonemeRec2* rec, const std::int16_t* samples, std::int32_t nSamples,
                                      std::uint32_t sampleRate, bool highPass, RecogResult** result,
                                      std::int32_t* bestScore, std::int32_t* normScore, std::int32_t* speechStart,
                                      std::int32_t* speechEnd, float framePeriodMs, float minSpanMs, float ratioDb,
                                      float spikeDb);

// A whole recording to a phone sequence in *result (NULL on failure, logged).
// Returns 1 when there are no samples, else 0.
int PhonemeRec2_recognizeWave(PhonemeRec2* rec, mfccdd_ivariable2* featureState,
                              const mfccdd_iconstant5* featureConstants, nn_cnn* netRuntime, const nn_cnnC* net,
                              std::int32_t nSamples, const std::int16_t* samples, bool highPass,
                              const float* extraDefaults, RecogResult** result, std::int32_t* bestScore,
                              std::int32_t* normScore, std::int32_t* speechStart, std::int32_t* speechEnd,
                              float minSpanMs, float ratioDb, float spikeDb);

}  // namespace kvr
