/*
 * Trains a subject's network on recordings made from the tone task and checks the result through
 * scores, raw weight bytes and log lines. Voices holds the speaker object these checks share: a
 * recording is spotted into the object's buffer, then either stored under a subject or scored, so
 * each step works on the phrase heard last. The adaptation tests enrol first and then call
 * Speaker_adaptNet, whose outcome they read straight from the subject's fields. Row selection is
 * tested apart from that, on a hand-built subject with known values. The last test runs a table of
 * refused calls and checks that the subject keeps its network.
 */
#include "speaker/adapt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/heap.h"
#include "core/objects.h"
#include "recog/result.h"
#include "speaker/base/random.h"
#include "speaker/base/recordings.h"
#include "speaker/base/speaker_free.h"
#include "speaker/features.h"
#include "speaker/netconvert.h"
#include "speaker/scoring.h"
#include "speaker/speaker_object.h"
#include "support/log_capture.h"
#include "support/phoneme_support.h"
#include "support/speaker_support.h"

namespace kvr {
namespace {

namespace tone = kvrtest::tone;

constexpr std::uint16_t kFeatDim = 39;
constexpr std::uint16_t kOwn = 1, kOther = 2;

using kvrtest::voicedRecording;
// Passed to voicedRecording as the voice; apart from the seed, nothing else differs between the
// two subjects' recordings.
constexpr double kOwnVoice = 1.0, kOtherVoice = 1.18;

// A speaker object with subjects 1 and 2, and the tone task's alignment search
// that puts a recording's phrase into its buffer.
class Voices {
 public:
  Voices() : fa_(kvrtest::toneModel(nullptr)) {
    const tone::ModelFile& m = kvrtest::toneModel(nullptr);
    // Returning here leaves speaker_ null, which ok() reports; model() dereferences model_, so
    // tests must check ok() before using the object.
    if (!m.net() || !fa_.decoder) return;
    model_ = &m;
    // kOwn is created first and kOther added after it, so the tests find them at subjects[0] and
    // subjects[1].
    speaker_ = Speaker_create(kOwn, 8, 500, 10, kFeatDim);
    Speaker_addSubject(speaker_, kOther);
  }
  ~Voices() { Speaker_destroy(speaker_); }
  Voices(const Voices&) = delete;
  Voices& operator=(const Voices&) = delete;
  bool ok() const { return speaker_ != nullptr; }
  speaker_speaker6* speaker() { return speaker_; }
  const tone::ModelFile& model() { return *model_; }

  // The phrase of a recording into the buffer (frames and segment list).
  bool hear(const tone::Stream& s) { return kvrtest::loadSpottedPhrase(speaker_, *model_, fa_.decoder, s.samples); }
  // Nothing is stored when the phrase was not spotted, because the buffer would not hold this
  // recording's phrase.
  bool record(std::uint16_t id, const tone::Stream& s) {
    return hear(s) && Speaker_storeLastRecording(speaker_, id, 100, 1) == 1;
  }
  // Verification score of subject kOwn on a recording.
  float verify(const tone::Stream& s) {
    float score = -9, s1 = -9, s2 = -9;
    // A recording whose phrase is not found gives -9 without any scoring.
    if (!hear(s)) return -9;
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and so need a
    // void function.
    EXPECT_EQ(Speaker_verify(speaker_, kOwn, fa_.decoder, nullptr, &score, &s1, &s2, nullptr), 1);
    return score;
  }

