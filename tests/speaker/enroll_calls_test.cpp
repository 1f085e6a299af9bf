// Enrollment and the enrolled search through the public calls on the tone
// task: three voices of the tone phrase enrol, the enrolled recogniser names
// who spoke and scores impostors lower, and the pair survives saving.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "kvr.h"
#include "recog/csearch.h"
#include "recog/recog.h"
#include "recog/search.h"
#include "speaker/antidata.h"
#include "speaker/base/speaker_free.h"
#include "speaker/speaker_object.h"
#include "support/model_builder.h"
#include "support/speaker_support.h"
#include "support/temp_dir.h"
#include "support/tone_recog_test.h"

namespace {

namespace tone = kvrtest::tone;
using kvrtest::voicedRecording;

// Voices inside the tone model's classes; the impostors are never enrolled.
constexpr double kVoices[3] = {0.92, 1.0, 1.08};
// Anti-speaker (background) voices lie further out.
constexpr double kImpostors[2] = {0.86, 1.14};
constexpr double kAnti[2] = {0.75, 1.3};
const char* const kNames[3] = {"ann", "bob", "cat"};
constexpr std::uint32_t kTakes = 4;

std::uint32_t seedOf(std::size_t voice, std::uint32_t take) { return static_cast<std::uint32_t>(100 * (voice + 1) + take); }

// What the enrolled recogniser makes of one recording.
struct Heard {
  std::string text;
  float sv = -1000.0f;
};

struct Enrollment : kvrtest::ToneRecogTest {
  kvrtest::TempDir dir;
  std::vector<tone::Stream> audio;          // kTakes per voice, voice after voice
  std::vector<udtEnrollment_t> recordings;  // the same
  kvrUser_t users[3] = {};

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ToneRecogTest::SetUp());
    ASSERT_EQ(kvrPhrasespotConfigSet(s, r, run.search(), PS_DELAY, 150.0f), 1) << error();
    ASSERT_EQ(kvrSpeakerInit(s, r, 1, 8), 1) << error();
    ASSERT_NO_FATAL_FAILURE(readAntiData());
    for (std::size_t v = 0; v < 3; ++v)
      for (std::uint32_t t = 0; t < kTakes; ++t) audio.push_back(voicedRecording(seedOf(v, t), kVoices[v]));
    recordings.resize(audio.size());
    for (std::size_t i = 0; i < audio.size(); ++i) {
      recordings[i].samples = audio[i].samples.data();
      recordings[i].numSamples = audio[i].samples.size();
    }
    for (std::size_t v = 0; v < 3; ++v) users[v] = {kNames[v], nullptr, kTakes, &recordings[v * kTakes], nullptr, nullptr};
  }

  // Anti-speaker data of two other voices, read as a caller reads its file.
  void readAntiData() {
    kvr::speaker_speaker6* scratch = kvr::Speaker_create(kvr::kAntiSubject, 1, 500, 10, 39);
    ASSERT_TRUE(kvrtest::addToneAntiData(scratch, kvrtest::toneModel(nullptr), r->modelInfo->names, r->boundFast,
                                         {kAnti[0], kAnti[1]}, 40, 3));
    kvrtest::ModelFile f;
    f.antiData(kvr::antiData_copy(scratch->antiData));
    kvr::Speaker_destroy(scratch);
    const std::string path = dir.file("anti.raw");
    ASSERT_TRUE(f.write(path));
    ASSERT_EQ(kvrSpeakerReadAntiSpeakerData(s, r, path.c_str()), 1) << error();
  }

  Heard hear(kvrRecog_t* rec, const tone::Stream& st) {
    Heard h;
    if (kvrRecogReset(s, rec) != 1) return h;
    for (std::size_t at = 0; at < st.samples.size(); at += 160) {
      std::uint16_t state = 0;
      const std::size_t n = std::min<std::size_t>(160, st.samples.size() - at);
      if (kvrRecogPipe(s, rec, n, st.samples.data() + at, 2, &state) != 1) return h;
      if (state == 3) {
        char* text = nullptr;
        if (kvrRecogResult(s, rec, nullptr, &text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == 1 && text)
          h.text = text;
        h.sv = kvrRecogSVscore(s, rec);
        return h;
      }
    }
    return h;
  }

  // Held-out recordings of the enrolled voices, then the impostors'.
  std::vector<Heard> hearAll(kvrRecog_t* rec) {
    std::vector<Heard> out;
    for (std::size_t v = 0; v < 3; ++v)
      for (std::uint32_t t = 0; t < 4; ++t) out.push_back(hear(rec, voicedRecording(seedOf(v, 50 + t), kVoices[v])));
    for (std::size_t v = 0; v < 2; ++v)
      for (std::uint32_t t = 0; t < 4; ++t) out.push_back(hear(rec, voicedRecording(seedOf(7 + v, t), kImpostors[v])));
    return out;
  }
};

