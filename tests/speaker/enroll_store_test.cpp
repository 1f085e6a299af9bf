/*
 * Drives phrase enrollment end to end against a small tone model: cutting a phrase out of a
 * waveform, choosing among candidate phone strings, storing phrases in a speaker object and
 * filling a contrast subject. Fixtures own the recordings, searches and cached users, while the
 * tests read the speaker's slots directly to see what a call left behind. The first half works on
 * raw waveforms; the second half works on a cached user, where scoring has to come before storing
 * because it fills in the segments and searches that storing reads. Refusals are checked through
 * captured log text as well as return values. Speakers, alignments and returned strings are
 * released by hand at the end of each test.
 */
#include "speaker/enroll_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "acoustic/mfcc.h"
#include "core/heap.h"
#include "core/objects.h"
#include "platform/platform.h"
#include "speaker/base/checkparams.h"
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

// The load failure is reported with EXPECT because ASSERT needs a function returning void. A
// caller therefore carries on with a model that may be unusable, which is why several tests assert
// m.net() before going further.
const tone::ModelFile& model() {
  std::string why;
  const tone::ModelFile& m = kvrtest::toneModel(&why);
  EXPECT_NE(m.names(), nullptr) << why;
  return m;
}

// Sets the width of every speaker that stores real features. A stored frame is one value wider,
// because its category comes first.
std::uint16_t featDimOf(const tone::ModelFile& m) { return static_cast<std::uint16_t>(3 * m.constants()->numCep); }

// The phrase as getFeatsFromWaveform cuts it: what a stored recording must hold.
struct Reference {
  Frames rows;
  // Index 0 is the word level, 1 the phone level and 2 the model level, matching the order of the
  // output arguments of the functions under test.
  alignTrace* level[3] = {nullptr, nullptr, nullptr};
  std::uint32_t startMs = 0;
  // Runs also when a failed ASSERT returns from the test early, so the three levels are released
  // on that path too.
  ~Reference() {
    for (alignTrace* l : level) alignTrace_destroy(l);
  }
};

// Cuts the phrase without going through a speaker, giving the tests something independent to
// compare stored recordings with. The ASSERTs here leave only this helper; the calling test goes
// on with whatever ref holds by then.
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

// The reference and the stored recording come from the same samples, decoder and mode, so frames
// can be compared value by value instead of within a tolerance.
TEST(StoreFeatsFromWaveform, StoresThePhraseFramesLabelledByModelAndHandsOutMilliseconds) {
  const tone::ModelFile& m = model();
  ASSERT_TRUE(m.net());
  kvrtest::ToneAlignSearch fa(m);
  ASSERT_TRUE(fa.decoder);
  const tone::Stream s = kvrtest::abcToneRecording(4);
  Reference ref;
  align(m, fa.decoder, s.samples, &ref);
  const alignTrace* lv = ref.level[2];

  // The second argument is the number of recording slots per subject. Two are needed, because the
  // noisy store further down must land beside the clean one and not compete with it.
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
  // rfind with position 0 can match only at the start of the label, so this is a prefix test: any
  // label beginning with ".pau" is left out of the sum.
  for (std::uint32_t i = 0; i < lv->count; ++i)
    if (std::string(lv->labelText[i]).rfind(".pau", 0) != 0) want += lv->scores[i];
  // The sum is built in 32 bits and narrowed once at the end, as the slot keeps its score in 16
  // bits.
  EXPECT_EQ(rec.score, static_cast<std::int16_t>(want));

  // Every phrase frame once, its model-level category first.
  const std::uint32_t width = ref.rows.dim + 1u, n = lv->endFrame[lv->count - 1] - lv->startFrame[0];
  // End frames are exclusive, so the count is the last end minus the first start, pauses inside
  // the phrase included. A phrase from frame 30 to 90 gives 60 rows of width values.
  ASSERT_EQ(rec.numValues, n * width);
  for (std::uint32_t seg = 0; seg < lv->count; ++seg)
    for (std::uint32_t f = lv->startFrame[seg]; f < lv->endFrame[seg]; ++f) {
      // Stored rows count from the start of the phrase, reference rows from the start of the
      // features. With a phrase starting at frame 30, frame 32 is stored row 2 and is compared
      // with reference row 32.
      const std::int16_t* row = rec.values + std::size_t{f - lv->startFrame[0]} * width;
      ASSERT_EQ(row[0], static_cast<std::int16_t>(lv->labelIndex[seg])) << f;
      ASSERT_TRUE(std::equal(row + 1, row + width, ref.rows.row(f))) << f;
    }

  // The levels come out in milliseconds of the recording (10 ms frames).
  const alignTrace* got[3] = {word, phone, level};
  // Boundaries in the reference are frame numbers; those handed out are times. Frame 12 with a
  // startMs of 50 must come out as 12 * 10 + 50 = 170. Counts are asserted first so that the index
  // stays inside both levels.
  for (int l = 0; l < 3; ++l) {
    ASSERT_NE(got[l], nullptr) << l;
    ASSERT_EQ(got[l]->count, ref.level[l]->count) << l;
    for (std::uint32_t i = 0; i < got[l]->count; ++i) {
      EXPECT_EQ(got[l]->startFrame[i], ref.level[l]->startFrame[i] * 10u + ref.startMs) << l << " " << i;
      EXPECT_EQ(got[l]->endFrame[i], ref.level[l]->endFrame[i] * 10u + ref.startMs) << l << " " << i;
    }
  }
  // The levels handed out belong to the caller. The cast is needed because the array holds them as
  // const while destroying takes a mutable pointer.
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
  // Fetched again after the second store, since rec may refer to a slot that has moved.
  const speaker_speakerVecShort1& noisy = sp->subjects[0].recordings[1];
  ASSERT_GT(noisy.numValues, 0u);
  EXPECT_EQ(noisy.numValues % width, 0u);
  // The noisy phrase may be cut to a different length. Comparing just the common part makes sure a
  // difference in the values is found, as two vectors of unequal length would differ trivially.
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
  // One slot only, so a further recording has to replace the one already there or be turned down.
  speaker_speaker6* sp = Speaker_create(1, 1, 500, 10, static_cast<std::int16_t>(featDimOf(m)));
  const std::int16_t row[1] = {0};
  const std::int16_t* rows[1] = {row};
  const std::uint16_t cat = 0;
  // Fills the slot with one frame of zero features, which leaves just its category: 1 * (0 + 1) =
  // 1 value. The score of 30000 is close to the 16-bit maximum of 32767, so the phrase stored next
  // does not beat it.
  ASSERT_EQ(Speaker_saveLastRecording(sp, 1, 1, 0, rows, &cat, 30000, 0), 1);
  kvrtest::LogCapture log;
  alignTrace* word = nullptr;
  EXPECT_EQ(Speaker_storeFeatsFromWaveform(sp, 1, m.constants(), nullptr, m.net(), fa.decoder, kAlignPhrasespot,
                                           s.samples.data(), static_cast<std::uint32_t>(s.samples.size()), 0, &word,
                                           nullptr, nullptr, kNoMixSnr),
            1);
  // The whole list is compared, so an additional log line would fail the test as well.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"Warning: score not high enough; not storing\n"}));
  EXPECT_NE(word, nullptr);  // the alignment is still handed out
  alignTrace_destroy(word);
  // The score and the single value of the filler recording show that the slot was not partly
  // overwritten before the phrase was declined.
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
  // A copy, so that clearing its search leaves fa.decoder usable for the other cases.
  FastSearch noSearch = *fa.decoder;
  noSearch.search = nullptr;
  const auto n = static_cast<std::uint32_t>(s.samples.size());
  struct Case {
    const char* what;
    speaker_speaker6* speaker;
    std::uint16_t subject;
    const FastSearch* decoder;
    std::uint32_t samples;
    // An empty waveform is told apart from the other refusals by its own result code; the rest
    // return 0.
    int result;
    // Null means that the log is not checked for this case.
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
    // The outputs start as a non-null dummy address that is never dereferenced. Finding null
    // afterwards proves that the refused call cleared them itself.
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
  // One check after the loop covers every case that was given sp: none of them may have used a
  // slot.
  EXPECT_EQ(sp->subjects[0].numFiles, 0u);
  Speaker_destroy(sp);
}

TEST(BuiltinNoise, IsTheSameOnEveryCallAndNotSilent) {
  // Both buffers are held at the same time and freed separately, so each call must hand out a
  // block of its own.
  std::int16_t* a = builtinNoiseB();
  std::int16_t* b = builtinNoiseB();
  EXPECT_TRUE(std::equal(a, a + kBuiltinNoiseSamples, b));
  // Summed in 64 bits because a single square can reach 32768 * 32768 = 2^30, and two of those
  // already overflow a signed 32-bit value.
  std::int64_t energy = 0;
  for (std::uint32_t i = 0; i < kBuiltinNoiseSamples; ++i) energy += std::int64_t{a[i]} * a[i];
  // A mean square above 10000 means an effective amplitude above 100. A constant amplitude of
  // exactly 100 would give 10000 and fail.
  EXPECT_GT(energy / kBuiltinNoiseSamples, 10000);
  DBFree(a);
  DBFree(b);
}

// Three recordings of "a b c" and the call's fixed arguments.
struct Choosing {
  const tone::ModelFile& m = model();
  // wavs points into these sample buffers, so streams must outlive every call and must not change
  // after construction. A copied Choosing would still point into the original's samples.
  std::vector<tone::Stream> streams;
  std::vector<const std::int16_t*> wavs;
  std::vector<std::uint32_t> counts;
  Choosing() {
    for (std::uint32_t seed = 1; seed <= 3; ++seed) streams.push_back(kvrtest::abcToneRecording(seed));
    // The pointers are taken in a second loop, once streams has stopped growing; growth could
    // relocate the streams the pointers were taken from.
    for (const tone::Stream& s : streams) {
      wavs.push_back(s.samples.data());
      counts.push_back(static_cast<std::uint32_t>(s.samples.size()));
    }
  }
  // Runs the selection over all three recordings with no speech spans, no contrast amount and no
  // recording checks. A null sp means choosing without storing, and null constants mean the
  // model's own. The caller owns the returned string and releases it with DBFree.
  char* choose(const std::vector<const char*>& prons, speaker_speaker6* sp = nullptr, std::uint16_t subject = 1,
               const mfccdd_iconstant5* constants = nullptr, std::int16_t sanitize = 0) {
    return Speaker_selectBestPronAndStore(sp, subject, 0, 0, static_cast<std::int16_t>(wavs.size()), wavs.data(),
                                          counts.data(), nullptr, nullptr, static_cast<std::int16_t>(prons.size()),
                                          prons.data(), constants ? constants : m.constants(), m.names(), m.net(),
                                          kvrtest::kToneAlignGarbage, 0, 0, 0, sanitize, 0, 0, 0, nullptr,
                                          m.value(tone::kEarlyLeaveFactor), m.value(tone::kOverstayFactor), 20.0f);
  }
  // Copies the text before freeing it, and turns a null result into "(none)" so that a failed
  // choice shows up as an ordinary mismatch.
  std::string chosen(const std::vector<const char*>& prons) {
    char* t = choose(prons);
    std::string out = t ? t : "(none)";
    DBFree(t);
    return out;
  }
};

// The right string stands second, first and second again among the candidates, so neither a fixed
// position nor the order of the list can explain a pass.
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
  // The choice comes back in the candidate's own spelling, so the double spaces tell which of the
  // two equal candidates won. Trying both orders rules out a preference for one spelling.
  EXPECT_EQ(c.chosen({"a  b  c", "a b c"}), "a  b  c");
}

