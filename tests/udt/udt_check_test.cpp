// Checking users' recordings into the trigger object's cache, on recordings
// of the tone task synthesised here: what is cached, when it is computed
// again, the clipping measures, and the flags of recordings without a usable
// phone string.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <cstdint>
#include <string>
#include <vector>

#include "core/heap.h"
#include "kvr.h"
#include "recog/phonemesearch.h"
#include "recog/recog.h"
#include "speaker/base/userrecords.h"
#include "support/log_capture.h"
#include "support/phoneme_support.h"
#include "support/tone_model.h"
#include "support/tone_task.h"
#include "support/udt_support.h"
#include "udt/udt_object.h"
#include "udt/udt_wave_cache.h"

namespace {

using kvrtest::UdtTest;
using kvrtest::UdtUsers;
namespace tone = kvrtest::tone;

// The flag of a poor recording. The tests compare whole flag words with it, so a further bit set
// beside it would fail them.
constexpr std::uint64_t kPoor = 0x100;
// What the summary holds when a check fails, and also when a check succeeds but one recording has
// no speech in it.
constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};

std::vector<std::int16_t> abc(std::uint32_t seed) { return kvrtest::abcToneRecording(seed).samples; }

// "abc" with 100 ms of silence before and after, so that the cut segment
// (speech and 200 ms either side) is the whole recording.
std::vector<std::int16_t> tightAbc(std::uint32_t seed) {
  // The generator is seeded, so the same seed gives the same samples in each run and the counts
  // worked out by hand below stay true.
  tone::Random rng(seed);
  // Two seconds is only room to work in; the scene is cut to its real length below, once the end
  // of the speech is known.
  tone::Scene scene = tone::emptyScene(tone::kSampleRate * 2, tone::Background::kSilence, -200.0);
  // The item starts at sample 1600, which is 100 ms at 16 kHz, and the returned end position is
  // where its last tone stops.
  const std::uint32_t end = tone::addItem(scene, rng, "abc", 1600);
  // Leaves 100 ms after the speech. That is less than the 200 ms margin of the cut, so the segment
  // is limited by the ends of the recording and covers all of it.
  scene.length = end + 1600;
  return tone::renderScene(scene, seed + 1).samples;
}

// Gives a view into the object's cache, not a copy. Slot u must already be filled, and the
// reference is dead once that user or the whole object is freed.
const kvr::speaker_userCache1& cached(kvrUdt_t* udt, std::uint16_t u) { return *udt->userCache[u]; }

