// The version 1 phoneme recogniser: unit dynamics of the Viterbi decoder on
// hand-worked loops, the traceback's naming and timing rules, the posterior
// lattice and its read-out, refusals, and synthesised "a b c" recordings on
// the tone model through both ways.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "acoustic/mfcc.h"
#include "acoustic/names.h"
#include "acoustic/nnet.h"
#include "core/heap.h"
#include "recog/align.h"
#include "recog/phonemerec1.h"
#include "support/log_capture.h"
#include "support/model_builder.h"
#include "support/names_builder.h"
#include "support/phoneme_support.h"
#include "support/search_builder.h"
#include "support/tone_model.h"
#include "support/tone_task.h"

namespace {

using kvr::PhonemeRec1;
using kvr::RecogResult;
using kvrtest::ConstNet;
using kvrtest::Phone;
using kvrtest::phones;

constexpr std::uint16_t kStay = 65535;

using Loop = kvrtest::UnitLoop;

struct Decoder {
  kvr::nn_descript3* names = kvrtest::abcPhoneNames();
  ConstNet net;
  PhonemeRec1* rec = nullptr;
  ~Decoder() {
    kvr::PhonemeRec1_destroy(rec);
    kvr::Descript3_destroy(names);
  }
  void make(const kvr::phonerec_const* model, std::uint16_t latticeParam = 5000) {
    rec = kvr::PhonemeRec1_create(model, names, latticeParam, nullptr, nullptr, 0, 0.0f, 0.0f, 0.0f);
  }
  void run(std::uint32_t frames) {
    std::vector<const std::int16_t*> rows(frames, nullptr);
    ASSERT_TRUE(kvr::PhonemeRec1_step(rec, frames, rows.data(), net.rt));
  }
  void lattice(std::uint32_t frames) {
    std::vector<const std::int16_t*> rows(frames, nullptr);
    ASSERT_TRUE(kvr::PhonemeRec1_stepFrames(rec, frames, rows.data(), net.rt));
  }
  float state(std::uint32_t s) const { return rec->statePrev[s]; }
};

// Three phone labels (a and b named, phone 2 not), nine segments; the reset
// seeds the units of segments 6 and 7 (a and b at the last position) with
// 1 / (units of segments 6..8 - 2).

TEST(PhonemeRec1Decode, StaysAndExitsMoveTheMassAsTheirProbabilitiesSay) {
  // a: two states, the first keeping everything. b: one state passing all of
  // its mass on to c (in segment 8, not seeded), which keeps it.
  Loop l;
  const auto a = l.unit(6, {{0, kStay}, {0, 30000}});
  const auto b = l.unit(7, {{1, 0}});
  const auto c = l.unit(8, {{2, kStay}});
  l.link(b, c);
  l.link(a, a);
  Decoder d;
  d.make(l.model());
  ASSERT_NE(d.rec, nullptr);
  // Seeds: 1 / (3 - 2) on the first states of a and b.
  EXPECT_EQ(d.state(0), 1.0f);
  EXPECT_EQ(d.state(1), 0.0f);
  EXPECT_EQ(d.state(2), 1.0f);
  EXPECT_EQ(d.state(3), 0.0f);
  d.run(1);
  // a keeps its mass in its first state, b's all went to c: a 1/3 and c 1/3 of 2/3.
  EXPECT_FLOAT_EQ(d.state(0), 0.5f);
  EXPECT_EQ(d.state(1), 0.0f);
  EXPECT_EQ(d.state(2), 0.0f);  // b kept nothing and is pruned
  EXPECT_FLOAT_EQ(d.state(3), 0.5f);
  d.run(5);
  EXPECT_FLOAT_EQ(d.state(0), 0.5f);
  EXPECT_FLOAT_EQ(d.state(3), 0.5f);
  EXPECT_EQ(d.rec->frameCount, 6u);
}

TEST(PhonemeRec1Decode, BelowTheFloorTheBestEntrySurvives) {
  // a and b move their mass at once into a second state that keeps it; their
  // first states keep 1/65535 and 2/65535. After two frames every entry is far
  // below 1e-6: the threshold becomes the largest entry, b's, so b lives and
  // a, inner mass and all, is pruned.
  Loop l;
  l.unit(6, {{0, 1}, {0, kStay}});
  l.unit(7, {{1, 2}, {1, kStay}});
  l.unit(8, {{2, kStay}});
  Decoder d;
  d.make(l.model());
  ASSERT_NE(d.rec, nullptr);
  d.run(1);
  EXPECT_NEAR(d.state(1), 0.5f, 1e-4);  // both survive the first frame
  EXPECT_NEAR(d.state(3), 0.5f, 1e-4);
  d.run(1);
  EXPECT_EQ(d.state(0), 0.0f);
  EXPECT_EQ(d.state(1), 0.0f);
  EXPECT_NEAR(d.state(3), 1.0f, 1e-4);
  EXPECT_NEAR(d.state(2) + d.state(3), 1.0f, 1e-6);
}

// a (stays 0.5, seeded) -> b (stays 0.5) -> c (stays 0.92): the path runs
// through a, then b, then c as the mass moves on. b sits at position 1, so
// only a is seeded. With namedEnd c is phone 0 ("a") at position 1, else phone
// 2, which has no name; padding units of phone 2 make the seed 1 / 1.
struct Chain {
  Loop loop;
  std::uint32_t a, b, c;
};
Chain abChain(bool namedEnd) {
  Chain ch;
  Loop& l = ch.loop;
  if (namedEnd) ch.c = l.unit(3, {{2, 60000}});
  ch.b = l.unit(4, {{1, 32768}});
  ch.a = l.unit(6, {{0, 32768}});
  if (!namedEnd) ch.c = l.unit(8, {{2, 60000}});
  l.unit(8, {{2, kStay}});
  if (namedEnd) l.unit(8, {{2, kStay}});
  l.link(ch.a, ch.a);
  l.link(ch.a, ch.b);
  l.link(ch.b, ch.b);
  l.link(ch.b, ch.c);
  l.link(ch.c, ch.c);
  return ch;
}

TEST(PhonemeRec1Traceback, NamedPhonesOnlyAndTheLastEndsAtTheFinalFrame) {
  // c in segment 8 has phone 2, which has no name: the best path ends in c
  // after a and b, and gives two entries with no final entry for c.
  Chain ch = abChain(false);
  Decoder d;
  d.make(ch.loop.model());
  ASSERT_NE(d.rec, nullptr);
  d.run(40);
  RecogResult* r = nullptr;
  std::int32_t best = 0, norm = 0;
  const std::uint32_t n = kvr::PhonemeRec1_traceback(d.rec, &r, &best, &norm);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(n, 2u) << testing::PrintToString(phones(r));
  EXPECT_EQ(r->labelText[0], std::string("a"));
  EXPECT_EQ(r->labelText[1], std::string("b"));
  EXPECT_EQ(r->startFrame[0], 0u);
  EXPECT_EQ(r->endFrame[0], r->startFrame[1]);
  EXPECT_EQ(r->endFrame[1], 39u);  // frameCount - 1, whatever b's true end
  EXPECT_EQ(d.state(ch.c), 1.0f);  // only c is left
  EXPECT_EQ(best, 32);
  EXPECT_EQ(norm, 102);  // floor(4096 / 40 + 0.5)
  EXPECT_EQ(r->states, nullptr);
  EXPECT_EQ(r->labelIndex, nullptr);
  kvr::freeResultRec(r);
  // Without a result pointer: the scores, and 0.
  best = 0;
  EXPECT_EQ(kvr::PhonemeRec1_traceback(d.rec, nullptr, &best, nullptr), 0u);
  EXPECT_EQ(best, 32);
}

TEST(PhonemeRec1Traceback, NamedFinalUnitEndsTheResult) {
  // c in segment 3 has phone 0 ("a" at position 1): three entries a, b, a.
  Chain ch = abChain(true);
  Decoder d;
  d.make(ch.loop.model());
  ASSERT_NE(d.rec, nullptr);
  d.run(40);
  RecogResult* r = nullptr;
  std::int32_t best = 0, norm = 0;
  ASSERT_EQ(kvr::PhonemeRec1_traceback(d.rec, &r, &best, &norm), 3u);
  const std::vector<Phone> got = phones(r);
  EXPECT_EQ(got[0].name, "a");
  EXPECT_EQ(got[1].name, "b");
  EXPECT_EQ(got[2].name, "a");
  EXPECT_EQ(got[2].end, 39u);
  EXPECT_EQ(got[2].score, 0);  // floor(32 ln 1 + 0.5)
  for (std::size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i].end, got[i + 1].start);
  kvr::freeResultRec(r);
}