TEST(SelectBestPron, StoresTheWinnersPhraseOfEveryRecording) {
  Choosing c;
  speaker_speaker6* sp = Speaker_create(1, 5, 500, 10, static_cast<std::int16_t>(featDimOf(c.m)));
  char* t = c.choose({"c b a", "a b c"}, sp);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "a b c");
  DBFree(t);
  // One slot per recording. Five are available, so all three phrases find a free one and none has
  // to compete on score.
  ASSERT_EQ(sp->subjects[0].numFiles, 3u);
  const std::uint32_t width = featDimOf(c.m) + 1u;
  for (std::uint32_t w = 0; w < 3; ++w) {
    const speaker_speakerVecShort1& rec = sp->subjects[0].recordings[w];
    ASSERT_GT(rec.numValues, 0u) << w;
    ASSERT_EQ(rec.numValues % width, 0u) << w;
    // The phrase's categories run forward through a, b and c.
    std::int16_t last = -1;
    // Only the first value of each stored row is looked at, the category. Starting last at -1 lets
    // category 0 pass on the first frame; after that an equal or higher category is accepted and a
    // step back fails.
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
  // Occupies the single slot with a score the phrases do not reach, using one frame that holds
  // nothing but its category.
  ASSERT_EQ(Speaker_saveLastRecording(sp, 1, 1, 0, rows, &cat, 30000, 0), 1);
  kvrtest::LogCapture log;
  char* t = c.choose({"a b c"}, sp);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "a b c");
  DBFree(t);
  // One warning for three recordings: storing stops at the first declined slot. Going on with the
  // other two would log the same line again.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"Warning: score not high enough; not storing\n"}));
  EXPECT_EQ(sp->subjects[0].recordings[0].numValues, 1u);
  Speaker_destroy(sp);
}

