#include "udt/tune_collect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recog/align.h"
#include "recog/phrase.h"
#include "recog/recog.h"
#include "recog/search.h"
#include "support/tone_run.h"
#include "support/tone_task.h"
#include "tests/udt/tone_tune.h"
#include "tests/udt/tune_fixture.h"
#include "udt/frontier.h"

namespace kvr {
namespace {

using namespace kvrtest::tone;

TEST(TuneMarkers, PhraseMarkersAndGarbageScores) {
  const std::int16_t markers[] = {2, 4, 6, 9};
  for (std::uint32_t k = 1; k <= 4; ++k) EXPECT_EQ(Tune_phraseMarker(k), markers[k - 1]) << k;
  EXPECT_EQ(Tune_garbageScore(0), 0);
  EXPECT_EQ(Tune_garbageScore(50), -6);
  EXPECT_EQ(Tune_garbageScore(65535), -32768 >> 5);  // saturated before the shift
}

// The spotting search of the tone task as a tuning search: the recogniser's
// network, its decoder and the features of a synthesised stream, computed
// the way the pipeline computes them (same constants, same pieces).
struct ToneTuning {
  ToneRun run;
  FastSearch* d = nullptr;
  std::vector<std::int16_t> features;
  std::vector<const std::int16_t*> rows;

