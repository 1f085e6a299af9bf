#include "speaker/enroll_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/heap.h"
#include "speaker/base/recordings.h"
#include "speaker/base/speaker_free.h"
#include "speaker/features.h"
#include "speaker/speaker_object.h"
#include "support/log_capture.h"
#include "support/phoneme_support.h"
#include "support/speaker_support.h"

namespace kvr {
namespace {

using kvrtest::Frames;
using kvrtest::takeRows;
namespace tone = kvrtest::tone;

const tone::ModelFile& model() {
  std::string why;
  const tone::ModelFile& m = kvrtest::toneModel(&why);
  EXPECT_NE(m.names(), nullptr) << why;
  return m;
}

std::uint16_t featDimOf(const tone::ModelFile& m) { return static_cast<std::uint16_t>(3 * m.constants()->numCep); }

// The phrase as getFeatsFromWaveform cuts it: what a stored recording must hold.
struct Reference {
  Frames rows;
  alignTrace* level[3] = {nullptr, nullptr, nullptr};
  std::uint32_t startMs = 0;
  ~Reference() {
    for (alignTrace* l : level) alignTrace_destroy(l);
  }
};

void align(const tone::ModelFile& m, const FastSearch* decoder, const std::vector<std::int16_t>& samples,
           Reference* ref) {
  std::int16_t** rows = nullptr;
  std::uint32_t frames = 0;
  std::uint16_t dim = 0;
  ASSERT_EQ(getFeatsFromWaveform(m.constants(), nullptr, m.net(), decoder, kAlignPhrasespot, samples.data(),
                                 static_cast<std::uint32_t>(samples.size()), &rows, &frames, &dim, &ref->level[0],
                                 &ref->level[1], &ref->level[2], &ref->startMs),
            1);
  ASSERT_TRUE(rows && ref->level[2]);
  ref->rows = takeRows(rows, frames, dim);
}

TEST(StoreFeatsFromWaveform, StoresThePhraseFramesLabelledByModelAndHandsOutMilliseconds) {
  const tone::ModelFile& m = model();
  ASSERT_TRUE(m.net());
  kvrtest::ToneAlignSearch fa(m);
  ASSERT_TRUE(fa.decoder);
  const tone::Stream s = kvrtest::abcToneRecording(4);
  Reference ref;
  align(m, fa.decoder, s.samples, &ref);
  const alignTrace* lv = ref.level[2];

  speaker_speaker6* sp = Speaker_create(1, 2, 500, 10, static_cast<std::int16_t>(featDimOf(m)));
  ASSERT_NE(sp, nullptr);
  alignTrace *word = nullptr, *phone = nullptr, *level = nullptr;
  ASSERT_EQ(Speaker_storeFeatsFromWaveform(sp, 1, m.constants(), nullptr, m.net(), fa.decoder, kAlignPhrasespot,
                                           s.samples.data(), static_cast<std::uint32_t>(s.samples.size()), 0, &word,
                                           &phone, &level, kNoMixSnr),
            1);
  ASSERT_EQ(sp->subjects[0].numFiles, 1u);
  const speaker_speakerVecShort1& rec = sp->subjects[0].recordings[0];

  // Score: the model-level scores of a, b and c; the pauses do not count.
  std::int32_t want = 0;
  for (std::uint32_t i = 0; i < lv->count; ++i)
    if (std::string(lv->labelText[i]).rfind(".pau", 0) != 0) want += lv->scores[i];
  EXPECT_EQ(rec.score, static_cast<std::int16_t>(want));

  // Every phrase frame once, its model-level category first.
  const std::uint32_t width = ref.rows.dim + 1u, n = lv->endFrame[lv->count - 1] - lv->startFrame[0];
  ASSERT_EQ(rec.numValues, n * width);
  for (std::uint32_t seg = 0; seg < lv->count; ++seg)
    for (std::uint32_t f = lv->startFrame[seg]; f < lv->endFrame[seg]; ++f) {
      const std::int16_t* row = rec.values + std::size_t{f - lv->startFrame[0]} * width;
      ASSERT_EQ(row[0], static_cast<std::int16_t>(lv->labelIndex[seg])) << f;
      ASSERT_TRUE(std::equal(row + 1, row + width, ref.rows.row(f))) << f;
    }

  // The levels come out in milliseconds of the recording (10 ms frames).
  const alignTrace* got[3] = {word, phone, level};
  for (int l = 0; l < 3; ++l) {
    ASSERT_NE(got[l], nullptr) << l;
    ASSERT_EQ(got[l]->count, ref.level[l]->count) << l;
    for (std::uint32_t i = 0; i < got[l]->count; ++i) {
      EXPECT_EQ(got[l]->startFrame[i], ref.level[l]->startFrame[i] * 10u + ref.startMs) << l << " " << i;
      EXPECT_EQ(got[l]->endFrame[i], ref.level[l]->endFrame[i] * 10u + ref.startMs) << l << " " << i;
    }
  }
  for (const alignTrace* l : got) alignTrace_destroy(const_cast<alignTrace*>(l));

  // With noise mixed in the phrase is stored from the noisy recording: a
  // second slot with frames of the same width that differ from the clean ones.
  ASSERT_EQ(Speaker_storeFeatsFromWaveform(sp, 1, m.constants(), nullptr, m.net(), fa.decoder, kAlignPhrasespot,
                                           s.samples.data(), static_cast<std::uint32_t>(s.samples.size()), 0, nullptr,
                                           nullptr, nullptr, 5.0f),
            1);
  ASSERT_EQ(sp->subjects[0].numFiles, 2u);
  const speaker_speakerVecShort1& noisy = sp->subjects[0].recordings[1];
  ASSERT_GT(noisy.numValues, 0u);
  EXPECT_EQ(noisy.numValues % width, 0u);
  EXPECT_NE(std::vector<std::int16_t>(noisy.values, noisy.values + std::min(noisy.numValues, rec.numValues)),
            std::vector<std::int16_t>(rec.values, rec.values + std::min(noisy.numValues, rec.numValues)));
  Speaker_destroy(sp);
}

// A full subject whose only slot scores higher keeps it: the call warns and
// still reports success.
TEST(StoreFeatsFromWaveform, AScoreTooLowToReplaceASlotIsDeclinedNotFailed) {
  const tone::ModelFile& m = model();
  kvrtest::ToneAlignSearch fa(m);
  ASSERT_TRUE(fa.decoder);
  const tone::Stream s = kvrtest::abcToneRecording(2);
  speaker_speaker6* sp = Speaker_create(1, 1, 500, 10, static_cast<std::int16_t>(featDimOf(m)));
  const std::int16_t row[1] = {0};
  const std::int16_t* rows[1] = {row};
  const std::uint16_t cat = 0;
  ASSERT_EQ(Speaker_saveLastRecording(sp, 1, 1, 0, rows, &cat, 30000, 0), 1);
  kvrtest::LogCapture log;
  alignTrace* word = nullptr;
  EXPECT_EQ(Speaker_storeFeatsFromWaveform(sp, 1, m.constants(), nullptr, m.net(), fa.decoder, kAlignPhrasespot,
                                           s.samples.data(), static_cast<std::uint32_t>(s.samples.size()), 0, &word,
                                           nullptr, nullptr, kNoMixSnr),
            1);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"Warning: score not high enough; not storing\n"}));
  EXPECT_NE(word, nullptr);  // the alignment is still handed out
  alignTrace_destroy(word);
  EXPECT_EQ(sp->subjects[0].recordings[0].score, 30000);
  EXPECT_EQ(sp->subjects[0].recordings[0].numValues, 1u);
  Speaker_destroy(sp);
}

