#include "speaker/scoring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "acoustic/mfcc.h"
#include "acoustic/nnet.h"
#include "core/heap.h"
#include "core/objects.h"
#include "recog/result.h"
#include "speaker/base/recordings.h"
#include "speaker/base/speaker_free.h"
#include "speaker/features.h"
#include "speaker/speaker_object.h"
#include "support/log_capture.h"
#include "support/phoneme_support.h"
#include "support/speaker_support.h"

namespace kvr {
namespace {

namespace tone = kvrtest::tone;
using kvrtest::Frames;

constexpr std::uint16_t kFeatDim = 39;

nn_cnnC* cloneNet(const nn_cnnC* net) {
  return static_cast<nn_cnnC*>(Obj_clone(nullptr, &typeEntryOf<nn_cnnC>(), net));
}

// The tone network with the output units of a, b and c rotated: it hears
// each phone as the next one, as a network adapted to another voice would
// mishear this one.
nn_cnnC* rotatedNet(const nn_cnnC* net) {
  nn_cnnC* r = cloneNet(net);
  const std::uint32_t nIn = net->dims[0], nHid = net->dims[1];
  const std::int8_t* w = net->weights + std::size_t{nHid} * nIn;
  std::int8_t* rw = r->weights + std::size_t{nHid} * nIn;
  for (std::uint32_t k = 0; k < 3; ++k) {
    const std::uint32_t from = (k + 1) % 3;
    std::memcpy(rw + std::size_t{k} * nHid, w + std::size_t{from} * nHid, nHid);
    r->scales[nHid + k] = net->scales[nHid + from];
  }
  return r;
}

// A network that gives every category the same probability, one half.
nn_cnnC* flatNet(const nn_cnnC* net) {
  nn_cnnC* r = cloneNet(net);
  const std::uint32_t nIn = net->dims[0], nHid = net->dims[1], nOut = net->dims[2];
  std::memset(r->weights + std::size_t{nHid} * nIn, 0, std::size_t{nOut} * nHid);
  return r;
}

void giveNets(speaker_spkrSubject2& s, nn_cnnC* net, nn_cnnC* ubm) {
  s.net = net;
  s.numNets = net ? 1 : 0;
  s.ubm = ubm;
  s.numUbm = ubm ? 1 : 0;
  s.adapted = net ? 1 : 0;
}

// Subjects 1 (this voice: the tone network, against the flat one), 2 (another
// voice: the rotated network, against the flat one) and 3 (this voice, no
// other-speakers network), and the phrase of one recording in the buffer.
class Scene {
 public:
  Scene() : fa_(kvrtest::toneModel(nullptr)) {
    const tone::ModelFile& m = kvrtest::toneModel(nullptr);
    if (!m.net() || !fa_.decoder) return;
    model_ = &m;
    speaker_ = Speaker_create(1, 5, 500, 10, kFeatDim);  // 10000 frames of buffer
    Speaker_addSubject(speaker_, 2);
    Speaker_addSubject(speaker_, 3);
    Speaker_addSubject(speaker_, 4);  // enrolled, never adapted
    giveNets(speaker_->subjects[0], cloneNet(m.net()), flatNet(m.net()));
    giveNets(speaker_->subjects[1], rotatedNet(m.net()), flatNet(m.net()));
    giveNets(speaker_->subjects[2], cloneNet(m.net()), nullptr);
  }
  ~Scene() { Speaker_destroy(speaker_); }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  bool ok() const { return speaker_ != nullptr; }
  speaker_speaker6* speaker() { return speaker_; }
  FastSearch* decoder() { return fa_.decoder; }
  const tone::ModelFile& model() { return *model_; }

  // Aligns the recording and puts its phrase into the buffer as the
  // recogniser leaves a spotted phrase (frames, segment list).
  bool hear(const std::vector<std::int16_t>& samples) {
    return kvrtest::loadSpottedPhrase(speaker_, *model_, fa_.decoder, samples, &phrase_);
  }
  const Frames& phrase() const { return phrase_; }

