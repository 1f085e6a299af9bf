#include "speaker/enroll_store.h"

#include <gtest/gtest.h>

#include <functional>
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
  // The next store may move the slots.
  const std::vector<std::int16_t> clean(rec.values, rec.values + rec.numValues);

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
  const std::size_t both = std::min<std::size_t>(noisy.numValues, clean.size());
  EXPECT_NE(std::vector<std::int16_t>(noisy.values, noisy.values + both),
            std::vector<std::int16_t>(clean.begin(), clean.begin() + static_cast<std::ptrdiff_t>(both)));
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

// Three recordings of "a b c" and the call's fixed arguments.
struct Choosing {
  const tone::ModelFile& m = model();
  std::vector<tone::Stream> streams;
  std::vector<const std::int16_t*> wavs;
  std::vector<std::uint32_t> counts;
  Choosing() {
    for (std::uint32_t seed = 1; seed <= 3; ++seed) streams.push_back(kvrtest::abcToneRecording(seed));
    for (const tone::Stream& s : streams) {
      wavs.push_back(s.samples.data());
      counts.push_back(static_cast<std::uint32_t>(s.samples.size()));
    }
  }
  char* choose(const std::vector<const char*>& prons, speaker_speaker6* sp = nullptr, std::uint16_t subject = 1,
               const mfccdd_iconstant5* constants = nullptr, std::int16_t sanitize = 0) {
    return Speaker_selectBestPronAndStore(sp, subject, 0, 0, static_cast<std::int16_t>(wavs.size()), wavs.data(),
                                          counts.data(), nullptr, nullptr, static_cast<std::int16_t>(prons.size()),
                                          prons.data(), constants ? constants : m.constants(), m.names(), m.net(),
                                          kvrtest::kToneAlignGarbage, 0, 0, 0, sanitize, 0, 0, 0,
                                          m.value(tone::kEarlyLeaveFactor), m.value(tone::kOverstayFactor), 20.0f);
  }
  std::string chosen(const std::vector<const char*>& prons) {
    char* t = choose(prons);
    std::string out = t ? t : "(none)";
    DBFree(t);
    return out;
  }
};

TEST(SelectBestPron, TheCandidateThatMatchesTheRecordingsWins) {
  Choosing c;
  ASSERT_TRUE(c.m.net());
  struct Case {
    std::vector<const char*> prons;
    const char* want;
  } cases[] = {
      {{"c b a", "a b c", "b c a"}, "a b c"},
      {{"a b c", "c b a"}, "a b c"},
      {{"b a c", "a b c"}, "a b c"},
  };
  for (const Case& k : cases) EXPECT_EQ(c.chosen(k.prons), k.want) << k.prons[0];
}

TEST(SelectBestPron, EqualTotalsGoToTheFirstCandidate) {
  Choosing c;
  // Two spellings of the same phone string build the same search.
  EXPECT_EQ(c.chosen({"a b c", "a  b  c"}), "a b c");
  EXPECT_EQ(c.chosen({"a  b  c", "a b c"}), "a  b  c");
}

TEST(SelectBestPron, StoresTheWinnersPhraseOfEveryRecording) {
  Choosing c;
  speaker_speaker6* sp = Speaker_create(1, 5, 500, 10, static_cast<std::int16_t>(featDimOf(c.m)));
  char* t = c.choose({"c b a", "a b c"}, sp);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "a b c");
  DBFree(t);
  ASSERT_EQ(sp->subjects[0].numFiles, 3u);
  const std::uint32_t width = featDimOf(c.m) + 1u;
  for (std::uint32_t w = 0; w < 3; ++w) {
    const speaker_speakerVecShort1& rec = sp->subjects[0].recordings[w];
    ASSERT_GT(rec.numValues, 0u) << w;
    ASSERT_EQ(rec.numValues % width, 0u) << w;
    // The phrase's categories run forward through a, b and c.
    std::int16_t last = -1;
    for (std::uint32_t f = 0; f < rec.numValues / width; ++f) {
      const std::int16_t cat = rec.values[f * width];
      EXPECT_GE(cat, last) << w << " " << f;
      last = cat;
    }
  }
  Speaker_destroy(sp);
}