 private:
  kvrtest::ToneAlignSearch fa_;
  const tone::ModelFile* model_ = nullptr;
  speaker_speaker6* speaker_ = nullptr;
};

// Four recordings for each subject, seeds 1 to 4 for kOwn and 11 to 14 for kOther. Held-out
// recordings must use other seeds, as 21 and 31 do below.
bool enroll(Voices& v) {
  for (std::uint32_t seed = 1; seed <= 4; ++seed)
    if (!v.record(kOwn, voicedRecording(seed, kOwnVoice)) || !v.record(kOther, voicedRecording(seed + 10, kOtherVoice)))
      return false;
  return true;
}

// Training settings shared by most tests, so that results differ only by flags, ignore list and
// mask. A null ignore or mask selects the defaults, and the default mask depends on the mode:
// speaker modes drop dimensions 0 and 1, anti modes drop none.
int adapt(Voices& v, std::uint16_t id, std::uint16_t flags, const char* ignore = nullptr,
          const std::uint8_t* mask = nullptr) {
  return Speaker_adaptNet(v.speaker(), id, v.model().names(), v.model().net(),
                          {.flags = flags,
                           .ignore = ignore,
                           .samplesPerClass = 64,
                           .epochs = 3,
                           .learningRate = 0.166667f,
                           .featMask = mask});
}

// Weights followed by scales as one byte string, so that == compares two networks exactly. A null
// network gives an empty vector, so a subject without a ubm can be compared too.
std::vector<std::uint8_t> bytesOf(const nn_cnnC* n) {
  std::vector<std::uint8_t> out;
  if (!n) return out;
  const std::uint32_t w = n->numWeightBytes, sc = n->numScales;
  out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(n->weights),
             reinterpret_cast<const std::uint8_t*>(n->weights) + w);
  // Scales are two bytes each, and the pointer counts bytes after the cast, hence sc * 2.
  out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(n->scales),
             reinterpret_cast<const std::uint8_t*>(n->scales) + sc * 2);
  return out;
}

TEST(SpeakerAdaptation, TheAdaptedNetworkTellsItsOwnVoiceFromAnother) {
  for (const std::uint16_t flags : {kAdaptSpeaker, kAdaptSpeakerFloat}) {
    SCOPED_TRACE(flags);
    Voices v;
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE(enroll(v));
    // Before adaptation both halves are the recogniser's network: every phrase scores 0.
    speaker_spkrSubject2& own = v.speaker()->subjects[0];
    // Cloned twice so that each half has a network of its own; the counts below are set by hand to
    // make the subject look adapted.
    own.net = Speaker_cloneCnn(v.model().net());
    own.ubm = Speaker_cloneCnn(v.model().net());
    own.numNets = own.numUbm = own.adapted = 1;
    // Seeds that enroll did not use, so neither phrase was trained on.
    const tone::Stream held = voicedRecording(21, kOwnVoice), stranger = voicedRecording(31, kOtherVoice);
    EXPECT_FLOAT_EQ(v.verify(held), 0.0f);
    ASSERT_EQ(adapt(v, kOwn, flags), 1);
    EXPECT_EQ(own.numNets, 1);
    EXPECT_EQ(own.numUbm, 1);
    EXPECT_EQ(own.adapted, 1);
    const float ownScore = v.verify(held), otherScore = v.verify(stranger);
    EXPECT_GT(ownScore, 0.2f);
    EXPECT_LT(otherScore, 0.0f);
    // Dimensions 0 and 1 are left out by default: their first-layer weights are 0 in both halves.
    for (const nn_cnnC* n : {own.net, own.ubm})
      for (std::uint32_t h = 0; h < n->dims[1]; ++h) {
        // Weights lie row by row, one row of dims[0] inputs per hidden unit h, so input d of unit
        // h is at h * dims[0] + d.
        EXPECT_EQ(n->weights[h * n->dims[0] + 0], 0);
        EXPECT_EQ(n->weights[h * n->dims[0] + 1], 0);
      }
    // The pause (default ignore list) is kept out of training and scoring.
    ASSERT_EQ(own.numIgnoredCats, 1);
    EXPECT_EQ(own.ignoredCats[0], tone::kPau);
  }
}

