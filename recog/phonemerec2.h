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

// True when every count agrees with its arrays, there are no more nodes than
// links and exits reach, and every state, node, transition and model index
// lies in range (models against `names`).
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

// Steps both versions of the phoneme recogniser share.
//
// The speech span of a recording in samples by energy endpointing (on its
// high-pass filtered copy with highPass); false, with start = end = 0, when
// the endpointing refuses the recording.
bool phonemeSpeechSpan(const std::int16_t* samples, std::uint32_t nSamples, std::uint32_t sampleRate, bool highPass,
                       float minSpanMs, float ratioDb, float spikeDb, std::uint32_t* start, std::uint32_t* end);

// Hands a decode's scores and span to the caller's outputs (any may be NULL).
void phonemeCopyOutputs(std::int32_t best, std::int32_t norm, std::int32_t start, std::int32_t end,
                        std::int32_t* bestScore, std::int32_t* normScore, std::int32_t* speechStart,
                        std::int32_t* speechEnd);
//
// Energy endpointing of the recording (on its high-pass filtered copy with
// highPass) writes the speech span in samples to speechStart and speechEnd
// (either may be NULL), then trimPhonemeResult drops the phones outside it.
// Nothing is trimmed without samples (a count above 0: a negative count gives
// no length to read them within), a result, a rate or frame period, or a span.
void trimPhonemeResultToSpeech(RecogResult* result, const std::int16_t* samples, std::int32_t nSamples,
                               std::uint32_t sampleRate, bool highPass, std::int32_t* speechStart,
                               std::int32_t* speechEnd, float framePeriodMs, float minSpanMs, float ratioDb,
                               float spikeDb);

// The argument checks and output presets of a whole-recording decode, with
// their log lines (a missing runtime rec fails silently after them). Returns
// -1 to go on, else the value the decode returns.
int phonemeWaveBegin(const void* rec, RecogResult** result, const mfccdd_iconstant5* featureConstants,
                     const nn_cnnC* net, std::int32_t nSamples, const std::int16_t* samples, std::int32_t* bestScore,
                     std::int32_t* normScore, std::int32_t* speechStart, std::int32_t* speechEnd);

// Feature rows of a whole recording, logged on failure ("Error generating
// features"). On success *frames holds nFrames rows of dim values in one
// block: free them with phonemeFreeFeatures.
bool phonemeWaveFeatures(mfccdd_ivariable2* featureState, const mfccdd_iconstant5* featureConstants,
                         const std::int16_t* samples, std::uint32_t nSamples, std::int16_t*** frames,
                         std::uint32_t* nFrames, std::uint16_t* dim);
void phonemeFreeFeatures(std::int16_t** frames);

// The network runtime for a decode: netRuntime when given, else a new one
// (the caller destroys it when it differs from netRuntime). NULL, logged
// ("Error initializing network"), when the network does not read one feature
// row of dim values plus its bias or has fewer than nBase outputs.
nn_cnn* phonemeWaveNetwork(nn_cnn* netRuntime, const nn_cnnC* net, std::uint16_t dim, std::uint32_t nBase);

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