TEST(PhonemeRec1Traceback, OnlyUnnamedPhonesGiveAnEmptyResult) {
  // Five labels over names with three named phones: phone 3 has no name (past
  // the phones, no maps) and phone 4 the empty one. The seeded units are two
  // of phone 3; three of phone 4 make the seed 1 / (5 - 4).
  Loop l;
  l.labels = 5;
  l.nSegments = 25;
  const auto x = l.unit(23, {{0, 60000}});
  const auto y = l.unit(23, {{1, 60000}});
  for (int k = 0; k < 3; ++k) l.unit(24, {{2, 60000}});
  l.link(x, y);
  l.link(y, y);
  Decoder d;
  d.make(l.model());
  ASSERT_NE(d.rec, nullptr);
  EXPECT_EQ(d.state(0), 1.0f);
  EXPECT_EQ(d.state(2), 0.0f);
  d.run(10);
  RecogResult* r = nullptr;
  std::int32_t best = 0, norm = 0;
  EXPECT_EQ(kvr::PhonemeRec1_traceback(d.rec, &r, &best, &norm), 0u);
  ASSERT_NE(r, nullptr);  // an empty result, not none
  EXPECT_EQ(r->count, 0u);
  kvr::freeResultRec(r);
}

TEST(PhonemeRec1Traceback, NoLiveUnitGivesNoResult) {
  Chain ch = abChain(false);
  Decoder d;
  d.make(ch.loop.model());
  ASSERT_NE(d.rec, nullptr);
  for (std::uint32_t s = 0; s < d.rec->model->nStates; ++s) d.rec->statePrev[s] = 0.0f;
  RecogResult* r = kvr::alignTrace_create(1, false);
  RecogResult* const given = r;
  std::int32_t best = 5, norm = 5;
  EXPECT_EQ(kvr::PhonemeRec1_traceback(d.rec, &r, &best, &norm), 0u);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(best, 0);
  EXPECT_EQ(norm, 0);
  kvr::freeResultRec(given);
}

TEST(PhonemeRec1Names, PhoneNamesDecodeStatesAndNamedUnits) {
  Chain ch = abChain(false);
  Decoder d;
  d.make(ch.loop.model());
  ASSERT_NE(d.rec, nullptr);
  struct Case {
    std::uint32_t phone;
    const char* name;  // NULL: none
  };
  // Three labels: phones 0 and 1 named from the names object, phone 2 and
  // above empty (the trailing extra phones have no name in this version).
  const Case cases[] = {{0, "a"}, {1, "b"}, {2, ""}, {7, ""}};
  for (const Case& c : cases) {
    const char* got = kvr::PhonemeRec1_phoneName(d.rec, c.phone);
    ASSERT_NE(got, nullptr) << c.phone;
    EXPECT_STREQ(got, c.name) << c.phone;
  }
  std::uint32_t position = 9, phone = 9, model = 9;
  ASSERT_TRUE(kvr::PhonemeRec1_decodeState(d.rec, ch.b, &position, &phone, &model));
  EXPECT_EQ(position, 1u);  // segment 4 = position 4 / 3, phone 4 mod 3
  EXPECT_EQ(phone, 1u);
  EXPECT_EQ(model, 1u);
  ASSERT_TRUE(kvr::PhonemeRec1_decodeState(d.rec, ch.c, &position, &phone, &model));
  EXPECT_EQ(position, 2u);
  EXPECT_EQ(phone, 2u);
  EXPECT_FALSE(kvr::PhonemeRec1_decodeState(d.rec, 4, &position, &phone, &model));
  EXPECT_EQ(kvr::PhonemeRec1_phoneHasName(d.rec, ch.a), 1);
  EXPECT_EQ(kvr::PhonemeRec1_phoneHasName(d.rec, ch.c), 0);
  EXPECT_EQ(kvr::PhonemeRec1_phoneHasName(d.rec, 99), 0);
}

