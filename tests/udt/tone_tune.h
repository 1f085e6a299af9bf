// The tone task's phrase as a tune object on the committed spotting search,
// with the streams the tuning tests collect from and spot on.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recog/recog.h"
#include "support/tone_run.h"
#include "support/tone_task.h"
#include "udt/tune_collect.h"
#include "udt/tune_object.h"

namespace kvr::tonetune {

using namespace kvrtest::tone;

// The tone task's phrase as a tune object: "abc" with optional short pauses
// between its phones, the delay of the committed spotting search, candidate
// thresholds around its entry score and three garbage values.
inline constexpr const char* kPhrase = "abc";
inline constexpr const char* kPronun = "a [.pau,0,60] b [.pau,0,60] c";
inline constexpr std::uint16_t kDelayMs = 200;
// The tuned search's absolute beam in natural-log units: its floor is
// -32 x 320, 320 natural-log units down.
inline constexpr float kScoreOffset = 320.0f;

// Out-of-vocabulary material: the other orders, the partial phrases and a distractor.
inline const char* const kOthers[] = {"cba", "ab", "", "bc", "bac"};

inline Stream phraseStream(std::uint32_t seed) {
  Random rng(seed);
  Scene sc = emptyScene(16000 * 3, Background::kPink, -50.0);
  addItem(sc, rng, kPhrase, 16000);
  return renderScene(sc, seed);
}

inline Stream othersStream(std::uint32_t seed) {
  Random rng(seed);
  Scene sc = emptyScene(16000 * 7, Background::kPink, -50.0);
  for (int k = 0; k < 5; ++k) addItem(sc, rng, kOthers[k], 4800 + k * 20800);
  return renderScene(sc, seed);
}

// A stream with two phrases among the other items, 1.3 s apart.
inline Stream mixedStream() {
  Random rng(99);
  Scene sc = emptyScene(16000 * 14, Background::kPink, -50.0);
  const char* items[] = {"cba", "ab", "abc", "", "bc", "bac", "acb", "abc", "ab", "bc"};
  for (int k = 0; k < 10; ++k) addItem(sc, rng, items[k], 4800 + k * 20800);
  return renderScene(sc, 5);
}

struct ToneTune {
  ToneRun run;
  kvrTune_t* tune = nullptr;

  ~ToneTune() { kvrTuneDestroy(tune); }

  void open(std::int32_t memoryLimit = 1 << 20, const char* pronunciation = kPronun) {
    ASSERT_TRUE(run.open("spot-abc.raw")) << run.error();
    const char* phrases[] = {kPhrase};
    const char* words[] = {kPhrase};
    const char* prons[] = {pronunciation};
    const std::int16_t levels[] = {-256, -192, -160, -128, -96, -64};
    const std::uint16_t garbage[] = {0, 50, 100};
    tune = kvrTuneCreate(run.session(), run.recog(), nullptr, 0, phrases, 1, words, prons, 1, 6, levels, 3, garbage,
                         kDelayMs, memoryLimit, kScoreOffset);
    ASSERT_TRUE(tune) << kvrGetLastError(run.session());
  }

  // One field through the tuning search, recorded as the data calls record it.
  void add(const Stream& s, const char* phrase, const std::string& name) {
    const mfccdd_iconstant5* fc = run.recog()->modelInfo->featConst;
    std::uint32_t count = 0;
    const auto f = streamFeatures(fc, s.samples.data(), s.samples.size(), kLargestPiece, &count);
    std::vector<const std::int16_t*> rows;
    for (std::uint32_t i = 0; i < count; ++i) rows.push_back(f.data() + std::size_t{i} * 3u * fc->numCep);
    ErrorStatus st{};
    Tune_addData(tune->record->store, tune->search, run.recog()->runtime,
                 {.name = name.c_str(),
                  .phrase = phrase,
                  .frameCount = count,
                  .frames = rows.data(),
                  .delayMs = tune->record->delay},
                 &st);
    ASSERT_EQ(st.code, 0) << st.text;
    ASSERT_TRUE(tuneListAppend(tuneAddedList(tune->record), name.c_str()));
  }

  // Three phrase fields and three fields of other items.
  void collect() {
    for (std::uint32_t k = 1; k <= 3; ++k) {
      add(phraseStream(k), kPhrase, "iv" + std::to_string(k));
      add(othersStream(10 + k), "", "oov" + std::to_string(k));
    }
  }

  // Spots of the tuned search at a sensitivity on a stream, through the pipe.
  std::vector<Spot> spotWith(kvrTune_t* t, std::uint8_t sensitivity, const Stream& s, pronuns_t* pronun = nullptr) {
    std::vector<Spot> spots;
    kvrSearch_t* search = kvrTuneCreateSearch(run.session(), t, run.recog(), pronun, sensitivity, 0);
    EXPECT_TRUE(search) << kvrGetLastError(run.session());
    if (!search) return spots;
    EXPECT_EQ(kvrRecogInit(run.session(), run.recog(), search, 0), 1) << kvrGetLastError(run.session());
    EXPECT_TRUE(run.spot(s.samples, 1600, &spots)) << run.error();
    kvrRecogInit(run.session(), run.recog(), nullptr, 0);
    kvrSearchDestroy(search);
    return spots;
  }
};

// Whether a spot overlaps an item of the given text.
inline bool overlapsItem(const Stream& s, const Spot& sp, const std::string& text) {
  for (const Item& it : s.scene.items)
    if (it.text == text && sp.startMs * 16 < it.end && sp.endMs * 16 > it.start) return true;
  return false;
}

// Spots that overlap no phrase item of the scene.
inline std::size_t falseSpots(const Stream& s, const std::vector<Spot>& spots) {
  std::size_t n = 0;
  for (const Spot& sp : spots) n += overlapsItem(s, sp, kPhrase) ? 0 : 1;
  return n;
}

// Spots that overlap an item of the given text.
inline std::size_t spotsOn(const Stream& s, const std::vector<Spot>& spots, const std::string& text) {
  std::size_t n = 0;
  for (const Spot& sp : spots) n += overlapsItem(s, sp, text) ? 1 : 0;
  return n;
}

inline std::vector<std::string> phrasesOf(kvrSession_t* session, kvrTune_t* t) {
  std::uint16_t n = 0;
  char** texts = nullptr;
  std::vector<std::string> out;
  if (kvrTuneGetPhrases(session, t, &n, &texts) != 1) return {"(failed)"};
  for (std::uint16_t i = 0; i < n; ++i) {
    out.push_back(texts[i]);
    kvrFree(texts[i]);
  }
  kvrFree(texts);
  return out;
}

inline std::vector<std::string> fieldsOf(kvrSession_t* session, kvrTune_t* t) {
  std::uint32_t n = 0;
  char** names = kvrTuneListFields(session, t, &n);
  std::vector<std::string> out;
  for (std::uint32_t i = 0; names && i < n; ++i) {
    out.push_back(names[i]);
    kvrFree(names[i]);
  }
  kvrFree(names);
  return out;
}

}  // namespace kvr::tonetune
