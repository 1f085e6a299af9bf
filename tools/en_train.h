// Float training of the English acoustic model's network over millions of
// frames: the tone tool's network and loss (one hidden layer of logistic
// units, independent logistic outputs with a cross-entropy each, Adam with a
// step falling linearly to a twentieth), grown into mini-batches spread over
// threads.
//
// Deterministic: each batch is cut into one fixed slice per thread, every
// thread sums its slice's gradients in frame order, the slices are added in
// thread order and every random draw (initial weights, shuffles) comes from
// the engine's seeded generator. The same seed and thread count give the same
// weights on the same machine and build.
#pragma once

#include <cstdint>
#include <vector>

#include "en_corpus.h"
#include "tone_net.h"

namespace entrain {

struct NetOptions {
  std::uint32_t hidden = 384;
  std::uint32_t epochs = 20;
  std::uint32_t batch = 1024;
  std::uint32_t threads = 8;
  double rate = 0.002;     // Adam step at the start
  std::uint32_t seed = 1;
  bool verbose = true;     // progress lines on standard output
};

// Trains on the frames' outputs (`outputs` classes) and returns the network
// on feature / 4096, as tone_net.h's FloatNet (float weights widened).
tonetrain::FloatNet trainEnNet(const Frames& train, std::uint32_t outputs, const NetOptions& options);

}  // namespace entrain