TEST(PhonemeRec1Names, MoreLabelsReachTheMapsPastThePhones) {
  // Six phones with three extras: phones 0..2 by name; phone 3 is the first
  // map whose maxDur exceeds its minDur; past the maps, none.
  kvrtest::NamesBuilder b;
  const auto a = b.base("a");
  b.standardExtras();
  b.phone("a", a, 10, 100);
  b.phone("b", a, 10, 100);
  b.phone("c", a, 10, 100);
  b.phone(".garbage", 1, 10, 100);
  b.phone(".any", 2, 10, 100);
  b.phone(".nota", 3, 10, 100);
  b.map("flat", 0, 5, 5);
  b.map("long", 0, 5, 50);
  kvr::nn_descript3* names = b.build();
  Loop l;
  l.labels = 10;
  l.nSegments = 100;
  for (std::uint32_t k = 90; k < 100; ++k) l.unit(k, {{0, 60000}});
  PhonemeRec1* rec =
      kvr::PhonemeRec1_create(l.model(), names, 5000, nullptr, nullptr, 0, 0.0f, 0.0f, 0.0f);
  ASSERT_NE(rec, nullptr);
  EXPECT_STREQ(kvr::PhonemeRec1_phoneName(rec, 2), "c");
  EXPECT_STREQ(kvr::PhonemeRec1_phoneName(rec, 3), "long");
  EXPECT_EQ(kvr::PhonemeRec1_phoneName(rec, 4), nullptr);
  EXPECT_STREQ(kvr::PhonemeRec1_phoneName(rec, 9), "");
  kvr::PhonemeRec1_destroy(rec);
  kvr::Descript3_destroy(names);
}

TEST(PhonemeRec1Refusals, CreationAndDecodingArguments) {
  Chain ch = abChain(false);
  Decoder d;
  const kvr::phonerec_const* model = ch.loop.model();
  kvr::usearch_searchfC14 search{};
  EXPECT_EQ(kvr::PhonemeRec1_create(model, d.names, 5000, &search, nullptr, 0, 0, 0, 0), nullptr);
  EXPECT_EQ(kvr::PhonemeRec1_create(model, d.names, 5000, nullptr, d.names, 0, 0, 0, 0), nullptr);
  PhonemeRec1* both = kvr::PhonemeRec1_create(model, d.names, 5000, &search, d.names, 0, 0, 0, 0);
  EXPECT_NE(both, nullptr);
  kvr::PhonemeRec1_destroy(both);

  // Damaged models, each rule broken once.
  struct Case {
    const char* what;
    void (*breakIt)(kvr::phonerec_const&);
  };
  const Case cases[] = {
      {"no labels", [](kvr::phonerec_const& m) { m.phoneLabelCount = 0; }},
      {"no more segments than labels", [](kvr::phonerec_const& m) { m.nSegments = 3; }},
      {"segments past the units", [](kvr::phonerec_const& m) { m.nUnits = 2; }},
      {"a transition to no unit", [](kvr::phonerec_const& m) { m.transUnit[0] = 7; }},
      {"a state model without an output", [](kvr::phonerec_const& m) { m.stateModel[1] = 3; }},
      {"states past the table", [](kvr::phonerec_const& m) { m.nStates = 2; }},
      {"a unit without states", [](kvr::phonerec_const& m) { m.unitStateEnd[1] = 1; }},
      {"transitions out of order", [](kvr::phonerec_const& m) { m.succStart[0] = m.nTrans + 1; }},
      {"a missing table", [](kvr::phonerec_const& m) { m.stateStay = nullptr; }},
  };
  for (const Case& c : cases) {
    Chain broken = abChain(false);
    kvr::phonerec_const m = *broken.loop.model();
    c.breakIt(m);
    EXPECT_FALSE(kvr::PhonemeRec1_checkModel(&m, d.names)) << c.what;
    EXPECT_EQ(kvr::PhonemeRec1_create(&m, d.names, 5000, nullptr, nullptr, 0, 0, 0, 0), nullptr) << c.what;
  }

  d.make(model);
  ASSERT_NE(d.rec, nullptr);
  ConstNet small;
  kvr::Nnet_destroyRuntime(small.rt);
  kvr::Nnet_destroyConstants(small.net);
  small.net = kvrtest::makeTestNet(1, 0, 2);
  small.rt = kvr::Nnet_createRuntime(small.net);
  const std::int16_t* row = nullptr;
  EXPECT_FALSE(kvr::PhonemeRec1_step(d.rec, 1, &row, small.rt));
  EXPECT_FALSE(kvr::PhonemeRec1_stepFrames(d.rec, 1, &row, small.rt));
  EXPECT_FALSE(kvr::PhonemeRec1_step(d.rec, 1, nullptr, d.net.rt));
  EXPECT_EQ(d.rec->frameCount, 0u);

  RecogResult* r = nullptr;
  std::int32_t norm = 0, s = 0, e = 0;
  EXPECT_EQ(kvr::PhonemeRec1_getSequence(d.rec, nullptr, 0, 16000, false, nullptr, nullptr, &norm, &s, &e, 10, 500,
                                         18, 10),
            -1);
  EXPECT_EQ(kvr::PhonemeRec1_getSequence(d.rec, nullptr, 0, 16000, false, &r, nullptr, nullptr, &s, &e, 10, 500, 18,
                                         10),
            -1);
  EXPECT_EQ(kvr::PhonemeRec1_getSequence(d.rec, nullptr, 0, 16000, false, &r, nullptr, &norm, nullptr, &e, 10, 500,
                                         18, 10),
            -1);
}

// A plain Viterbi over the expanded states with a full matrix of back
// pointers, pruning units as the decoder does: its best path's unit changes
// must be the traceback's entries. Units of distinct phones make the names
// tell the units apart.
struct ReferencePath {
  std::vector<std::uint32_t> units;  // in time order
  std::vector<std::uint32_t> ends;   // frame at which each unit ended (all but the last)
};

