// Fixtures for the network trainers: seeded float networks, a small separable
// classification task as a training set, and a double-precision reference of
// the float network (forward pass, cross-entropy, accuracy) that shares no
// code with the engine's runner.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/records.h"
#include "speaker/base/speaker_free.h"
#include "speaker/mlp.h"

namespace kvrtest {

struct CnnDeleter {
  void operator()(kvr::nn_cnnC* n) const { kvr::cnnC_destroy(n); }
};
struct NnDeleter {
  void operator()(kvr::nn_nnC* n) const { kvr::nnC_destroy(n); }
};
struct SetDeleter {
  void operator()(kvr::TrainingSet* s) const { kvr::TrainingSet_destroy(s); }
};
using CnnPtr = std::unique_ptr<kvr::nn_cnnC, CnnDeleter>;
using NnPtr = std::unique_ptr<kvr::nn_nnC, NnDeleter>;
using SetPtr = std::unique_ptr<kvr::TrainingSet, SetDeleter>;

// A float network (nIn counts the bias) with hidden weights uniform in
// +-hiddenRange and output weights uniform in +-outputRange, from the seed.
NnPtr makeFloatNet(std::uint16_t nIn, std::uint16_t nHid, std::uint16_t nOut, std::uint32_t seed, float hiddenRange,
                   float outputRange);
// A float network with exactly these weights (hidden rows, then output rows).
NnPtr floatNetOf(std::uint16_t nIn, std::uint16_t nHid, std::uint16_t nOut, const std::vector<float>& weights);

// A training set from rows of feature values (each scaled by 4096 and
// truncated) and labels.
SetPtr setOf(const std::vector<std::vector<double>>& features, const std::vector<std::int16_t>& labels);

// `classes` clusters in `dim` dimensions, `perClass` samples each, labels
// cycling 0, 1, ... : class c has mean +1.5 in dimension c mod dim and -0.5
// elsewhere, plus uniform noise of +-0.3, from the seed.
SetPtr separableSet(std::uint32_t classes, std::uint32_t dim, std::uint32_t perClass, std::uint32_t seed);

// Reference forward pass in double precision: outputs (and hidden activations
// when asked) for one sample of feature values.
std::vector<double> referenceForward(const kvr::nn_nnC* net, const std::vector<double>& x,
                                     std::vector<double>* hidden = nullptr);
// Feature values of sample j (the stored integers / 4096).
std::vector<double> sampleValues(const kvr::TrainingSet* set, std::uint32_t j);

// The trainer's cost over the set: for each sample -ln y[label] and, for each
// other trained output k, -w[k] ln(1 - y[k]), with w the class weights when
// given (else 1). Trained outputs: those with mask entry 1 (NULL = all), or
// with a pair offset only the label and its partner.
double referenceCost(const kvr::nn_nnC* net, const kvr::TrainingSet* set, const std::uint8_t* mask = nullptr,
                     std::uint16_t pairOffset = 0, const float* classWeights = nullptr);
// Samples whose largest output is the label's.
std::uint32_t referenceCorrect(const kvr::nn_nnC* net, const kvr::TrainingSet* set);

}  // namespace kvrtest