// Runs five checks on one user, each starting from the state the one before left: a first
// analysis, a repeat, one without audio, one with a wrong signature that must fail, and one with a
// new second recording. The steps can't be reordered on their own.
TEST_F(UdtTest, ACheckCachesEveryRecordingAndLaterChecksReuseIt) {
  UdtUsers users({{abc(1), abc(2), abc(3)}});
  std::uint64_t summary = 0, flags[3] = {};
  float quality = 0.0f;
  ASSERT_EQ(kvrUdtCheckEnrollments(s, udt, users.get(), 0, &summary, flags, &quality), 1) << error();
  ASSERT_EQ(udt->numCachedUsers, 1);
  ASSERT_NE(udt->featureObject, nullptr);
  // This reference is used through the whole test, so it also relies on later checks of the same
  // user keeping the record where it is.
  const kvr::speaker_userCache1& user = cached(udt, 0);
  ASSERT_EQ(user.numEnrollments, 3);
  // A phone string was chosen, and its own search kept with its recording.
  ASSERT_GE(user.bestIdx, 0);
  EXPECT_EQ(user.enrollments[user.bestIdx].numSearches, 1);
  EXPECT_GT(quality, 0.0f);
  // After a normal check the summary is the bitwise OR of the flags of the single recordings.
  EXPECT_EQ(summary, flags[0] | flags[1] | flags[2]);
  // The record keeps the settings it was computed with. Later checks compare the current settings
  // with these before they reuse anything.
  EXPECT_EQ(user.settingsValid, 1);
  EXPECT_EQ(user.samplerate, 16000u);
  EXPECT_EQ(user.targetSNR, 20.0f);
  for (std::uint16_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const kvr::speaker_enrollCache1& e = user.enrollments[k];
    const auto& a = users.audio[0][k];
    // The signature is worked out from the samples and their number, and is stored in two places:
    // in the cache and in the caller's own enrollment. The caller's copy is what lets a later
    // check find the record when no samples are passed.
    EXPECT_EQ(e.audioSignature, kvr::audioSignature(a.data(), a.size()));
    EXPECT_EQ(users.at(0, k).audioSignature, e.audioSignature);
    EXPECT_EQ(e.numFiltered, a.size());
    ASSERT_NE(e.pronun, nullptr);
    // Stored lengths count the closing zero byte, so a string such as "a b c" with 5 characters
    // has length 6.
    EXPECT_EQ(e.pronunLen, std::strlen(e.pronun) + 1);
    ASSERT_NE(e.sanitizedPronun, nullptr);
    EXPECT_EQ(e.sanitizedLen, std::strlen(e.sanitizedPronun) + 1);
    EXPECT_LE(0, e.speechStart);
    EXPECT_LT(e.speechStart, e.speechEnd);
    EXPECT_LE(e.speechEnd, e.segmentLength);
    EXPECT_LE(e.speechEndFrame, e.segmentFrames);
    EXPECT_EQ(e.segmentFrames, static_cast<std::int32_t>(e.cleanFeats.numFrames));
    EXPECT_EQ(e.cleanFeats.featDim, 39);
    EXPECT_EQ(e.cleanFeats.numFrameInfo, e.cleanFeats.numFrames);
    EXPECT_EQ(e.noisyFeats.numFrames, e.cleanFeats.numFrames);
    // The noisy features match the clean ones frame for frame but carry no frame information of
    // their own.
    EXPECT_EQ(e.noisyFeats.numFrameInfo, 0u);
    char reason[200] = "";
    EXPECT_TRUE(kvr::userCache_validate(&user, 39, 0, reason, sizeof reason)) << reason;
  }

  // A filtered sample no analysis gives (and no check reads) marks every
  // record: a record computed again loses it.
  constexpr std::uint16_t kMark = 777;
  // Looks up the sample through the record at each call, so it sees the new buffer if a recording
  // has been analysed again in the meantime.
  auto marked = [&](std::uint16_t k) { return user.enrollments[k].filteredSamples[0] == kMark; };
  for (std::uint16_t k = 0; k < 3; ++k) user.enrollments[k].filteredSamples[0] = kMark;
  std::uint64_t again[3] = {};
  ASSERT_EQ(kvrUdtCheckEnrollments(s, udt, users.get(), 0, &summary, again, &quality), 1) << error();
  for (std::uint16_t k = 0; k < 3; ++k) EXPECT_TRUE(marked(k)) << k;
  // Flags must come out the same from reused records as from fresh ones; only the analysis is
  // skipped, not the judgement.
  for (std::uint16_t k = 0; k < 3; ++k) EXPECT_EQ(again[k], flags[k]) << k;

  // Without the audio, the signature alone finds each record.
  for (std::uint16_t k = 0; k < 3; ++k) users.at(0, k).samples = nullptr;
  ASSERT_EQ(kvrUdtCheckEnrollments(s, udt, users.get(), 0, &summary, again, &quality), 1) << error();
  for (std::uint16_t k = 0; k < 3; ++k) EXPECT_TRUE(marked(k)) << k;

  // Off by one, the signature matches no cached data, and there are no samples to compute a new
  // record from. That one recording makes the whole check fail.
  users.at(0, 1).audioSignature += 1;
  EXPECT_EQ(kvrUdtCheckEnrollments(s, udt, users.get(), 0, &summary, again, &quality), 0);
  EXPECT_EQ(error(), "kvrCacheWaveAndPronun failed: No audio provided and audioSignature does not match cached data");
  // A failed check still writes its outputs: all bits set in the summary and 0.5 as quality. The
  // values of the last good check must not survive in the caller's variables.
  EXPECT_EQ(summary, kAllOnes);
  EXPECT_EQ(quality, 0.5f);
  users.at(0, 1).audioSignature -= 1;

  // A new recording in place of the second is computed; the others are not.
  const std::vector<std::int16_t> other = abc(9);
  for (std::uint16_t k = 0; k < 3; ++k) users.at(0, k).samples = users.audio[0][k].data();
  // The enrollment holds only a pointer to the samples, so the vector has to live until the check
  // is done.
  users.at(0, 1).samples = other.data();
  users.at(0, 1).numSamples = other.size();
  ASSERT_EQ(kvrUdtCheckEnrollments(s, udt, users.get(), 0, &summary, again, &quality), 1) << error();
  EXPECT_TRUE(marked(0));
  EXPECT_FALSE(marked(1));
  EXPECT_EQ(user.enrollments[1].audioSignature, kvr::audioSignature(other.data(), other.size()));
  EXPECT_TRUE(marked(2));
}