// emissions[t][m]: the posterior of base model m in frame t.
ReferencePath referenceViterbi(const kvr::phonerec_const& m, std::vector<float> prev,
                               const std::vector<std::vector<float>>& emissions) {
  const auto frames = static_cast<std::uint32_t>(emissions.size());
  const std::uint32_t nS = m.nStates, nU = m.nUnits;
  auto first = [&](std::uint32_t u) { return u == 0 ? 0u : m.unitStateEnd[u - 1]; };
  auto last = [&](std::uint32_t u) { return m.unitStateEnd[u] - 1; };
  std::vector<std::uint32_t> unitOf(nS);
  for (std::uint32_t u = 0; u < nU; ++u)
    for (std::uint32_t i = first(u); i <= last(u); ++i) unitOf[i] = u;
  std::vector<std::vector<std::int64_t>> back(frames + 1, std::vector<std::int64_t>(nS, -1));
  for (std::uint32_t t = 1; t <= frames; ++t) {
    std::vector<float> cur(nS, 0.0f), in(nU, 0.0f);
    std::vector<std::int64_t> from(nU, -1);
    float maxIn = 1e-20f;
    for (std::uint32_t u = 0; u < nU; ++u) {
      const std::uint32_t f = first(u), l = last(u);
      if (prev[l] > 0.0f) {
        const float x = prev[l] * (65535.0f - m.stateStay[l]) / 65535.0f;
        const std::uint32_t end = u + 1 < nU ? m.predStart[u + 1] : m.nTrans;
        for (std::uint32_t k = m.succStart[u]; k < end; ++k)
          if (x > in[m.transUnit[k]]) {
            in[m.transUnit[k]] = x;
            from[m.transUnit[k]] = l;
            maxIn = std::max(maxIn, x);
          }
      }
      for (std::uint32_t i = f + 1; i <= l; ++i) {
        const float a = m.stateStay[i] * prev[i] / 65535.0f;
        const float b = (65535.0f - m.stateStay[i - 1]) * prev[i - 1] / 65535.0f;
        cur[i] = b > a ? b : a;
        back[t][i] = b > a ? i - 1 : i;
      }
      if (prev[f] > 0.0f) {
        const float x = prev[f] * m.stateStay[f] / 65535.0f;
        if (x > in[u]) {
          in[u] = x;
          from[u] = f;
          maxIn = std::max(maxIn, x);
        }
      }
    }
    const float threshold = std::min(maxIn, 1e-6f);
    float sum = 0.0f;
    for (std::uint32_t u = 0; u < nU; ++u) {
      if (in[u] < threshold) {
        for (std::uint32_t i = first(u); i <= last(u); ++i) cur[i] = 0.0f;
        continue;
      }
      cur[first(u)] = in[u];
      back[t][first(u)] = from[u];
      for (std::uint32_t i = first(u); i <= last(u); ++i) {
        cur[i] *= emissions[t - 1][m.stateModel[i]];
        sum += cur[i];
      }
    }
    for (float& v : cur) v /= sum;
    prev = cur;
  }
  std::int64_t s = -1;
  float p = 0.0f;
  for (std::uint32_t u = 0; u < nU; ++u)
    if (prev[last(u)] > p) {
      p = prev[last(u)];
      s = last(u);
    }
  ReferencePath path;
  std::vector<std::uint32_t> states(frames + 1);
  for (std::uint32_t t = frames;; --t) {
    states[t] = static_cast<std::uint32_t>(s);
    if (t == 0) break;
    s = back[t][s];
  }
  path.units.push_back(unitOf[states[0]]);
  for (std::uint32_t t = 1; t <= frames; ++t)
    if (unitOf[states[t]] != unitOf[states[t - 1]]) {
      path.ends.push_back(t - 1);
      path.units.push_back(unitOf[states[t]]);
    }
  return path;
}

TEST(PhonemeRec1Decode, TracebackFollowsTheBestPathOnRandomLoops) {
  // Phones p0..p5 named, phone 9 of ten labels not. Units of phones 1..5
  // sit at position 8, unseeded; the unit of phone 0 at the last position is
  // seeded alone, nine idle ones of phone 9 fixing its seed at 1.
  kvrtest::NamesBuilder nb;
  for (const char* m : {"x", "y", "z"}) nb.base(m);
  nb.standardExtras();
  for (int p = 0; p < 6; ++p) nb.phone("p" + std::to_string(p), static_cast<std::uint16_t>(p % 3), 10, 100);
  for (int k = 0; k < 3; ++k) nb.phone("extra" + std::to_string(k), static_cast<std::uint16_t>(3 + k), 10, 100);
  kvr::nn_descript3* names = nb.build();
  // Emissions that vary from frame to frame keep paths from tying.
  kvr::nn_cnnC* netC = kvrtest::makeTestNet(5, 6, 3, 3);
  kvr::nn_cnn* rt = kvr::Nnet_createRuntime(netC);
  std::mt19937 rng(7);
  int checked = 0;
  for (int trial = 0; trial < 60; ++trial) {
    SCOPED_TRACE(trial);
    Loop l;
    l.labels = 10;
    l.nSegments = 100;
    for (std::uint32_t p : {81u, 82u, 83u, 84u, 85u, 90u}) {
      std::vector<std::pair<std::uint16_t, std::uint16_t>> states;
      const int n = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < n; ++k)
        states.push_back({static_cast<std::uint16_t>(rng() % 3), static_cast<std::uint16_t>(3000 + rng() % 45000)});
      l.unit(p, states);
    }
    for (int k = 0; k < 9; ++k) l.unit(99, {{0, kStay}});
    for (std::uint32_t u = 0; u < 6; ++u) {
      const int n = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < n; ++k) l.link(u, static_cast<std::uint32_t>(rng() % 6));
    }
    const kvr::phonerec_const* model = l.model();
    PhonemeRec1* rec = kvr::PhonemeRec1_create(model, names, 5000, nullptr, nullptr, 0, 0, 0, 0);
    ASSERT_NE(rec, nullptr);
    const std::vector<float> seeded(rec->statePrev, rec->statePrev + model->nStates);
    const std::uint32_t frames = 12 + static_cast<std::uint32_t>(rng() % 10);
    std::vector<std::vector<std::int16_t>> features(frames, std::vector<std::int16_t>(4));
    std::vector<const std::int16_t*> rows;
    std::vector<std::vector<float>> emissions;
    for (auto& f : features) {
      for (auto& v : f) v = static_cast<std::int16_t>(static_cast<int>(rng() % 16001) - 8000);
      rows.push_back(f.data());
      std::int16_t out[3];
      kvr::Nnet_forward(rt, f.data(), out, nullptr);
      std::vector<float> p(3);
      float sum = 0.0f;
      for (int k = 0; k < 3; ++k) sum += p[k] = std::exp(out[k] / 1024.0f);
      for (float& v : p) v /= sum;
      emissions.push_back(p);
    }
    ASSERT_TRUE(kvr::PhonemeRec1_step(rec, frames, rows.data(), rt));
    const ReferencePath want = referenceViterbi(*model, seeded, emissions);
    RecogResult* r = nullptr;
    const std::uint32_t n = kvr::PhonemeRec1_traceback(rec, &r, nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(n, want.units.size());
    for (std::uint32_t i = 0; i < n; ++i) {
      EXPECT_EQ(r->labelText[i], "p" + std::to_string((want.units[i] + 1) % 6)) << i;
      if (i + 1 < n) {
        EXPECT_EQ(r->endFrame[i], want.ends[i]) << i;
      }
    }
    checked += n > 1 ? 1 : 0;
    kvr::freeResultRec(r);
    kvr::PhonemeRec1_destroy(rec);
  }
  EXPECT_GT(checked, 30);  // most trials change units on the way
  kvr::Nnet_destroyRuntime(rt);
  kvr::Nnet_destroyConstants(netC);
  kvr::Descript3_destroy(names);
}