  void open(const Stream& stream) {
    ASSERT_TRUE(run.open("spot-abc.raw")) << run.error();
    d = run.search()->fast;
    ASSERT_TRUE(d);
    const mfccdd_iconstant5* fc = run.recog()->modelInfo->featConst;
    std::uint32_t count = 0;
    features = streamFeatures(fc, stream.samples.data(), stream.samples.size(), kLargestPiece, &count);
    const std::uint32_t dim = 3u * fc->numCep;
    for (std::uint32_t i = 0; i < count; ++i) rows.push_back(features.data() + std::size_t{i} * dim);
  }
  // A store over the search's one phrase whose lowest level is the search's
  // own entry score, so that collection and the pipeline decode alike.
  kvrtest::StorePtr store(std::vector<std::uint16_t> garbage = {0}) {
    const char* texts[] = {"abc"};
    std::vector<std::int16_t> levels{-400, -300, -200, d->search->entryScores[0]};
    ErrorStatus st{};
    kvrtest::StorePtr s(Tune_createFromSearch(d, 10240, 0, 1, texts, static_cast<std::uint16_t>(levels.size()),
                                              levels.data(), static_cast<std::uint16_t>(garbage.size()),
                                              garbage.data(), 65536, 1024, 0, 0, &st));
    EXPECT_TRUE(s) << st.text;
    return s;
  }
  void collect(TuneStore* s, const char* phrase, std::uint16_t delayMs, const char* name, ErrorStatus* st) {
    Tune_addData(s, d, run.recog()->runtime,
                 {.name = name,
                  .phrase = phrase,
                  .frameCount = static_cast<std::uint32_t>(rows.size()),
                  .frames = rows.data(),
                  .delayMs = delayMs},
                 st);
  }
};

TEST(TuneCollectTone, SpotsAreThePhraseEndsThePipelineReports) {
  const Stream stream = makeStream(24, 0, 20.0);
  ToneTuning tt;
  ASSERT_NO_FATAL_FAILURE(tt.open(stream));
  // The pipeline with the decision at once: one spot where a phrase end first
  // clears the threshold, then none while the same phrase goes on.
  ASSERT_EQ(kvrPhrasespotConfigSet(tt.run.session(), tt.run.recog(), tt.run.search(), PS_DELAY, 0.0f), 1);
  std::vector<Spot> spots;
  ASSERT_TRUE(tt.run.spot(stream.samples, kLargestPiece, &spots)) << tt.run.error();
  ASSERT_GE(spots.size(), 3u);

  kvrtest::StorePtr s = tt.store();
  ASSERT_TRUE(s);
  // Collection zeroes the trailing (garbage, any, nota) scores the network
  // leaves unwritten; the pipeline writes the search's penalties there. With
  // no trailing units named, the penalties the decoder holds stay, and both
  // decode the same scores.
  s->namesObject->nExtra = 0;
  const searchfC* c = tt.d->search;
  for (std::uint32_t m = c->modelCount - 3; m < c->modelCount; ++m) tt.d->modelScores[m] = tt.run.search()->garbagePenalty;
  const std::int16_t entryBefore = tt.d->entryScores[0];
  ErrorStatus st{};
  tt.collect(s.get(), "", 50, "stream", &st);
  ASSERT_EQ(st.code, 0) << st.text;
  EXPECT_EQ(tt.d->entryScores[0], entryBefore);

  const usearch_garbages6& g = s->phrases[0].garbageLevels[0];
  ASSERT_EQ(g.nRecords, 1u);
  const usearch_fileSpots3& r = g.records[0];
  const std::int16_t lowest = s->scoreLevels[3];
  // Runs of phrase ends on consecutive frames: the pipeline reports the first of each.
  std::vector<std::uint32_t> runStarts;
  for (std::uint32_t k = 0; k < r.nSpots; ++k)
    if (k == 0 || r.frames[k] != r.frames[k - 1] + 1) runStarts.push_back(k);
  ASSERT_EQ(runStarts.size(), spots.size());
  for (std::size_t i = 0; i < spots.size(); ++i) {
    const std::uint32_t k = runStarts[i];
    SCOPED_TRACE("spot " + std::to_string(i));
    EXPECT_EQ(spots[i].text, "abc");
    EXPECT_EQ((r.frames[k] - r.startDistances[k]) * 10, spots[i].startMs);
    EXPECT_EQ((r.frames[k] - r.endDistances[k]) * 10, spots[i].endMs);
    EXPECT_EQ(r.relScores[k] + lowest, static_cast<int>(spots[i].score));
  }
  // Out of vocabulary, every run after the first is a false accept (the runs lie far apart).
  EXPECT_EQ(g.faCount, static_cast<std::int32_t>(spots.size()) - 1);
  EXPECT_EQ(s->oovFrames, static_cast<std::int32_t>(tt.rows.size()));
  EXPECT_EQ(g.spotEntries, static_cast<std::int32_t>(r.nSpots));
}

TEST(TuneCollectTone, GarbageStatesTakeEachLevelsScoreAndAreRestored) {
  const Stream stream = makeStream(24, 1, 8.0);
  ToneTuning tt;
  ASSERT_NO_FATAL_FAILURE(tt.open(stream));
  searchfC* c = const_cast<searchfC*>(tt.d->search);
  // Make the first state's entry a garbage state of phrase 0.
  const std::uint16_t e = c->stateAmodel[0];
  c->amodels[e].score = Tune_phraseMarker(1);
  std::vector<std::int16_t> before;
  for (std::uint32_t k = 0; k < c->amodelCount; ++k) before.push_back(c->amodels[k].score);
  kvrtest::StorePtr s = tt.store({0, 50, 100});
  ASSERT_TRUE(s);
  ErrorStatus st{};
  tt.collect(s.get(), "abc", 50, "in", &st);
  ASSERT_EQ(st.code, 0) << st.text;
  for (std::uint32_t k = 0; k < c->amodelCount; ++k) EXPECT_EQ(c->amodels[k].score, before[k]) << k;
  EXPECT_EQ(s->phrases[0].nInVocabFields, 1);
  EXPECT_EQ(s->oovFrames, 0);
  for (int g = 0; g < 3; ++g) EXPECT_EQ(s->phrases[0].garbageLevels[g].nFileSlots, 1u);
  ASSERT_EQ(c->stateFloorCount, c->stateCount);
  EXPECT_EQ(c->stateFloors[0], -32767);

  // A positive score that is no phrase's marker stops collection; the field stays.
  c->amodels[e].score = 5;
  tt.collect(s.get(), "", 50, "bad", &st);
  EXPECT_EQ(st.code, 25);
  EXPECT_STREQ(st.text, "The garbage values are not set up in a manner fitting for tuning objects");
  EXPECT_EQ(c->amodels[e].score, 5);
  EXPECT_EQ(s->nFiles, 2u);
  c->amodels[e].score = before[e];
}

TEST(TuneCollectTone, RefusesBeforeChangingAnything) {
  const Stream stream = makeStream(24, 2, 2.0);
  ToneTuning tt;
  ASSERT_NO_FATAL_FAILURE(tt.open(stream));
  kvrtest::StorePtr s = tt.store();
  ASSERT_TRUE(s);
  ErrorStatus st{};
  int dummy = 0;
  Tune_addData(s.get(), tt.d, tt.run.recog()->runtime, {.name = "x", .phrase = "", .delayMs = 50, .extra1 = &dummy},
               &st);
  EXPECT_EQ(st.code, 1);
  EXPECT_STREQ(st.text, "Net file for SDK must be cnn_t or dtw");
  tt.collect(s.get(), "abd", 50, "x", &st);
  EXPECT_EQ(st.code, 22);
  EXPECT_STREQ(st.text, "abd");
  Tune_addData(s.get(), tt.d, nullptr, {.name = "x", .phrase = "", .delayMs = 50}, &st);
  EXPECT_EQ(st.code, 1);
  EXPECT_EQ(s->nFiles, 0u);
  // A field of no frames adds its slot everywhere and records nothing.
  Tune_addData(s.get(), tt.d, tt.run.recog()->runtime, {.name = "empty", .phrase = "abc", .delayMs = 50}, &st);
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(s->nFiles, 1u);
  EXPECT_EQ(s->phrases[0].garbageLevels[0].nFileSlots, 1u);
  EXPECT_EQ(s->phrases[0].garbageLevels[0].nRecords, 0u);
}

// The phrase "abc" at 1 s into `seconds` of pink noise, its phones lasting
// the given milliseconds, 10 ms apart.
Stream timedPhrase(const std::vector<double>& ms, std::uint32_t seed, std::uint32_t seconds) {
  Random rng(seed);
  Scene sc = emptyScene(16000 * seconds, Background::kPink, -50.0);
  addItem(sc, rng, "abc", 16000);
  std::uint32_t t = 16000;
  for (std::size_t i = 0; i < 3; ++i) {
    sc.tones[i].start = t;
    sc.tones[i].length = static_cast<std::uint32_t>(ms[i] * kSamplesPerMs);
    t += sc.tones[i].length + 10 * kSamplesPerMs;
  }
  sc.items[0].end = t;
  return renderScene(sc, seed);
}

// The duration score of the phrase's true phone level: one entry per tone,
// its frames those whose 10 ms centre falls inside the tone.
std::int32_t trueDurationScore(const Stream& s, const nn_descript3* names) {
  alignTrace* level = alignTrace_create(3, false);
  for (std::uint32_t i = 0; i < 3; ++i) {
    const Tone& t = s.scene.tones[i];
    level->labelIndex[i] = static_cast<std::uint16_t>(t.phone);
    level->startFrame[i] = static_cast<std::uint16_t>((t.start + 80) / 160);
    level->endFrame[i] = static_cast<std::uint16_t>((t.start + t.length + 80) / 160);
  }
  const std::int32_t score = durationScore(level, names, 10);
  freeAlignmentLevel(level);
  return score;
}

// With durations recorded (store flag 1), collection runs a search built on
// the device, whose phone level holds the phrase's phones: the duration score
// of each field's best spot is that of the phrase's true timing, 0 for phones
// of even length and far below for uneven ones. The operating-point search
// then finds a duration weight with which more of the evenly timed phrases
// pass, none of the unevenly timed ones, than any threshold alone lets pass.
TEST(TuneCollectTone, DurationScoresComeFromThePhraseTimingOnARealPhoneLevel) {
  tonetune::ToneTune tt;
  ASSERT_NO_FATAL_FAILURE(tt.open());
  FastSearch* d = tt.tune->search;
  const char* texts[] = {tonetune::kPhrase};
  const std::int16_t levels[] = {-256, -192, -160, -128, -96, -64};
  const std::uint16_t garbage[] = {0, 50, 100};
  ErrorStatus st{};
  kvrtest::StorePtr s(Tune_createFromSearch(d, 10240, 0, 1, texts, 6, levels, 3, garbage, 65536, 1024, 0,
                                            kTuneFlagDurations, &st));
  ASSERT_TRUE(s) << st.text;
  // Out-of-vocabulary fields of 8 s each: enough background for false
  // accepts to count in the rates.
  struct Field {
    std::vector<double> ms;
    bool inVocabulary;
  } fields[] = {
      {{200, 200, 200}, true}, {{150, 250, 180}, true}, {{120, 120, 120}, true}, {{300, 300, 300}, true},
      {{120, 300, 120}, false}, {{300, 120, 300}, false},
  };
  const mfccdd_iconstant5* fc = tt.run.recog()->modelInfo->featConst;
  const usearch_garbages6& level = s->phrases[0].garbageLevels[2];
  std::uint32_t k = 0;
  for (const Field& f : fields) {
    SCOPED_TRACE("field " + std::to_string(k));
    const Stream stream = timedPhrase(f.ms, 3, f.inVocabulary ? 3 : 8);
    std::uint32_t count = 0;
    const auto features = streamFeatures(fc, stream.samples.data(), stream.samples.size(), kLargestPiece, &count);
    std::vector<const std::int16_t*> rows;
    for (std::uint32_t i = 0; i < count; ++i) rows.push_back(features.data() + std::size_t{i} * 3u * fc->numCep);
    const std::string name = "f" + std::to_string(k++);
    Tune_addData(s.get(), d, tt.run.recog()->runtime,
                 {.name = name.c_str(),
                  .phrase = f.inVocabulary ? tonetune::kPhrase : "",
                  .frameCount = count,
                  .frames = rows.data(),
                  .delayMs = tonetune::kDelayMs},
                 &st);
    ASSERT_EQ(st.code, 0) << st.text;
    const std::int32_t r = level.fileRecordIndex[level.nFileSlots - 1];
    ASSERT_GE(r, 0) << "the phrase was spotted";
    const usearch_fileSpots3& spots = level.records[r];
    std::uint32_t best = 0;
    for (std::uint32_t i = 1; i < spots.nSpots; ++i)
      if (spots.relScores[i] > spots.relScores[best]) best = i;
    const std::int32_t truth = trueDurationScore(stream, s->namesObject);
    EXPECT_EQ(static_cast<std::int16_t>(spots.durationScores[best]), truth);
    if (f.inVocabulary)
      EXPECT_GE(truth, -100);
    else
      EXPECT_LE(truth, -300);
  }

  // The settings closest to no errors at all, with and without the duration rule.
  const TuneStore* stores[] = {s.get()};
  const std::int32_t member = 0, size = 1;
  const std::int32_t* members[] = {&member};
  const FrontierGroups groups{1, &size, members};
  const FrontierTargets target{0, 0, kFrontierFaBound, kFrontierFrBound};
  std::uint16_t li = 0, gi = 0, pc = 0;
  std::uint32_t fa = 0, fr = 0, faPlain = 0, frPlain = 0;
  ASSERT_EQ(Frontier_build(stores, 1, groups, &li, &gi, &pc, tonetune::kDelayMs, target, &fa, &fr, false), 1);
  EXPECT_GT(pc, 0);
  s->flags &= static_cast<std::uint16_t>(~kTuneFlagDurations);
  ASSERT_EQ(Frontier_build(stores, 1, groups, &li, &gi, &pc, tonetune::kDelayMs, target, &faPlain, &frPlain, false),
            1);
  EXPECT_EQ(fa, 0u);
  EXPECT_EQ(faPlain, 0u);
  EXPECT_LT(fr, frPlain);
}

}  // namespace
}  // namespace kvr