// The first check stores the settings next to the records. From then on a check under a different
// setting is refused with the name of the setting, and the records are not silently computed
// again.
TEST_F(UdtTest, ASettingChangedAfterCachingFailsTheNextCheck) {
  UdtUsers users({{abc(1), abc(2)}});
  ASSERT_EQ(kvrUdtCheckEnrollments(s, udt, users.get(), 0, nullptr, nullptr, nullptr), 1) << error();
  struct Case {
    std::uint32_t key;
    float value, original;
    const char* field;
  };
  // Each row changes one setting to something other than its default and names the field the error
  // should report. The third number is that default, needed to put the object back.
  const Case cases[] = {
      {UDT_REQUIRE_SILENCE, 1.0f, 0.0f, "requireSilence"},
      {UDT_PARAM_E, 700.0f, 800.0f, "paramE"},
      {UDT_PARAM_F, 400.0f, 500.0f, "paramF"},
      {UDT_PARAM_G, 0.1f, 0.05f, "paramG"},
      {UDT_PHONEME_REC_SEARCH_TYPE, 0.0f, 1.0f, "phonemeRecSearchType"},
      {UDT_SANITIZE, 0.0f, 5.0f, "sanitize"},
      {UDT_POP_THRESH, 11.0f, 10.0f, "popThresh"},
      {UDT_DBA_FILTER, 0.0f, 1.0f, "dbaFilter"},
      {UDT_TARGET_SNR, 30.0f, 20.0f, "targetSNR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    ASSERT_EQ(kvrUdtConfigSet(s, udt, c.key, c.value), 1);
    // Passing the audio again makes no difference: although a new analysis would be possible, the
    // changed setting is refused with the same text.
    for (int withAudio = 0; withAudio < 2; ++withAudio) {
      for (std::uint16_t k = 0; k < 2; ++k) users.at(0, k).samples = withAudio ? users.audio[0][k].data() : nullptr;
      EXPECT_EQ(kvrUdtCheckEnrollments(s, udt, users.get(), 0, nullptr, nullptr, nullptr), 0);
      EXPECT_EQ(error(), std::string("kvrCacheWaveAndPronun failed: Cached parameter differs: ") + c.field);
    }
    // Back to the cached value, otherwise the next row would meet two differing settings and the
    // error might name the wrong one.
    ASSERT_EQ(kvrUdtConfigSet(s, udt, c.key, c.original), 1);
  }
  // The object's rate is not a setting: a record of another rate is told apart too.
  udt->userCache[0]->samplerate = 8000;
  EXPECT_EQ(kvrUdtCheckEnrollments(s, udt, users.get(), 0, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(error(), "kvrCacheWaveAndPronun failed: Cached parameter differs: samplerate");
}

// Clipped samples lie above 32000 in magnitude; flat-topped ones at 88 % of
// the peak or more, below 32000, within 2 % of each of the three samples
// before. Each recording here is "abc" at -18 dBFS (peaks near 4100) with
// 163 samples set to one level in the middle of its second tone; the cut
// segment is the whole recording, so the ratio's denominator is its length.
TEST_F(UdtTest, ClippingOfHardClippedAndFlatToppedRecordings) {
  struct Case {
    const char* name;
    std::int16_t level;
    std::uint32_t clipped, flat;  // worked by hand
  };
  const Case cases[] = {
      // 32767 everywhere on the run: all 163 clipped; none below 32000, so no flat top.
      {"hard-clipped", 32767, 163, 0},
      // 30000 is the peak: the run's first three samples follow tone samples
      // more than 2 % away, the other 160 follow three equal ones.
      {"flat-topped", 30000, 0, 160},
      // Exactly 32000 is neither above it nor below it.
      {"at the clip level", 32000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int16_t> a = tightAbc(4);
    // The run starts halfway through the recording, which lies in the second of the three tones
    // because the silence before and after is equally long.
    const std::size_t mid = a.size() / 2;
    for (std::size_t i = 0; i < 163; ++i) a[mid + i] = c.level;
    UdtUsers users({{a}});
    // With the phone string given by the caller, the result does not depend on what the recogniser
    // would make of the damaged tone.
    users.at(0, 0).pronun = "a b c";
    // A new object for each row gives it an empty cache and default settings. The pointer belongs
    // to the fixture, so the new object has to be stored there and not in a local variable.
    kvrUdtDestroy(udt);
    udt = kvrUdtCreate(s, files.model.c_str(), files.phonemes.c_str(), files.speaker.c_str(), 3, 16000);
    ASSERT_NE(udt, nullptr) << error();
    ASSERT_EQ(kvrUdtCheckEnrollments(s, udt, users.get(), 0, nullptr, nullptr, nullptr), 1) << error();
    const kvr::speaker_enrollCache1& e = cached(udt, 0).enrollments[0];
    // The ratio below divides by the segment length, so the test stops here if the cut did not
    // keep the whole recording.
    ASSERT_EQ(static_cast<std::size_t>(e.segmentLength), a.size());
    const double n = static_cast<double>(a.size());
    // Clipped and flat-topped samples are divided by the length separately and then added. The
    // comparison allows for rounding in the last places of a float.
    EXPECT_FLOAT_EQ(e.clipRatio, static_cast<float>(c.clipped / n + c.flat / n));
    // The two counts are added and turned into time at 16 samples per millisecond: 163 samples
    // give 10.1875 ms and 160 give 10 ms.
    EXPECT_FLOAT_EQ(e.clipMsec, (c.clipped + c.flat) * 1000.0f / 16000.0f);
    EXPECT_STREQ(e.pronun, "a b c");
  }
}

TEST_F(UdtTest, PhoneStringsWithoutAVowelFlagEveryRecordingAsPoor) {
  UdtUsers users({{abc(1), abc(2), abc(3)}});
  for (std::uint16_t k = 0; k < 3; ++k) users.at(0, k).pronun = "b c";  // "a" is the tone task's one vowel
  // The flags start with bits that the result must not contain, which shows that the check
  // overwrites the caller's words and does not add to them.
  std::uint64_t summary = 0, flags[3] = {0xF000, 0xF000, 0xF000};
  float quality = 0.0f;
  ASSERT_EQ(kvrUdtCheckEnrollments(s, udt, users.get(), 0, &summary, flags, &quality), 1) << error();
  for (std::uint16_t k = 0; k < 3; ++k) {
    EXPECT_EQ(flags[k], kPoor) << k;
    EXPECT_EQ(cached(udt, 0).enrollments[k].vowelCount, 0) << k;
  }
  EXPECT_EQ(summary, kPoor);
  // The check succeeded, yet with no usable phone string there is nothing to rate, and the quality
  // is the same 0.5 as after a failed call.
  EXPECT_EQ(quality, 0.5f);
  // An index of -1 means that no recording was chosen as the best, so it must be tested before it
  // is used as an index.
  EXPECT_EQ(cached(udt, 0).bestIdx, -1);
}

TEST_F(UdtTest, ARecordingWithoutSpeechIsAPoorRecording) {
  // Fewer samples than two endpointer frames: no speech span at all.
  UdtUsers users({{abc(1), std::vector<std::int16_t>(100, 300)}});
  for (std::uint16_t k = 0; k < 2; ++k) users.at(0, k).pronun = "a b c";
  std::uint64_t summary = 0, flags[2] = {};
  float quality = 1.0f;
  ASSERT_EQ(kvrUdtCheckEnrollments(s, udt, users.get(), 0, &summary, flags, &quality), 1) << error();
  // The first recording is a normal one, but it is flagged as well: one recording without speech
  // spoils the whole set for this user.
  EXPECT_EQ(flags[0], kPoor);
  EXPECT_EQ(flags[1], kPoor);
  // Here the summary is not the OR of the flags, which would be 0x100. All bits set together with
  // a return value of 1 tells this case apart from a failed call.
  EXPECT_EQ(summary, kAllOnes);
  EXPECT_EQ(quality, 0.0f);
  const kvr::speaker_enrollCache1& e = cached(udt, 0).enrollments[1];
  // No phone string is stored, although the caller supplied one, because the analysis ended before
  // there was speech to attach it to.
  EXPECT_EQ(e.pronun, nullptr);
  // The signature is kept even so, which marks the record as belonging to this audio.
  EXPECT_NE(e.audioSignature, 0u);
  EXPECT_EQ(e.cleanFeats.numFrames, 0u);
}

TEST_F(UdtTest, AnUninitialisedRecordingIsRefusedBeforeAnythingIsStored) {
  UdtUsers users({{abc(1)}});
  int marker = 0;
  users.at(0, 0).reserved1 = &marker;
  EXPECT_EQ(kvrUdtCheckEnrollments(s, udt, users.get(), 0, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(error(),
            "kvrCacheWaveAndPronun failed: reserved1 parameter not NULL; Did you forget to initialize udtEnrollment_t "
            "struct?");
  // The user's slot has been created by the time of the refusal, but it is blank: no settings are
  // marked as valid and neither signature has been written.
  const kvr::speaker_userCache1& user = cached(udt, 0);
  EXPECT_EQ(user.settingsValid, 0);
  EXPECT_EQ(user.enrollments[0].audioSignature, 0u);
  EXPECT_EQ(users.at(0, 0).audioSignature, 0u);
  users.at(0, 0).reserved1 = nullptr;
  // Once the field is cleared the same object accepts the same recording, so the refusal left
  // nothing behind that blocks a later check.
  EXPECT_EQ(kvrUdtCheckEnrollments(s, udt, users.get(), 0, nullptr, nullptr, nullptr), 1) << error();
}

TEST_F(UdtTest, CheckingAHigherUserFirstGivesTheLowerOnesEmptySlots) {
  // Only the user at index 3 has recordings. The three before may be empty because a check looks
  // at the recordings of the one user it is asked for.
  UdtUsers users({{}, {}, {}, {abc(1)}});
  ASSERT_EQ(kvrUdtCheckEnrollments(s, udt, users.get(), 3, nullptr, nullptr, nullptr), 1) << error();
  // Cache slots have the same index as the users, so the cache grows to index 3 plus one. The
  // lower slots are real records with no enrollments, not null pointers.
  ASSERT_EQ(udt->numCachedUsers, 4);
  for (std::uint16_t u = 0; u < 3; ++u) {
    ASSERT_NE(udt->userCache[u], nullptr) << u;
    EXPECT_EQ(udt->userCache[u]->numEnrollments, 0) << u;
    EXPECT_EQ(udt->userCache[u]->bestIdx, -1) << u;
  }
  EXPECT_EQ(cached(udt, 3).numEnrollments, 1);
}

TEST_F(UdtTest, CheckRefusals) {
  UdtUsers users({{abc(1)}, {}});
  struct Case {
    const char* name;
    kvrUdt_t* udt;
    kvrUser_t* users;
    std::uint16_t user;
    std::string message;
  };
  const std::string f = "kvrUdtCheckEnrollments failed: ";
  const Case cases[] = {
      {"no object", nullptr, users.get(), 0, f + "UDT object not found"},
      {"no users", udt, nullptr, 0, f + "UDT user object not found"},
      {"no enrollments", udt, users.get(), 1, f + "No enrollments for user"},
      {"index 65535", udt, users.get(), 65535, f + "user index out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both outputs start with values a refusal does not give, so the expectations below prove that
    // they were written.
    std::uint64_t summary = 0;
    float quality = 0.0f;
    EXPECT_EQ(kvrUdtCheckEnrollments(s, c.udt, c.users, c.user, &summary, nullptr, &quality), 0);
    EXPECT_EQ(error(), c.message);
    EXPECT_EQ(summary, kAllOnes);
    EXPECT_EQ(quality, 0.5f);
  }
  // None of the refusals may have added a slot to the cache, not even the one for a user that
  // exists but has no recordings.
  EXPECT_EQ(udt->numCachedUsers, 0);
}

TEST_F(UdtTest, CheckValuesReadBackPerRecording) {
  float values[2] = {};
  // Check values come into being with a successful check, so asking for them on a new object is an
  // error and not a row of zeros.
  EXPECT_EQ(kvrUdtCheckValueGet(s, udt, UDT_SNR, values, 1), 0);
  EXPECT_EQ(error(),
            "kvrUdtCheckValueGet failed: Feedback check values unavailable; Maybe kvrUdtCheckEnrollments was not "
            "called, failed, or encountered a poor recording?");
  EXPECT_EQ(kvrUdtCheckValueGet(s, nullptr, UDT_SNR, values, 1), 0);
  EXPECT_EQ(error(), "kvrUdtValueGet failed: udt object not found");
  UdtUsers users({{abc(1), abc(2)}});
  ASSERT_EQ(kvrUdtCheckEnrollments(s, udt, users.get(), 0, nullptr, nullptr, nullptr), 1) << error();
  ASSERT_NE(udt->phonemeRecog->checkValues, nullptr);
  // Keys 38 and 27 lie just outside the readable range of 28 to 37, one on each side.
  EXPECT_EQ(kvrUdtCheckValueGet(s, udt, 38, values, 2), 0);
  EXPECT_EQ(error(), "kvrUdtCheckValueGet failed: unknown option");
  EXPECT_EQ(kvrUdtCheckValueGet(s, udt, 27, values, 2), 0);
  // Two recordings were checked, so a count of 3 is refused as a whole; the call does not fill in
  // the two values it has.
  EXPECT_EQ(kvrUdtCheckValueGet(s, udt, UDT_SNR, values, 3), 0);
  EXPECT_EQ(error(), "kvrUdtCheckValueGet failed: count is larger than the number of recordings checked");
  // With a count of 0 nothing is written, so a null output array is accepted.
  EXPECT_EQ(kvrUdtCheckValueGet(s, udt, UDT_SNR, nullptr, 0), 1);
  // Keys 28 to 37 read slots 3..7, 8, 1, 2, 9 and 11 of each recording's block.
  const int slots[] = {3, 4, 5, 6, 7, 8, 1, 2, 9, 11};
  for (std::int32_t key = UDT_ENERGY_MIN; key <= UDT_VOWEL_DUR; ++key) {
    ASSERT_EQ(kvrUdtCheckValueGet(s, udt, key, values, 2), 1) << key;
    for (int i = 0; i < 2; ++i) {
      // Each recording has a block of 12 values, one after the other. Key 35 is the eighth key of
      // the range and reads slot 2, so for the second recording it is element 12 + 2 = 14.
      const float expected = udt->phonemeRecog->checkValues[12 * i + slots[key - UDT_ENERGY_MIN]];
      // NaN is not equal to itself, so a check value that is NaN has to be recognised separately
      // or a correct read would count as a failure.
      if (std::isnan(expected))
        EXPECT_TRUE(std::isnan(values[i])) << key;
      else
        EXPECT_EQ(values[i], expected) << key;
    }
  }
}

}  // namespace

namespace more {

using kvrtest::UdtTest;
using kvrtest::UdtUsers;

std::vector<std::int16_t> abc(std::uint32_t seed) { return kvrtest::abcToneRecording(seed).samples; }

TEST_F(UdtTest, AUserWithFewerRecordingsDropsTheSurplusRecords) {
  UdtUsers users({{abc(1), abc(2), abc(3)}});
  ASSERT_EQ(kvrUdtCheckEnrollments(s, udt, users.get(), 0, nullptr, nullptr, nullptr), 1) << error();
  // Only the count goes down. The caller's third entry keeps its samples, so setting the count
  // back to 3 further down is enough to offer it again.
  users.users[0].numEnrollments = 2;
  ASSERT_EQ(kvrUdtCheckEnrollments(s, udt, users.get(), 0, nullptr, nullptr, nullptr), 1) << error();
  ASSERT_EQ(udt->userCache[0]->numEnrollments, 2);
  // The third record's data went with it; back at three it is computed afresh.
  kvr::speaker_enrollCache1& dropped = udt->userCache[0]->enrollments[2];
  // The record at index 2 can still be looked at although the user now has two, because dropping a
  // record blanks it and leaves its place in the array.
  EXPECT_EQ(dropped.audioSignature, 0u);
  EXPECT_EQ(dropped.pronun, nullptr);
  EXPECT_EQ(dropped.cleanFeats.numFrames, 0u);
  users.users[0].numEnrollments = 3;
  ASSERT_EQ(kvrUdtCheckEnrollments(s, udt, users.get(), 0, nullptr, nullptr, nullptr), 1) << error();
  // Goes through the cache again and not through the reference from above, so the test does not
  // depend on the array staying in place when the count rises.
  EXPECT_EQ(udt->userCache[0]->enrollments[2].audioSignature, users.at(0, 2).audioSignature);
  EXPECT_NE(udt->userCache[0]->enrollments[2].pronun, nullptr);
}

// Every way of getting the phone string: version 1 and version 2 phoneme
// searches, each audio choice of dbaFilter, and the caller's own string.
TEST(UdtPhoneStrings, EveryPathGivesAPhoneStringAndASpan) {
  kvrtest::UdtFiles files;
  std::string why;
  ASSERT_TRUE(files.make(&why)) << why;
  kvrtest::PhonemeFileParts v2;
  v2.version1 = false;
  v2.version2 = true;
  kvrtest::tone::ModelFile tone;
  // The phone names are read from the tone model itself, so that the version 2 search file written
  // below names the same phones as the model the recogniser uses.
  ASSERT_TRUE(tone.read(files.model, &why)) << why;
  const std::string v2File = files.dir.file("phonemes2.raw");
  ASSERT_TRUE(kvrtest::phonemeSearchFile(tone.names(), v2).write(v2File));
  kvrSession_t* s = kvrSessionCreate();
  // The phoneme file is held as a pointer to a string declared outside the table. A null phone
  // string means that the search has to find one.
  struct Case {
    const char* name;
    const std::string* phonemes;
    float dbaFilter;
    const char* pronun;
  };
  const Case cases[] = {
      {"version 1, filtered copy", &files.phonemes, 1, nullptr},
      {"version 1, raw audio", &files.phonemes, 0, nullptr},
      {"version 1, raw audio with the recogniser's filter", &files.phonemes, 2, nullptr},
      {"version 2", &v2File, 1, nullptr},
      {"the caller's string, raw audio", &files.phonemes, 0, "a b c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One object per row, because the filter choice is among the settings that can't change once a
    // recording has been cached.
    kvrUdt_t* udt = kvrUdtCreate(s, files.model.c_str(), c.phonemes->c_str(), files.speaker.c_str(), 2, 16000);
    ASSERT_NE(udt, nullptr) << kvrGetLastError(s);
    ASSERT_EQ(kvrUdtConfigSet(s, udt, UDT_DBA_FILTER, c.dbaFilter), 1);
    UdtUsers users({{abc(5), abc(6)}});
    for (std::uint16_t k = 0; k < 2; ++k) users.at(0, k).pronun = c.pronun;
    ASSERT_EQ(kvrUdtCheckEnrollments(s, udt, users.get(), 0, nullptr, nullptr, nullptr), 1) << kvrGetLastError(s);
    for (std::uint16_t k = 0; k < 2; ++k) {
      const kvr::speaker_enrollCache1& e = udt->userCache[0]->enrollments[k];
      ASSERT_NE(e.pronun, nullptr) << k;
      if (c.pronun) {
        // The caller's string is kept character for character, with nothing added at either end.
        EXPECT_STREQ(e.pronun, c.pronun);
      }
      EXPECT_LT(e.speechStart, e.speechEnd) << k;
      EXPECT_GT(e.cleanFeats.numFrames, 0u) << k;
      EXPECT_EQ(udt->userCache[0]->dbaFilter, static_cast<std::uint16_t>(c.dbaFilter));
    }
    kvrUdtDestroy(udt);
  }
  kvrSessionDestroy(s);
}

TEST_F(UdtTest, DebugModeCLogsEveryScrambledPhoneStringAndTheBest) {
  UdtUsers users({{abc(1), abc(2)}});
  // The mode is a character passed as a float, so 'C' arrives as 67.
  ASSERT_EQ(kvrUdtConfigSet(s, udt, UDT_DEBUG_PRINT_MODE, 'C'), 1);
  kvrtest::LogCapture log;
  ASSERT_EQ(kvrUdtCheckEnrollments(s, udt, users.get(), 0, nullptr, nullptr, nullptr), 1) << error();
  const kvr::speaker_userCache1& user = *udt->userCache[0];
  ASSERT_GE(user.bestIdx, 0);
  // The scrambled text is a new allocation owned by the caller. It is copied into a std::string
  // first and then released with the library's own free function.
  auto scrambled = [](const char* t) {
    char* x = kvr::pronunLogScramble(t);
    std::string r = x;
    kvr::DBFree(x);
    return r;
  };
  std::vector<std::string> summary;
  // Searching backwards from position 0 and asking for a hit at 0 tests whether the line starts
  // with the prefix. Lines about sanitized strings are collected although none is expected, so one
  // that appears makes the comparison fail.
  for (const std::string& t : log.texts())
    if (t.find("Pronunciation Summary") != std::string::npos || t.rfind("\tpronun", 0) == 0 ||
        t.rfind("\tbest", 0) == 0 || t.rfind("\tsanitized", 0) == 0)
      summary.push_back(t);
  // The order counts as well: the heading, one line for each recording, then the best index and
  // its phone string.
  const std::vector<std::string> expected = {
      "\nPronunciation Summary:\n",
      "\tpronun 0: " + scrambled(user.enrollments[0].pronun) + "\n",
      "\tpronun 1: " + scrambled(user.enrollments[1].pronun) + "\n",
      "\tbestIdx: " + std::to_string(user.bestIdx) + "\n",
      "\tbestPronun: " + scrambled(user.enrollments[user.bestIdx].pronun) + "\n",
  };
  EXPECT_EQ(summary, expected);
}

TEST(UdtLogScramble, TwoHexDigitsPerByteAndNotTheText) {
  const char* phones = ".pau a b c .pau";
  char* x = kvr::pronunLogScramble(phones);
  ASSERT_NE(x, nullptr);
  const std::string out = x;
  kvr::DBFree(x);
  // The text has 15 characters, so 30 digits come out.
  ASSERT_EQ(out.size(), 2 * std::strlen(phones));
  EXPECT_EQ(out.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Builds the simple hex form of the same text for comparison. Being unequal to it shows that the
  // bytes were changed and not merely printed as hex.
  std::string plain;
  for (const char* p = phones; *p; ++p) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", static_cast<unsigned char>(*p));
    plain += h;
  }
  EXPECT_NE(out, plain);
  // The two ".pau" tokens do not look alike.
  EXPECT_NE(out.substr(0, 8), out.substr(22, 8));
  // A null text gives null back and no allocation, so there is nothing to free.
  EXPECT_EQ(kvr::pronunLogScramble(nullptr), nullptr);
}

TEST_F(UdtTest, FreeingEmptiesRecordsSlotsAndTheCache) {
  // The cache is put together by hand, with the library's allocator because the library's free
  // functions will release it. The number of slots must agree with the count set below.
  udt->userCache = kvr::DBAllocArray<kvr::speaker_userCache1*>(2);
  udt->userCache[0] = kvrtest::handMadeUser(1, 2, true);
  udt->userCache[1] = kvrtest::handMadeUser(3, 1);
  udt->numCachedUsers = 2;
  kvr::udtCacheFreeEnrollment(udt, 0, 1);
  const kvr::speaker_enrollCache1& e = udt->userCache[0]->enrollments[1];
  EXPECT_EQ(e.audioSignature, 0u);
  EXPECT_EQ(e.pronun, nullptr);
  EXPECT_EQ(e.pronunLen, 0);
  EXPECT_EQ(e.sanitizedPronun, nullptr);
  EXPECT_EQ(e.cleanFeats.values, nullptr);
  EXPECT_EQ(e.cleanFeats.numValues, 0u);
  EXPECT_EQ(e.noisyFeats.rows, nullptr);
  EXPECT_EQ(e.segments.numSegments, 0u);
  EXPECT_EQ(e.search, nullptr);
  EXPECT_EQ(e.numSearches, 0);
  EXPECT_EQ(e.filteredSamples, nullptr);
  EXPECT_EQ(e.numFiltered, 0u);
  // Freeing one record must leave its neighbour alone.
  EXPECT_EQ(udt->userCache[0]->enrollments[0].audioSignature, 1u);
  char reason[160] = "";
  // A blank record among filled ones is a valid state of the cache, not damage, so the validation
  // has to accept it.
  EXPECT_TRUE(kvr::userCache_validate(udt->userCache[0], 39, 0, reason, sizeof reason)) << reason;
  // Out of range or missing: nothing happens.
  kvr::udtCacheFreeEnrollment(udt, 0, 2);
  // The cache has two users, so index 5 here and index 9 below point past its end and must be
  // ignored.
  kvr::udtCacheFreeEnrollment(udt, 5, 0);
  kvr::udtCacheFreeUser(udt, 9);
  kvr::udtCacheFreeUser(udt, 1);
  // A freed user leaves a null slot and the other slots do not move up. Freeing the whole cache
  // below therefore has to step over the gap.
  EXPECT_EQ(udt->userCache[1], nullptr);
  kvr::udtCacheFreeAll(udt);
  EXPECT_EQ(udt->userCache, nullptr);
  // A second call finds no cache and must do nothing, so it does not matter if cleanup runs twice.
  kvr::udtCacheFreeAll(udt);
}

}  // namespace more

namespace wave {

using kvrtest::UdtTest;
using kvrtest::UdtUsers;

// The analysis call's own checks, in their order: each case takes one part
// away (and puts it back afterwards).
TEST_F(UdtTest, TheAnalysisRefusesMissingParts) {
  UdtUsers users({{kvrtest::abcToneRecording(1).samples}, {}});
  // A full check comes first, so that the parts taken away below are known to be present and
  // working.
  ASSERT_EQ(kvrUdtCheckEnrollments(s, udt, users.get(), 0, nullptr, nullptr, nullptr), 1) << error();
  RecogObject* r = udt->phonemeRecog;
  PhonemeSearch* ps = udt->phonemeSearch;
  // Each row has a step that removes a part and one that restores it. Rows that only pass a null
  // pointer or a bad index need neither and use an empty function for both.
  struct Case {
    const char* reason;
    std::function<void()> breakIt, mend;
    kvrUser_t* users;
    kvrUdt_t* udt;
    std::uint16_t user, enrollment;
  };
  // The original pointers are saved before the table is built, since the restoring steps write
  // them back by reference to these variables.
  udtEnrollment_t* kept = users.users[0].enrollments;
  kvr::PhonemeRec1* runtime = ps->runtime1;
  RecogModelInfo* info = r->modelInfo;
  kvr::mfccdd_iconstant5* constants = info->featConst;
  kvr::nn_cnn* rt = r->runtime;
  kvr::nn_cnnC* net = info->net;
  const auto none = [] {};
  // The two index errors differ in cause. User 1 has no recordings, so even index 0 with an array
  // in place is "not found", while user 0 has one recording and index 1 is "invalid". User 0 with
  // a null array also counts as an invalid index.
  const Case cases[] = {
      {"invalid user", none, none, nullptr, udt, 0, 0},
      {"invalid enrollment index", [&] { users.users[0].enrollments = nullptr; },
       [&] { users.users[0].enrollments = kept; }, users.get(), udt, 0, 0},
      {"udt object not found", none, none, users.get(), nullptr, 0, 0},
      {"udt enrollment not found", [&] { users.users[1].enrollments = kept; },
       [&] { users.users[1].enrollments = nullptr; }, users.get(), udt, 1, 0},
      {"invalid enrollment index", none, none, users.get(), udt, 0, 1},
      {"udt search object not found", [&] { udt->phonemeSearch = nullptr; }, [&] { udt->phonemeSearch = ps; },
       users.get(), udt, 0, 0},
      {"udt phn search object not found", [&] { ps->runtime1 = nullptr; }, [&] { ps->runtime1 = runtime; },
       users.get(), udt, 0, 0},
      {"udt recog object not found", [&] { udt->phonemeRecog = nullptr; }, [&] { udt->phonemeRecog = r; },
       users.get(), udt, 0, 0},
      {"udt recog ROM object not found", [&] { r->modelInfo = nullptr; }, [&] { r->modelInfo = info; }, users.get(),
       udt, 0, 0},
      {"udt recog feature object not found", [&] { info->featConst = nullptr; },
       [&] { info->featConst = constants; }, users.get(), udt, 0, 0},
      {"udt nnet object not found", [&] { r->runtime = nullptr; }, [&] { r->runtime = rt; }, users.get(), udt, 0, 0},
      {"udt nnet ROM object not found", [&] { info->net = nullptr; }, [&] { info->net = net; }, users.get(), udt, 0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    c.breakIt();
    EXPECT_EQ(kvr::kvrCacheWaveAndPronun(s, c.udt, c.users, c.user, c.enrollment), 0);
    // Restored straight after the call and before the text is compared. The expectations here
    // don't leave the loop, so the part is put back even when one fails, and the object is whole
    // for the next row and for cleanup.
    c.mend();
    EXPECT_EQ(error(), std::string("kvrCacheWaveAndPronun failed: ") + c.reason);
  }
  // Succeeds only if each removed part is back in its place, which also shows that the refusals
  // did not harm the object.
  EXPECT_EQ(kvr::kvrCacheWaveAndPronun(s, udt, users.get(), 0, 0), 1) << error();
}

}  // namespace wave
