#include "recog/phrase.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "acoustic/names.h"
#include "core/heap.h"
#include "support/decoder_support.h"
#include "support/names_builder.h"
#include "support/search_builder.h"

namespace kvr {
namespace {

using kvrtest::DecoderParams;
using kvrtest::DecoderPtr;
using kvrtest::LevelPtr;
using kvrtest::NamesPtr;
using kvrtest::SearchBuilder;
using kvrtest::SearchPtr;

// ---------------------------------------------------------------------------
// Integer logarithm and duration score

TEST(FixedLn256, MatchesWorkedValues) {
  struct Case {
    std::uint32_t x;
    std::int32_t expected;
  };
  const Case cases[] = {
      {1, 0}, {2, 177}, {10, 590}, {128, 1241}, {0, -256},
      {3, 285},           // 96 -> 48 (+177), 42 (+34), 37 (+34), + 8 x 5
      {5, 412},           // 160 -> 80, 40 (+354), 35 (+34), + 8 x 3
      {1000, 1778},       // 32000 -> 1000 (+887), 250 (+355), 125, 62 (+354), 47, 42, 37 (+142), + 40
      {2048, 1951},       // 65536 -> 128 (+1597), 64, 32 (+354)
      {0x08000000, -256}, // 32 x wraps to 0
  };
  for (const Case& c : cases) EXPECT_EQ(fixedLn256(c.x), c.expected) << c.x;
  // Close to 256 ln x over the range the duration score uses.
  for (std::uint32_t x = 1; x < 4096; x += 7) EXPECT_NEAR(fixedLn256(x), 256.0 * std::log(x), 16.0) << x;
}

LevelPtr phoneLevel(const std::vector<std::uint16_t>& units, const std::vector<std::pair<int, int>>& frames) {
  LevelPtr t(alignTrace_create(static_cast<std::uint32_t>(units.size()), false));
  for (std::size_t i = 0; i < units.size(); ++i) {
    t->labelIndex[i] = units[i];
    t->startFrame[i] = static_cast<std::uint16_t>(frames[i].first);
    t->endFrame[i] = static_cast<std::uint16_t>(frames[i].second);
  }
  return t;
}

// Units of the sample names: 0 ".pau" (always kept), 1 "a" 20..200 ms,
// 2 "b", 3 "c" 40..300 ms, then maps 4 "aa", 5 "sil", 6 "gone" (0..0).
TEST(DurationScore, MatchesHandWorkedLevels) {
  NamesPtr names(kvrtest::makeSampleNames());
  // "a" over 10 frames and "c" over 30 at 10 ms: e = isqrt(20 x 200 x 4096) = 4047
  // and isqrt(40 x 300 x 4096) = 7010; a = 400, b = 173, rate = 296; the
  // ratios 88 and 152 give k = -86 and 49, S = 462 + 150: -612 / 4.
  const auto two = phoneLevel({1, 3}, {{0, 10}, {10, 40}});
  EXPECT_EQ(durationScore(two.get(), names.get(), 10), -153);
  // One phone fits itself whatever its length: ratio 128, k = -1.
  const auto one = phoneLevel({1}, {{0, 10}});
  EXPECT_EQ(durationScore(one.get(), names.get(), 10), 0);
  // The always-kept unit, a placeholder without durations and a label past
  // the units do not count.
  const auto extra = phoneLevel({0, 1, 6, 3, 7}, {{0, 50}, {50, 60}, {60, 70}, {70, 100}, {100, 120}});
  auto shifted = phoneLevel({1, 3}, {{50, 60}, {70, 100}});
  EXPECT_EQ(durationScore(extra.get(), names.get(), 10), durationScore(shifted.get(), names.get(), 10));
  EXPECT_EQ(durationScore(shifted.get(), names.get(), 10), -153);
  // Nothing that counts: the fitted sum is 0, so b = (0 + 32) >> 6 = 0 and the
  // level cannot be scored (the result 0 for no counted entry is never reached).
  const auto none = phoneLevel({0, 6}, {{0, 10}, {10, 20}});
  EXPECT_EQ(durationScore(none.get(), names.get(), 10), kCannotScore);
}

TEST(DurationScore, RefusesWhatItCannotScore) {
  NamesPtr names(kvrtest::makeSampleNames());
  const auto two = phoneLevel({1, 3}, {{0, 10}, {10, 40}});
  EXPECT_EQ(durationScore(two.get(), nullptr, 10), kCannotScore) << "no names object";
  EXPECT_EQ(durationScore(two.get(), names.get(), 33), kCannotScore) << "frame unit above 32";
  EXPECT_EQ(durationScore(nullptr, names.get(), 10), kCannotScore);
  const auto empty = phoneLevel({}, {});
  EXPECT_EQ(durationScore(empty.get(), names.get(), 10), kCannotScore);
  std::vector<std::uint16_t> units(128, 1);
  std::vector<std::pair<int, int>> frames;
  for (int i = 0; i < 128; ++i) frames.push_back({i, i + 1});
  const auto many = phoneLevel(units, frames);
  EXPECT_EQ(durationScore(many.get(), names.get(), 10), kCannotScore) << "128 entries";
  units.pop_back();
  frames.pop_back();
  const auto most = phoneLevel(units, frames);
  EXPECT_NE(durationScore(most.get(), names.get(), 10), kCannotScore) << "127 entries";
  // Too many frames: F above 0x7FFFF.
  auto longOnes = phoneLevel({1, 1, 1, 1, 1, 1, 1, 1, 1}, std::vector<std::pair<int, int>>(9, {0, 65000}));
  EXPECT_EQ(durationScore(longOnes.get(), names.get(), 10), kCannotScore);
}

// Phones whose every entry has no frames fit a rate of 0: each entry's ratio
// counts as 1, k = -1242, far below the floor.
TEST(DurationScore, AZeroFittedLengthCountsAsARatioOfOne) {
  NamesPtr names(kvrtest::makeSampleNames());
  const auto flat = phoneLevel({1, 3}, {{5, 5}, {5, 5}});
  EXPECT_EQ(durationScore(flat.get(), names.get(), 10), kCannotScore);
  // A frame unit of 0 with "sil" (0..5 ms): max(0, 0) x 5 = 0, so e = 0 for it.
  const auto sil = phoneLevel({5}, {{0, 10}});
  EXPECT_EQ(durationScore(sil.get(), names.get(), 0), kCannotScore) << "b = (0 + 32) >> 6 = 0";
}

// A product past 2^31 wraps negative and fits nothing: e = 0, so the entry
// counts with a ratio of 1. "a" over 10 frames beside it: rate 406, ratio 64,
// k = -178 (1980) plus 96410 for the wrapped one: -98390 / 4, floored.
TEST(DurationScore, AWrappedProductFitsNothing) {
  kvrtest::NamesBuilder nb = kvrtest::sampleNamesBuilder();
  nb.phone("long", kvrtest::sample::kMA, 1000, 1001);
  NamesPtr names(nb.build());
  const std::uint16_t longUnit = kvrtest::sample::kPhones;  // phones follow the sample's, maps move up
  const auto level = phoneLevel({1, longUnit}, {{0, 10}, {10, 20}});
  EXPECT_EQ(durationScore(level.get(), names.get(), 10), kCannotScore);
  // Alone, the wrapped entry leaves b = (0 + 32) >> 6 = 0: cannot score.
  const auto alone = phoneLevel({longUnit}, {{0, 10}});
  EXPECT_EQ(durationScore(alone.get(), names.get(), 10), kCannotScore);
}

// ---------------------------------------------------------------------------
// Phrase decision on scripted scores
//
// A spotting chain E -> X -> word "hello": E is re-seeded every frame (its own
// score, -5 per frame, falls below the entry score -10), so X's offer from E
// is always -10; X(f) = max(X(f-1), -10) + x_f with the garbage model at 0.

constexpr std::uint16_t kModelE = 0, kModelX = 1, kGarbage = 2;

struct Chain {
  SearchBuilder b;
  SearchBuilder::Node e, x;
  Chain(bool weights = false) {
    e = b.state(kModelE, 1, 255);
    x = b.state(kModelX, 1, 255);
    b.link(e, x);
    b.toWord(x, b.word("hello"));
    if (weights) b.toMarkup(x, b.markup("c"));  // a phone level for the duration check
    b.entry(e, -10);
    b.exit(x, weights ? 2048 : 0);
    b.setSpotting(true);
    b.setModelCount(5);
  }
};

std::vector<std::int16_t> row(int e, int x, int garbage = 0) {
  std::vector<std::int16_t> r(5, 0);
  r[kModelE] = static_cast<std::int16_t>(32 * e);
  r[kModelX] = static_cast<std::int16_t>(32 * x);
  r[kGarbage] = static_cast<std::int16_t>(32 * garbage);
  return r;
}

// The chain's search and a decoder over it with the given delay (ms).
struct ChainDecoder {
  SearchPtr s;
  DecoderPtr d;
};

ChainDecoder chainDecoder(std::uint16_t delayMs, bool weights = false) {
  Chain ch(weights);
  ChainDecoder out;
  out.s = kvrtest::buildValid(ch.b);
  DecoderParams p;
  p.delay = delayMs;
  out.d = kvrtest::makeDecoder(out.s.get(), p);
  return out;
}

struct Decision {
  int result;
  std::int32_t score;
  LevelPtr word, phone, model;
};

Decision decide(FastSearch* d, std::uint8_t mode = 0, std::int32_t bound = 0x7FFFFFFF) {
  Decision out{};
  out.score = bound;
  alignTrace *w = nullptr, *p = nullptr, *m = nullptr;
  out.result = FastSearch_checkPhraseEnd(d, &out.score, mode, &w, &p, &m);
  out.word.reset(w);
  out.phone.reset(p);
  out.model.reset(m);
  return out;
}

// Steps through x_f (frame 0 first) and returns the frames after whose step
// a phrase was reported, with the reported word levels.
struct SpotRun {
  std::vector<int> reportedAfter;
  std::vector<std::int32_t> scores;
  std::vector<std::pair<int, int>> spans;
};

SpotRun spot(FastSearch* d, const std::vector<int>& x, std::uint8_t finalAt = 255) {
  SpotRun r;
  for (std::size_t f = 0; f < x.size(); ++f) {
    kvrtest::stepFrame(d, row(-5, x[f]));
    Decision dec = decide(d, f == finalAt ? kDecideFinal : 0);
    if (dec.result) {
      r.reportedAfter.push_back(static_cast<int>(f));
      r.scores.push_back(dec.word->finalScore);
      EXPECT_EQ(dec.word->count, 1u);
      r.spans.push_back({dec.word->startFrame[0], dec.word->endFrame[0]});
    } else {
      EXPECT_EQ(dec.word, nullptr);
    }
  }
  return r;
}

// X(1..6) = -6, 0, 5, 2, -2, -4: the best end is frame 3 (score 5).
const std::vector<int> kPeak{0, 4, 6, 5, -3, -4, -2, -20, -20, -20};

TEST(PhraseDecision, ReportsTheBestEndAfterTheDelay) {
  struct Case {
    std::uint16_t delayMs;
    int reportedAfter;
  };
  for (const Case& c : {Case{0, 3}, Case{20, 5}, Case{29, 5}, Case{40, 7}}) {
    SCOPED_TRACE(c.delayMs);
    ChainDecoder cd = chainDecoder(c.delayMs);
    DecoderPtr& d = cd.d;
    const SpotRun r = spot(d.get(), kPeak);
    ASSERT_FALSE(r.reportedAfter.empty());
    EXPECT_EQ(r.reportedAfter[0], c.reportedAfter);
    EXPECT_EQ(r.scores[0], 5);
    // The token entered X at frame 1 and the path ends after frame 3.
    EXPECT_EQ(r.spans[0], std::make_pair(1, 4));
    if (c.delayMs > 0) {
      EXPECT_EQ(r.reportedAfter.size(), 1u);
    }
  }
}

TEST(PhraseDecision, ABetterEndRestartsTheCount) {
  ChainDecoder cd = chainDecoder(20);
  DecoderPtr& d = cd.d;
  // X(4) = 6 beats the 5 of frame 3: reported after frame 4 + 2.
  const SpotRun r = spot(d.get(), {0, 4, 6, 5, 1, -4, -2, -20, -20, -20});
  ASSERT_EQ(r.reportedAfter, std::vector<int>{6});
  EXPECT_EQ(r.scores[0], 6);
  EXPECT_EQ(r.spans[0], std::make_pair(1, 5));
}

TEST(PhraseDecision, AFinalCallReportsAtOnce) {
  ChainDecoder cd = chainDecoder(50);
  DecoderPtr& d = cd.d;
  const SpotRun r = spot(d.get(), kPeak, 4);
  ASSERT_EQ(r.reportedAfter, std::vector<int>{4});
  EXPECT_EQ(r.scores[0], 5);
}

TEST(PhraseDecision, ScoreIsTheBestExitBelowTheBoundOrTheThreshold) {
  ChainDecoder cd = chainDecoder(100);
  DecoderPtr& d = cd.d;
  for (int f = 0; f < 4; ++f) kvrtest::stepFrame(d.get(), row(-5, kPeak[f]));
  EXPECT_EQ(decide(d.get(), 0, 5).score, 0) << "the bound is exclusive: 5 is not below 5";
  EXPECT_EQ(decide(d.get(), 0, 6).score, 5);
  EXPECT_EQ(decide(d.get(), kDecideParamAOff, 5).score, -32767) << "paramA off: threshold -32767";

  SearchBuilder nb;
  auto only = nb.state(0);
  nb.entry(only, 0);
  nb.setSpotting(true);
  SearchPtr noExit = kvrtest::buildValid(nb);
  DecoderPtr n = kvrtest::makeDecoder(noExit.get());
  for (int f = 0; f < 3; ++f) {
    kvrtest::stepFrame(n.get(), row(50, 50));
    Decision dec = decide(n.get(), kDecideFinal);
    EXPECT_EQ(dec.result, 0);
    EXPECT_EQ(dec.score, 0);
    EXPECT_EQ(decide(n.get(), kDecideParamAOff).score, -32767);
  }
}

// An entry E (entry score -10) that forks into two exits, each leading to a
// word, exits listed in that order.
struct Fork {
  SearchBuilder b;
  SearchBuilder::Node e, x1, x2;
  Fork(std::uint16_t m1, std::uint16_t m2, const char* w1, const char* w2, std::uint16_t modelCount) {
    e = b.state(0, 1, 255);
    x1 = b.state(m1, 1, 255);
    x2 = b.state(m2, 1, 255);
    b.link(e, x1);
    b.link(e, x2);
    b.toWord(x1, b.word(w1));
    b.toWord(x2, b.word(w2));
    b.entry(e, -10);
    b.exit(x1);
    b.exit(x2);
    b.setSpotting(true);
    b.setModelCount(modelCount);
  }
};

TEST(PhraseDecision, EqualExitsGoToTheFirstListedExit) {
  Fork fork(kModelX, kModelX, "one", "two", 5);
  const SearchBuilder& b = fork.b;
  const auto x1 = fork.x1, x2 = fork.x2;
  SearchPtr s = kvrtest::buildValid(b);
  DecoderPtr d = kvrtest::makeDecoder(s.get());
  for (int f = 0; f < 4; ++f) kvrtest::stepFrame(d.get(), row(-5, kPeak[f]));
  ASSERT_EQ(d->scores[b.indexOf(x1)], d->scores[b.indexOf(x2)]);
  ASSERT_EQ(s->exitStates[0], b.indexOf(x1));
  Decision dec = decide(d.get());
  ASSERT_EQ(dec.result, 1);
  EXPECT_STREQ(dec.word->labelText[0], "one");

  alignTrace* w = nullptr;
  std::int32_t score = 1;
  EXPECT_EQ(FastSearch_getResult(d.get(), &w, nullptr, nullptr, &score, nullptr, 0), 2u);
  LevelPtr word(w);
  EXPECT_STREQ(word->labelText[1], "two") << "getResult keeps the later of equal exits";
  EXPECT_STREQ(word->labelText[0], "dummy") << "the start node stays in a result";
}

// With exit weights the phone level's durations decide: without a names
// object there is nothing to look durations up in, so the duration score is
// the cannot-score value and the weighted penalty rejects the phrase.
TEST(PhraseDecision, DurationCheckRejectsUnlessParamAIsOff) {
  ChainDecoder cd = chainDecoder(0, true);
  DecoderPtr& d = cd.d;
  EXPECT_EQ(d->levelBits & kLevelPhones, kLevelPhones);
  for (int f = 0; f < 4; ++f) kvrtest::stepFrame(d.get(), row(-5, kPeak[f]));
  Decision rejected = decide(d.get());
  EXPECT_EQ(rejected.result, 0);
  EXPECT_EQ(rejected.word, nullptr);
  EXPECT_EQ(rejected.phone, nullptr);
  EXPECT_EQ(d->pendingCountdown, 0);

  Decision kept = decide(d.get(), kDecideParamAOff);
  ASSERT_EQ(kept.result, 1);
  // 5 - ((8191 x 2048) >> 11)
  EXPECT_EQ(kept.word->finalScore, 5 - 8191);
  EXPECT_EQ(kept.word->score, 5);
}

// Word, phone and model levels of a spotted phrase, labelled from the names
// object: E ("a", model "a") -> X ("c", model "c-r"), word "hello".
TEST(PhraseDecision, AlignmentsCarryLabelsFramesAndScores) {
  NamesPtr names(kvrtest::makeSampleNames());
  const std::uint32_t crc = Descript3_crc(names.get());
  using namespace kvrtest::sample;
  for (bool withNames : {true, false}) {
    SCOPED_TRACE(withNames);
    SearchBuilder b;
    auto e = b.state(kMA, 1, 255), x = b.state(kMCR, 1, 255);
    b.link(e, x);
    const std::uint16_t hello = b.word("hello");
    const std::uint16_t pa = b.markup("a"), pc = b.markup("c");
    b.toMarkup(e, pa);
    b.toWord(x, hello);
    b.toMarkup(x, pc);
    b.entry(e, -10);
    b.exit(x);
    b.setSpotting(true);
    b.setModelCount(kModels);
    b.setNets({0}, {withNames ? crc : kNoNamesCheck});
    SearchPtr s = kvrtest::buildValid(b);
    const nn_descript3* list[] = {names.get()};
    DecoderParams p;
    p.names = list;
    p.levelBits = kLevelPhones | kLevelModels;
    DecoderPtr d = kvrtest::makeDecoder(s.get(), p);
    ASSERT_TRUE(d);
    std::vector<std::int16_t> r(kModels, 0);
    for (int f = 0; f < 4; ++f) {
      r[kMA] = -5 * 32;
      r[kMCR] = static_cast<std::int16_t>(kPeak[f] * 32);
      kvrtest::stepFrame(d.get(), r);
    }
    Decision dec = decide(d.get());
    ASSERT_EQ(dec.result, 1);
    // Word: the start node is gone; "hello" from frame 1 to the end (4), score 5.
    ASSERT_EQ(dec.word->count, 1u);
    EXPECT_STREQ(dec.word->labelText[0], "hello");
    EXPECT_EQ(dec.word->labelIndex[0], hello);
    EXPECT_EQ(dec.word->startFrame[0], 1);
    EXPECT_EQ(dec.word->endFrame[0], 4);
    EXPECT_EQ(dec.word->scores[0], 5);
    EXPECT_EQ(dec.word->score, 5);
    EXPECT_EQ(dec.word->avgPosterior, 0.0);
    // Phones: "a" left E at frame 1 with E's seeded -10; "c" holds the rest (+15).
    ASSERT_EQ(dec.phone->count, 2u);
    EXPECT_STREQ(dec.phone->labelText[0], "a");
    EXPECT_STREQ(dec.phone->labelText[1], "c");
    EXPECT_EQ(dec.phone->labelIndex[0], withNames ? kA : kNoLabel);
    EXPECT_EQ(dec.phone->labelIndex[1], withNames ? kC : kNoLabel);
    EXPECT_EQ(dec.phone->startFrame[0], 1);
    EXPECT_EQ(dec.phone->endFrame[0], 1);
    EXPECT_EQ(dec.phone->startFrame[1], 1);
    EXPECT_EQ(dec.phone->endFrame[1], 4);
    EXPECT_EQ(dec.phone->scores[0], -10);
    EXPECT_EQ(dec.phone->scores[1], 15);
    // Models: E's model, then X's; names from the names object, or "nope!".
    ASSERT_EQ(dec.model->count, 2u);
    EXPECT_EQ(dec.model->labelIndex[0], kMA);
    EXPECT_EQ(dec.model->labelIndex[1], kMCR);
    EXPECT_STREQ(dec.model->labelText[0], withNames ? "a" : "nope!");
    EXPECT_STREQ(dec.model->labelText[1], withNames ? "c-r" : "nope!");
    EXPECT_EQ(dec.model->scores[0], -10);
    EXPECT_EQ(dec.model->scores[1], 15);
    EXPECT_EQ(dec.model->startFrame[0], 1);
    EXPECT_EQ(dec.model->endFrame[1], 4);
    ASSERT_NE(dec.model->states, nullptr);
  }
}

// Early decision: after one frame the pending phrase is reported unless a
// live state off its path, with its bias and a margin of 100, comes close to
// the path's end (every bias here is -110, worked out as in the bias test).
TEST(PhraseDecision, EarlyDecisionHoldsForACompetitorOffThePath) {
  SearchBuilder b;
  auto e = b.state(kModelE, 1, 255), x = b.state(kModelX, 1, 255);
  auto e2 = b.state(3, 1, 255), y = b.state(3, 1, 255);
  b.link(e, x);
  b.link(e2, y);
  b.toWord(x, b.word("hello"));
  b.toWord(y, b.word("other"));
  b.entry(e, -10);
  b.entry(e2, -10);
  b.exit(x);
  b.setSpotting(true);
  b.setModelCount(7);  // models 0, 1, 3 real; 4 garbage
  SearchPtr s = kvrtest::buildValid(b);
  DecoderParams p;
  p.delay = kDelayEarlyDecision;
  DecoderPtr d = kvrtest::makeDecoder(s.get(), p);
  ASSERT_NE(d->bias, nullptr);
  auto frame = [&](int ex, int other) {
    std::vector<std::int16_t> r(7, 0);
    r[kModelE] = -5 * 32;
    r[kModelX] = static_cast<std::int16_t>(ex * 32);
    r[3] = static_cast<std::int16_t>(other * 32);
    kvrtest::stepFrame(d.get(), r);
    return decide(d.get());
  };
  // Frames 0..3 as kPeak for X; the other path climbs fast meanwhile.
  EXPECT_EQ(frame(0, 50).result, 0);
  EXPECT_EQ(frame(4, 50).result, 0);
  EXPECT_EQ(frame(6, 50).result, 0);
  EXPECT_EQ(frame(5, 50).result, 0) << "X = 5 is pending for one frame";
  EXPECT_EQ(frame(-3, 50).result, 0) << "the other path is far ahead: held";
  EXPECT_EQ(d->pendingCountdown, 1);
  // The other path collapses; the next decision reports the pending phrase.
  int frames = 0;
  Decision dec;
  do {
    dec = frame(-20, -400);
    ++frames;
  } while (!dec.result && frames < 10);
  ASSERT_EQ(dec.result, 1);
  EXPECT_EQ(dec.word->score, 5);
  ASSERT_NE(dec.model->states, nullptr);
  ASSERT_EQ(dec.model->count, 2u);
  EXPECT_EQ(dec.model->states[0], b.indexOf(e));
  EXPECT_EQ(dec.model->states[1], b.indexOf(x));
  EXPECT_EQ(dec.model->labelIndex[0], kModelE);
  EXPECT_EQ(dec.model->labelIndex[1], kModelX);

  // Without a competitor the phrase is reported one frame after its end.
  DecoderPtr alone = kvrtest::makeDecoder(s.get(), p);
  std::vector<int> reported;
  for (int f = 0; f < 8; ++f) {
    std::vector<std::int16_t> r(7, 0);
    r[kModelE] = -5 * 32;
    r[kModelX] = static_cast<std::int16_t>(kPeak[f] * 32);
    r[3] = -400 * 32;
    kvrtest::stepFrame(alone.get(), r);
    if (decide(alone.get()).result) reported.push_back(f);
  }
  EXPECT_EQ(reported, std::vector<int>{4});
}

// ---------------------------------------------------------------------------
// Word hold-off (delay 65535)

// "yes" on model 1 and "nota#yes" on model 3 (models 0, 1, 3 real; 4 garbage).
std::vector<std::string> holdOffRun(const std::vector<std::pair<int, int>>& scores, std::vector<int>* when) {
  Fork w(1, 3, "yes", "nota#yes", 7);
  SearchPtr s = kvrtest::buildValid(w.b);
  DecoderParams p;
  p.delay = 65535;
  DecoderPtr d = kvrtest::makeDecoder(s.get(), p);
  EXPECT_EQ(d->delay, kDelayHoldOff);
  std::vector<std::string> words;
  for (std::size_t f = 0; f < scores.size(); ++f) {
    std::vector<std::int16_t> r(7, 0);
    r[0] = -5 * 32;
    r[1] = static_cast<std::int16_t>(scores[f].first * 32);
    r[3] = static_cast<std::int16_t>(scores[f].second * 32);
    kvrtest::stepFrame(d.get(), r);
    Decision dec = decide(d.get());
    if (dec.result) {
      words.push_back(dec.word->labelText[dec.word->count - 1]);
      when->push_back(static_cast<int>(f));
    }
  }
  return words;
}

TEST(PhraseDecision, HoldOffKeepsAWordFrom300Ms) {
  // "yes" is reported after frame 1 (absolute frame 2: held to 32); a rise
  // after frame 5 is rejected and holds it to 36; after frame 40 it comes
  // through again.
  std::vector<std::pair<int, int>> scores;
  for (int f = 0; f < 42; ++f) {
    const int y = f < 2 || f >= 40 ? 20 : f == 5 ? 210 : -200;
    scores.push_back({y, -100});
  }
  std::vector<int> when;
  const auto words = holdOffRun(scores, &when);
  ASSERT_EQ(when, (std::vector<int>{1, 40}));
  for (const auto& w : words) EXPECT_EQ(w, "yes");
}

TEST(PhraseDecision, ANotaWordHoldsBackTheWordItNames) {
  // "yes" rises once, after frame 20. Before it, "nota#yes" may have won
  // after frames 1 and 2: it is never reported, but holds "yes" to absolute
  // frame 3 + 30.
  for (bool nota : {true, false}) {
    for (int yesAt : {20, 40}) {
      std::vector<std::pair<int, int>> scores;
      for (int f = 0; f <= yesAt; ++f) scores.push_back({f == yesAt ? 30 : -50, nota && f < 3 ? 30 : -50});
      std::vector<int> when;
      const auto words = holdOffRun(scores, &when);
      const bool held = nota && yesAt == 20;
      EXPECT_EQ(words, held ? std::vector<std::string>{} : std::vector<std::string>{"yes"})
          << "nota " << nota << " yes at " << yesAt;
      if (!held) {
        EXPECT_EQ(when, std::vector<int>{yesAt});
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Phone-mark tracking: each exit decides on its own; exits ready together
// leave the one with the higher average posterior.

TEST(PhraseDecision, TrackedExitsReportTheHigherPosterior) {
  Fork fork(1, 3, "one", "two", 7);
  fork.b.setOutsidePhones(fork.x1);
  fork.b.setOutsidePhones(fork.x2);
  fork.b.setFlags(2);  // phone marks
  SearchPtr s = kvrtest::buildValid(fork.b);
  DecoderParams p;
  p.delay = 20;
  DecoderPtr d = kvrtest::makeDecoder(s.get(), p);
  ASSERT_EQ(d->modeFlags & kModeTracking, kModeTracking);
  auto frame = [&](int m1, int m3) {
    std::vector<std::int16_t> r(7, 0);
    r[0] = -4096;
    r[1] = static_cast<std::int16_t>(m1);
    r[3] = static_cast<std::int16_t>(m3);
    r[4] = -2048;  // garbage: -64
    kvrtest::stepFrame(d.get(), r);
    return decide(d.get());
  };
  // Frame 0: only E. Frame 1: X1 = -10 + 0 + 64 = 54 (posterior e^0),
  // X2 = -10 - 32 + 64 = 22 (posterior e^-1); both pending for 2 + 1.
  EXPECT_EQ(frame(0, 0).result, 0);
  EXPECT_EQ(frame(0, -1024).result, 0);
  EXPECT_EQ(d->exitCountdown[0], 2);
  EXPECT_EQ(d->exitCountdown[1], 2);
  // Both fall below 0 from now on; after frame 3 both reach 0: X1 waits for
  // X2 (ready), X2 loses to X1's posterior; X1 is reported after frame 4.
  EXPECT_EQ(frame(-4096, -4096).result, 0);
  EXPECT_EQ(frame(-4096, -4096).result, 0);
  Decision dec = frame(-4096, -4096);
  ASSERT_EQ(dec.result, 1);
  EXPECT_STREQ(dec.word->labelText[0], "one");
  EXPECT_DOUBLE_EQ(dec.word->avgPosterior, 1.0);
  EXPECT_EQ(dec.word->score, 54);
  EXPECT_EQ(dec.word->finalScore, 54);
  EXPECT_EQ(d->exitCountdown[0], 0);
  EXPECT_EQ(d->exitCountdown[1], 0);
  EXPECT_EQ(d->exitWord[1], nullptr) << "the loser was dropped";
  EXPECT_EQ(frame(-4096, -4096).result, 0);
}

// ---------------------------------------------------------------------------
// Best-path result of a search without entry scores
//
// E -> X -> "hello", both entered at reset with 0 and renormalised every
// frame. Rows (1/32 units): E -1, -1, -5, -5; X -9, -2, -1, -1; X takes E's
// token at frames 1 and 2, so the path is E E X X: -4 in all.

struct Aligned {
  SearchPtr s;
  DecoderPtr d;
};

Aligned alignedChain(int garbage) {
  Chain ch;
  ch.b.setSpotting(false);
  Aligned a;
  a.s = kvrtest::buildValid(ch.b);
  a.d = kvrtest::makeDecoder(a.s.get());
  const int e[] = {-1, -1, -5, -5}, x[] = {-9, -2, -1, -1};
  for (int f = 0; f < 4; ++f) kvrtest::stepFrame(a.d.get(), row(e[f], x[f], garbage));
  return a;
}

TEST(BestPathResult, ScoreIsAbsoluteAndTheExitIsTakenOnce) {
  Aligned a = alignedChain(-2);
  FastSearch* d = a.d.get();
  EXPECT_EQ(d->cumulative[3], static_cast<std::uint32_t>(-4));
  EXPECT_EQ(FastSearch_anyFinalActive(d), 1);
  EXPECT_FLOAT_EQ(FastSearch_bestPathReferenceRatio(d), 2.0f) << "garbage -8 over path -4";

  alignTrace* w = nullptr;
  std::int32_t score = 0, ratio = 0;
  ASSERT_EQ(FastSearch_getResult(d, &w, nullptr, nullptr, &score, &ratio, 0), 1u);
  LevelPtr word(w);
  EXPECT_EQ(score, -4);
  EXPECT_EQ(ratio, -8 * 4096 / -4);
  EXPECT_STREQ(word->labelText[0], "hello");
  EXPECT_EQ(word->startFrame[0], 0);
  EXPECT_EQ(word->endFrame[0], 4);
  EXPECT_EQ(word->scores[0], -4);
  EXPECT_EQ(FastSearch_anyFinalActive(d), 0) << "the exit now holds the taken mark";

  std::int32_t again = 7;
  EXPECT_EQ(FastSearch_getResult(d, &w, nullptr, nullptr, &again, nullptr, 0), 0u);
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(again, 7);
}

TEST(BestPathResult, ANegativeScoreBoundsBelowTheRenormalisation) {
  for (int in : {-4, -3}) {
    Aligned a = alignedChain(-2);
    std::int32_t score = in;
    alignTrace* w = nullptr;
    // The bound is in + 4: X's renormalised 0 must lie below it.
    const std::uint32_t n = FastSearch_getResult(a.d.get(), &w, nullptr, nullptr, &score, nullptr, 0);
    LevelPtr word(w);
    EXPECT_EQ(n, in == -4 ? 0u : 1u) << in;
    if (n) {
      EXPECT_EQ(a.d->scores[a.s->exitStates[0]], 0) << "nothing marked";
    }
  }
}

TEST(BestPathResult, ANegativeScoreBoundCountsTheWholeRenormalisation) {
  // 300 frames near -150 each: the renormalisation passes -32768, so a bound
  // built from its low 16 bits would land on the wrong side of the exit.
  Chain ch;
  ch.b.setSpotting(false);
  SearchPtr s = kvrtest::buildValid(ch.b);
  DecoderPtr d = kvrtest::makeDecoder(s.get());
  kvrtest::stepFrame(d.get(), row(-150, -300));
  for (int f = 1; f < 300; ++f) kvrtest::stepFrame(d.get(), row(-300, -150));
  const auto cum = static_cast<std::int32_t>(d->cumulative[299]);
  ASSERT_LT(cum, -32768);
  const std::int32_t absolute = d->scores[s->exitStates[0]] + cum;
  for (std::int32_t in : {absolute, absolute + 1}) {
    std::int32_t score = in;
    alignTrace* w = nullptr;
    const std::uint32_t n = FastSearch_getResult(d.get(), &w, nullptr, nullptr, &score, nullptr, 0);
    LevelPtr word(w);
    EXPECT_EQ(n, in == absolute ? 0u : 1u) << "paths strictly below the bound only";
    if (n) {
      EXPECT_EQ(score, absolute);
    }
  }
}

TEST(BestPathResult, GarbageModesRelabelOrTakeRatios) {
  struct Case {
    int garbage;
    std::uint8_t mode;
    const char* text;
    std::int32_t entryScore;
  };
  const Case cases[] = {
      {0, kGarbageRelabel, "*garbage", 0},      // garbage 0 over 4 frames beats -4
      {-1, kGarbageRelabel, "hello", -4},       // -4 does not beat -4
      {-2, kGarbageRatio, "hello", 8192},       // -8 x 4096 / -4
      {0, 0, "hello", -4},
  };
  for (const Case& c : cases) {
    Aligned a = alignedChain(c.garbage);
    alignTrace* w = nullptr;
    std::int32_t score = 1;
    ASSERT_EQ(FastSearch_getResult(a.d.get(), &w, nullptr, nullptr, &score, nullptr, c.mode), 1u);
    LevelPtr word(w);
    EXPECT_STREQ(word->labelText[0], c.text) << c.garbage << " mode " << int(c.mode);
    EXPECT_EQ(word->scores[0], c.entryScore) << c.garbage << " mode " << int(c.mode);
  }
}

// ---------------------------------------------------------------------------
// Long runs: reports continue on the absolute frame scale across renumbering.

TEST(PhraseDecision, ReportsStayPeriodicAcrossRenumbering) {
  ChainDecoder cd = chainDecoder(50);
  DecoderPtr& d = cd.d;
  std::vector<std::uint32_t> ends, starts;
  for (std::uint32_t n = 0; n < 70200; ++n) {
    const std::uint32_t phase = n % 100;
    const int x = phase >= 10 && phase < 14 ? 15 : -40;
    kvrtest::stepFrame(d.get(), row(-5, x));
    Decision dec = decide(d.get());
    if (!dec.result) continue;
    ends.push_back(d->frame + d->frameOffset);
    starts.push_back(dec.word->startFrame[0] + d->frameOffset);
    EXPECT_EQ(dec.word->score, 50) << n;  // -10 + 4 x 15
  }
  ASSERT_EQ(ends.size(), 702u);
  for (std::size_t i = 0; i < ends.size(); ++i) {
    EXPECT_EQ(ends[i], 100 * i + 14 + 5) << i;   // best end after frame 13, 5 frames of delay
    EXPECT_EQ(starts[i], 100 * i + 10) << i;
  }
  EXPECT_GT(d->frameOffset, 0u);
}

}  // namespace
}  // namespace kvr
