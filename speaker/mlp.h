// The float form of the acoustic network (nn/nnC) with its runner (nn/nn),
// the training set both trainers read, the class weights, and the float
// trainer that speaker adaptation uses when it trains in floating point.
//
// The network: one hidden layer of logistic units over the inputs (the last
// input is a bias fixed at 1.0), a logistic output layer without bias. Weights
// are hidden rows of nIn (bias weight last), then output rows of nHid.
//
// Training is plain per-sample gradient descent on the cross-entropy of
// independent logistic outputs: the label's output is pulled to 1, every
// other trained output to 0. The generator for dropout is seeded 42, so a run
// repeats bit for bit for the same input.
#pragma once

#include <cstdint>

#include "core/records.h"

namespace kvr {

inline constexpr std::uint32_t kTrainDropoutSeed = 42;
inline constexpr float kTrainFeatureScale = 4096.0f;  // training values are features x 4096

// Samples for a trainer; built by speaker adaptation.
struct TrainingSet {
  std::uint32_t numSamples;       // samples present
  std::uint32_t capacity;         // samples allocated
  std::uint32_t sampleDim;        // values per sample: the network's inputs - 1
  std::uint32_t numSampleValues;  // capacity x sampleDim
  std::int32_t** sampleRows;      // one pointer per sample into sampleData
  std::int32_t* sampleData;       // feature values x 4096
  std::int16_t* labels;           // category of each sample (an output index)
  float* classWeights;            // one per output (histogramToWeights), or NULL
};

// A set of `capacity` zeroed samples of `sampleDim` values, rows laid out in
// order, numSamples = capacity. Free with TrainingSet_destroy.
TrainingSet* TrainingSet_create(std::uint32_t capacity, std::uint32_t sampleDim);
// Frees the rows, data, labels, class weights and the record; NULL is ignored.
void TrainingSet_destroy(TrainingSet* set);

struct TrainContext;

// Progress callback: code 0 with the samples processed so far in the epoch
// (every 2000 samples in the float trainer, every 1000 in the fixed one), code
// 1 at the end of every epoch, and (float trainer only) code 3 after code 1,
// where a 0 result stops training.
using TrainCallback = std::uint16_t (*)(TrainContext* context, std::uint32_t code, std::uint32_t count);

// Handed to the callback.
struct TrainContext {
  void* runner;                // nn_nn* (float trainer) or FixedTrainNet* (fixed trainer)
  std::uint32_t one;           // always 1
  std::uint64_t userValue;     // as the caller gave it
  TrainCallback callback;
  float cost;                  // cross-entropy summed over the current epoch (float trainer only)
  std::uint16_t epoch;         // epochs completed
  std::uint32_t samplesDone;   // samples processed in the current epoch
  std::uint32_t numSamples;
  TrainingSet* set;
  std::int32_t learningRateQ7;  // fixed trainer: the current learning rate x 128
};

// Logistic 1 / (1 + e^-z) with z clipped to [-100, 100].
float mlpSigmoid(double z);

// Whether a float network's arrays hold its two layers: at least the bias
// input, and numWeights >= nHid x nIn + nOut x nHid present.
bool nnC_valid(const nn_nnC* net);

// A runner over `net` (borrowed; it must outlive the runner), or NULL when
// the network is not valid. Free with mlpRunner_destroy.
nn_nn* mlpRunner_create(nn_nnC* net);
// Frees the row table, the buffer and the record (not the network); NULL is ignored.
void mlpRunner_destroy(nn_nn* runner);

// One forward pass: input holds nIn - 1 values (may be NULL when nIn is 1).
// Outputs stay in runner->buffer[0 .. nOut - 1] and are copied to `output`
// when given. An output whose mask entry is 0 is not computed and gets 0.5.
// Hidden activations are left in runner->hiddenBuffer.
void mlpForward(nn_nn* runner, const float* input, float* output, const std::uint8_t* mask);

// Class weights from the labels: with N outputs and c[k] the samples labelled
// k (labels outside 0..N-1 are not counted) and T their sum, class k weighs
// (N - 1) x c[k] / (T - c[k]) when 0 < c[k] < T, else 1.0. Replaces
// set->classWeights. Nothing happens for a NULL set or network.
void histogramToWeights(TrainingSet* set, const nn_nnC* net);
void histogramToWeights(TrainingSet* set, const nn_cnnC* net);

// The output a pair-mode sample of class t trains against: t - P when t >= P, else t + P.
constexpr std::uint32_t pairPartner(std::uint32_t t, std::uint16_t pairOffset) {
  return t >= pairOffset ? t - pairOffset : t + pairOffset;
}

// The trainers' base output mask of nOut entries (a new block, free with
// DBFree): all 0 in pair mode (each sample sets its own pair), else a copy of
// `mask`, else all 1.
std::uint8_t* trainOutputMask(const std::uint8_t* mask, std::uint32_t nOut, std::uint16_t pairOffset);

// Checks that a training set fits a network of nIn inputs and nOut outputs:
// sampleDim = nIn - 1, rows inside sampleData, every label (and in pair mode
// its partner) an output. Logs "Error: <who>: ..." and returns false when not.
bool trainingSetFits(const char* who, const TrainingSet* set, std::uint32_t nIn, std::uint32_t nOut,
                     std::uint16_t pairOffset);

// Trains `net` in place for `epochs` epochs and returns the epochs completed.
// mask: u8 per output (NULL = all) selecting the outputs trained; with a
// non-zero pairOffset P the mask is ignored and each sample trains only its
// label t and the partner t - P (t >= P) or t + P. trainHidden: also train the
// hidden layer. unweighted: 0 weighs the negative examples of each output by
// its class weight (computed here into set->classWeights). The learning rate
// is multiplied by `decay` after every epoch. dropout: the chance that a hidden
// unit is held at 0.5 for a sample (generator seeded 42).
// Returns 0 without training (logged) when the network is invalid or the set
// does not fit it (trainingSetFits).
std::uint32_t mlpTrainFloat(nn_nnC* net, std::uint16_t epochs, TrainingSet* set, std::uint64_t userValue,
                            TrainCallback callback, const std::uint8_t* mask, std::uint16_t pairOffset,
                            std::uint16_t trainHidden, std::uint32_t unweighted, float learningRate, float decay,
                            float dropout);

}  // namespace kvr