TEST(SpeakerAdaptation, RepeatsBitForBitWithTheSameRecordings) {
  for (const std::uint16_t flags : {kAdaptSpeaker, kAdaptSpeakerFloat, kAdaptAnti}) {
    SCOPED_TRACE(flags);
    // Two separate objects enrolled from the same seeds, so equality cannot come from shared
    // state.
    Voices a, b;
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(enroll(a));
    ASSERT_TRUE(enroll(b));
    ASSERT_EQ(adapt(a, kOwn, flags), 1);
    ASSERT_EQ(adapt(b, kOwn, flags), 1);
    const speaker_spkrSubject2 &x = a.speaker()->subjects[0], &y = b.speaker()->subjects[0];
    EXPECT_EQ(bytesOf(x.net), bytesOf(y.net));
    EXPECT_EQ(bytesOf(x.ubm), bytesOf(y.ubm));
    // Without this, a training run that changed nothing would pass the comparisons above.
    EXPECT_NE(bytesOf(x.net), bytesOf(a.model().net()));
  }
}

TEST(SpeakerAdaptation, AntiModeTrainsOneSubjectAlone) {
  Voices v;
  ASSERT_TRUE(v.ok());
  Speaker_removeSubject(v.speaker(), kOther);
  for (std::uint32_t seed = 1; seed <= 3; ++seed) ASSERT_TRUE(v.record(kOwn, voicedRecording(seed, kOwnVoice)));
  std::vector<std::uint8_t> mask(kFeatDim, 1);
  mask[5] = 0;
  AdaptClasses trained;
  // Fields left out of the braces, such as samplesPerClass and epochs, take the struct's own
  // defaults. The last argument receives the class list and its frame counts, which the caller
  // must release with DBFree.
  ASSERT_EQ(Speaker_adaptNet(v.speaker(), kOwn, v.model().names(), v.model().net(),
                             {.flags = kAdaptAnti, .ignore = "", .learningRate = 0.166667f, .featMask = mask.data()},
                             &trained),
            1);
  const std::uint16_t count = trained.count;
  std::uint32_t* frames = trained.frames;
  std::uint16_t* classes = trained.list;
  // With nothing ignored every category of the phrase is a class, pause included.
  const speaker_spkrSubject2& s = v.speaker()->subjects[0];
  // Frames per category, counted from the recordings themselves. A stored frame is its category
  // followed by kFeatDim values, 40 in all, so the categories sit at indices 0, 40, 80 and so on.
  std::uint32_t recorded[tone::kClassCount] = {};
  for (std::uint32_t r = 0; r < s.numFiles; ++r)
    for (std::uint32_t f = 0; f < s.recordings[r].numValues / (kFeatDim + 1); ++f)
      ++recorded[s.recordings[r].values[f * (kFeatDim + 1)]];
  // Starts at zero so that a category missing from the trained list must also have no recorded
  // frames.
  std::uint32_t listed[tone::kClassCount] = {};
  for (std::uint16_t k = 0; k < count; ++k) listed[classes[k]] = frames[k];
  for (std::uint32_t c = 0; c < tone::kClassCount; ++c) EXPECT_EQ(listed[c], recorded[c]) << c;
  DBFree(frames);
  DBFree(classes);
  EXPECT_EQ(s.numUbm, 0);
  EXPECT_EQ(s.ubm, nullptr);
  EXPECT_EQ(s.numIgnoredCats, 0);
  ASSERT_EQ(s.featMaskLen, kFeatDim);
  // Dimension 5 was masked out, so its input weight is 0 in every hidden unit.
  for (std::uint32_t h = 0; h < s.net->dims[1]; ++h) EXPECT_EQ(s.net->weights[h * s.net->dims[0] + 5], 0);

  // A caller's list: names the names object lacks ignore nothing; without a mask, anti mode keeps every dimension.
  ASSERT_EQ(adapt(v, kOwn, kAdaptAntiFloat, "zz b"), 1);
  // s still refers to the same subject, now adapted a second time. Of "zz b" only b is known, so
  // one category is ignored.
  ASSERT_EQ(s.numIgnoredCats, 1);
  EXPECT_EQ(s.ignoredCats[0], tone::kB);
  EXPECT_EQ(s.featMask, nullptr);
  // Adapting again leaves one network, not two.
  EXPECT_EQ(s.numNets, 1);
}