TEST(SelectBestPron, RefusalsLogTheirTextAndReturnNothing) {
  Choosing c;
  speaker_speaker6* sp = Speaker_create(1, 5, 500, 10, static_cast<std::int16_t>(featDimOf(c.m)));
  // A copy of the model's constants with just the sample rate changed, so the refusal can come
  // from nothing else.
  mfccdd_iconstant5 slow = *c.m.constants();
  slow.sampleRate = 8000;
  struct Case {
    const char* what;
    // Each case brings its own call, since several need arguments that choose() cannot pass, such
    // as null constants or a null network. The lambdas capture locals by reference and are all run
    // before this test returns.
    std::function<char*()> call;
    // Compared with the first line logged. Null marks the unknown phone, where other lines come
    // first and the last line is checked instead.
    const char* log;
  } cases[] = {
      {"unknown subject", [&] { return c.choose({"a b c"}, sp, 9); },
       "Error: subject ID 9 not found in speaker object\n"},
      {"no candidate", [&] { return c.choose({}); }, "Error: numWav=3 and numPron=0, neither can be <= 0\n"},
      {"no constants",
       [&] {
         const char* p = "a b c";
         return Speaker_selectBestPronAndStore(nullptr, 1, 0, 0, 1, c.wavs.data(), c.counts.data(), nullptr, nullptr, 1,
                                               &p, nullptr, c.m.names(), c.m.net(), 0, 0, 0, 0, 0, 0, 0, 0, nullptr, 1, 1, 20);
       },
       "Error in imfccddInit((nil))\n"},
      {"NULL recording",
       [&] {
         // The second of two recordings is missing while its sample count is still given, so the
         // refusal has to come from the pointer itself. The message counts from 0 and names
         // wav[1].
         const std::int16_t* w[2] = {c.wavs[0], nullptr};
         const char* p = "a b c";
         return Speaker_selectBestPronAndStore(nullptr, 1, 0, 0, 2, w, c.counts.data(), nullptr, nullptr, 1, &p,
                                               c.m.constants(), c.m.names(), c.m.net(), 0, 0, 0, 0, 0, 0, 0, 0, nullptr, 1, 1, 20);
       },
       "Error: in list, wav[1] from 0...1 is NULL\n"},
      {"8000 Hz", [&] { return c.choose({"a b c"}, nullptr, 1, &slow); },
       "Error: Speaker_selectBestPronAndStore UDT requires 16K smp.frq"},
      {"no network",
       [&] {
         const char* p = "a b c";
         return Speaker_selectBestPronAndStore(nullptr, 1, 0, 0, 1, c.wavs.data(), c.counts.data(), nullptr, nullptr, 1,
                                               &p, c.m.constants(), c.m.names(), nullptr, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, 1, 1, 20);
       },
       "Error in cnnInit((nil))\n"},
      {"empty candidate", [&] { return c.choose({"a b c", ""}); }, "Error: Speaker_selectBestPronAndStore: no pronun"},
      {"unknown phone", [&] { return c.choose({"a q c"}); }, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    kvrtest::LogCapture log;
    // The later refusals come after features, candidate lists and scores
    // were made on the heap: every way out frees them.
    const std::int64_t before = plat_allocStats().liveBlocks;
    // A null result also means there is no string to free, so the block count below can be
    // compared directly.
    EXPECT_EQ(k.call(), nullptr);
    EXPECT_EQ(plat_allocStats().liveBlocks, before) << "a refused call leaves nothing behind";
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
  // Used as both start and end of the speech, this gives each recording the empty span from 16000
  // to 16000, although the waveforms themselves are intact.
  const std::vector<std::uint32_t> at(3, 16000);
  const char* p[2] = {"a b c", "c b a"};
  EXPECT_EQ(Speaker_selectBestPronAndStore(nullptr, 1, 0, 0, 3, c.wavs.data(), c.counts.data(), at.data(), at.data(), 2, p,
                                           c.m.constants(), c.m.names(), c.m.net(), kvrtest::kToneAlignGarbage, 0, 0,
                                           0, 0, 0, 0, 0, nullptr, c.m.value(tone::kEarlyLeaveFactor),
                                           c.m.value(tone::kOverstayFactor), 20.0f),
            nullptr);
  // One recording without a phrase end is enough to rule a candidate out.
  const std::vector<std::uint32_t> from{0, 0, 16000}, to{32000, 32000, 16000};
  // The first two recordings have a usable span from 0 to 32000 and the third is empty. Both
  // candidates share that third recording, so both are ruled out and nothing is returned.
  EXPECT_EQ(Speaker_selectBestPronAndStore(nullptr, 1, 0, 0, 3, c.wavs.data(), c.counts.data(), from.data(), to.data(), 2,
                                           p, c.m.constants(), c.m.names(), c.m.net(), kvrtest::kToneAlignGarbage, 0,
                                           0, 0, 0, 0, 0, 0, nullptr, c.m.value(tone::kEarlyLeaveFactor),
                                           c.m.value(tone::kOverstayFactor), 20.0f),
            nullptr);
}

// Recordings of `frames` rows whose first value tells (recording, frame).
struct ContrastFixture {
  // Equal to the width of the built-in background rows, so that collected and built-in frames can
  // stand in the same recording.
  static constexpr std::uint16_t kDim = kBackgroundDim;
  static constexpr std::uint16_t kContrast = 32769;
  const tone::ModelFile& m = model();
  kvrtest::ToneAlignSearch fa{m};
  speaker_speaker6* sp = Speaker_create(1, 5, 500, 10, kDim);
  std::vector<std::vector<std::int16_t>> values;
  // Pointers into the buffers of values. They survive growth of the outer vector, because moving
  // an inner vector keeps its buffer; resizing an inner vector would break them.
  std::vector<std::vector<const std::int16_t*>> rows;
  std::vector<ContrastSource> sources;
  std::vector<std::uint16_t> categories;  // of the search's states, last first
  ContrastFixture() {
    Speaker_addSubject(sp, kContrast);
    // Counts an unsigned index down to 0: the test happens before the decrement, so a stateCount
    // of 3 visits 2, 1 and 0. States whose model index lies outside amodels have no category and
    // are passed over.
    for (std::uint32_t s = fa.search->stateCount; s-- > 0;)
      if (fa.search->stateAmodel[s] < fa.search->amodelCount)
        categories.push_back(fa.search->amodels[fa.search->stateAmodel[s]].model);
  }
  ~ContrastFixture() { Speaker_destroy(sp); }
  // Adds a recording whose phrase runs from begin to end. The first value of each row is 1000 *
  // recording + frame, so frame 5 of the second recording reads 1005; the other values stay 0.
  // Keep recordings below 1000 frames, or the numbers of two recordings overlap.
  void add(std::uint32_t frames, std::uint32_t begin, std::uint32_t end) {
    // Taken before the new entry is added, so the first recording is number 0.
    const auto r = static_cast<std::int16_t>(values.size());
    values.emplace_back(std::size_t{frames} * kDim, 0);
    for (std::uint32_t f = 0; f < frames; ++f)
      values.back()[std::size_t{f} * kDim] = static_cast<std::int16_t>(1000 * r + f);
    rows.emplace_back();
    for (std::uint32_t f = 0; f < frames; ++f) rows.back().push_back(values.back().data() + std::size_t{f} * kDim);
    spans.push_back({begin, end});
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
  // Rebuilds sources from rows and spans, which must have the same length and order. p1 is the
  // percentage of amount wanted from outside the phrases, and p2 the percentage to be reached once
  // built-in rows are added.
  int run(std::uint32_t amount, std::int16_t p1, std::int16_t p2) {
    sources.clear();
    for (std::size_t i = 0; i < rows.size(); ++i)
      sources.push_back({static_cast<std::uint32_t>(rows[i].size()), rows[i].data(), spans[i].first, spans[i].second});
    return Speaker_storeContrastFrames(sp, 0, kContrast, amount, p1, p2, sources.data(),
                                       static_cast<std::uint32_t>(sources.size()), kDim, fa.search, m.names());
  }
  // Speaker_create made the enrolled subject at index 0, and the constructor then added the
  // contrast subject behind it.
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
  // The phrase starts at frame 40 and four frames before it are kept out, so frames 0 to 35 give
  // the first 36 of the 51 wanted.
  for (int f = 0; f <= 35; ++f) want.push_back(static_cast<std::int16_t>(f));
  // The phrase ends at 60 and the frames up to 64 are kept out. Frames 65 to 79 are 15 more, which
  // makes 36 + 15 = 51 and leaves frames 80 to 99 unused.
  for (int f = 65; f <= 79; ++f) want.push_back(static_cast<std::int16_t>(f));
  // Frame 0 of the second recording, by the numbering 1000 * 1 + 0. With it the collected frames
  // number 52.
  want.push_back(1000);
  std::int16_t* background = builtinBackgroundFrames();
  // 40 % of 512 is 204, and 204 - 52 collected frames leaves 152 built-in rows. The first value of
  // each row is enough to recognise it.
  for (int i = 0; i < 152; ++i) want.push_back(background[i * kBackgroundDim]);
  ASSERT_EQ(want.size(), 204u);

  kvrtest::LogCapture log;
  EXPECT_EQ(c.run(512, 10, 40), 0);
  ASSERT_FALSE(log.texts().empty());
  EXPECT_EQ(log.texts().back(), "Error adding anti-speaker data\n");
  const std::size_t K = c.categories.size();
  ASSERT_GT(K, 0u);
  // Nothing is stored for the enrolled subject here, hence 0 + K. With three stored recordings the
  // later tests expect 3 + K.
  EXPECT_EQ(c.contrast().maxFiles, 0u + K);
  // The anti-speaker data claimed the 308 missing recordings after ours.
  ASSERT_EQ(c.contrast().numFiles, K + 308);
  const std::uint32_t width = kBackgroundDim + 1;
  // Each state with a category gets the same 204 frames as a recording of its own. The recordings
  // differ only in the label, which is constant within a recording and follows the order of
  // categories, last state first.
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
  // The phrase begins at frame 2, closer to the start than the margin of four. The lower bound has
  // to stop at 0; an unsigned 2 - 4 would wrap around.
  c.add(40, 2, 12);
  kvrtest::LogCapture log;
  // The result is not checked, because the frames still missing are asked of anti-speaker data
  // that this test does not have. What matters is the recordings already stored.
  c.run(100, 10, 0);
  ASSERT_GT(c.contrast().numFiles, 0u);
  const speaker_speakerVecShort1& rec = c.contrast().recordings[0];
  const std::uint32_t width = kBackgroundDim + 1;
  ASSERT_EQ(rec.numValues, 10u * width);
  // 12 + 4 = 16 is the last frame kept out, so the ten frames are 17 to 26, which the 40-frame
  // recording can supply on its own.
  for (std::uint32_t f = 0; f < 10; ++f) EXPECT_EQ(rec.values[f * width + 1], static_cast<std::int16_t>(17 + f)) << f;
  // 10 % of 100 gives 10 frames and a second percentage of 0 adds no built-in rows, so 100 - 10 =
  // 90 recordings are asked for after those of the states.
  EXPECT_EQ(c.contrast().numFiles, c.categories.size() + 90);
}

// No percents: everything is asked of the anti-speaker data.
TEST(ContrastFrames, WithoutPercentsAllComesFromAntiSpeakerData) {
  ContrastFixture c;
  c.add(40, 2, 12);
  kvrtest::LogCapture log;
  // Both shares of 20 are 0, so all 20 are asked for, no recording per state is made and the slot
  // limit is not raised.
  EXPECT_EQ(c.run(20, 0, 0), 0);
  EXPECT_EQ(c.contrast().numFiles, 20u);
  EXPECT_EQ(c.contrast().maxFiles, 5u);  // untouched without collected frames
}

// The recording checks run over the waveforms with the winner's phone-level
// alignments, the defaults standing in for a missing parameter block.
TEST(SelectBestPron, RunsTheRecordingChecksWhenFlagsAreAskedFor) {
  Choosing c;
  const char* p[2] = {"c b a", "a b c"};
  // Repeats the same selection with different check arguments. Any of the four pointers may be
  // null, and the chosen text is copied before it is freed.
  auto run = [&](const float* params, float* values, std::uint32_t* summary, std::uint32_t* results) {
    const EnrollmentChecks checks{params, values, summary, results};
    char* t = Speaker_selectBestPronAndStore(nullptr, 1, 0, 0, 3, c.wavs.data(), c.counts.data(), nullptr, nullptr, 2,
                                             p, c.m.constants(), c.m.names(), c.m.net(), kvrtest::kToneAlignGarbage, 0,
                                             0, 0, 0, 0, 0, 0, &checks, c.m.value(tone::kEarlyLeaveFactor),
                                             c.m.value(tone::kOverstayFactor), 20.0f);
    const std::string out = t ? t : "(none)";
    DBFree(t);
    return out;
  };
  // One row of kCheckParamCount values per recording, so value 9 of recording 2 is at 2 *
  // kCheckParamCount + 9.
  std::vector<float> values(3 * kCheckParamCount), again(3 * kCheckParamCount);
  for (std::size_t w = 0; w < 3; ++w) {
    checkParams_clear(values.data() + w * kCheckParamCount);
    checkParams_clear(again.data() + w * kCheckParamCount);
  }
  // The results start with all bits set, so an entry that the call never wrote can be told from
  // one where no check fired.
  std::uint32_t summary = 0, results[3] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  ASSERT_EQ(run(nullptr, values.data(), &summary, results), "a b c");
  std::uint32_t any = 0;
  for (std::size_t w = 0; w < 3; ++w) {
    EXPECT_NE(results[w], 0xFFFFFFFFu) << w;
    any |= results[w];
    EXPECT_FALSE(std::isnan(values[w * kCheckParamCount + 9])) << w;  // needs the winner's alignment
  }
  // The summary is the bitwise OR over the recordings: results of 1, 4 and 0 would give 5.
  EXPECT_EQ(summary, any);
  float defaults[kCheckParamCount];
  checkParams_setDefaults(defaults);
  std::uint32_t summary2 = 0, results2[3] = {};
  // Passing the defaults explicitly has to give the same flags as passing no parameter block at
  // all.
  ASSERT_EQ(run(defaults, again.data(), &summary2, results2), "a b c");
  EXPECT_EQ(summary2, summary);
  for (std::size_t w = 0; w < 3; ++w) EXPECT_EQ(results2[w], results[w]) << w;
  // The summary alone is enough to run them.
  std::uint32_t summary3 = 0;
  ASSERT_EQ(run(nullptr, nullptr, &summary3, nullptr), "a b c");
  EXPECT_EQ(summary3, summary);
}

// With a contrast amount the contrast subject gets the collected frames once
// per state of the winner's search; the rest is asked of the anti-speaker
// data, which has none here: the call fails, the recordings stay stored.
TEST(SelectBestPron, FillsTheContrastSubjectAfterStoring) {
  Choosing c;
  speaker_speaker6* sp = Speaker_create(1, 5, 500, 10, static_cast<std::int16_t>(featDimOf(c.m)));
  // Becomes subjects[1]. The contrast subject has to exist before the call that fills it.
  ASSERT_EQ(Speaker_addSubject(sp, 32769), 1);
  const char* p[2] = {"c b a", "a b c"};
  kvrtest::LogCapture log;
  // Asks for 100 contrast frames, 10 % from outside the phrases and built-in rows up to 40 %. The
  // result is null although a candidate was chosen, because the contrast step fails after the
  // phrases were stored.
  EXPECT_EQ(Speaker_selectBestPronAndStore(sp, 1, 32769, 100, 3, c.wavs.data(), c.counts.data(), nullptr, nullptr, 2,
                                           p, c.m.constants(), c.m.names(), c.m.net(), kvrtest::kToneAlignGarbage, 0,
                                           0, 0, 0, 10, 40, 0, nullptr, c.m.value(tone::kEarlyLeaveFactor),
                                           c.m.value(tone::kOverstayFactor), 20.0f),
            nullptr);
  EXPECT_EQ(log.texts().back(), "Error adding anti-speaker data\n");
  EXPECT_EQ(sp->subjects[0].numFiles, 3u);
  // 10 frames from outside the phrases (11 with the next recording's first),
  // then built-in rows up to 40, in every state's recording.
  const speaker_spkrSubject2& contrast = sp->subjects[1];
  // Guards the unsigned subtraction that follows: a limit below 3 would wrap around to a huge
  // number of states.
  ASSERT_GT(contrast.maxFiles, 3u);
  const std::uint32_t K = contrast.maxFiles - 3, width = featDimOf(c.m) + 1u;
  // 100 wanted minus the 40 supplied leaves 60, claimed behind the K recordings of the states.
  ASSERT_EQ(contrast.numFiles, K + 60);
  for (std::uint32_t k = 0; k < K; ++k) EXPECT_EQ(contrast.recordings[k].numValues, 40u * width) << k;
  Speaker_destroy(sp);
}


// A cached user of the trigger engine made by hand from three "abc"
// recordings: per enrollment a phone string (also as its sanitised form),
// clean features with their front-end levels (also copied as the noisy
// ones) and the whole recording as speech.
struct CachedUser {
  const tone::ModelFile& m = model();
  speaker_userCache1* user = nullptr;
  mfccdd_ivariable2* state = nullptr;
  std::vector<tone::Stream> streams;

  // Gives each enrollment its own recording and its own string. The recordings all say "a b c"
  // whatever the string says, so a test decides through prons which enrollment ought to win.
  explicit CachedUser(const std::vector<const char*>& prons) {
    state = Mfcc_createState(m.constants());
    user = Obj_new<speaker_userCache1>(nullptr);
    user->numEnrollments = static_cast<std::uint16_t>(prons.size());
    user->enrollments = DBAllocArray<speaker_enrollCache1>(prons.size());
    for (std::size_t w = 0; w < prons.size(); ++w) {
      streams.push_back(kvrtest::abcToneRecording(static_cast<std::uint32_t>(w + 1)));
      speaker_enrollCache1& e = user->enrollments[w];
      setText(w, prons[w]);
      // Has to be above 0, since with sanitising an enrollment without vowels is skipped as a
      // candidate.
      e.vowelCount = 1;
      std::int16_t** rows = nullptr;
      std::uint32_t frames = 0;
      std::uint16_t dim = 0;
      std::uint16_t* info = nullptr;
      const std::vector<std::int16_t>& x = streams[w].samples;
      EXPECT_EQ(computeWaveFeaturesAndFrameInfo(state, x.data(), static_cast<std::uint32_t>(x.size()), &rows, &frames,
                                                &dim, &info),
                1);
      const Frames f = takeRows(rows, frames, dim);
      fill(e.cleanFeats, f);
      // The noisy features are a separate copy with equal values, so each set owns its buffers and
      // can be changed alone.
      fill(e.noisyFeats, f);
      e.cleanFeats.numFrameInfo = frames;
      // The levels are given to the clean features alone; putting the same block into the noisy
      // ones would give it two owners.
      e.cleanFeats.frameInfo = info;
      e.speechStart = 0;
      e.speechEnd = static_cast<std::int32_t>(x.size());
      e.segmentLength = static_cast<std::int32_t>(x.size());
      // The frame span covers the whole recording, as the sample span above does. A test that
      // wants no phrase found shrinks this one.
      e.speechStartFrame = 0;
      e.speechEndFrame = static_cast<std::int32_t>(frames);
    }
  }
  ~CachedUser() {
    Obj_delete(nullptr, user);
    Mfcc_destroyState(state);
  }
  // The destructor releases user and state, so a copy would release both a second time.
  CachedUser(const CachedUser&) = delete;
  CachedUser& operator=(const CachedUser&) = delete;

  // Keeps the counts, the shape and the row pointers in agreement. A cache whose shape contradicts
  // its frame count is refused, as one of the refusal cases shows.
  static void fill(speaker_featCache1& c, const Frames& f) {
    c.numFrames = f.count;
    c.featDim = f.dim;
    c.numValues = f.count * f.dim;
    c.shape[0] = f.count;
    c.shape[1] = f.dim;
    c.values = DBAllocArray<std::uint16_t>(c.numValues);
    // Copies bit patterns into unsigned storage: a feature of -1 is held as 65535 and reads as -1
    // again through a signed pointer.
    std::memcpy(c.values, f.values.data(), c.numValues * sizeof(std::uint16_t));
    c.rows = DBAllocArray<std::uint16_t*>(f.count);
    // The rows point into values and own nothing, so changing the feature width means setting them
    // again.
    for (std::uint32_t i = 0; i < f.count; ++i) c.rows[i] = c.values + std::size_t{i} * f.dim;
  }
  // Replaces both strings of an enrollment. The stored lengths include the terminating zero, so "a
  // b c" has length 6; a length that stops short of the terminator is refused.
  void setText(std::size_t w, const char* text) {
    speaker_enrollCache1& e = user->enrollments[w];
    DBFree(e.pronun);
    DBFree(e.sanitizedPronun);
    const std::size_t n = std::strlen(text) + 1;
    e.pronun = DBDupArray(text, n);
    e.sanitizedPronun = DBDupArray(text, n);
    e.pronunLen = e.sanitizedLen = static_cast<std::uint16_t>(n);
  }
  // Null for st or net selects the fixture's own, so a missing state or network cannot be tested
  // through this helper. Those cases call scorePronunOnWaves themselves.
  int score(std::uint16_t sanitize = 0, const EnrollmentChecks* checks = nullptr, speaker_speaker6* sp = nullptr,
            std::uint16_t subject = 1, mfccdd_ivariable2* st = nullptr, const nn_cnnC* net = nullptr) {
    return scorePronunOnWaves(sp, user, st ? st : state, subject, m.names(), net ? net : m.net(),
                              kvrtest::kToneAlignGarbage, 0, sanitize, 0, checks, m.value(tone::kEarlyLeaveFactor),
                              m.value(tone::kOverstayFactor));
  }
  speaker_enrollCache1& at(std::size_t w) { return user->enrollments[w]; }
};

// Reads the first word's name out of the pool, and gives "(none)" for a missing search or one
// without words. The tests use it to see which enrollment a search was built for.
std::string wordOf(const searchfC* s) { return s && s->wordCount ? s->namePool + s->nameOffsets[0] : "(none)"; }

// The cache after a choice: segments ascending within the frames, through
// a, b and c in order.
void expectPhraseSegments(const speaker_enrollCache1& e, std::size_t w) {
  const speaker_segCache1& s = e.segments;
  ASSERT_GT(s.numSegments, 0u) << w;
  std::vector<std::uint16_t> phones;
  for (std::uint32_t i = 0; i < s.numSegments; ++i) {
    EXPECT_LT(s.segBegin[i], s.segEnd[i]) << w << " " << i;
    // The end is exclusive, so a segment reaching the last frame ends at numFrames itself.
    EXPECT_LE(s.segEnd[i], e.cleanFeats.numFrames) << w << " " << i;
    if (i > 0) {
      // No gaps and no overlap, so every frame between the first start and the last end belongs to
      // one segment. Storing depends on this when it labels frames.
      EXPECT_EQ(s.segBegin[i], s.segEnd[i - 1]) << w << " " << i;
    }
    // Categories above kC are passed over and repeats are folded, so segments with the categories
    // a, a, b, c, c reduce to a, b, c.
    if (s.segCat[i] <= tone::kC && (phones.empty() || phones.back() != s.segCat[i])) phones.push_back(s.segCat[i]);
  }
  EXPECT_EQ(phones, (std::vector<std::uint16_t>{tone::kA, tone::kB, tone::kC})) << w;
}

TEST(ScorePronunOnWaves, ChoosesTheMatchingStringAndCachesEveryCandidatesSearch) {
  CachedUser u({"c b a", "a b c", "b c a"});
  ASSERT_TRUE(u.m.net());
  ASSERT_EQ(u.score(), 1);
  EXPECT_EQ(u.user->bestIdx, 1);
  // Each search is named after the enrollment whose string built it, but the segments come from
  // the winner. Enrollments 0 and 2 therefore also run through a, b and c, although their own
  // strings say otherwise.
  for (std::size_t w = 0; w < 3; ++w) {
    const speaker_enrollCache1& e = u.at(w);
    ASSERT_EQ(e.numSearches, 1u) << w;
    EXPECT_EQ(wordOf(e.search), "word" + std::to_string(w));
    EXPECT_GT(e.alignScore, -1000) << w;
    expectPhraseSegments(e, w);
  }
  // The same choice again finds the searches cached and keeps them.
  std::vector<const searchfC*> held;
  std::vector<std::int16_t> scores;
  for (std::size_t w = 0; w < 3; ++w) {
    held.push_back(u.at(w).search);
    scores.push_back(u.at(w).alignScore);
  }
  ASSERT_EQ(u.score(), 1);
  EXPECT_EQ(u.user->bestIdx, 1);
  for (std::size_t w = 0; w < 3; ++w) {
    // Comparing addresses shows that the held search stayed in place when the same choice was made
    // again.
    EXPECT_EQ(u.at(w).search, held[w]) << w;
    EXPECT_EQ(u.at(w).alignScore, scores[w]) << w;
  }
}

// A cached search stands for its candidate whatever the text says: with the
// searches of the first two enrollments swapped, the first aligns "a b c"
// and wins the tie.
TEST(ScorePronunOnWaves, ACachedSearchIsUsedInsteadOfTheText) {
  CachedUser u({"c b a", "a b c", "b c a"});
  ASSERT_EQ(u.score(), 1);
  const std::int16_t winnerScore = u.at(1).alignScore;
  // Only the searches change places; the strings stay. If the text were built again, enrollment 1
  // would win as before.
  std::swap(u.at(0).search, u.at(1).search);
  ASSERT_EQ(u.score(), 1);
  EXPECT_EQ(u.user->bestIdx, 0);
  EXPECT_EQ(wordOf(u.at(0).search), "word1");
  // The same winning search aligns recording 1 in both runs, so its score must not change even
  // though another enrollment now holds that search.
  EXPECT_EQ(u.at(1).alignScore, winnerScore);
}

// With sanitising the sanitised strings are the candidates, and one without
// vowels is skipped: it loses the search it held.
TEST(ScorePronunOnWaves, SanitisingUsesTheSanitisedStringsAndSkipsThoseWithoutVowels) {
  CachedUser u({"b c a", "c b a", "a b c"});
  // The first run works without sanitising and gives all three enrollments a cached search, so the
  // second run has something to keep or drop.
  ASSERT_EQ(u.score(), 1);
  ASSERT_EQ(u.user->bestIdx, 2);
  ASSERT_EQ(u.at(0).numSearches, 1u);
  // Unsanitised texts that would not build; the sanitised ones would.
  for (std::size_t w = 0; w < 3; ++w) {
    DBFree(u.at(w).pronun);
    u.at(w).pronun = DBDupArray("zz", 3);
    u.at(w).pronunLen = 3;
  }
  DBFree(u.at(2).sanitizedPronun);
  u.at(2).sanitizedPronun = DBDupArray("zz", 3);
  u.at(2).sanitizedLen = 3;
  // Makes the enrollment one to skip. Its sanitised string would not build either, so the second
  // run can succeed only if that string is left alone.
  u.at(2).vowelCount = 0;
  std::swap(u.at(0).search, u.at(2).search);  // the "a b c" search now held by enrollment 0
  ASSERT_EQ(u.score(1), 1);
  EXPECT_EQ(u.user->bestIdx, 0);
  // Count and pointer are both cleared, although the swap had just given this enrollment a search
  // that was valid.
  EXPECT_EQ(u.at(2).numSearches, 0u);
  EXPECT_EQ(u.at(2).search, nullptr);
  EXPECT_EQ(u.at(1).numSearches, 1u);
}

// The recording checks run over the cache with the winner's phone-level
// alignments; without a parameter block the defaults hold.
TEST(ScorePronunOnWaves, RunsTheRecordingChecksWhenFlagsAreAskedFor) {
  CachedUser u({"c b a", "a b c", "b c a"});
  std::vector<float> values(3 * kCheckParamCount), again(3 * kCheckParamCount);
  for (std::size_t w = 0; w < 3; ++w) {
    checkParams_clear(values.data() + w * kCheckParamCount);
    checkParams_clear(again.data() + w * kCheckParamCount);
  }
  std::uint32_t summary = 0, results[3] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  EnrollmentChecks checks{nullptr, values.data(), &summary, results};
  ASSERT_EQ(u.score(0, &checks), 1);
  std::uint32_t any = 0;
  for (std::size_t w = 0; w < 3; ++w) {
    EXPECT_NE(results[w], 0xFFFFFFFFu) << w;
    any |= results[w];
    // The alignment-score check needs the winner's alignment.
    EXPECT_FALSE(std::isnan(values[w * kCheckParamCount + 9])) << w;
    EXPECT_FALSE(std::isnan(values[w * kCheckParamCount + 3])) << w;
  }
  EXPECT_EQ(summary, any);

  float defaults[kCheckParamCount];
  checkParams_setDefaults(defaults);
  std::uint32_t summary2 = 0, results2[3] = {};
  EnrollmentChecks given{defaults, again.data(), &summary2, results2};
  // This run finds the searches already cached, so it also shows that the checks do not depend on
  // building them afresh.
  ASSERT_EQ(u.score(0, &given), 1);
  EXPECT_EQ(summary2, summary);
  for (std::size_t w = 0; w < 3; ++w) EXPECT_EQ(results2[w], results[w]) << w;
  // Entries that are NaN are left out, since NaN compares unequal even to itself.
  for (std::size_t k = 0; k < values.size(); ++k)
    if (!std::isnan(values[k])) {
      EXPECT_EQ(again[k], values[k]) << k;
    }
}

TEST(ScorePronunOnWaves, RefusalsLogTheirTextAndLeaveTheCache) {
  speaker_speaker6* sp = Speaker_create(1, 5, 500, 10, static_cast<std::int16_t>(featDimOf(model())));
  struct Case {
    const char* name;
    // Receives a freshly built user, so a case may damage the cache without affecting the next
    // one.
    std::function<int(CachedUser&)> run;
    const char* log;
  } cases[] = {
      {"unknown subject", [&](CachedUser& u) { return u.score(0, nullptr, sp, 7); },
       "Error: subject ID 7 not found in speaker object\n"},
      {"no state",
       [&](CachedUser& u) {
         return scorePronunOnWaves(nullptr, u.user, nullptr, 1, u.m.names(), u.m.net(), 0, 0, 0, 0, nullptr, 1, 1);
       },
       "Error: no feature object\n"},
      {"no network",
       [&](CachedUser& u) {
         return scorePronunOnWaves(nullptr, u.user, u.state, 1, u.m.names(), nullptr, 0, 0, 0, 0, nullptr, 1, 1);
       },
       "Error in cnnInit((nil))\n"},
      {"empty string",
       [&](CachedUser& u) {
         u.setText(1, "");
         return u.score();
       },
       "Error: Speaker_selectBestPronAndStore: no pronun"},
      {"string not ended in its field",
       [&](CachedUser& u) {
         u.at(1).pronunLen = 3;  // "a b" of "a b c"
         return u.score();
       },
       "Error: Speaker_selectBestPronAndStore: no pronun"},
      {"features of another shape",
       [&](CachedUser& u) {
         u.at(2).cleanFeats.shape[0] += 1;
         return u.score();
       },
       "Error: cached features of enrollment 2 are unusable\n"},
      {"features the network does not read",
       [&](CachedUser& u) {
         // Width, shape, count and row pointers are all changed together. The cache stays
         // consistent with itself, and the refusal comes from the network's input size.
         speaker_featCache1& f = u.at(0).cleanFeats;
         f.featDim = 13;
         f.shape[1] = 13;
         f.numValues = f.numFrames * 13;
         for (std::uint32_t i = 0; i < f.numFrames; ++i) f.rows[i] = f.values + std::size_t{i} * 13;
         return u.score();
       },
       "Error: network of 40 inputs and 4 outputs does not fit 13 features and 7 categories\n"},
      {"cached search of two networks",
       [&](CachedUser& u) {
         // A clone is cached so that the fixture's own search is not touched. The refused call has
         // to leave it in place, as netCount is set back through the same pointer before the user
         // is destroyed.
         kvrtest::ToneAlignSearch fa(u.m);
         u.at(0).search = cloneCompiledSearch(fa.search);
         u.at(0).numSearches = 1;
         u.at(0).search->netCount = 2;
         const int r = u.score();
         u.at(0).search->netCount = 1;
         return r;
       },
       "Error creating search, fastSearchC == NULL or fastSearchC->NNN != 1\n"},
  };
  for (const Case& k : cases) {
    CachedUser u({"c b a", "a b c", "b c a"});
    // No valid index for three enrollments, so finding -1 afterwards proves that the refused call
    // reset it.
    u.user->bestIdx = 3;
    kvrtest::LogCapture log;
    EXPECT_EQ(k.run(u), 0) << k.name;
    ASSERT_FALSE(log.texts().empty()) << k.name;
    EXPECT_EQ(log.texts().back(), k.log) << k.name;
    EXPECT_EQ(u.user->bestIdx, -1) << k.name;
    // Starts at 1 because one case puts a search into enrollment 0 itself.
    for (std::size_t w = 1; w < 3; ++w) EXPECT_EQ(u.at(w).numSearches, 0u) << k.name;
    EXPECT_EQ(u.at(1).segments.numSegments, 0u) << k.name;
  }
  Speaker_destroy(sp);

  // No phrase in any recording: no winner, nothing cached.
  CachedUser u({"a b c", "c b a"});
  // With a start frame of 0 this makes the span empty, so no candidate reaches a phrase end.
  for (std::size_t w = 0; w < 2; ++w) u.at(w).speechEndFrame = 0;
  EXPECT_EQ(u.score(), 0);
  EXPECT_EQ(u.user->bestIdx, -1);
  EXPECT_EQ(u.at(0).numSearches, 0u);
  EXPECT_EQ(scorePronunOnWaves(nullptr, nullptr, u.state, 1, u.m.names(), u.m.net(), 0, 0, 0, 0, nullptr, 1, 1), 0);
}

// The enrollments' phrase frames of the noisy features go to the subject,
// each frame labelled by its segment.
TEST(StoreEnrollment, StoresEverySegmentSpanOfTheNoisyFeatures) {
  CachedUser u({"c b a", "a b c", "b c a"});
  // Storing takes the segments, the scores and the winner's search from the cache, so scoring has
  // to succeed first.
  ASSERT_EQ(u.score(), 1);
  speaker_speaker6* sp = Speaker_create(1, 5, 500, 10, static_cast<std::int16_t>(featDimOf(u.m)));
  // Amount 0 stores the recordings and then reports 0.
  EXPECT_EQ(Speaker_storeEnrollment(sp, u.user, 1, 0, 0, u.m.names(), 0, 0, 0), 0);
  ASSERT_EQ(sp->subjects[0].numFiles, 3u);
  const std::uint32_t dim = featDimOf(u.m), width = dim + 1;
  for (std::uint32_t w = 0; w < 3; ++w) {
    const speaker_enrollCache1& e = u.at(w);
    const speaker_segCache1& s = e.segments;
    const speaker_speakerVecShort1& rec = sp->subjects[0].recordings[w];
    const std::uint32_t b = s.segBegin[0], end = s.segEnd[s.numSegments - 1];
    ASSERT_EQ(rec.numValues, (end - b) * width) << w;
    EXPECT_EQ(rec.score, e.alignScore) << w;
    // Advances along with f and is never reset. This works because the segments are ascending and
    // join without gaps.
    std::uint32_t seg = 0;
    for (std::uint32_t f = b; f < end; ++f) {
      while (f >= s.segEnd[seg]) ++seg;
      const std::int16_t* row = rec.values + std::size_t{f - b} * width;
      EXPECT_EQ(static_cast<std::uint16_t>(row[0]), s.segCat[seg]) << w << " " << f;
      // The cache holds the bits in unsigned storage; they are read as signed again to compare
      // with the stored values.
      const auto* feats = reinterpret_cast<const std::int16_t*>(e.noisyFeats.rows[f]);
      EXPECT_TRUE(std::equal(row + 1, row + width, feats)) << w << " " << f;
    }
  }
  // An enrollment without segments has nothing to store.
  speaker_speaker6* sp2 = Speaker_create(1, 5, 500, 10, static_cast<std::int16_t>(dim));
  const std::uint32_t kept = u.at(1).segments.numSegments;
  u.at(1).segments.numSegments = 0;
  EXPECT_EQ(Speaker_storeEnrollment(sp2, u.user, 1, 0, 0, u.m.names(), 0, 0, 0), 0);
  // Enrollment 1 is passed over without ending the call, so the two others fill two slots.
  EXPECT_EQ(sp2->subjects[0].numFiles, 2u);
  u.at(1).segments.numSegments = kept;
  Speaker_destroy(sp);
  Speaker_destroy(sp2);
}

// With enough frames from outside the phrases and built-in rows, the
// contrast subject is filled without anti-speaker data: one recording per
// state of the winner's cached search.
TEST(StoreEnrollment, FillsTheContrastSubjectFromTheWinnersSearch) {
  CachedUser u({"c b a", "a b c", "b c a"});
  ASSERT_EQ(u.score(), 1);
  speaker_speaker6* sp = Speaker_create(1, 5, 500, 10, static_cast<std::int16_t>(featDimOf(u.m)));
  ASSERT_EQ(Speaker_addSubject(sp, 32769), 1);
  // 25 % of 40 asks for 10 frames from outside the phrases, and 100 % lets built-in rows complete
  // the 40. Nothing is left for anti-speaker data, so the call succeeds.
  EXPECT_EQ(Speaker_storeEnrollment(sp, u.user, 1, 32769, 40, u.m.names(), 0, 25, 100), 1);
  EXPECT_EQ(sp->subjects[0].numFiles, 3u);
  const speaker_spkrSubject2& contrast = sp->subjects[1];
  const std::uint32_t states = u.at(1).search->stateCount;
  ASSERT_GT(states, 0u);
  // Exactly one recording per state; anything claimed for anti-speaker data would push the count
  // higher.
  EXPECT_EQ(contrast.numFiles, states);
  EXPECT_EQ(contrast.maxFiles, 3u + states);
  const std::uint32_t width = featDimOf(u.m) + 1u;
  for (std::uint32_t k = 0; k < contrast.numFiles; ++k) EXPECT_EQ(contrast.recordings[k].numValues, 40u * width) << k;
  Speaker_destroy(sp);
}

TEST(StoreEnrollment, ADeclinedSlotEndsTheCallWithoutContrastData) {
  CachedUser u({"a b c"});
  ASSERT_EQ(u.score(), 1);
  speaker_speaker6* sp = Speaker_create(1, 1, 500, 10, static_cast<std::int16_t>(featDimOf(u.m)));
  ASSERT_EQ(Speaker_addSubject(sp, 32769), 1);
  const std::int16_t row[1] = {0};
  const std::int16_t* rows[1] = {row};
  const std::uint16_t cat = 0;
  ASSERT_EQ(Speaker_saveLastRecording(sp, 1, 1, 0, rows, &cat, 30000, 0), 1);
  kvrtest::LogCapture log;
  // Reports success although the slot was declined and the contrast data asked for was not made.
  EXPECT_EQ(Speaker_storeEnrollment(sp, u.user, 1, 32769, 40, u.m.names(), 0, 25, 100), 1);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"Warning: score not high enough; not storing\n"}));
  EXPECT_EQ(sp->subjects[1].numFiles, 0u);
  Speaker_destroy(sp);
}

