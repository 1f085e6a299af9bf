// The version 2 phoneme recogniser: decoding of small hand-worked state
// networks, phone names, traceback scores, trimming to the speech span,
// refusals, and a synthesised "a b c" recording on the tone model.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "acoustic/mfcc.h"
#include "acoustic/names.h"
#include "acoustic/nnet.h"
#include "core/heap.h"
#include "recog/align.h"
#include "recog/phonemerec2.h"
#include "support/log_capture.h"
#include "support/model_builder.h"
#include "support/names_builder.h"
#include "support/phoneme_support.h"
#include "support/tone_model.h"
#include "support/tone_task.h"

namespace {

using kvr::PhonemeRec2;
using kvr::RecogResult;
using kvrtest::ConstNet;
using kvrtest::Phone;
using kvrtest::phones;

using Net2 = kvrtest::StateNet;

constexpr std::uint16_t kX0 = 3, kX1 = 4, kX2 = 5;  // the extra models
constexpr float kOn = 0.0f;                          // extra default giving probability 1
constexpr float kOff = 1e9f;                         // extra default giving probability 0

struct Decoder {
  kvr::nn_descript3* names = kvrtest::abcPhoneNames();
  ConstNet net;
  PhonemeRec2* rec = nullptr;
  ~Decoder() {
    kvr::PhonemeRec2_destroy(rec);
    kvr::Descript3_destroy(names);
  }
  void make(const kvr::phonerec_const2* model) { rec = kvr::PhonemeRec2_create(model, names, 5000.0f); }
  // `frames` frames with the extra models set to x0, x1, x2.
  void run(std::uint32_t frames, float x0, float x1, float x2) {
    const float extras[3] = {x0, x1, x2};
    std::vector<const std::int16_t*> rows(frames, nullptr);
    ASSERT_TRUE(kvr::PhonemeRec2_step(rec, frames, rows.data(), net.rt, extras));
  }
};

// s0 -> s1 -> s2, each staying or moving on with 0.5, the last staying; each
// state scored by its own extra model, so the frames steer the path exactly.
Net2 chain(std::int16_t firstPhone) {
  Net2 n;
  n.state(firstPhone, kX0);
  n.trans(0, 0.5f);
  n.trans(1, 0.5f);
  n.state(1, kX1);
  n.trans(1, 0.5f);
  n.trans(2, 0.5f);
  n.state(2, kX2);
  n.trans(2, 1.0f);
  n.entry(0, 1.0f);
  n.final(2, 1.0f);
  return n;
}

TEST(PhonemeRec2Decode, ChainFollowsTheFramesToThreePhones) {
  struct Case {
    std::int16_t firstPhone;
    std::vector<Phone> want;
  };
  // a for frames 0-1, b for 2-4, c for 5-6. Each surviving path is the only
  // one, so every normalised probability is 1 and every score 0.
  const Case cases[] = {
      {0, {{"a", 0, 2, 0}, {"b", 2, 5, 0}, {"c", 5, 7, 0}}},
      // Leaving a state without a phone records no phone end: b starts at 0.
      {-1, {{"b", 0, 5, 0}, {"c", 5, 7, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firstPhone);
    Net2 n = chain(c.firstPhone);
    Decoder d;
    d.make(n.model());
    ASSERT_NE(d.rec, nullptr);
    d.run(2, kOn, kOff, kOff);
    d.run(3, kOff, kOn, kOff);
    d.run(2, kOff, kOff, kOn);
    EXPECT_EQ(d.rec->frameCount, 7u);
    RecogResult* r = nullptr;
    std::int32_t best = 0, norm = 0;
    EXPECT_EQ(kvr::PhonemeRec2_traceback(d.rec, &r, &best, &norm), c.want.size());
    EXPECT_EQ(phones(r), c.want);
    EXPECT_EQ(best, 32);
    EXPECT_EQ(norm, 585);  // floor(4096 / 7 + 0.5)
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->states, nullptr);
    EXPECT_EQ(r->labelIndex, nullptr);
    kvr::freeResultRec(r);
  }
}

TEST(PhonemeRec2Decode, SingleFinalLoopStateSpansEveryFrame) {
  Net2 n;
  n.state(1, 0);
  n.trans(0, 0.9f);
  n.entry(0, 1.0f);
  n.final(0, 0.5f);
  Decoder d;
  d.make(n.model());
  ASSERT_NE(d.rec, nullptr);
  d.run(100, kOn, kOn, kOn);
  RecogResult* r = nullptr;
  std::int32_t best = 0, norm = 0;
  EXPECT_EQ(kvr::PhonemeRec2_traceback(d.rec, &r, &best, &norm), 1u);
  EXPECT_EQ(phones(r), (std::vector<Phone>{{"b", 0, 100, 0}}));
  EXPECT_EQ(best, 16);  // p = 0.5
  EXPECT_EQ(norm, 20);  // floor(4096 x 0.5 / 100 + 0.5)
  kvr::freeResultRec(r);
  // No result asked for: scores only, count 0.
  EXPECT_EQ(kvr::PhonemeRec2_traceback(d.rec, nullptr, &best, nullptr), 0u);
  EXPECT_EQ(best, 16);
}

TEST(PhonemeRec2Decode, ScoresAreLogsOfTheNormalisedProbabilities) {
  // s0 stays with 0.75 or moves to s1 with 0.25; s1 stays. Uniform emissions.
  // Frame 0: s0 0.75, s1 0.25 (phone end of a at frame 0, prob 1).
  // Frame 1: s0 0.5625, s1 max(0.1875 from s0, 0.25 stay) = 0.25, sum 0.8125:
  //          s0 = 0.6923, s1 = 0.3077, s1 still from its frame-0 entry.
  Net2 n;
  n.state(0, kX0);
  n.trans(0, 0.75f);
  n.trans(1, 0.25f);
  n.state(1, kX0);
  n.trans(1, 1.0f);
  n.entry(0, 1.0f);
  n.final(1, 1.0f);
  n.final(0, 0.1f);
  Decoder d;
  d.make(n.model());
  ASSERT_NE(d.rec, nullptr);
  d.run(2, kOn, kOn, kOn);
  EXPECT_NEAR(d.rec->statePrev[0], 0.5625f / 0.8125f, 1e-6);
  EXPECT_NEAR(d.rec->statePrev[1], 0.25f / 0.8125f, 1e-6);
  RecogResult* r = nullptr;
  std::int32_t best = 0, norm = 0;
  EXPECT_EQ(kvr::PhonemeRec2_traceback(d.rec, &r, &best, &norm), 2u);
  // Best final: s1 (0.3077 x 1) over s0 (0.6923 x 0.1).
  // b's score: floor(32 ln 0.30769 + 0.5) = floor(-37.22) = -38.
  EXPECT_EQ(phones(r), (std::vector<Phone>{{"a", 0, 0, 0}, {"b", 0, 2, -38}}));
  EXPECT_EQ(best, 10);   // floor(32 x 0.30769 + 0.5)
  EXPECT_EQ(norm, 630);  // floor(4096 x 0.30769 / 2 + 0.5)
  kvr::freeResultRec(r);
}

TEST(PhonemeRec2Decode, ExitsAndLinksPassThroughNodeSlots) {
  // s0 stays with 0.5; exits: weighted 0.5 into node 0 (linked to s1 with 0.5)
  // and direct 0.1 into node 1 (linked to s2, whose link weight is not applied).
  // A direct exit of 1e-9 into node 2 is pruned, so s3 stays inactive.
  // One frame, uniform emissions: 0.5, 0.25, 0.1, 0 -> over 0.85.
  Net2 n;
  n.nNodes = 3;
  n.state(0, kX0);
  n.trans(0, 0.5f);
  for (int s = 1; s <= 3; ++s) n.state(static_cast<std::int16_t>(s % 3), kX0);
  n.exit(0, 0, 0.5f, true);
  n.exit(0, 1, 0.1f, false);
  n.exit(0, 2, 1e-9f, false);
  n.link(0, 1, 0.5f);
  n.link(1, 2, 0.001f);
  n.link(2, 3, 1.0f);
  n.entry(0, 1.0f);
  n.final(2, 1.0f);
  Decoder d;
  d.make(n.model());
  ASSERT_NE(d.rec, nullptr);
  d.run(1, kOn, kOn, kOn);
  const float want[4] = {0.5f / 0.85f, 0.25f / 0.85f, 0.1f / 0.85f, 0.0f};
  for (int s = 0; s < 4; ++s) EXPECT_NEAR(d.rec->statePrev[s], want[s], 1e-6) << s;
  EXPECT_EQ(d.rec->stateBackPrev[3], kvr::kPhonemeNoIndex);
  // Reset brings back the entry states alone.
  kvr::PhonemeRec2_reset(d.rec);
  EXPECT_EQ(d.rec->frameCount, 0u);
  EXPECT_EQ(d.rec->statePrev[0], 1.0f);
  EXPECT_EQ(d.rec->statePrev[1], 0.0f);
}

TEST(PhonemeRec2Decode, ExtraModelsDefaultToAFixedFloor) {
  Net2 n = chain(0);
  Decoder d;
  d.make(n.model());
  ASSERT_NE(d.rec, nullptr);
  ASSERT_TRUE(kvr::PhonemeRec2_step(d.rec, 0, nullptr, d.net.rt, nullptr));
  for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(d.rec->modelProb[3 + k], 1.8902919e-13f);
  const float extras[3] = {0.0f, 100.0f, -50.0f};
  ASSERT_TRUE(kvr::PhonemeRec2_step(d.rec, 0, nullptr, d.net.rt, extras));
  EXPECT_FLOAT_EQ(d.rec->modelProb[3], 1.0f);
  EXPECT_FLOAT_EQ(d.rec->modelProb[4], std::exp(-368.0f / 1024.0f));  // floor(-368.41 + 0.5)
  EXPECT_FLOAT_EQ(d.rec->modelProb[5], std::exp(184.0f / 1024.0f));   // floor(184.21 + 0.5)
}

TEST(PhonemeRec2Decode, TracePoolStaysBoundedOverLongInput) {
  // A loop of two phones that alternate every 3 frames for 30000 frames. Every
  // frame makes a phone end on the path that dies, and only the live path's
  // 9999 phone ends survive collection.
  Net2 n;
  n.state(0, kX0);
  n.trans(0, 0.5f);
  n.trans(1, 0.5f);
  n.state(1, kX1);
  n.trans(1, 0.5f);
  n.trans(0, 0.5f);
  n.entry(0, 1.0f);
  n.final(0, 1.0f);
  n.final(1, 1.0f);
  Decoder d;
  d.make(n.model());
  ASSERT_NE(d.rec, nullptr);
  for (int i = 0; i < 5000; ++i) {
    d.run(3, kOn, kOff, kOff);
    d.run(3, kOff, kOn, kOff);
  }
  EXPECT_EQ(d.rec->traceCapacity, 10 * kvr::kPhonemeTraceGrowth);
  std::uint32_t used = 0;
  for (std::uint32_t i = 0; i < d.rec->traceCapacity; ++i) used += d.rec->trace[i].frame != kvr::kPhonemeNoIndex;
  EXPECT_EQ(used, 9999u);
  RecogResult* r = nullptr;
  EXPECT_EQ(kvr::PhonemeRec2_traceback(d.rec, &r, nullptr, nullptr), 10000u);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(phones(r).front(), (Phone{"a", 0, 3, 0}));
  EXPECT_EQ(r->endFrame[r->count - 1], 30000u);
  EXPECT_EQ(r->startFrame[r->count - 1], 29997u);
  kvr::freeResultRec(r);
}

TEST(PhonemeRec2Names, OrdinaryPhonesThenQualifyingMapsThenTheLastPhones) {
  kvrtest::NamesBuilder b;
  const auto m0 = b.base("m0");
  b.extra("x0");
  b.extra("x1");
  for (const char* p : {"p0", "p1", "p2", "p3", "p4"}) b.phone(p, m0, 10, 100);
  b.map("q0", 0, 0, 5);  // maxDur above minDur: named
  b.map("q1", 1, 5, 5);  // not
  b.map("q2", 2, 1, 9);
  kvr::nn_descript3* names = b.build();
  Net2 n = chain(0);
  n.stateModel = {0, 0, 0};
  n.phoneLabelCount = 10;
  PhonemeRec2* rec = kvr::PhonemeRec2_create(n.model(), names, 5000.0f);
  ASSERT_NE(rec, nullptr);
  const char* want[] = {"p0", "p1", "p2", "q0", "q2", "p3", "p4", nullptr, nullptr, ""};
  for (int i = 0; i < 10; ++i) {
    const char* got = kvr::PhonemeRec2_phoneName(rec, i);
    if (!want[i])
      EXPECT_EQ(got, nullptr) << i;
    else
      EXPECT_STREQ(got, want[i]) << i;
  }
  EXPECT_STREQ(kvr::PhonemeRec2_phoneName(rec, -1), "");
  EXPECT_STREQ(kvr::PhonemeRec2_phoneName(rec, 500), "");
  kvr::PhonemeRec2_destroy(rec);
  kvr::Descript3_destroy(names);
}

// A result of phones with the given [start, end) frames, named "0", "1", ...
RecogResult* spans(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& frames) {
  RecogResult* r = kvr::alignTrace_create(static_cast<std::uint32_t>(frames.size()), true);
  for (std::uint32_t i = 0; i < r->count; ++i) {
    r->startFrame[i] = frames[i].first;
    r->endFrame[i] = frames[i].second;
    r->scores[i] = -static_cast<std::int32_t>(i);
    r->states[i] = static_cast<std::uint16_t>(100 + i);
    kvr::alignTrace_setLabelText(r, i, std::to_string(i).c_str());
  }
  return r;
}

TEST(PhonemeRec2Trim, KeepsThePhonesOfTheSpeechSpan) {
  // Speech from sample 8000 to 24000 at 16 kHz, 10 ms frames: firstFrame 47,
  // lastFrame 153; kept are phones ending at 49 or later and starting at 151
  // or earlier.
  struct Case {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> frames;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {{{0, 48}, {48, 49}, {49, 151}, {151, 152}, {152, 200}}, {"1", "2", "3"}},
      {{{0, 20}, {20, 48}}, {}},        // everything ends before the speech
      {{{0, 100}, {160, 200}}, {"0"}},  // a trailing phone after it
      {{{160, 200}}, {"0"}},            // never the first kept one
  };
  for (const Case& c : cases) {
    RecogResult* r = spans(c.frames);
    kvr::trimPhonemeResult(r, 8000, 24000, 16000, 10.0f);
    ASSERT_EQ(r->count, c.kept.size());
    for (std::uint32_t i = 0; i < r->count; ++i) {
      EXPECT_EQ(r->labelText[i], c.kept[i]);
      // Every array moves in step.
      const int from = std::stoi(c.kept[i]);
      EXPECT_EQ(r->startFrame[i], c.frames[from].first);
      EXPECT_EQ(r->endFrame[i], c.frames[from].second);
      EXPECT_EQ(r->scores[i], -from);
      EXPECT_EQ(r->states[i], 100 + from);
    }
    kvr::freeResultRec(r);
  }
}

TEST(PhonemeRec2Refusals, InconsistentModelsAreRefused) {
  kvr::nn_descript3* names = kvrtest::abcPhoneNames();
  struct Case {
    const char* what;
    void (*breakIt)(Net2&);
  };
  const Case cases[] = {
      {"entry state out of range", [](Net2& n) { n.entryState[0] = 3; }},
      {"final state out of range", [](Net2& n) { n.finalState[0] = 99; }},
      {"transition target out of range", [](Net2& n) { n.transTarget[1] = 3; }},
      {"transitions run backwards", [](Net2& n) { n.transStart[2] = 1; }},
      {"transitions past the end", [](Net2& n) { n.transStart[1] = 9; }},
      {"model beyond the names' models", [](Net2& n) { n.stateModel[1] = 6; }},
      {"exit node out of range",
       [](Net2& n) {
         n.nNodes = 1;
         n.exit(0, 1, 0.5f, false);
       }},
      {"more nodes than links and exits reach", [](Net2& n) { n.nNodes = 0xFFFFFFFFu; }},
      {"link state out of range",
       [](Net2& n) {
         n.nNodes = 1;
         n.link(0, 7, 0.5f);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Net2 n = chain(0);
    ASSERT_TRUE(kvr::PhonemeRec2_checkModel(n.model(), names));
    c.breakIt(n);
    const kvr::phonerec_const2* m = n.model();
    EXPECT_FALSE(kvr::PhonemeRec2_checkModel(m, names));
    EXPECT_EQ(kvr::PhonemeRec2_create(m, names, 5000.0f), nullptr);
  }
  Net2 n = chain(0);
  const kvr::phonerec_const2* m = n.model();
  n.rec.stateModel = nullptr;  // an array missing for its count
  EXPECT_EQ(kvr::PhonemeRec2_create(m, names, 5000.0f), nullptr);
  EXPECT_EQ(kvr::PhonemeRec2_create(nullptr, names, 5000.0f), nullptr);
  EXPECT_EQ(kvr::PhonemeRec2_create(n.model(), nullptr, 5000.0f), nullptr);
  kvr::PhonemeRec2_destroy(nullptr);
  kvr::Descript3_destroy(names);
}

TEST(PhonemeRec2Refusals, StepRefusesANetworkWithTooFewOutputs) {
  Net2 n = chain(0);
  Decoder d;
  d.make(n.model());
  ASSERT_NE(d.rec, nullptr);
  ConstNet small;
  kvr::Nnet_destroyRuntime(small.rt);
  kvr::Nnet_destroyConstants(small.net);
  small.net = kvrtest::makeTestNet(1, 0, 2);
  small.rt = kvr::Nnet_createRuntime(small.net);
  const std::int16_t* row = nullptr;
  EXPECT_FALSE(kvr::PhonemeRec2_step(d.rec, 1, &row, small.rt, nullptr));
  EXPECT_FALSE(kvr::PhonemeRec2_step(d.rec, 1, nullptr, d.net.rt, nullptr));
  EXPECT_FALSE(kvr::PhonemeRec2_step(nullptr, 1, &row, d.net.rt, nullptr));
  EXPECT_EQ(d.rec->frameCount, 0u);
}

TEST(PhonemeRec2Refusals, TracebackWithoutFinalStatesGivesOneEntry) {
  Net2 n = chain(0);
  n.finalState.clear();
  n.finalProb.clear();
  Decoder d;
  d.make(n.model());
  ASSERT_NE(d.rec, nullptr);
  RecogResult* r = nullptr;
  std::int32_t best = 0, norm = 5;
  EXPECT_EQ(kvr::PhonemeRec2_traceback(d.rec, &r, &best, &norm), 1u);
  EXPECT_EQ(best, -32);  // p = -1
  EXPECT_EQ(norm, 0);    // no frame decoded yet
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->labelText[0], "");
  kvr::freeResultRec(r);
}

// ---------------------------------------------------------------- on the tone model

namespace tone = kvrtest::tone;

using ToneRun = kvrtest::TonePhonemeRec2;

TEST(PhonemeRec2Tone, SynthesisedAbcDecodesToTheThreePhones) {
  ToneRun t;
  ASSERT_NO_FATAL_FAILURE(t.SetUp());
  for (std::uint32_t seed : {11u, 12u, 13u}) {
    for (bool highPass : {false, true}) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " highPass " << highPass);
      const tone::Stream s = kvrtest::abcToneRecording(seed);
      RecogResult* r = nullptr;
      std::int32_t best = 0, norm = 0, start = -5, end = -5;
      kvrtest::LogCapture log;
      EXPECT_EQ(kvr::PhonemeRec2_recognizeWave(t.rec, nullptr, t.model.constants(), nullptr, t.model.net(),
                                               static_cast<std::int32_t>(s.samples.size()), s.samples.data(),
                                               highPass, nullptr, &r, &best, &norm, &start, &end, 500.0f, 18.0f,
                                               10.0f),
                0);
      EXPECT_TRUE(log.texts().empty());
      ASSERT_NE(r, nullptr);
      std::vector<std::string> spoken;
      for (const Phone& p : phones(r))
        if (p.name != ".pau") spoken.push_back(p.name);
      EXPECT_EQ(spoken, (std::vector<std::string>{"a", "b", "c"})) << testing::PrintToString(phones(r));
      // The phones lie around the item, in frames of 10 ms.
      const tone::Item& item = s.scene.items[0];
      for (const Phone& p : phones(r)) {
        if (p.name == ".pau") continue;
        EXPECT_GE(p.start + 10, item.start / 160);
        EXPECT_LE(p.end, item.end / 160 + 10);
      }
      EXPECT_LT(start, end);
      EXPECT_LE(static_cast<std::uint32_t>(start), item.start + 1600);
      EXPECT_GE(static_cast<std::uint32_t>(end) + 1600, item.end);
      EXPECT_GT(best, 0);
      EXPECT_LE(best, 32);
      // The runtime is reset after a recording.
      EXPECT_EQ(t.rec->frameCount, 0u);
      kvr::freeResultRec(r);
    }
  }
}

TEST(PhonemeRec2Tone, RecognizeWaveRefusalsAreLogged) {
  ToneRun t;
  ASSERT_NO_FATAL_FAILURE(t.SetUp());
  const tone::Stream s = kvrtest::abcToneRecording(5);
  const auto n = static_cast<std::int32_t>(s.samples.size());
  const std::int16_t* x = s.samples.data();
  kvr::nn_cnnC* wrongInputs = kvrtest::makeTestNet(20, 4, 4);
  struct Case {
    const char* what;
    bool withResult;
    const kvr::mfccdd_iconstant5* constants;
    const kvr::nn_cnnC* net;
    std::int32_t n;
    const std::int16_t* samples;
    int returned;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"no result", false, t.model.constants(), t.model.net(), n, x, 0, {"Error: phn is NULL\n"}},
      {"no front end", true, nullptr, t.model.net(), n, x, 0, {"Error: featObC is NULL\n"}},
      {"no network", true, t.model.constants(), nullptr, n, x, 0, {"Error: nnetC is NULL\n"}},
      {"no samples", true, t.model.constants(), t.model.net(), n, nullptr, 1, {}},
      {"zero samples", true, t.model.constants(), t.model.net(), 0, x, 1, {}},
      {"too short for a frame", true, t.model.constants(), t.model.net(), 100, x, 0,
       {"Error generating features: no data generated\n"}},
      {"network reads other features", true, t.model.constants(), wrongInputs, n, x, 0,
       {"Error initializing network\n"}},
      {"negative count", true, t.model.constants(), t.model.net(), -1, x, 0, {"Error generating features\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecogResult* r = kvr::alignTrace_create(1, false);  // must be replaced, not freed
    RecogResult* const given = r;
    kvrtest::LogCapture log;
    EXPECT_EQ(kvr::PhonemeRec2_recognizeWave(t.rec, nullptr, c.constants, nullptr, c.net, c.n, c.samples, false,
                                             nullptr, c.withResult ? &r : nullptr, nullptr, nullptr, nullptr,
                                             nullptr, 500.0f, 18.0f, 10.0f),
              c.returned);
    EXPECT_EQ(log.texts(), c.log);
    for (const kvrtest::LogLine& l : log.lines()) {
      EXPECT_EQ(l.tag, "ZUZER");
      EXPECT_EQ(l.priority, 4);
    }
    if (c.withResult) {
      EXPECT_EQ(r, nullptr);
    }
    kvr::freeResultRec(given);
  }
  kvr::Nnet_destroyConstants(wrongInputs);
}

TEST(PhonemeRec2Tone, StepOverFeaturesThenGetSequenceWithoutSamplesKeepsEverything) {
  ToneRun t;
  ASSERT_NO_FATAL_FAILURE(t.SetUp());
  const tone::Stream s = kvrtest::abcToneRecording(21);
  kvr::nn_cnn* rt = kvr::Nnet_createRuntime(t.model.net());
  RecogResult* first = nullptr;
  ASSERT_EQ(kvr::PhonemeRec2_recognizeWave(t.rec, nullptr, t.model.constants(), rt, t.model.net(),
                                           static_cast<std::int32_t>(s.samples.size()), s.samples.data(), false,
                                           nullptr, &first, nullptr, nullptr, nullptr, nullptr, 500.0f, 18.0f, 10.0f),
            0);
  ASSERT_NE(first, nullptr);
  // The untrimmed sequence covers every frame from 0, and trimming only drops.
  std::int16_t** frames = nullptr;
  std::uint32_t count = 0;
  std::uint16_t dim = 0;
  ASSERT_EQ(kvr::Mfcc_computeFeatures(nullptr, t.model.constants(), 0, s.samples.data(),
                                      static_cast<std::uint32_t>(s.samples.size()), &frames, &count, &dim),
            1);
  ASSERT_TRUE(kvr::PhonemeRec2_step(t.rec, count, frames, rt, nullptr));
  RecogResult* all = nullptr;
  std::int32_t speechStart = -7, speechEnd = -7;
  const std::uint32_t n = kvr::PhonemeRec2_getSequence(t.rec, nullptr, 0, 16000, false, &all, nullptr, nullptr,
                                                       &speechStart, &speechEnd, 10.0f, 500.0f, 18.0f, 10.0f);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(n, all->count);
  EXPECT_EQ(speechStart, -7);  // no samples: no endpointing
  EXPECT_EQ(all->startFrame[0], 0u);
  EXPECT_EQ(all->endFrame[all->count - 1], count);
  for (std::uint32_t i = 1; i < all->count; ++i) EXPECT_EQ(all->startFrame[i], all->endFrame[i - 1]);
  EXPECT_LE(first->count, all->count);
  kvr::freeResultRec(all);
  kvr::freeResultRec(first);
  kvr::DBFree(frames[0]);
  kvr::DBFree(frames);
  kvr::Nnet_destroyRuntime(rt);
}

}  // namespace
