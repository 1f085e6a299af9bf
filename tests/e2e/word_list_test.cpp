// Recognition with the committed word-list search ("abc", "cba", "bac"): an
// utterance of one of the words, piped whole in search mode and flushed,
// gives that word first in the N-best list, then the other words, each at
// most once, in the order of how well their best alignments can fit the
// audio, with scores that never rise down the list. A word that fits very
// badly may fall out of the decoder's beam and be missing from the list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tone_e2e.h"

namespace {

using namespace e2e;

constexpr const char* kWords[] = {"abc", "cba", "bac"};
constexpr std::size_t kWordCount = 3;

// The word list's states in frames, as tools/make_tone_searches.cpp lays them
// out from the model's durations: each phone 80..400 ms, ".pau" 10..2000 ms,
// the optional gap inside a word at most 60 ms.
constexpr int kPhoneMin = 8, kPhoneMax = 40, kPauseMin = 1, kPauseMax = 200, kGapMax = 6;

// Two other words whose best alignments differ by fewer frames than this may
// come in either order.
constexpr int kOrderMargin = 6;

struct Segment {
  std::uint8_t cls;
  int minFrames, maxFrames;
  bool optional;
};

// The fewest frames whose class differs from the state that covers them, over
// every path of the word's states through `labels`: an optional leading
// pause, the phones with an optional gap between each two, an optional
// trailing pause, every state within its durations. An independent measure of
// how well a word can fit the audio.
int fewestMismatches(const std::vector<std::uint8_t>& labels, const char* word) {
  std::vector<Segment> path{{kPau, kPauseMin, kPauseMax, true}};
  for (const char* c = word; *c; ++c) {
    if (c != word) path.push_back({kPau, 1, kGapMax, true});
    path.push_back({static_cast<std::uint8_t>(*c - 'a'), kPhoneMin, kPhoneMax, false});
  }
  path.push_back({kPau, kPauseMin, kPauseMax, true});

  const int frames = static_cast<int>(labels.size());
  const int states = static_cast<int>(path.size());
  // wrong[c][t]: frames before t whose class is not c.
  std::vector<std::vector<int>> wrong(kClassCount, std::vector<int>(frames + 1, 0));
  for (std::uint8_t c = 0; c < kClassCount; ++c)
    for (int t = 0; t < frames; ++t) wrong[c][t + 1] = wrong[c][t] + (labels[t] != c ? 1 : 0);

  // best[i][t]: frames [0, t) covered by a path whose last state is i - 1
  // (i = 0: nothing covered yet).
  constexpr int kNone = std::numeric_limits<int>::max();
  std::vector<std::vector<int>> best(states + 1, std::vector<int>(frames + 1, kNone));
  best[0][0] = 0;
  int answer = kNone;
  for (int t = 0; t <= frames; ++t) {
    for (int i = 0; i <= states; ++i) {
      if (best[i][t] == kNone) continue;
      // Enter state j, skipping the optional states before it.
      for (int j = i; j < states; ++j) {
        const Segment& s = path[j];
        for (int d = s.minFrames; d <= s.maxFrames && t + d <= frames; ++d) {
          const int cost = best[i][t] + wrong[s.cls][t + d] - wrong[s.cls][t];
          best[j + 1][t + d] = std::min(best[j + 1][t + d], cost);
        }
        if (!s.optional) break;
      }
      if (t == frames) {
        bool restOptional = true;
        for (int j = i; j < states; ++j) restOptional = restOptional && path[j].optional;
        if (restOptional) answer = std::min(answer, best[i][t]);
      }
    }
  }
  return answer;
}

TEST(WordList, PutsTheSpokenWordFirstAndTheOthersInTheOrderTheyFit) {
  const FrontEnd fe = frontEnd();
  const FrameGeometry geometry{static_cast<std::uint32_t>(fe.shiftMs * kSamplesPerMs),
                               static_cast<std::uint32_t>(fe.windowMs * kSamplesPerMs)};
  Random rng(23);
  std::size_t ordered = 0;  // utterances whose other two words fit clearly apart
  for (int n = 0; n < 24; ++n) {
    const char* word = kWords[n % kWordCount];
    const auto background = static_cast<Background>((n / kWordCount) % 3);
    const Stream s = wordUtterance(rng, word, background);
    SCOPED_TRACE(testing::Message() << "utterance " << n << " \"" << word << "\", background "
                                    << static_cast<int>(background));
    ToneRun run;
    ASSERT_TRUE(run.open("list-abc.raw", 5)) << run.error();
    std::vector<Hypothesis> list;
    ASSERT_TRUE(run.recognise(s.samples, 160, &list)) << run.error();

    testing::Message shown;
    for (const Hypothesis& h : list) shown << " \"" << h.text << "\" " << h.score;
    SCOPED_TRACE(testing::Message() << "N-best:" << shown);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].text, word);
    for (const char* w : kWords)
      EXPECT_LE(std::count_if(list.begin(), list.end(), [&](const Hypothesis& h) { return h.text == w; }), 1) << w;
    for (const Hypothesis& h : list)
      EXPECT_TRUE(std::find(std::begin(kWords), std::end(kWords), h.text) != std::end(kWords)) << h.text;
    for (std::size_t k = 1; k < list.size(); ++k) EXPECT_LE(list[k].score, list[k - 1].score) << "entry " << k;

    // The other words in the list's order, then those the beam left out
    // (they can only fit worse than every word listed).
    std::vector<std::string> others;
    for (std::size_t k = 1; k < list.size(); ++k) others.push_back(list[k].text);
    for (const char* w : kWords)
      if (w != std::string(word) && std::find(others.begin(), others.end(), w) == others.end()) others.push_back(w);
    ASSERT_EQ(others.size(), kWordCount - 1);

    const auto frames = static_cast<std::uint32_t>((s.samples.size() - geometry.window) / geometry.shift + 1);
    const std::vector<std::uint8_t> labels = frameLabels(s.scene, frames, geometry);
    EXPECT_EQ(fewestMismatches(labels, word), 0);
    const int second = fewestMismatches(labels, others[0].c_str());
    const int third = fewestMismatches(labels, others[1].c_str());
    if (std::abs(second - third) >= kOrderMargin) {
      ++ordered;
      EXPECT_LT(second, third) << "\"" << others[1] << "\" fits in " << third << " mismatched frames, \"" << others[0]
                               << "\" in " << second;
    }
  }
  EXPECT_GE(ordered, 12u) << "too few utterances tell the order of the other words";
}

}  // namespace