// One subject whose single recording holds `n` frames of category 0, value f+1 in every dimension of frame f.
struct OneClass {
  speaker_spkrSubject2 subject{};
  speaker_speakerVecShort1 rec{};
  std::vector<std::int16_t> values;
  // Three values per frame: the category, left at 0 by the vector, and two dimensions. The
  // pointers set below lead into this object's own members, so it must be used where it was built
  // and not copied.
  explicit OneClass(std::uint32_t n) : values(n * 3) {
    for (std::uint32_t f = 0; f < n; ++f) values[f * 3 + 1] = values[f * 3 + 2] = static_cast<std::int16_t>(f + 1);
    rec.values = values.data();
    rec.numValues = n * 3;
    subject.recordings = &rec;
    subject.numFiles = 1;
  }
};

// Selection sampling takes every frame of a short class and exactly the quota of a long one.
TEST(AddTrainingSamples, TakesTheQuotaOrEveryFrame) {
  const nn_cnnC* net = kvrtest::toneModel(nullptr).net();
  ASSERT_NE(net, nullptr);
  for (const std::uint32_t n : {200u, 2000u}) {
    SCOPED_TRACE(n);
    OneClass one(n);
    const std::uint8_t ignored[4] = {};
    const std::uint16_t classes[1] = {0};
    // Both are updated by the call: quota is how many frames are still wanted, cursor the next
    // free row.
    std::uint32_t quota = 512, cursor = 0;
    // Frames of the class not yet visited. Selection sampling takes a frame with chance quota /
    // left: 512 / 2000 = 0.256 for the first frame of the long class, and above 1 for the short
    // one, so there each frame is taken.
    float left = static_cast<float>(n);
    std::vector<float> block(512 * 2);
    std::vector<float*> rows(512);
    for (std::uint32_t j = 0; j < 512; ++j) rows[j] = block.data() + j * 2;
    // Filled with 9, which is no class here, so a row whose label was not written shows up.
    std::vector<std::uint16_t> labels(512, 9);
    srandom_srandom* gen = srandom_create(2);
    ASSERT_EQ(addTrainingSamples(&one.subject, 0, kNoAntiClass, 0, ignored, 2, 3, 512, 1, classes, &quota, &left,
                                 &cursor, rows.data(), labels.data(), net, gen),
              1);
    srandom_destroy(gen);
    // 200 frames give 200 rows and leave a quota of 312; 2000 frames give 512 rows and leave 0.
    const std::uint32_t taken = n < 512 ? n : 512;
    EXPECT_EQ(cursor, taken);
    EXPECT_EQ(quota, 512 - taken);
    // Frames keep their order and are scaled by 1/4096.
    float last = 0;
    for (std::uint32_t j = 0; j < taken; ++j) {
      // Values rise with the frame number, so a strict increase rules out both reordering and a
      // frame taken twice.
      EXPECT_GT(rows[j][0], last);
      last = rows[j][0];
      EXPECT_EQ(rows[j][0], rows[j][1]);
      EXPECT_EQ(labels[j], 0);
    }
    // Only when every frame is taken is it known which one a row holds: row 199 is frame 199,
    // whose value is 200.
    if (n == 200) {
      EXPECT_FLOAT_EQ(rows[199][0], 200.0f / 4096.0f);
    }
  }
}

// One refused call: what names the row in failure output, call makes the object unfit if needed
// and returns the adaptation's result, and line is the last log text expected.
struct Refusal {
  const char* what;
  std::function<int(Voices&)> call;
  std::string line;
};