// ---------------------------------------------------------------- the lattice

TEST(PhonemeRec1Lattice, ThresholdKeepsUnitsWithinTheDivisorOfTheLargest) {
  // After one frame a keeps 1 and b, with stay 1e-4-ish, keeps a small share;
  // whether b gets an entry depends on the divisor.
  for (const auto& [divisor, withB] : std::vector<std::pair<std::uint16_t, bool>>{{5000, false}, {10000, true}}) {
    SCOPED_TRACE(divisor);
    Loop l;
    l.unit(6, {{0, kStay}});
    l.unit(7, {{1, 10}});  // keeps 10/65535 of its seed
    l.unit(8, {{2, kStay}});
    Decoder d;
    d.make(l.model(), divisor);
    ASSERT_NE(d.rec, nullptr);
    d.lattice(1);
    // b's share: 10/65535 / (1 + 10/65535) = 1.5e-4 of the frame, below 1/5000
    // of a's share but above 1/10000 of it.
    ASSERT_EQ(d.rec->latticeFrames, 1u);
    ASSERT_EQ(d.rec->latticeCount, withB ? 2u : 1u);
    EXPECT_EQ(d.rec->entryUnit[0], 0u);
    EXPECT_NEAR(d.rec->entryPost[0], 1.0f / (1.0f + 10.0f / 65535.0f), 1e-6);
  }
}

// Units a, b and c in a loop, each stays 0.9 and moves on with weight 1.
Loop abcLoop() {
  Loop l;
  const auto a = l.unit(6, {{0, 58982}});
  const auto b = l.unit(7, {{1, 58982}});
  const auto c = l.unit(8, {{2, 58982}});
  for (auto [x, y] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{a, b}, {b, c}, {c, a}}) l.link(x, y);
  return l;
}

TEST(PhonemeRec1Lattice, LocalPosteriorsAreZeroForTheFirstTwoFrames) {
  Loop l = abcLoop();
  Decoder d;
  d.make(l.model());
  ASSERT_NE(d.rec, nullptr);
  d.lattice(6);
  kvr::PhonemeRec1_finishLattice(d.rec);
  EXPECT_EQ(kvr::PhonemeRec1_localPosterior(d.rec, 0, 0), 0.0f);
  EXPECT_EQ(kvr::PhonemeRec1_localPosterior(d.rec, 0, 1), 0.0f);
  EXPECT_GT(kvr::PhonemeRec1_localPosterior(d.rec, 0, 2), 0.0f);
  // The mean over frames 0..4 of a's entries.
  float sum = 0.0f;
  int n = 0;
  for (std::uint32_t t = 0; t < 5; ++t)
    for (std::uint32_t k = d.rec->frameStart[t]; k < (t + 1 < 6 ? d.rec->frameStart[t + 1] : d.rec->latticeCount);
         ++k)
      if (d.rec->entryUnit[k] == 0) {
        sum += d.rec->entryPost[k];
        ++n;
      }
  EXPECT_FLOAT_EQ(kvr::PhonemeRec1_localPosterior(d.rec, 0, 2), sum / n);
  // One runtime with an identity map is its own mean over m-2..m; none gives 1.
  const PhonemeRec1* one[1] = {d.rec};
  EXPECT_EQ(kvr::PhonemeRec1_productPosterior(0, 3, 0, one, nullptr), 1.0f);
  EXPECT_GT(kvr::PhonemeRec1_productPosterior(0, 3, 1, one, nullptr), 0.0f);
  EXPECT_EQ(kvr::PhonemeRec1_productPosterior(7, 3, 1, one, nullptr), 0.0f);
}

// A lattice written by hand: frames of entries (unit, posterior), finished.
void setLattice(PhonemeRec1* rec, const std::vector<std::vector<std::pair<std::uint32_t, float>>>& frames) {
  kvr::PhonemeRec1_freeLattice(rec);
  std::uint32_t entries = 0;
  for (const auto& f : frames) entries += static_cast<std::uint32_t>(f.size());
  const auto n = static_cast<std::uint32_t>(frames.size());
  rec->frameStart = kvr::DBAllocArray<std::uint32_t>(n);
  rec->modelPost = kvr::DBAllocArray<float>(std::uint64_t{n} * rec->nBase);
  rec->entryUnit = kvr::DBAllocArray<std::uint32_t>(entries);
  rec->entryPost = kvr::DBAllocArray<float>(entries);
  rec->latticeCapacity = n;
  rec->entryCapacity = entries;
  for (std::uint32_t t = 0; t < n; ++t) {
    rec->frameStart[t] = rec->latticeCount;
    for (auto [u, p] : frames[t]) {
      rec->entryUnit[rec->latticeCount] = u;
      rec->entryPost[rec->latticeCount] = p;
      ++rec->latticeCount;
    }
  }
  rec->latticeFrames = n;
  rec->frameCount = n;
  rec->flags |= kvr::kPhoneme1LatticeFinished;
}

TEST(PhonemeRec1Lattice, ReadOutSmoothsSingleFramesAndMergesRuns) {
  Loop l = abcLoop();
  Decoder d;
  d.make(l.model());
  ASSERT_NE(d.rec, nullptr);
  // Frames 0-3 a, frame 4 b (a close behind), frames 5-9 a, 10-12 c (unit 2,
  // phone 2: no name in a three-label model), 13-15 b.
  std::vector<std::vector<std::pair<std::uint32_t, float>>> frames;
  for (int t = 0; t < 4; ++t) frames.push_back({{0, 0.9f}, {1, 0.1f}});
  frames.push_back({{1, 0.5f}, {0, 0.5f}});
  for (int t = 0; t < 5; ++t) frames.push_back({{0, 0.9f}, {1, 0.1f}});
  for (int t = 0; t < 3; ++t) frames.push_back({{2, 0.8f}});
  for (int t = 0; t < 3; ++t) frames.push_back({{1, 0.7f}});
  setLattice(d.rec, frames);
  RecogResult* r = nullptr;
  std::int32_t best = 0, norm = 0;
  testing::internal::CaptureStderr();
  const std::uint32_t runs = kvr::pRec1_FindMax(d.rec, &r, &best, &norm);
  const std::string err = testing::internal::GetCapturedStderr();
  // Frame 4's local mean for a (0.82) beats b's (0.26), so it became a: runs a, c, b.
  EXPECT_EQ(runs, 3u);
  ASSERT_NE(r, nullptr);
  const std::vector<Phone> got = phones(r);
  ASSERT_EQ(got.size(), 3u) << testing::PrintToString(got);
  // c's phone 2 has the empty name: its run is an entry of its own.
  EXPECT_EQ(got[0].name, "a");
  EXPECT_EQ(got[1].name, "");
  EXPECT_EQ(got[2].name, "b");
  EXPECT_EQ(got[0].start, 0u);
  EXPECT_EQ(got[0].end, 10u);
  EXPECT_EQ(got[1].start, 10u);
  EXPECT_EQ(got[1].end, 13u);
  EXPECT_EQ(got[2].start, 13u);
  EXPECT_EQ(got[2].end, 16u);
  EXPECT_TRUE(err.empty()) << err;
  // The lattice is gone: a second read-out has nothing.
  EXPECT_EQ(d.rec->latticeFrames, 0u);
  EXPECT_EQ(d.rec->entryUnit, nullptr);
  kvr::freeResultRec(r);
  RecogResult* again = nullptr;
  EXPECT_EQ(kvr::pRec1_FindMax(d.rec, &again, &best, &norm), 0u);
  EXPECT_EQ(best, 0);
  kvr::freeResultRec(again);
}