TEST_F(Enrollment, TheEnrolledRecogniserNamesTheSpeakerAndScoresImpostorsLower) {
  kvrSearch_t* search = nullptr;
  kvrRecog_t* enrolled = nullptr;
  ASSERT_EQ(kvrSpeakerEnroll(s, r, nullptr, nullptr, 3, users, &search, &enrolled), 1) << error();
  ASSERT_TRUE(search && enrolled);
  // Subjects: the anti-speaker one and one per user.
  uint16_t* ids = nullptr;
  uint16_t n = 0;
  kvrSpeakerList(s, r, 1, &ids, &n);
  std::vector<uint16_t> list(ids, ids + n);
  kvrFree(ids);
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<uint16_t>{1, 2, 3, kvr::kAntiSubject}));

  ASSERT_EQ(kvrRecogInit(s, enrolled, search, RECOG_KEEP_WAVE_WORD_PHONEME), 1) << error();
  const std::vector<Heard> heard = hearAll(enrolled);
  int right = 0;
  std::vector<double> trueMean(3, 0.0);
  for (std::size_t v = 0; v < 3; ++v)
    for (std::size_t t = 0; t < 4; ++t) {
      const Heard& h = heard[v * 4 + t];
      right += h.text == kNames[v] ? 1 : 0;
      trueMean[v] += h.sv / 4.0;
      EXPECT_GE(h.sv, 0.0f) << v << " " << t << " " << h.text;
    }
  EXPECT_GE(right, 10);
  const double meanOfTrue = std::accumulate(trueMean.begin(), trueMean.end(), 0.0) / 3.0;
  const double lowestTrue = *std::min_element(trueMean.begin(), trueMean.end());
  // Impostors are mostly not spotted at all; those spotted score lower.
  double impostorMean = 0.0;
  int impostorSpots = 0;
  for (std::size_t i = 12; i < heard.size(); ++i) {
    if (heard[i].text.empty()) continue;
    EXPECT_LT(heard[i].sv, meanOfTrue) << i << " " << heard[i].text;
    impostorMean += heard[i].sv;
    ++impostorSpots;
  }
  if (impostorSpots > 0) impostorMean /= impostorSpots;
  EXPECT_LT(impostorMean, lowestTrue);

  // Saved and loaded back, the pair hears the same.
  const std::string sp = dir.file("enrolled-search.raw"), rp = dir.file("enrolled-recog.raw");
  ASSERT_EQ(kvrSpeakerSaveRecogToFile(s, search, enrolled, sp.c_str(), rp.c_str()), 1) << error();
  kvrRecog_t* loaded = kvrRecogCreateFromFile(s, rp.c_str(), 160, 0, 0);
  ASSERT_NE(loaded, nullptr) << error();
  kvrSearch_t* loadedSearch = kvrSearchCreateFromFile(s, loaded, sp.c_str(), 0);
  ASSERT_NE(loadedSearch, nullptr) << error();
  ASSERT_EQ(kvrRecogInit(s, loaded, loadedSearch, RECOG_KEEP_WAVE_WORD_PHONEME), 1) << error();
  const std::vector<Heard> again = hearAll(loaded);
  ASSERT_EQ(again.size(), heard.size());
  for (std::size_t i = 0; i < heard.size(); ++i) {
    EXPECT_EQ(again[i].text, heard[i].text) << i;
    EXPECT_EQ(again[i].sv, heard[i].sv) << i;
  }
  kvrRecogDestroy(loaded);
  kvrSearchDestroy(loadedSearch);
  kvrRecogDestroy(enrolled);
  kvrSearchDestroy(search);
}

}  // namespace