TEST(SpeakerAdaptation, RefusalsAreLoggedAndKeepTheNetworks) {
  const Refusal rows[] = {
      {"no speaker",
       [](Voices& v) {
         return Speaker_adaptNet(nullptr, kOwn, v.model().names(), v.model().net(),
                                 {.flags = kAdaptSpeaker, .samplesPerClass = 64, .learningRate = 0.1f});
       },
       "Error: Speaker_adaptNet called with a NULL object\n"},
      {"no names",
       [](Voices& v) {
         return Speaker_adaptNet(v.speaker(), kOwn, nullptr, v.model().net(),
                                 {.flags = kAdaptSpeaker, .samplesPerClass = 64, .learningRate = 0.1f});
       },
       "Error: Speaker_adaptNet called with a NULL object\n"},
      {"no network",
       [](Voices& v) {
         return Speaker_adaptNet(v.speaker(), kOwn, v.model().names(), nullptr,
                                 {.flags = kAdaptSpeaker, .samplesPerClass = 64, .learningRate = 0.1f});
       },
       "Error: Speaker_adaptNet called with a NULL object\n"},
      {"unknown subject", [](Voices& v) { return adapt(v, 7, kAdaptSpeaker); },
       "Error: subject ID 7 not found in speaker object\n"},
      {"no recordings",
       [](Voices& v) {
         Speaker_addSubject(v.speaker(), 3);
         return adapt(v, 3, kAdaptSpeaker);
       },
       "Error: no recordings available to use for adaptation\n"},
      {"feature dimension 0",
       [](Voices& v) {
         v.speaker()->featDim = 0;
         const int r = adapt(v, kOwn, kAdaptSpeaker);
         // Put back before returning, so the object is destroyed with the dimension it was created
         // with.
         v.speaker()->featDim = kFeatDim;
         return r;
       },
       "Warning: feature dimension = 0; not training\n"},
      {"accelerated fixed", [](Voices& v) { return adapt(v, kOwn, kAdaptSpeaker | kAdaptAccelerated); },
       "Error: only floating point training is GPU accelerated\n"},
      {"accelerated float", [](Voices& v) { return adapt(v, kOwn, kAdaptSpeakerFloat | kAdaptAccelerated); },
       "Error: no GPU support compiled in\n"},
      {"one subject, speaker-specific",
       [](Voices& v) {
         Speaker_removeSubject(v.speaker(), kOther);
         return adapt(v, kOwn, kAdaptSpeaker);
       },
       "Error: can't do speaker-specific training with 1 subjects\n"},
      {"category past the outputs",
       [](Voices& v) {
         // The first value of a recording is the category of its first frame. The tone categories
         // are 0 to 3, and a 4 in the second subject is reported as 8.
         v.speaker()->subjects[1].recordings[0].values[0] = 4;
         return adapt(v, kOwn, kAdaptSpeaker);
       },
       "Error1: category 8 in data file >= max 8\n"},
      {"every category ignored", [](Voices& v) { return adapt(v, kOwn, kAdaptSpeaker, "a b c .pau"); },
       "Error: no classes to train on\n"},
      {"no any frames", [](Voices& v) { return adapt(v, kOwn, kAdaptAnti | kAdaptAnyClass); },
       "Error: no anti data to train on\n"},
  };
  for (const Refusal& r : rows) {
    SCOPED_TRACE(r.what);
    // A new object for each row, because several calls remove subjects or alter recordings.
    Voices v;
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE(v.record(kOwn, voicedRecording(1, kOwnVoice)));
    ASSERT_TRUE(v.record(kOther, voicedRecording(11, kOtherVoice)));
    speaker_spkrSubject2& own = v.speaker()->subjects[0];
    // Kept only to compare the pointer afterwards; the subject holds the clone.
    nn_cnnC* before = Speaker_cloneCnn(v.model().net());
    own.net = before;
    own.numNets = 1;
    kvrtest::LogCapture log;
    EXPECT_EQ(r.call(v), 0);
    // Must stop the test here, as back() on an empty list is undefined.
    ASSERT_FALSE(log.texts().empty());
    EXPECT_EQ(log.texts().back(), r.line);
    // Looked up again instead of through own, since the call may have added or removed subjects.
    EXPECT_EQ(v.speaker()->subjects[0].net, before);
    EXPECT_EQ(v.speaker()->subjects[0].adapted, 0);
  }
}

}  // namespace
}  // namespace kvr