TEST(PhonemeRec1Lattice, FramesOfAPhoneWithoutANameAreReportedAndSkipped) {
  // Five labels: phone 3 has no name (past the three named phones, no maps).
  // a, then two frames of phone 3, then a again: one entry, and a line on
  // the standard error stream for each skipped frame.
  Loop l;
  l.labels = 5;
  l.nSegments = 25;
  l.unit(20, {{0, 60000}});
  l.unit(23, {{1, 60000}});
  for (int k = 0; k < 3; ++k) l.unit(24, {{2, kStay}});
  Decoder d;
  d.make(l.model());
  ASSERT_NE(d.rec, nullptr);
  setLattice(d.rec, {{{0, 0.9f}}, {{0, 0.9f}}, {{0, 0.9f}}, {{1, 0.9f}}, {{1, 0.9f}}, {{0, 0.9f}}, {{0, 0.9f}}});
  RecogResult* r = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(kvr::pRec1_FindMax(d.rec, &r, nullptr, nullptr), 3u);  // runs a, phone 3, a
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Did not find phoneme 3 (P=5)\nDid not find phoneme 3 (P=5)\n");
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->count, 1u);
  EXPECT_STREQ(r->labelText[0], "a");
  EXPECT_EQ(r->startFrame[0], 0u);
  EXPECT_EQ(r->endFrame[0], 7u);
  kvr::freeResultRec(r);
}

TEST(PhonemeRec1Lattice, ScoresSumTheLogsOfTheFramePosteriors) {
  Loop l = abcLoop();
  Decoder d;
  d.make(l.model());
  ASSERT_NE(d.rec, nullptr);
  // Four frames of one unit. Frames 0 and 1 have local posterior 0 (floored
  // to 1e-7 in the best score), frames 2 and 3 the mean 0.5 of frames 0..3/0..5.
  setLattice(d.rec, {{{0, 0.5f}}, {{0, 0.5f}}, {{0, 0.5f}}, {{0, 0.5f}}});
  RecogResult* r = nullptr;
  std::int32_t best = 0, norm = 0;
  EXPECT_EQ(kvr::pRec1_FindMax(d.rec, &r, &best, &norm), 1u);
  // floor(32 (2 ln 1e-7 + 2 ln 0.5) + 0.5) = floor(-1075.4) = -1076; 4096 (1.0 / 4) = 1024.
  EXPECT_EQ(best, -1076);
  EXPECT_EQ(norm, 1024);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->count, 1u);
  // Entry score: frames 0, 1 at 1e-10 (floor(32 ln 1e-10 + 0.5) = -737), 2, 3 at -22.
  EXPECT_EQ(r->scores[0], 2 * -737 + 2 * -22);
  EXPECT_EQ(r->endFrame[0], 4u);
  kvr::freeResultRec(r);
}

TEST(PhonemeRec1Lattice, GetSequenceWithoutViterbiReadsTheLattice) {
  Loop l = abcLoop();
  Decoder d;
  d.make(l.model());
  ASSERT_NE(d.rec, nullptr);
  d.lattice(20);
  RecogResult* r = nullptr;
  std::int32_t best = 0, norm = 0, s = -3, e = -3;
  const std::int32_t n =
      kvr::PhonemeRec1_getSequence(d.rec, nullptr, 0, 16000, false, &r, &best, &norm, &s, &e, 10, 500, 18, 10);
  EXPECT_GE(n, 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->endFrame[r->count - 1], 20u);  // the read-out's last entry ends at frameCount
  EXPECT_EQ(d.rec->latticeFrames, 0u);        // and the lattice is freed
  EXPECT_EQ(s, -3);                           // no samples: no endpointing
  kvr::freeResultRec(r);
  // After a Viterbi run the traceback answers instead, until the next reset.
  kvr::PhonemeRec1_reset(d.rec);
  d.run(20);
  r = nullptr;
  EXPECT_GE(kvr::PhonemeRec1_getSequence(d.rec, nullptr, 0, 16000, false, &r, &best, &norm, &s, &e, 10, 500, 18, 10),
            1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->endFrame[r->count - 1], 19u);  // the traceback's last entry ends at frameCount - 1
  kvr::freeResultRec(r);
}

// ---------------------------------------------------------------- on the tone model

namespace tone = kvrtest::tone;

using ToneRun = kvrtest::TonePhonemeRec1;

TEST(PhonemeRec1Tone, SynthesisedAbcDecodesToTheThreePhonesBothWays) {
  ToneRun t;
  ASSERT_NO_FATAL_FAILURE(t.SetUp());
  for (int mode : {1, 0}) {
    for (std::uint32_t seed : {11u, 12u}) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " seed " << seed);
      const tone::Stream s = kvrtest::abcToneRecording(seed);
      RecogResult* r = nullptr;
      std::int32_t best = 0, norm = 0, start = -5, end = -5;
      kvrtest::LogCapture log;
      EXPECT_EQ(kvr::PhonemeRec1_recognizeWave(mode, t.rec, nullptr, t.model.constants(), nullptr, t.model.net(),
                                               static_cast<std::int32_t>(s.samples.size()), s.samples.data(), false,
                                               &r, &best, &norm, &start, &end, 500.0f, 18.0f, 10.0f, 30.0f),
                0);
      EXPECT_TRUE(log.texts().empty()) << testing::PrintToString(log.texts());
      ASSERT_NE(r, nullptr);
      std::vector<std::string> spoken;
      for (const Phone& p : phones(r))
        if (p.name != ".pau" && !p.name.empty()) spoken.push_back(p.name);
      EXPECT_EQ(spoken, (std::vector<std::string>{"a", "b", "c"})) << testing::PrintToString(phones(r));
      const tone::Item& item = s.scene.items[0];
      EXPECT_LT(start, end);
      EXPECT_LE(static_cast<std::uint32_t>(start), item.start + 1600);
      EXPECT_GE(static_cast<std::uint32_t>(end) + 1600, item.end);
      EXPECT_NE(norm, INT32_MAX);
      EXPECT_EQ(t.rec->frameCount, 0u);  // reset after the recording
      kvr::freeResultRec(r);
    }
  }
}

