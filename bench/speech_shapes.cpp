/*
 * Builds seeded random search networks through a SearchBuilder, and rows of model scores to run
 * such networks on. A Maker draws the words, models and durations of one shape from a single
 * generator, so adding or reordering draws changes everything built after them. The phrases a
 * shape records can be given to ScoreStream, which lays out a sequence of true classes from them
 * and from random speech, then scores every model against it. Both sides share one numbering: a
 * class is phone * kStatesPerPhone + sub, and phone 0 is silence.
 */
#include "speech_shapes.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>

namespace kvrbench {

namespace {

using Node = kvrtest::SearchBuilder::Node;

class Maker {
 public:
  Maker(std::uint16_t netModels, std::uint32_t seed)
      : rng_(seed), netModels_(netModels), contexts_(std::max<std::uint16_t>(1, netModels / kClasses)) {}

  int uni(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // A context variant of the class, or the class folded into a smaller network.
  std::uint16_t model(std::uint8_t phone, std::uint8_t sub) {
    // Variants of a class lie kClasses apart. With 120 classes and 1000 models there are 8
    // variants, so class 5 may give 5, 125 and so on up to 845. The modulo applies only when the
    // network has fewer models than classes: with 100 models, class 105 becomes 5.
    const int cls = phone * kStatesPerPhone + sub;
    const int m = cls + kClasses * uni(0, contexts_ - 1);
    return static_cast<std::uint16_t>(m < netModels_ ? m : cls % netModels_);
  }

  std::vector<std::uint8_t> word() {
    std::vector<std::uint8_t> phones(static_cast<std::size_t>(uni(2, 5)));
    for (auto& p : phones) p = static_cast<std::uint8_t>(uni(1, kPhones - 1));
    return phones;
  }

  Node state(kvrtest::SearchBuilder& b, std::uint16_t model, std::uint8_t minDur, std::uint8_t maxDur) {
    // States are counted here because the shape builders stop on this total; one added directly to
    // the SearchBuilder would be missed.
    ++states_;
    return b.state(model, minDur, maxDur);
  }

  // The three states of each phone in a chain; the first and last node.
  std::pair<Node, Node> chain(kvrtest::SearchBuilder& b, const std::vector<std::uint8_t>& phones) {
    // Node -1 means none yet. An empty phone list would return -1 for both ends, so callers pass
    // at least one phone.
    Node first = -1, prev = -1;
    for (std::uint8_t p : phones)
      for (std::uint8_t sub = 0; sub < kStatesPerPhone; ++sub) {
        const auto minDur = static_cast<std::uint8_t>(uni(1, 2));
        const Node n = state(b, model(p, sub), minDur, static_cast<std::uint8_t>(minDur + uni(4, 11)));
        if (prev < 0)
          first = n;
        else
          b.link(prev, n);
        prev = n;
      }
    return {first, prev};
  }

  std::uint32_t states() const { return states_; }

 private:
  std::mt19937 rng_;
  std::uint16_t netModels_, contexts_;
  std::uint32_t states_ = 0;
};

// "p3w1": word 1 of phrase 3; "v7": vocabulary word 7.
std::string wordName(char kind, std::uint32_t k, int w) {
  std::string name(1, kind);
  name += std::to_string(k);
  if (w >= 0) {
    name += 'w';
    name += std::to_string(w);
  }
  return name;
}

}  // namespace

Shape spottingShape(std::uint16_t netModels, std::uint32_t minStates, std::uint32_t phraseCount,
                    std::uint32_t seed) {
  Shape shape;
  kvrtest::SearchBuilder& b = shape.builder;
  Maker mk(netModels, seed);
  // A non-zero phraseCount gives exactly that many phrases and minStates is ignored. With zero,
  // whole phrases are added until minStates is reached, so the total may overshoot.
  for (std::uint32_t k = 0; phraseCount ? k < phraseCount : mk.states() < minStates; ++k) {
    Phrase phrase;
    const int words = mk.uni(1, 3);
    Node phraseFirst = -1, wordFirst = -1, last = -1;
    for (int w = 0; w < words; ++w) {
      phrase.push_back(mk.word());
      // The pause comes before the word's states so that nothing here is recurrent.
      const Node pause = w > 0 && mk.uni(0, 1) ? mk.state(b, mk.model(0, 1), 1, 30) : -1;
      const auto [first, end] = mk.chain(b, phrase.back());
      if (w == 0) {
        phraseFirst = first;
      } else {
        // The direct link is made even when there is a pause, which keeps the pause optional.
        b.link(last, first);
        if (pause >= 0) {
          b.link(last, pause);
          b.link(pause, first);
        }
      }
      b.toWord(end, b.word(wordName('p', k, w)));
      wordFirst = first;
      last = end;
    }
    if (words >= 2 && k % 5 == 4) b.link(last, wordFirst);  // "... again again"
    // The score is in steps of 1/32 nat: 96 / 32 = 3 and 224 / 32 = 7.
    b.entry(phraseFirst, static_cast<std::int16_t>(-mk.uni(96, 224)));  // 3 to 7 nats
    b.exit(last);
    shape.phrases.push_back(std::move(phrase));
  }
  b.setSpotting(true);
  b.setFlags(8);  // as the engine's search builders: exits pay the minimum duration at the decision
  b.setModelCount(static_cast<std::uint16_t>(netModels + 3));
  return shape;
}

Shape generalShape(std::uint16_t netModels, std::uint32_t minStates, std::uint32_t namesCrc, std::uint32_t seed) {
  Shape shape;
  kvrtest::SearchBuilder& b = shape.builder;
  Maker mk(netModels, seed);
  const Node lead = mk.state(b, mk.model(0, 1), 1, 60);
  b.entry(lead);
  std::vector<std::pair<Node, Node>> words;
  // The 2 leaves room for the pause and trailing states added below: for minStates 100 the loop
  // ends at 98 or more. At least one word is made however small minStates is.
  while (mk.states() + 2 < minStates || words.empty()) {
    shape.phrases.push_back({mk.word()});
    words.push_back(mk.chain(b, shape.phrases.back()[0]));
    b.link(lead, words.back().first);
    b.toWord(words.back().second, b.word(wordName('v', static_cast<std::uint32_t>(words.size() - 1), -1)));
    b.exit(words.back().second);
  }
  // Created after the words, the pause makes every word's first state recurrent.
  const Node pause = mk.state(b, mk.model(0, 1), 1, 30);
  const Node trail = mk.state(b, mk.model(0, 1), 1, 60);
  // Words follow one another only through the shared pause, so the links grow with the number of
  // words and not with its square.
  for (const auto& [first, end] : words) {
    b.link(end, pause);
    b.link(end, trail);
    b.link(pause, first);
  }
  b.exit(trail);
  b.setNets({0}, {namesCrc});
  b.setModelCount(static_cast<std::uint16_t>(netModels + 3));
  return shape;
}

ScoreStream::ScoreStream(const std::vector<Phrase>& phrases, std::uint16_t netModels, std::uint32_t frames,
                         double garbageNats, std::uint32_t seed)
    : frames_(frames), width_(netModels + 3u), rows_(std::size_t{frames} * width_) {
  std::mt19937 rng(seed);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  // The true class of every frame.
  std::vector<std::uint16_t> truth;
  auto say = [&](const std::vector<std::uint8_t>& phones) {
    for (std::uint8_t p : phones)
      for (int sub = 0; sub < kStatesPerPhone; ++sub)
        truth.insert(truth.end(), static_cast<std::size_t>(uni(1, 5)),
                     static_cast<std::uint16_t>(p * kStatesPerPhone + sub));
  };
  // The last utterance may run past the end; only the first frames entries are read below.
  while (truth.size() < frames) {
    truth.insert(truth.end(), static_cast<std::size_t>(uni(5, 30)), std::uint16_t{1});  // silence
    if (!phrases.empty() && uni(0, 3) == 0) {
      for (const auto& word : phrases[static_cast<std::size_t>(uni(0, static_cast<int>(phrases.size()) - 1))])
        say(word);
    } else {
      std::vector<std::uint8_t> phones(static_cast<std::size_t>(uni(2, 6)));
      for (auto& p : phones) p = static_cast<std::uint8_t>(uni(1, kPhones - 1));
      say(phones);
    }
  }

  // Each model's fixed distance from the truth when it is not of the true phone.
  std::uniform_real_distribution<double> spread(2.5, 6.5);
  // Drawn once per model and not per frame, so a wrong model stays about equally far off
  // throughout and only the noise varies.
  std::vector<double> far(netModels);
  for (auto& v : far) v = spread(rng);
  std::normal_distribution<double> noise(0.0, 0.5);
  for (std::uint32_t f = 0; f < frames; ++f) {
    std::int16_t* row = rows_.data() + std::size_t{f} * width_;
    const int cls = truth[f];
    for (std::uint16_t m = 0; m < netModels; ++m) {
      const int c = m % kClasses;
      const double base = c == cls ? -0.3 : c / kStatesPerPhone == cls / kStatesPerPhone ? -2.0 : -far[m];
      // Scores are in 1/1024 nat and capped at 0: a base of -0.3 with noise 0.5 gives 0, while
      // -2.0 without noise gives -2048. The lower clamp keeps the value within 16 bits.
      const double v = std::min(0.0, base + noise(rng)) * 1024.0;
      row[m] = static_cast<std::int16_t>(std::lround(std::max(v, -32767.0)));
    }
    // The three columns after the network's models are the same in every row, each 2 nats below
    // the one before: garbageNats of -1 gives -1024, -3072 and -5120. They are not clamped, so
    // garbageNats must be at least -28 for the last to fit.
    row[netModels] = static_cast<std::int16_t>(std::lround(garbageNats * 1024.0));
    row[netModels + 1] = static_cast<std::int16_t>(std::lround((garbageNats - 2.0) * 1024.0));
    row[netModels + 2] = static_cast<std::int16_t>(std::lround((garbageNats - 4.0) * 1024.0));
  }
}

}  // namespace kvrbench
