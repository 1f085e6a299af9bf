// Float training of the tone model's network and its quantisation into the
// engine's 8-bit network record.
//
// The float network is the one the runtime scores: inputs are the feature
// values scaled by 1/4096, one hidden layer of logistic units with a bias, and
// logistic outputs, one per class. The runtime's output units have no bias of
// their own; the float output biases are carried by one extra hidden unit that
// the runtime holds at exactly 1.0 (4096), so the record has hidden + 1 hidden
// units.
//
// Training is deterministic: one thread, a fixed order of operations, and every
// random draw (initial weights, shuffles) from the engine's seeded generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/records.h"
#include "support/tone_task.h"

namespace tonetrain {

struct FloatNet {
  std::uint32_t nIn = 0;   // feature inputs (without the bias)
  std::uint32_t nHid = 0;  // trained hidden units (without the constant unit)
  std::uint32_t nOut = 0;
  std::vector<double> w1;  // nHid rows of nIn + 1: weights on feature / 4096, then the bias
  std::vector<double> w2;  // nOut rows of nHid + 1: weights on the hidden units, then the bias
};

struct TrainOptions {
  std::uint32_t hidden = 32;
  std::uint32_t epochs = 12;
  std::uint32_t batch = 64;
  double rate = 0.01;      // Adam step at the start; falls linearly to rate / 20
  double decay = 1e-5;     // L2 penalty per weight (biases are not penalised)
  std::uint32_t seed = 1;  // initial weights and shuffles
  bool verbose = true;     // one line per epoch on standard output
};

// Trains on the frames (inputs standardised internally, folded back into the
// weights on return, so the result works on feature / 4096 directly).
FloatNet trainNet(const kvrtest::tone::FrameSet& train, std::uint32_t classes, const TrainOptions& options);

// The float network's output pre-activations for one frame.
void floatForward(const FloatNet& net, const std::int16_t* features, double* out);

// The network as an nn/cnnC on the engine heap (free with Nnet_destroyConstants):
// per-unit scales from each row's largest weight, weights rounded to -127..127,
// and 64-entry activation tables sampled on the runtime's grid. NULL when a
// weight does not fit (a row whose largest weight exceeds 127 x 32767 / 65536).
kvr::nn_cnnC* quantiseNet(const FloatNet& net);

// Classification by a float network, counted as classifyFrames does
// (tests/support/tone_task.h) for a record.
kvrtest::tone::Accuracy floatAccuracy(const FloatNet& net, const kvrtest::tone::FrameSet& set, bool skipNearBoundary);

}  // namespace tonetrain