TEST(PhonemeRec1Tone, RecognizeWaveRefusalsAreLogged) {
  ToneRun t;
  ASSERT_NO_FATAL_FAILURE(t.SetUp());
  const tone::Stream s = kvrtest::abcToneRecording(5);
  const auto n = static_cast<std::int32_t>(s.samples.size());
  const std::int16_t* x = s.samples.data();
  struct Case {
    const char* what;
    int mode;
    bool withResult;
    const kvr::mfccdd_iconstant5* constants;
    std::int32_t n;
    const std::int16_t* samples;
    int returned;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"no result", 1, false, t.model.constants(), n, x, 0, {"Error: phn is NULL\n"}},
      {"no front end", 0, true, nullptr, n, x, 0, {"Error: featObC is NULL\n"}},
      {"no samples", 0, true, t.model.constants(), n, nullptr, 1, {}},
      {"too short for a frame, Viterbi", 1, true, t.model.constants(), 100, x, 0,
       {"Error generating features: no data generated\n"}},
      {"too short for a frame, lattice", 0, true, t.model.constants(), 100, x, 0,
       {"Error generating features: no data generated\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecogResult* r = nullptr;
    kvrtest::LogCapture log;
    EXPECT_EQ(kvr::PhonemeRec1_recognizeWave(c.mode, t.rec, nullptr, c.constants, nullptr, t.model.net(), c.n,
                                             c.samples, false, c.withResult ? &r : nullptr, nullptr, nullptr, nullptr,
                                             nullptr, 500.0f, 18.0f, 10.0f, 30.0f),
              c.returned);
    EXPECT_EQ(log.texts(), c.log);
    EXPECT_EQ(r, nullptr);
  }
}

// ---------------------------------------------------------------- diagnosis

// Runtimes over the tone unit loop whose file search is a loop of the tone
// model's four phones, each one state leading to its own word, and the
// lattices of synthesised "abc" recordings in them.
struct DebugRun {
  tone::ModelFile model;
  Loop loop = kvrtest::toneUnitLoop();
  kvr::searchfC* search = nullptr;
  kvr::nn_cnn* net = nullptr;
  std::vector<PhonemeRec1*> recs;
  void SetUp(std::uint32_t runtimes = 1, std::uint16_t searchParam = 1, bool matchingSignature = true) {
    std::string why;
    ASSERT_TRUE(model.read(tone::committedModelPath(), &why)) << why;
    const kvr::nn_descript3* names = model.names();
    kvrtest::SearchBuilder b;
    std::vector<kvrtest::SearchBuilder::Node> states;
    for (std::uint16_t m = 0; m < 4; ++m) {
      states.push_back(b.state(m));
      b.toWord(states.back(), b.word(tone::kClassNames[m]));
      b.entry(states.back());
      b.exit(states.back());
    }
    for (auto x : states)
      for (auto y : states) b.link(x, y);
    b.setModelCount(static_cast<std::uint16_t>(names->nBase + names->nTied + names->nExtra));
    b.setNets({0}, {matchingSignature ? kvr::Descript3_crc(names) : kvr::Descript3_crc(names) + 1});
    search = b.build();
    net = kvr::Nnet_createRuntime(model.net());
    for (std::uint32_t k = 0; k < runtimes; ++k) {
      recs.push_back(kvr::PhonemeRec1_create(loop.model(), names, 5000, search, names, searchParam, 100.0f,
                                             model.value(tone::kEarlyLeaveFactor),
                                             model.value(tone::kOverstayFactor)));
      ASSERT_NE(recs.back(), nullptr);
    }
  }
  // The lattice of a recording in runtime k.
  void decode(std::uint32_t k, const tone::Stream& s) {
    std::uint32_t count = 0;
    const auto f = tone::streamFeatures(model.constants(), s.samples.data(), s.samples.size(), 1600, &count);
    std::vector<const std::int16_t*> rows;
    for (std::uint32_t i = 0; i < count; ++i) rows.push_back(f.data() + std::size_t{i} * 3u * model.constants()->numCep);
    kvr::PhonemeRec1_reset(recs[k]);
    ASSERT_TRUE(kvr::PhonemeRec1_stepFrames(recs[k], count, rows.data(), net));
  }
  ~DebugRun() {
    for (PhonemeRec1* r : recs) kvr::PhonemeRec1_destroy(r);
    kvr::Nnet_destroyRuntime(net);
    kvr::destroyCompiledSearch(search);
  }
};

// The named phones of a result level, pauses left out.
std::vector<std::string> spokenPhones(const kvr::alignTrace* r) {
  std::vector<std::string> out;
  for (const Phone& p : phones(r))
    if (p.name != ".pau" && !p.name.empty()) out.push_back(p.name);
  return out;
}

// The general decoder over the file's phone loop reads the lattice of a
// synthesised "abc" as the words a, b, c, each within its tone; the lattice
// is freed, and the decoder, made once, serves the next recording too.
TEST(PhonemeRec1Debug, TheLatticeDecodedByTheFilesSearchGivesThePhrasesPhones) {
  DebugRun t;
  ASSERT_NO_FATAL_FAILURE(t.SetUp());
  for (std::uint32_t seed : {11u, 12u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const tone::Stream s = kvrtest::abcToneRecording(seed);
    ASSERT_NO_FATAL_FAILURE(t.decode(0, s));
    kvr::alignTrace* r = nullptr;
    std::int32_t best = 1, norm = 1;
    const std::int32_t n = kvr::PhonemeRec1_debugDecode(t.recs[0], &r, &best, &norm);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(n, static_cast<std::int32_t>(r->count));
    EXPECT_EQ(spokenPhones(r), (std::vector<std::string>{"a", "b", "c"})) << testing::PrintToString(phones(r));
    EXPECT_LT(best, 0);
    EXPECT_EQ(t.recs[0]->latticeFrames, 0u);
    const kvr::GeneralSearch* made = t.recs[0]->debugDecoder;
    EXPECT_NE(made, nullptr);
    // Each word overlaps its tone (10 ms frames, 160 samples).
    std::size_t tone = 0;
    for (const Phone& p : phones(r)) {
      if (p.name == ".pau") continue;
      const tone::Tone& x = s.scene.tones[tone++];
      EXPECT_LT(p.start * 160u, x.start + x.length) << p.name;
      EXPECT_GT(p.end * 160u, x.start) << p.name;
    }
    kvr::freeAlignmentLevel(r);
  }
  // Nothing decoded since: an empty lattice gives no path.
  kvr::alignTrace* r = nullptr;
  std::int32_t best = 7, norm = 7;
  EXPECT_EQ(kvr::PhonemeRec1_debugDecode(t.recs[0], &r, &best, &norm), 0);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(best, 7);
}

TEST(PhonemeRec1Debug, DecodeRefusesWithoutItsOwnSearchOrADecoder) {
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE("variant " + std::to_string(variant));
    DebugRun t;
    // 0: fine runtime, missing arguments; 1: nbest 6; 2: a search for other names.
    ASSERT_NO_FATAL_FAILURE(t.SetUp(1, variant == 1 ? 6 : 1, variant != 2));
    ASSERT_NO_FATAL_FAILURE(t.decode(0, kvrtest::abcToneRecording(11)));
    const std::uint32_t frames = t.recs[0]->latticeFrames;
    kvr::alignTrace* r = nullptr;
    std::int32_t best = 0, norm = 0;
    if (variant == 0) {
      EXPECT_EQ(kvr::PhonemeRec1_debugDecode(nullptr, &r, &best, &norm), -1);
      EXPECT_EQ(kvr::PhonemeRec1_debugDecode(t.recs[0], nullptr, &best, &norm), -1);
      EXPECT_EQ(kvr::PhonemeRec1_debugDecode(t.recs[0], &r, nullptr, &norm), -1);
      EXPECT_EQ(kvr::PhonemeRec1_debugDecode(t.recs[0], &r, &best, nullptr), -1);
      PhonemeRec1* bare =
          kvr::PhonemeRec1_create(t.loop.model(), t.model.names(), 5000, nullptr, nullptr, 1, 100.0f, 1.0f, 1.0f);
      EXPECT_EQ(kvr::PhonemeRec1_debugDecode(bare, &r, &best, &norm), -1);
      kvr::PhonemeRec1_destroy(bare);
    } else {
      EXPECT_EQ(kvr::PhonemeRec1_debugDecode(t.recs[0], &r, &best, &norm), -1);
    }
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(t.recs[0]->latticeFrames, frames) << "the lattice is kept";
  }
}

// Three recordings of "abc" with their own timings (time-warped onto the
// first, as long as the others), read out together on its frames: a, b, c;
// one printed line per frame with each recording's posterior in percent;
// every lattice freed.
TEST(PhonemeRec1Debug, RecordingsOfOnePhraseAreReadOutTogether) {
  DebugRun t;
  ASSERT_NO_FATAL_FAILURE(t.SetUp(3));
  std::uint32_t frames = 0;
  for (std::uint32_t k = 0; k < 3; ++k) {
    ASSERT_NO_FATAL_FAILURE(t.decode(k, kvrtest::abcToneRecording(21 + k)));
    frames = std::max(frames, t.recs[k]->latticeFrames);
  }
  RecogResult* r = nullptr;
  std::int32_t best = 0, norm = 0;
  testing::internal::CaptureStdout();
  const std::uint32_t runs = kvr::PhonemeRec1_debugPrint(3, t.recs.data(), &r, &best, &norm);
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_NE(r, nullptr);
  EXPECT_GE(runs, 3u);
  EXPECT_EQ(spokenPhones(r), (std::vector<std::string>{"a", "b", "c"})) << testing::PrintToString(phones(r));
  EXPECT_EQ(r->endFrame[r->count - 1], frames);
  for (PhonemeRec1* x : t.recs) EXPECT_EQ(x->latticeFrames, 0u);
  // "f:%3i" and three " %3.0f" per frame.
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < printed.size();) {
    const std::size_t end = printed.find('\n', at);
    lines.push_back(printed.substr(at, end - at));
    at = end == std::string::npos ? printed.size() : end + 1;
  }
  ASSERT_EQ(lines.size(), frames);
  for (std::uint32_t f = 0; f < frames; ++f) {
    char head[16];
    std::snprintf(head, sizeof head, "f:%3u", f);
    ASSERT_EQ(lines[f].rfind(head, 0), 0u) << lines[f];
    EXPECT_EQ(lines[f].size(), std::string(head).size() + 3 * 4) << lines[f];
  }
  EXPECT_NE(printed.find("100"), std::string::npos) << "some frame certain in every recording";
  kvr::freeResultRec(r);
}

