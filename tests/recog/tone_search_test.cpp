// The committed tone searches (models/tone/spot-abc.raw and list-abc.raw,
// made by tools/make_tone_searches.cpp) load for the committed tone model
// through the public calls and give the decoders the values they were made
// with: the spotting search its delay, spot parameter, entry score and nota
// map; the word list its words; both the model's names signature.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "acoustic/names.h"
#include "kvr.h"
#include "recog/fastsearch.h"
#include "recog/generalsearch.h"
#include "recog/recog.h"
#include "recog/search.h"
#include "support/tone_model.h"

namespace {

using namespace kvr;

std::string tonePath(const char* name) { return std::string(KVR_SOURCE_DIR) + "/models/tone/" + name; }

class ToneSearches : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = kvrSessionCreate();
    recog_ = kvrRecogCreateFromFile(session_, kvrtest::tone::committedModelPath().c_str(), 480, 0, 0);
    ASSERT_NE(recog_, nullptr) << kvrGetLastError(session_);
  }
  void TearDown() override {
    kvrRecogDestroy(recog_);
    kvrSearchDestroy(search_);
    kvrSessionDestroy(session_);
  }
  void load(const char* name) {
    search_ = kvrSearchCreateFromFile(session_, recog_, tonePath(name).c_str(), 5);
    ASSERT_NE(search_, nullptr) << kvrGetLastError(session_);
  }
  std::vector<std::string> phrases() {
    char** list = nullptr;
    std::uint16_t count = 0;
    EXPECT_EQ(kvrSearchPhrases(session_, search_, &list, &count), 1) << kvrGetLastError(session_);
    std::vector<std::string> out;
    for (std::uint16_t i = 0; list && i < count; ++i) out.emplace_back(list[i]);
    kvrFree(list);
    return out;
  }
  const nn_descript3* names() const { return recog_->modelInfo->names; }

  kvrSession_t* session_ = nullptr;
  kvrRecog_t* recog_ = nullptr;
  kvrSearch_t* search_ = nullptr;
};

TEST_F(ToneSearches, SpottingSearchCarriesItsDecisionValues) {
  load("spot-abc.raw");
  ASSERT_NE(search_->fast, nullptr);
  EXPECT_EQ(search_->general, nullptr);
  const FastSearch* d = search_->fast;
  const searchfC* s = d->search;
  // The raw pair: 200 ms delay (20 frames of 10 ms), overstay factor 0.05.
  EXPECT_EQ(recog_->delayMs, 200u);
  EXPECT_EQ(d->delay, 20u);
  EXPECT_EQ(d->overstayPenalty, static_cast<std::int16_t>(std::floor(32.0 * std::log(0.05) + 0.5)));
  // Checked against the model's names object, which the decoder then keeps.
  ASSERT_EQ(s->netCount, 1u);
  EXPECT_EQ(s->namesCrcs[0], Descript3_crc(names()));
  EXPECT_EQ(d->names[0], names());
  // One entry, the first phone, needing 16 frames of 8 (garbage -256 >> 5).
  ASSERT_EQ(s->entryCount, 1u);
  ASSERT_EQ(s->entryScoreCount, 1u);
  EXPECT_EQ(s->entryScores[0], -128);
  EXPECT_EQ(s->amodels[s->stateAmodel[s->entryStates[0]]].model, 0u);  // "a"
  ASSERT_EQ(s->exitCount, 1u);
  EXPECT_EQ(s->amodels[s->stateAmodel[s->exitStates[0]]].model, 2u);  // "c"
  EXPECT_EQ(s->exitWeightCount, 0u);
  ASSERT_EQ(s->notaMapCount, 1u);
  EXPECT_EQ(s->notaMap[0], 0u);
  EXPECT_EQ(s->flags, 8u);
  EXPECT_EQ(s->modelCount, names()->nModels);
  // Every state is a phone or an in-phrase pause of at most 6 frames.
  for (std::uint32_t q = 0; q < s->stateCount; ++q) {
    const usearch_amodel& a = s->amodels[s->stateAmodel[q]];
    if (a.model == 3) {
      EXPECT_EQ(a.minDur, 1u);
      EXPECT_EQ(a.maxDur, 6u);
    } else {
      EXPECT_EQ(a.minDur, 8u);
      EXPECT_EQ(a.maxDur, 40u);
    }
  }
  EXPECT_EQ(s->stateCount, 5u);
  EXPECT_EQ(phrases(), (std::vector<std::string>{"abc"}));
  EXPECT_EQ(kvrRecogInit(session_, recog_, search_, 4), 1) << kvrGetLastError(session_);
  EXPECT_EQ(recog_->boundFast, search_->fast);
}

TEST_F(ToneSearches, WordListSearchRunsOnTheGeneralDecoder) {
  load("list-abc.raw");
  ASSERT_NE(search_->general, nullptr);
  EXPECT_EQ(search_->fast, nullptr);
  const searchfC* s = search_->general->search;
  EXPECT_EQ(s->namesCrcs[0], Descript3_crc(names()));
  EXPECT_EQ(s->entryScoreCount, 0u);
  EXPECT_EQ(s->notaMapCount, 0u);
  // The three words, then the unnamed word that the trailing pause leads to.
  EXPECT_EQ(phrases(), (std::vector<std::string>{"abc", "cba", "bac", ""}));
  // Leading pause and each word's first phone; each word's last phone and the trailing pause.
  EXPECT_EQ(s->entryCount, 4u);
  EXPECT_EQ(s->exitCount, 4u);
  EXPECT_EQ(s->stateCount, 2u + 3u * 5u);
  EXPECT_EQ(kvrRecogInit(session_, recog_, search_, 4), 1) << kvrGetLastError(session_);
  EXPECT_EQ(recog_->boundGeneral, search_->general);
}

}  // namespace
