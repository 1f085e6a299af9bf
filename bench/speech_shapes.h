// Searches and per-frame model scores shaped like real ones, for the decoder
// benchmarks and the pipeline figures.
//
// The acoustic inventory is 40 phones of three states each (120 state
// classes), every class in as many context variants as the network's outputs
// allow: model m serves class m % 120. Phone 0 is silence.
//
// A spotting search is a list of phrases of one to three words, each word two
// to five phones; a word after the first may be preceded by an optional pause
// state, and every fifth phrase of two or more words may repeat its last word
// (a loop back to that word's first state). Each word's last state leads to
// the word's name; each phrase enters at its first state and exits at its
// last. A general search is one or more words of a vocabulary between a
// leading and a trailing silence, the words looping through a pause state.
//
// A score stream is a "true" sequence of state classes (silence, random
// phones and, a quarter of the time, a phrase of the search) turned into rows
// of network outputs in 1/1024 natural-log units: the true class near 0, the
// other states of the same phone about 2 nats lower, everything else 2.5 to
// 6.5 nats lower, with per-frame noise; the last three entries hold constant
// garbage, any and nota penalties as the pipeline writes them.
#pragma once

#include <cstdint>
#include <vector>

#include "support/search_builder.h"

namespace kvrbench {

inline constexpr std::uint16_t kPhones = 40, kStatesPerPhone = 3;
inline constexpr std::uint16_t kClasses = kPhones * kStatesPerPhone;

// One phrase (or one vocabulary word): phones per word.
using Phrase = std::vector<std::vector<std::uint8_t>>;

struct Shape {
  kvrtest::SearchBuilder builder;
  std::vector<Phrase> phrases;  // what the score stream may "say"
};

// Phrases are added until the search holds at least `minStates` states, or
// until `phraseCount` phrases when that is given (minStates then 0). Models
// are network outputs 0 .. netModels - 1; the search addresses netModels + 3.
Shape spottingShape(std::uint16_t netModels, std::uint32_t minStates, std::uint32_t phraseCount,
                    std::uint32_t seed);
// `namesCrc` is the signature the general decoder checks (it checks every slot).
Shape generalShape(std::uint16_t netModels, std::uint32_t minStates, std::uint32_t namesCrc, std::uint32_t seed);

class ScoreStream {
 public:
  // `frames` rows of netModels + 3 scores; garbage penalty in nats.
  ScoreStream(const std::vector<Phrase>& phrases, std::uint16_t netModels, std::uint32_t frames,
              double garbageNats, std::uint32_t seed);
  std::uint32_t frames() const { return frames_; }
  std::uint32_t width() const { return width_; }
  const std::int16_t* row(std::uint32_t f) const { return rows_.data() + std::size_t{f % frames_} * width_; }

 private:
  std::uint32_t frames_, width_;
  std::vector<std::int16_t> rows_;
};

}  // namespace kvrbench
