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
  // After each of these epochs (1 = the first) the training frames are
  // realigned with the network as trained so far (realignStretch below).
  std::vector<std::uint32_t> realignAfter;
};

// Trains on the frames' outputs (`outputs` classes) and returns the network
// on feature / 4096, as tone_net.h's FloatNet (float weights widened). The
// frames' outputs and classes are realigned as the options ask.
tonetrain::FloatNet trainEnNet(Frames& train, std::uint32_t outputs, const NetOptions& options);

// Forced realignment of labelled frames, in stretches between the middles of
// pauses of at least four frames. Within a stretch the phones keep their
// order (a phone: a run of one class whose parts do not start over) and the
// best path through their parts (each part at least one frame; a pause is
// one state, scored by its best part) under the network's log outputs moves
// the boundaries to where the network hears them.
struct AlignStretch {
  std::size_t first, last;  // frames [first, last)
};
std::vector<AlignStretch> alignmentStretches(const Frames& f);
// Realigns one stretch; logOutputs holds (last - first) x `outputs` log
// outputs, frame by frame. A stretch with fewer frames than parts keeps its
// labels. Returns the frames whose output changed; pause frames are left
// with the pause's first part until relabelPauses.
std::size_t realignStretch(Frames& f, const AlignStretch& s, const float* logOutputs, std::uint32_t outputs);
// Gives every run of pause frames its parts in equal thirds (as addFrames).
void relabelPauses(Frames& f);

}  // namespace entrain