TEST(SelectBestPron, ADeclinedSlotEndsTheStoringButStillReturnsTheChoice) {
  Choosing c;
  speaker_speaker6* sp = Speaker_create(1, 1, 500, 10, static_cast<std::int16_t>(featDimOf(c.m)));
  const std::int16_t row[1] = {0};
  const std::int16_t* rows[1] = {row};
  const std::uint16_t cat = 0;
  ASSERT_EQ(Speaker_saveLastRecording(sp, 1, 1, 0, rows, &cat, 30000, 0), 1);
  kvrtest::LogCapture log;
  char* t = c.choose({"a b c"}, sp);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "a b c");
  DBFree(t);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"Warning: score not high enough; not storing\n"}));
  EXPECT_EQ(sp->subjects[0].recordings[0].numValues, 1u);
  Speaker_destroy(sp);
}

TEST(SelectBestPron, RefusalsLogTheirTextAndReturnNothing) {
  Choosing c;
  speaker_speaker6* sp = Speaker_create(1, 5, 500, 10, static_cast<std::int16_t>(featDimOf(c.m)));
  mfccdd_iconstant5 slow = *c.m.constants();
  slow.sampleRate = 8000;
  struct Case {
    const char* what;
    std::function<char*()> call;
    const char* log;
  } cases[] = {
      {"unknown subject", [&] { return c.choose({"a b c"}, sp, 9); },
       "Error: subject ID 9 not found in speaker object\n"},
      {"no candidate", [&] { return c.choose({}); }, "Error: numWav=3 and numPron=0, neither can be <= 0\n"},
      {"no constants",
       [&] {
         const char* p = "a b c";
         return Speaker_selectBestPronAndStore(nullptr, 1, 0, 0, 1, c.wavs.data(), c.counts.data(), nullptr, nullptr, 1,
                                               &p, nullptr, c.m.names(), c.m.net(), 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 20);
       },
       "Error in imfccddInit((nil))\n"},
      {"NULL recording",
       [&] {
         const std::int16_t* w[2] = {c.wavs[0], nullptr};
         const char* p = "a b c";
         return Speaker_selectBestPronAndStore(nullptr, 1, 0, 0, 2, w, c.counts.data(), nullptr, nullptr, 1, &p,
                                               c.m.constants(), c.m.names(), c.m.net(), 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 20);
       },
       "Error: in list, wav[1] from 0...1 is NULL\n"},
      {"8000 Hz", [&] { return c.choose({"a b c"}, nullptr, 1, &slow); },
       "Error: Speaker_selectBestPronAndStore UDT requires 16K smp.frq"},
      {"no network",
       [&] {
         const char* p = "a b c";
         return Speaker_selectBestPronAndStore(nullptr, 1, 0, 0, 1, c.wavs.data(), c.counts.data(), nullptr, nullptr, 1,
                                               &p, c.m.constants(), c.m.names(), nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 20);
       },
       "Error in cnnInit((nil))\n"},
      {"empty candidate", [&] { return c.choose({"a b c", ""}); }, "Error: Speaker_selectBestPronAndStore: no pronun"},
      {"unknown phone", [&] { return c.choose({"a q c"}); }, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    kvrtest::LogCapture log;
    EXPECT_EQ(k.call(), nullptr);
    ASSERT_FALSE(log.texts().empty());
    if (k.log) EXPECT_EQ(log.texts()[0], k.log);
    else EXPECT_EQ(log.texts().back(), "Error creating search\n");
  }
  EXPECT_EQ(sp->subjects[0].numFiles, 0u);
  Speaker_destroy(sp);
}

// A recording whose speech span holds no frame yields no phrase end: no
// candidate can win.
TEST(SelectBestPron, NoPhraseEndInAnyRecordingMeansNoChoice) {
  Choosing c;
  const std::vector<std::uint32_t> at(3, 16000);
  const char* p[2] = {"a b c", "c b a"};
  EXPECT_EQ(Speaker_selectBestPronAndStore(nullptr, 1, 0, 0, 3, c.wavs.data(), c.counts.data(), at.data(), at.data(), 2, p,
                                           c.m.constants(), c.m.names(), c.m.net(), kvrtest::kToneAlignGarbage, 0, 0,
                                           0, 0, 0, 0, 0, c.m.value(tone::kEarlyLeaveFactor),
                                           c.m.value(tone::kOverstayFactor), 20.0f),
            nullptr);
  // One recording without a phrase end is enough to rule a candidate out.
  const std::vector<std::uint32_t> from{0, 0, 16000}, to{32000, 32000, 16000};
  EXPECT_EQ(Speaker_selectBestPronAndStore(nullptr, 1, 0, 0, 3, c.wavs.data(), c.counts.data(), from.data(), to.data(), 2,
                                           p, c.m.constants(), c.m.names(), c.m.net(), kvrtest::kToneAlignGarbage, 0,
                                           0, 0, 0, 0, 0, 0, c.m.value(tone::kEarlyLeaveFactor),
                                           c.m.value(tone::kOverstayFactor), 20.0f),
            nullptr);
}

// Recordings of `frames` rows whose first value tells (recording, frame).
struct ContrastFixture {
  static constexpr std::uint16_t kDim = kBackgroundDim;
  static constexpr std::uint16_t kContrast = 32769;
  const tone::ModelFile& m = model();
  kvrtest::ToneAlignSearch fa{m};
  speaker_speaker6* sp = Speaker_create(1, 5, 500, 10, kDim);
  std::vector<std::vector<std::int16_t>> values;
  std::vector<std::vector<const std::int16_t*>> rows;
  std::vector<ContrastSource> sources;
  std::vector<std::uint16_t> categories;  // of the search's states, last first
  ContrastFixture() {
    Speaker_addSubject(sp, kContrast);
    for (std::uint32_t s = fa.search->stateCount; s-- > 0;)
      if (fa.search->stateAmodel[s] < fa.search->amodelCount)
        categories.push_back(fa.search->amodels[fa.search->stateAmodel[s]].model);
  }
  ~ContrastFixture() { Speaker_destroy(sp); }
  void add(std::uint32_t frames, std::uint32_t begin, std::uint32_t end) {
    const auto r = static_cast<std::int16_t>(values.size());
    values.emplace_back(std::size_t{frames} * kDim, 0);
    for (std::uint32_t f = 0; f < frames; ++f)
      values.back()[std::size_t{f} * kDim] = static_cast<std::int16_t>(1000 * r + f);
    rows.emplace_back();
    for (std::uint32_t f = 0; f < frames; ++f) rows.back().push_back(values.back().data() + std::size_t{f} * kDim);
    spans.push_back({begin, end});
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
  int run(std::uint32_t amount, std::int16_t p1, std::int16_t p2) {
    sources.clear();
    for (std::size_t i = 0; i < rows.size(); ++i)
      sources.push_back({static_cast<std::uint32_t>(rows[i].size()), rows[i].data(), spans[i].first, spans[i].second});
    return Speaker_storeContrastFrames(sp, 0, kContrast, amount, p1, p2, sources.data(),
                                       static_cast<std::uint32_t>(sources.size()), kDim, fa.search, m.names());
  }
  const speaker_spkrSubject2& contrast() const { return sp->subjects[1]; }
};

// 512 frames at 10 % and 40 %: 51 frames from outside the phrases (the
// second recording adds one more), built-in rows up to 204, and the other
// 308 asked of the anti-speaker data (which has none here, so the call fails
// after the stores, which stay).
TEST(ContrastFrames, TakeOutsideFramesThenBuiltinRowsThenAntiSpeakerData) {
  ContrastFixture c;
  ASSERT_TRUE(c.fa.search);
  c.add(100, 40, 60);
  c.add(100, 40, 60);
  std::vector<std::int16_t> want;  // first values of the expected frames
  for (int f = 0; f <= 35; ++f) want.push_back(static_cast<std::int16_t>(f));
  for (int f = 65; f <= 79; ++f) want.push_back(static_cast<std::int16_t>(f));
  want.push_back(1000);
  std::int16_t* background = builtinBackgroundFrames();
  for (int i = 0; i < 152; ++i) want.push_back(background[i * kBackgroundDim]);
  ASSERT_EQ(want.size(), 204u);

  kvrtest::LogCapture log;
  EXPECT_EQ(c.run(512, 10, 40), 0);
  ASSERT_FALSE(log.texts().empty());
  EXPECT_EQ(log.texts().back(), "Error adding anti-speaker data\n");
  const std::size_t K = c.categories.size();
  ASSERT_GT(K, 0u);
  EXPECT_EQ(c.contrast().maxFiles, 0u + K);
  // The anti-speaker data claimed the 308 missing recordings after ours.
  ASSERT_EQ(c.contrast().numFiles, K + 308);
  const std::uint32_t width = kBackgroundDim + 1;
  for (std::size_t k = 0; k < K; ++k) {
    const speaker_speakerVecShort1& rec = c.contrast().recordings[k];
    ASSERT_EQ(rec.numValues, 204u * width) << k;
    EXPECT_EQ(rec.score, 0);
    for (std::uint32_t f = 0; f < 204; ++f) {
      ASSERT_EQ(rec.values[f * width], static_cast<std::int16_t>(c.categories[k])) << k << " " << f;
      ASSERT_EQ(rec.values[f * width + 1], want[f]) << k << " " << f;
    }
    // Built-in rows are whole rows.
    EXPECT_TRUE(std::equal(rec.values + 52 * width + 1, rec.values + 53 * width, background)) << k;
  }
  DBFree(background);
}

// A phrase from frame 2 to 12 keeps frames 0 to 16 out.
TEST(ContrastFrames, KeepFourFramesAroundThePhraseOut) {
  ContrastFixture c;
  c.add(40, 2, 12);
  kvrtest::LogCapture log;
  c.run(100, 10, 0);
  ASSERT_GT(c.contrast().numFiles, 0u);
  const speaker_speakerVecShort1& rec = c.contrast().recordings[0];
  const std::uint32_t width = kBackgroundDim + 1;
  ASSERT_EQ(rec.numValues, 10u * width);
  for (std::uint32_t f = 0; f < 10; ++f) EXPECT_EQ(rec.values[f * width + 1], static_cast<std::int16_t>(17 + f)) << f;
  EXPECT_EQ(c.contrast().numFiles, c.categories.size() + 90);
}

// No percents: everything is asked of the anti-speaker data.
TEST(ContrastFrames, WithoutPercentsAllComesFromAntiSpeakerData) {
  ContrastFixture c;
  c.add(40, 2, 12);
  kvrtest::LogCapture log;
  EXPECT_EQ(c.run(20, 0, 0), 0);
  EXPECT_EQ(c.contrast().numFiles, 20u);
  EXPECT_EQ(c.contrast().maxFiles, 5u);  // untouched without collected frames
}

// With a contrast amount the contrast subject gets the collected frames once
// per state of the winner's search; the rest is asked of the anti-speaker
// data, which has none here: the call fails, the recordings stay stored.
TEST(SelectBestPron, FillsTheContrastSubjectAfterStoring) {
  Choosing c;
  speaker_speaker6* sp = Speaker_create(1, 5, 500, 10, static_cast<std::int16_t>(featDimOf(c.m)));
  ASSERT_EQ(Speaker_addSubject(sp, 32769), 1);
  const char* p[2] = {"c b a", "a b c"};
  kvrtest::LogCapture log;
  EXPECT_EQ(Speaker_selectBestPronAndStore(sp, 1, 32769, 100, 3, c.wavs.data(), c.counts.data(), nullptr, nullptr, 2,
                                           p, c.m.constants(), c.m.names(), c.m.net(), kvrtest::kToneAlignGarbage, 0,
                                           0, 0, 0, 10, 40, 0, c.m.value(tone::kEarlyLeaveFactor),
                                           c.m.value(tone::kOverstayFactor), 20.0f),
            nullptr);
  EXPECT_EQ(log.texts().back(), "Error adding anti-speaker data\n");
  EXPECT_EQ(sp->subjects[0].numFiles, 3u);
  // 10 frames from outside the phrases (11 with the next recording's first),
  // then built-in rows up to 40, in every state's recording.
  const speaker_spkrSubject2& contrast = sp->subjects[1];
  ASSERT_GT(contrast.maxFiles, 3u);
  const std::uint32_t K = contrast.maxFiles - 3, width = featDimOf(c.m) + 1u;
  ASSERT_EQ(contrast.numFiles, K + 60);
  for (std::uint32_t k = 0; k < K; ++k) EXPECT_EQ(contrast.recordings[k].numValues, 40u * width) << k;
  Speaker_destroy(sp);
}

}  // namespace
}  // namespace kvr