TEST(StoreFeatsFromWaveform, RefusalsLogTheirTextAndHandNothingOut) {
  const tone::ModelFile& m = model();
  kvrtest::ToneAlignSearch fa(m);
  ASSERT_TRUE(fa.decoder);
  const tone::Stream s = kvrtest::abcToneRecording(1);
  speaker_speaker6* sp = Speaker_create(1, 2, 500, 10, static_cast<std::int16_t>(featDimOf(m)));
  FastSearch noSearch = *fa.decoder;
  noSearch.search = nullptr;
  const auto n = static_cast<std::uint32_t>(s.samples.size());
  struct Case {
    const char* what;
    speaker_speaker6* speaker;
    std::uint16_t subject;
    const FastSearch* decoder;
    std::uint32_t samples;
    int result;
    const char* log;  // first line logged
  } cases[] = {
      {"no speaker", nullptr, 1, fa.decoder, n, 0, "Error: storeFeatsFromWaveform() called with NULL spkr\n"},
      {"unknown subject", sp, 9, fa.decoder, n, 0, "Error: subject ID 9 not found in speaker object\n"},
      {"no decoder", sp, 1, nullptr, n, 0, "Error: number of acoustic models, 0, not equal to 1\n"},
      {"decoder without search", sp, 1, &noSearch, n, 0, "Error: number of acoustic models, 0, not equal to 1\n"},
      {"empty waveform", sp, 1, fa.decoder, 0, kWaveEmpty, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvrtest::LogCapture log;
    alignTrace *word = reinterpret_cast<alignTrace*>(1), *phone = word, *level = word;
    EXPECT_EQ(Speaker_storeFeatsFromWaveform(c.speaker, c.subject, m.constants(), nullptr, m.net(), c.decoder,
                                             kAlignPhrasespot, s.samples.data(), c.samples, 0, &word, &phone, &level,
                                             20.0f),
              c.result);
    EXPECT_EQ(word, nullptr);
    EXPECT_EQ(phone, nullptr);
    EXPECT_EQ(level, nullptr);
    if (c.log) {
      ASSERT_FALSE(log.texts().empty());
      EXPECT_EQ(log.texts()[0], c.log);
    }
  }
  EXPECT_EQ(sp->subjects[0].numFiles, 0u);
  Speaker_destroy(sp);
}

TEST(BuiltinNoise, IsTheSameOnEveryCallAndNotSilent) {
  std::int16_t* a = builtinNoiseB();
  std::int16_t* b = builtinNoiseB();
  EXPECT_TRUE(std::equal(a, a + kBuiltinNoiseSamples, b));
  std::int64_t energy = 0;
  for (std::uint32_t i = 0; i < kBuiltinNoiseSamples; ++i) energy += std::int64_t{a[i]} * a[i];
  EXPECT_GT(energy / kBuiltinNoiseSamples, 10000);
  DBFree(a);
  DBFree(b);
}

}  // namespace
}  // namespace kvr