TEST(PhonemeRec1Debug, PrintRefusesMissingOrMismatchedRuntimes) {
  DebugRun t;
  ASSERT_NO_FATAL_FAILURE(t.SetUp(2));
  ASSERT_NO_FATAL_FAILURE(t.decode(0, kvrtest::abcToneRecording(21)));
  const std::uint32_t frames = t.recs[0]->latticeFrames;
  kvr::nn_descript3* other = kvrtest::abcPhoneNames();  // three base models, not four
  PhonemeRec1* small = kvr::PhonemeRec1_create(kvrtest::toneUnitLoop().model(), other, 5000, nullptr, nullptr, 0, 0, 0, 0);
  RecogResult* r = nullptr;
  testing::internal::CaptureStdout();
  PhonemeRec1* withNull[2] = {t.recs[0], nullptr};
  EXPECT_EQ(kvr::PhonemeRec1_debugPrint(2, withNull, &r, nullptr, nullptr), 0u);
  EXPECT_EQ(kvr::PhonemeRec1_debugPrint(0, t.recs.data(), &r, nullptr, nullptr), 0u);
  EXPECT_EQ(kvr::PhonemeRec1_debugPrint(1, nullptr, &r, nullptr, nullptr), 0u);
  if (small) {
    PhonemeRec1* mixed[2] = {t.recs[0], small};
    EXPECT_EQ(kvr::PhonemeRec1_debugPrint(2, mixed, &r, nullptr, nullptr), 0u);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(t.recs[0]->latticeFrames, frames) << "the lattice is kept";
  kvr::PhonemeRec1_destroy(small);
  kvr::Descript3_destroy(other);
}

}  // namespace