 private:
  kvrtest::ToneAlignSearch fa_;
  const tone::ModelFile* model_ = nullptr;
  speaker_speaker6* speaker_ = nullptr;
  Frames phrase_;
};

struct Verdict {
  float score = -9, s1 = -9, s2 = -9;
};

Verdict verify(Scene& scene, std::uint16_t id) {
  Verdict v;
  EXPECT_EQ(Speaker_verify(scene.speaker(), id, scene.decoder(), nullptr, &v.score, &v.s1, &v.s2, nullptr), 1) << id;
  return v;
}

TEST(SpeakerVerify, TheSpeakerBeatsAnotherVoiceOnItsOwnRecordings) {
  Scene scene;
  ASSERT_TRUE(scene.ok());
  const searchfC* search = scene.decoder()->search;
  const std::int16_t beam = scene.decoder()->beam, floor = scene.decoder()->absFloor;
  for (std::uint32_t seed = 11; seed <= 15; ++seed) {
    SCOPED_TRACE(seed);
    ASSERT_TRUE(scene.hear(kvrtest::abcToneRecording(seed).samples));
    const Verdict own = verify(scene, 1), other = verify(scene, 2), noUbm = verify(scene, 3);
    // The other voice's network finds at best part of the phrase.
    EXPECT_GT(own.s1, 0.85f);
    EXPECT_LT(other.s1, own.s1 - 0.15f);
    EXPECT_GT(own.score, other.score + 0.2f);
    // The flat network gives one half to every category (the log table's
    // value of ln 0.5 rounds to within a few thousandths).
    EXPECT_NEAR(own.s2, 0.5f, 0.005f);
    EXPECT_NEAR(other.s2, 0.5f, 0.005f);
    EXPECT_FLOAT_EQ(own.score, own.s1 - own.s2);
    // Without an other-speakers network s2 is 0 and the score is s1.
    EXPECT_EQ(noUbm.s2, 0.0f);
    EXPECT_FLOAT_EQ(noUbm.score, noUbm.s1);
    EXPECT_FLOAT_EQ(noUbm.s1, own.s1);
  }
  // The decoder is the caller's again: its search, pruning and a fresh start.
  EXPECT_EQ(scene.decoder()->search, search);
  EXPECT_EQ(scene.decoder()->beam, beam);
  EXPECT_EQ(scene.decoder()->absFloor, floor);
  EXPECT_EQ(scene.decoder()->frame, 0);
}

TEST(SpeakerVerify, TheRecordingCheckStatusDecidesWhetherToScore) {
  Scene scene;
  ASSERT_TRUE(scene.ok());
  ASSERT_TRUE(scene.hear(kvrtest::abcToneRecording(4).samples));
  const Verdict scored = verify(scene, 1);
  struct Case {
    std::uint16_t status;
    float want;  // every output; -9 left as it was
  };
  for (const Case c : {Case{0, 0.0f}, Case{2, -9.0f}, Case{7, -9.0f}}) {
    Verdict v;
    std::uint16_t status = c.status;
    EXPECT_EQ(Speaker_verify(scene.speaker(), 1, scene.decoder(), nullptr, &v.score, &v.s1, &v.s2, &status), 1);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(v.score, c.want) << c.status;
    EXPECT_EQ(v.s1, c.want) << c.status;
    EXPECT_EQ(v.s2, c.want) << c.status;
  }
  Verdict v;
  std::uint16_t status = 1;
  EXPECT_EQ(Speaker_verify(scene.speaker(), 1, scene.decoder(), nullptr, &v.score, &v.s1, &v.s2, &status), 1);
  EXPECT_EQ(v.score, scored.score);
  EXPECT_EQ(v.s1, scored.s1);
}

TEST(SpeakerIdentify, PicksTheSubjectWhoseVoiceItIs) {
  Scene scene;
  ASSERT_TRUE(scene.ok());
  speaker_spkrSubject2& unadapted = scene.speaker()->subjects[3];
  for (std::uint32_t seed = 21; seed <= 24; ++seed) {
    SCOPED_TRACE(seed);
    ASSERT_TRUE(scene.hear(kvrtest::abcToneRecording(seed).samples));
    const std::uint16_t listed[3] = {2, 3, 1};
    float byList[3] = {-1, -1, -1};
    ASSERT_EQ(Speaker_getScores(scene.speaker(), listed, 3, scene.decoder(), byList), 1);
    EXPECT_GT(byList[2], byList[0] + 0.1f);  // subject 1 over subject 2
    EXPECT_GT(byList[1], byList[2]);         // subject 3: s1 alone
    EXPECT_GT(byList[1], 0.85f);
    // Scores follow the subject, not its place in the list.
    const std::uint16_t reversed[3] = {1, 3, 2};
    float byReversed[3] = {-1, -1, -1};
    ASSERT_EQ(Speaker_getScores(scene.speaker(), reversed, 3, scene.decoder(), byReversed), 1);
    EXPECT_EQ(byReversed[0], byList[2]);
    EXPECT_EQ(byReversed[2], byList[0]);

    // Every subject, in order, once the fourth one is adapted too.
    giveNets(unadapted, rotatedNet(scene.model().net()), nullptr);
    float all[4] = {-1, -1, -1, -1};
    ASSERT_EQ(Speaker_getScores(scene.speaker(), nullptr, 0, scene.decoder(), all), 1);
    EXPECT_EQ(all[0], byList[2]);
    EXPECT_EQ(all[1], byList[0]);
    EXPECT_EQ(all[2], byList[1]);
    freeSubjectMemory(scene.speaker(), 4);
  }
}

// Identification keeps only the last 90 ms (9 frames) of a long opening run
// of one category: the same score as scoring the phrase from there.
TEST(SpeakerIdentify, ShortensALongLeadIn) {
  Scene scene;
  ASSERT_TRUE(scene.ok());
  ASSERT_TRUE(scene.hear(kvrtest::abcToneRecording(31).samples));
  // A segment list whose first 30 frames are one opening run.
  const std::vector<const std::int16_t*> phraseRows = scene.phrase().rows();
  const auto n = static_cast<std::uint16_t>(scene.phrase().count);
  ASSERT_GT(n, 40);
  speaker_modlist1 list{};
  std::uint16_t begins[2] = {0, 30}, ends[2] = {30, n}, cats2[2] = {tone::kPau, tone::kA};
  list.numSegments = 2;
  list.segBegin = begins;
  list.segEnd = ends;
  list.segCat = cats2;
  ASSERT_EQ(featBuf_appendFrames(scene.speaker(), &list, phraseRows.data(), n, kFeatDim), 1);
  const std::uint32_t run = 30;
  const std::uint16_t ids[1] = {1};
  float got = -1;
  ASSERT_EQ(Speaker_getScores(scene.speaker(), ids, 1, scene.decoder(), &got), 1);

  std::uint16_t frames = 0, dim = 0;
  std::int16_t** rows = Speaker_linearizeData(scene.speaker(), &frames, &dim);
  std::uint16_t* cats = Speaker_frameCategories(scene.speaker(), frames);
  ASSERT_TRUE(rows && cats);
  const std::uint32_t drop = run - 9;
  float s1 = 0, s2 = 0;
  getSpeakerModelScore(dim, scene.speaker()->subjects, 0, scene.decoder(), rows + drop,
                       static_cast<std::uint16_t>(frames - drop), cats + drop, &s1, &s2);
  EXPECT_EQ(got, std::min(1.0f, std::max(0.0f, s1 - s2)));
  // The whole phrase scores otherwise.
  std::uint16_t* fresh = Speaker_frameCategories(scene.speaker(), frames);
  getSpeakerModelScore(dim, scene.speaker()->subjects, 0, scene.decoder(), rows, frames, fresh, &s1, &s2);
  EXPECT_NE(got, std::min(1.0f, std::max(0.0f, s1 - s2)));
  DBFree(fresh);
  Speaker_freeLinearData(rows);
  DBFree(cats);
}

// The scoring pass by hand: the mean of exp(o / 1024) of the aligned
// category over the frames whose category is neither ignored nor special.
TEST(SpeakerModelScore, MeansThePosteriorOfTheAlignedCategoryOverScoredFrames) {
  Scene scene;
  ASSERT_TRUE(scene.ok());
  ASSERT_TRUE(scene.hear(kvrtest::abcToneRecording(8).samples));
  const Frames& p = scene.phrase();
  const std::vector<const std::int16_t*> rows = p.rows();
  speaker_spkrSubject2& subject = scene.speaker()->subjects[2];
  const nn_cnnC* net = subject.net;
  nn_cnn* rt = Nnet_createRuntime(net);
  struct Case {
    std::vector<std::uint16_t> ignoredCats;
  };
  for (const Case& c : {Case{{}}, Case{{0, 1}}, Case{{0, 1, 2}}}) {
    SCOPED_TRACE(c.ignoredCats.size());
    DBFreeAndNull(subject.ignoredCats);
    subject.numIgnoredCats = static_cast<std::uint16_t>(c.ignoredCats.size());
    subject.ignoredCats = DBDupArray(c.ignoredCats.data(), c.ignoredCats.size());
    std::vector<std::uint16_t> cats(p.count, tone::kPau);
    float s1 = -5, s2 = -5;
    ASSERT_EQ(getSpeakerModelScore(kFeatDim, scene.speaker()->subjects, 2, scene.decoder(), rows.data(),
                                   static_cast<std::uint16_t>(p.count), cats.data(), &s1, &s2),
              1);
    double sum = 0;
    std::uint32_t counted = 0;
    std::vector<std::int16_t> out(net->dims[2]);
    for (std::uint32_t f = 0; f < p.count; ++f) {
      ASSERT_LT(cats[f], 3u) << f;  // the phrase is phones only
      bool skip = false;
      for (std::uint16_t g : c.ignoredCats) skip |= g == cats[f];
      if (skip) continue;
      Nnet_forward(rt, p.row(f), out.data(), nullptr);
      sum += std::exp(out[cats[f]] / 1024.0);
      ++counted;
    }
    EXPECT_FLOAT_EQ(s1, counted ? static_cast<float>(sum / counted) : 0.0f);
    EXPECT_EQ(s2, 0.0f);
  }
  Nnet_destroyRuntime(rt);
}

TEST(SpeakerModelScore, WithoutAPhraseEndNothingIsScored) {
  Scene scene;
  ASSERT_TRUE(scene.ok());
  ASSERT_TRUE(scene.hear(kvrtest::abcToneRecording(9).samples));
  const std::vector<const std::int16_t*> rows = scene.phrase().rows();
  std::uint16_t cats[2] = {0, 0};
  float s1 = 0, s2 = 0;
  // Two frames cannot reach the end of a b c; no frames at all.
  for (const std::uint16_t n : {2, 0}) {
    EXPECT_EQ(getSpeakerModelScore(kFeatDim, scene.speaker()->subjects, 0, scene.decoder(), rows.data(), n, cats, &s1,
                                   &s2),
              0);
    EXPECT_EQ(s1, kNotScored);
    EXPECT_EQ(s2, kNotScored);
  }
  // Verification reports such an utterance as 0 everywhere.
  speaker_modlist1 two{};
  std::uint16_t begin = 0, end = 2, cat = 0;
  two.numSegments = 1;
  two.segBegin = &begin;
  two.segEnd = &end;
  two.segCat = &cat;
  ASSERT_EQ(featBuf_appendFrames(scene.speaker(), &two, rows.data(), 2, kFeatDim), 1);
  Verdict v;
  ASSERT_EQ(Speaker_verify(scene.speaker(), 1, scene.decoder(), nullptr, &v.score, &v.s1, &v.s2, nullptr), 1);
  EXPECT_EQ(v.score, 0.0f);
  EXPECT_EQ(v.s1, 0.0f);
  EXPECT_EQ(v.s2, 0.0f);
}

// Every refusal of scoring, verification and identification with its line.
TEST(SpeakerScoring, RefusalsAreLogged) {
  Scene scene;
  ASSERT_TRUE(scene.ok());
  ASSERT_TRUE(scene.hear(kvrtest::abcToneRecording(5).samples));
  speaker_speaker6* spk = scene.speaker();
  FastSearch* d = scene.decoder();
  const std::vector<const std::int16_t*> rows = scene.phrase().rows();
  const auto n = static_cast<std::uint16_t>(scene.phrase().count);
  speaker_spkrSubject2 noNet{};
  speaker_spkrSubject2 wide{};
  nn_cnnC wideNet = *spk->subjects[0].net;
  wideNet.dims[0] = 41;
  giveNets(wide, &wideNet, nullptr);
  float out[4] = {};
  struct Case {
    const char* what;
    std::function<int()> call;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"verify: no speaker", [&] { return Speaker_verify(nullptr, 1, d, nullptr, out, out, out, nullptr); },
       {"Error: called Speaker_verify() with NULL speaker object\n"}},
      {"verify: unknown subject", [&] { return Speaker_verify(spk, 9, d, nullptr, out, out, out, nullptr); },
       {"Error: subject ID 9 not found in speaker object\n"}},
      {"verify: not adapted", [&] { return Speaker_verify(spk, 4, d, nullptr, out, out, out, nullptr); },
       {"Error: called Speaker_verify() with no adapted network.\n"}},
      {"identify: empty list",
       [&] {
         const std::uint16_t ids[1] = {1};
         return Speaker_getScores(spk, ids, 0, d, out);
       },
       {"Error: called Speaker_getScores() with numSpeakers=0\n"}},
      {"identify: one of all not adapted", [&] { return Speaker_getScores(spk, nullptr, 0, d, out); },
       {"Error: called Speaker_getScores(sIdx=3) before adaptation.\n"}},
      {"identify: unknown subject",
       [&] {
         const std::uint16_t ids[2] = {1, 9};
         return Speaker_getScores(spk, ids, 2, d, out);
       },
       {"Error: subject ID 9 not found in speaker object\n"}},
      {"identify: listed not adapted",
       [&] {
         const std::uint16_t ids[1] = {4};
         return Speaker_getScores(spk, ids, 1, d, out);
       },
       {"Error: called Speaker_getScores(s=4) before adaptation.\n"}},
      {"score: no network",
       [&] { return getSpeakerModelScore(kFeatDim, &noNet, 0, d, rows.data(), n, nullptr, out, out + 1); },
       {"Error: called getSpeakerModelScore() with no speaker model\n"}},
      {"score: no decoder",
       [&] { return getSpeakerModelScore(kFeatDim, spk->subjects, 0, nullptr, rows.data(), n, nullptr, out, out + 1); },
       {"Error: called getSpeakerModelScore() with NULL search\n"}},
      {"score: network of other frames",
       [&] { return getSpeakerModelScore(kFeatDim, &wide, 0, d, rows.data(), n, nullptr, out, out + 1); },
       {"Error: speaker network does not fit the frames or the search\n"}},
      {"score: first category out of range",
       [&] {
         std::vector<std::uint16_t> cats(n, 4);
         return getSpeakerModelScore(kFeatDim, spk->subjects, 0, d, rows.data(), n, cats.data(), out, out + 1);
       },
       {"Error: category 4 out of range 0 to 4\n"}},
      {"score: later category out of range",
       [&] {
         std::vector<std::uint16_t> cats(n, 0);
         cats[5] = 65535;
         return getSpeakerModelScore(kFeatDim, spk->subjects, 0, d, rows.data(), n, cats.data(), out, out + 1);
       },
       {"Error: category 65535 out of range 0 to 4\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvrtest::LogCapture log;
    out[0] = out[1] = -7;
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(log.texts(), c.lines);
    if (std::string(c.what).rfind("score:", 0) == 0) {
      EXPECT_EQ(out[0], 0.0f);
      EXPECT_EQ(out[1], 0.0f);
    }
  }

  // No phrase frames: a segment list of no length.
  speaker_modlist1 empty{};
  std::uint16_t zero = 0, cat = 0;
  empty.numSegments = 1;
  empty.segBegin = empty.segEnd = &zero;
  empty.segCat = &cat;
  featBuf_appendFrames(spk, &empty, rows.data(), 1, kFeatDim);
  kvrtest::LogCapture log;
  EXPECT_EQ(Speaker_verify(spk, 1, d, nullptr, out, out, out, nullptr), 0);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"Error: Called Speaker_linearizeData() with no frames.\n"});
  EXPECT_EQ(Speaker_evalRecording(spk, 0, nullptr, 0, nullptr, nullptr), 1);
}

// Samples of a sine at `amplitude` for `ms` milliseconds at 16 kHz.
void addSine(std::vector<std::int16_t>& x, double amplitude, std::uint32_t ms) {
  const std::size_t start = x.size();
  for (std::uint32_t i = 0; i < ms * 16; ++i)
    x.push_back(static_cast<std::int16_t>(std::lround(amplitude * std::sin(2.0 * std::numbers::pi * 440.0 *
                                                                          static_cast<double>(start + i) / 16000.0))));
}

TEST(SnrCheck, PassesAPhraseWellAboveItsLeadIn) {
  speaker_speaker6* spk = Speaker_create(1, 1, 500, 10, kFeatDim);
  ASSERT_TRUE(spk);
  // The phrase is the last 600 ms (60 frames of 10 ms).
  speaker_modlist1 list{};
  std::uint16_t begin = 0, end = 60, cat = 0;
  list.numSegments = 1;
  list.segBegin = &begin;
  list.segEnd = &end;
  list.segCat = &cat;
  std::int16_t row[kFeatDim] = {};
  const std::int16_t* rows[1] = {row};
  ASSERT_EQ(featBuf_appendFrames(spk, &list, rows, 1, kFeatDim), 1);
  struct Case {
    double leadInDb;  // lead-in level below the phrase
    int pass;
  };
  // The lead-in's first frame sees half a window, 3 dB less: a lead-in 19 dB
  // down already measures 22 dB.
  for (const Case c : {Case{0.0, 0}, Case{12.0, 0}, Case{17.0, 0}, Case{19.5, 1}, Case{30.0, 1}}) {
    std::vector<std::int16_t> x;
    addSine(x, 8000.0 * std::pow(10.0, -c.leadInDb / 20.0), 900);
    addSine(x, 8000.0, 600);
    EXPECT_EQ(waveform_snrCheck(spk, x.data(), static_cast<std::uint32_t>(x.size()), 16000, 10.0f), c.pass)
        << c.leadInDb;
  }
  std::vector<std::int16_t> x;
  addSine(x, 8000.0, 10);
  EXPECT_EQ(waveform_snrCheck(spk, x.data(), 0, 16000, 10.0f), 0);
  EXPECT_EQ(waveform_snrCheck(spk, nullptr, 160, 16000, 10.0f), 0);
  EXPECT_EQ(waveform_snrCheck(spk, x.data(), 160, 20, 10.0f), 0);  // no 30 ms hop at 20 Hz
  EXPECT_EQ(waveform_snrCheck(nullptr, x.data(), 160, 16000, 10.0f), 0);
  Speaker_destroy(spk);
}

}  // namespace
}  // namespace kvr