TEST(StoreEnrollment, RefusalsLogTheirText) {
  CachedUser u({"c b a", "a b c"});
  // One user serves all the cases, so it must be complete here and a case that alters it has to
  // put it back.
  ASSERT_EQ(u.score(), 1);
  speaker_speaker6* sp = Speaker_create(1, 5, 500, 10, static_cast<std::int16_t>(featDimOf(u.m)));
  // Thirteen features per frame instead of the model's width, so the cached features do not fit
  // this speaker.
  speaker_speaker6* narrow = Speaker_create(1, 5, 500, 10, 13);
  struct Case {
    const char* name;
    std::function<int()> run;
    const char* log;
  } cases[] = {
      {"no speaker", [&] { return Speaker_storeEnrollment(nullptr, u.user, 1, 0, 10, u.m.names(), 0, 0, 0); },
       "Error: no speaker object\n"},
      {"unknown subject", [&] { return Speaker_storeEnrollment(sp, u.user, 9, 0, 10, u.m.names(), 0, 0, 0); },
       "Error: subject ID 9 not found in speaker object\n"},
      {"features of another width", [&] { return Speaker_storeEnrollment(narrow, u.user, 1, 0, 10, u.m.names(), 0, 0, 0); },
       "Error: cached enrollment 0 is unusable\n"},
      {"segments past the frames",
       [&] {
         speaker_segCache1& s = u.at(1).segments;
         const std::uint16_t keep = s.segEnd[s.numSegments - 1];
         // With N frames the largest valid end is N; N + 1 is the smallest value that has to be
         // refused.
         s.segEnd[s.numSegments - 1] = static_cast<std::uint16_t>(u.at(1).noisyFeats.numFrames + 1);
         const int r = Speaker_storeEnrollment(sp, u.user, 1, 0, 10, u.m.names(), 0, 0, 0);
         s.segEnd[s.numSegments - 1] = keep;
         return r;
       },
       "Error: cached enrollment 1 is unusable\n"},
      {"no winner's search",
       [&] {
         // Not set back afterwards, so this case has to stay the last one in the list.
         u.user->bestIdx = -1;
         return Speaker_storeEnrollment(sp, u.user, 1, 0, 10, u.m.names(), 1, 0, 0);
       },
       "Error accessing search\n"},
  };
  for (const Case& k : cases) {
    kvrtest::LogCapture log;
    EXPECT_EQ(k.run(), 0) << k.name;
    ASSERT_FALSE(log.texts().empty()) << k.name;
    EXPECT_EQ(log.texts().back(), k.log) << k.name;
  }
  Speaker_destroy(sp);
  Speaker_destroy(narrow);
}

}  // namespace
}  // namespace kvr
