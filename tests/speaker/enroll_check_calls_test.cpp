// The public enrollment-check calls on the tone task: a recogniser on the
// committed tone model with the committed "abc" spotting search bound.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kvr.h"
#include "recog/recog.h"
#include "speaker/enroll_checks.h"
#include "speaker/pronun_quality.h"
#include "support/log_capture.h"
#include "support/phoneme_support.h"
#include "support/speaker_support.h"
#include "support/tone_run.h"

namespace kvr {
namespace {

namespace tone = kvrtest::tone;

constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};

struct Users {
  std::vector<tone::Stream> streams;
  std::vector<udtEnrollment_t> enrollments;
  kvrUser_t user{};
  explicit Users(std::vector<std::uint32_t> seeds) {
    for (std::uint32_t seed : seeds) streams.push_back(kvrtest::abcToneRecording(seed));
    for (const tone::Stream& s : streams) {
      udtEnrollment_t e{};
      e.samples = s.samples.data();
      e.numSamples = s.samples.size();
      enrollments.push_back(e);
    }
    user.userName = "user";
    user.numEnrollments = static_cast<std::uint16_t>(enrollments.size());
    user.enrollments = enrollments.data();
  }
};

std::vector<std::int16_t> silence(std::uint32_t ms) { return std::vector<std::int16_t>(ms * tone::kSamplesPerMs, 0); }

// Every refusal text of the three calls, in their order of checks.
TEST(EnrollmentCheckCalls, RefusalTexts) {
  tone::ToneRun run;
  ASSERT_TRUE(run.open("spot-abc.raw")) << run.error();
  kvrSession_t* s = run.session();
  kvrRecog_t* r = run.recog();
  RecogObject bare{};  // no model information, no search, no check values
  const std::vector<std::int16_t> quiet = silence(500);
  // Too short for a frame: no phrase can be aligned in it.
  const std::vector<std::int16_t> noise = tone::renderScene(tone::emptyScene(100, tone::Background::kPink, -40), 4).samples;
  udtEnrollment_t noPhrase{};
  noPhrase.samples = noise.data();
  noPhrase.numSamples = noise.size();
  kvrUser_t unaligned{};
  unaligned.userName = "u";
  unaligned.numEnrollments = 1;
  unaligned.enrollments = &noPhrase;
  float values[4] = {};
  std::uint64_t flags = 0, summary = 0;

  // Check values exist only after an enrollment check.
  EXPECT_EQ(kvrSpeakerCheckValueGet(s, r, 43, values, 1), 0);
  EXPECT_STREQ(kvrGetLastError(s),
               "kvrkvrSpeakerCheckValueGet failed: Feedback check values not yet calculated, call "
               "kvrSpeakerCheckEnrollments");
  Users users({1});
  ASSERT_EQ(kvrSpeakerCheckEnrollments(s, r, &users.user, 0, &summary, &flags, nullptr), 1) << kvrGetLastError(s);

  const struct {
    const char* what;
    std::function<int()> call;
    const char* text;
  } cases[] = {
      {"check without recogniser", [&] { return kvrCheckRecording(s, nullptr, quiet.data(), 8000, &flags); },
       "kvrCheckRecording failed: recog object not found"},
      {"check without model information", [&] { return kvrCheckRecording(s, &bare, quiet.data(), 8000, &flags); },
       "kvrCheckRecording failed: internal error: recog ROM struct not found"},
      {"values without recogniser", [&] { return kvrSpeakerCheckValueGet(s, nullptr, 43, values, 1); },
       "kvrSpeakerValueGet failed: recog object not found"},
      {"values before any check", [&] { return kvrSpeakerCheckValueGet(s, &bare, 43, values, 1); },
       "kvrkvrSpeakerCheckValueGet failed: Feedback check values not yet calculated, call "
       "kvrSpeakerCheckEnrollments"},
      {"key below the checks", [&] { return kvrSpeakerCheckValueGet(s, r, 32, values, 1); },
       "kvrSpeakerCheckValueGet failed: unknown option"},
      {"key above the checks", [&] { return kvrSpeakerCheckValueGet(s, r, 44, values, 0); },
       "kvrSpeakerCheckValueGet failed: unknown option"},
      {"no value array", [&] { return kvrSpeakerCheckValueGet(s, r, 43, nullptr, 1); },
       "kvrSpeakerCheckValueGet failed: value array is NULL"},
      {"more values than recordings", [&] { return kvrSpeakerCheckValueGet(s, r, 43, values, 2); },
       "kvrSpeakerCheckValueGet failed: count is larger than the number of recordings checked"},
      {"enrollments without recogniser",
       [&] { return kvrSpeakerCheckEnrollments(s, nullptr, &users.user, 0, &summary, &flags, nullptr); },
       "kvrSpeakerCheckEnrollments failed: recog object not found"},
      {"enrollments without a bound spotting search",
       [&] { return kvrSpeakerCheckEnrollments(s, &bare, &users.user, 0, &summary, &flags, nullptr); },
       "kvrSpeakerCheckEnrollments failed: search object not found"},
      {"enrollments without users",
       [&] { return kvrSpeakerCheckEnrollments(s, r, nullptr, 0, &summary, &flags, nullptr); },
       "kvrSpeakerCheckEnrollments failed: KVR user object not found"},
      {"a recording without the phrase",
       [&] { return kvrSpeakerCheckEnrollments(s, r, &unaligned, 0, &summary, &flags, nullptr); },
       "kvrSpeakerCheckEnrollments failed: Error: internal error in Speaker_getFeatsFromWaveform()\n"},
  };
  for (const auto& c : cases) {
    kvrResetLastError(s);
    EXPECT_EQ(c.call(), 0) << c.what;
    EXPECT_STREQ(kvrGetLastError(s), c.text) << c.what;
  }
  // The outputs are set before anything is checked.
  flags = 0;
  EXPECT_EQ(kvrCheckRecording(s, nullptr, quiet.data(), 8000, &flags), 0);
  EXPECT_EQ(flags, 65535u);
  summary = 0;
  float quality = 0;
  EXPECT_EQ(kvrSpeakerCheckEnrollments(s, nullptr, &users.user, 0, &summary, nullptr, &quality), 0);
  EXPECT_EQ(summary, kAllOnes);
  EXPECT_EQ(quality, 0.5f);
  // Without a session the calls fail silently; the enrollment check may run without one.
  EXPECT_EQ(kvrCheckRecording(nullptr, r, quiet.data(), 8000, &flags), 0);
  EXPECT_EQ(kvrSpeakerCheckValueGet(nullptr, r, 43, values, 1), 0);
  EXPECT_EQ(kvrSpeakerCheckEnrollments(nullptr, nullptr, &users.user, 0, &summary, nullptr, nullptr), 0);
  EXPECT_EQ(kvrSpeakerCheckEnrollments(nullptr, r, &users.user, 0, &summary, nullptr, nullptr), 1);
}

// Silence has no speech; the call still returns 1 with the recording's flags.
TEST(EnrollmentCheckCalls, CheckRecordingOfSilenceStillSucceeds) {
  tone::ToneRun run;
  ASSERT_TRUE(run.open("spot-abc.raw")) << run.error();
  const std::vector<std::int16_t> quiet = silence(1000);
  std::uint64_t flags = 0;
  EXPECT_EQ(kvrCheckRecording(run.session(), run.recog(), quiet.data(), static_cast<std::uint32_t>(quiet.size()),
                              &flags),
            1);
  EXPECT_NE(flags, 65535u);
  EXPECT_EQ(flags & kCheckSnr, kCheckSnr);  // no difference between speech and background
  // Only the checks that need no alignment can be set.
  EXPECT_EQ(flags & ~std::uint64_t{0xDF}, 0u);
  // Too short for a frame: nothing measured, no flags, still 1.
  kvrtest::LogCapture log;
  EXPECT_EQ(kvrCheckRecording(run.session(), run.recog(), quiet.data(), 100, &flags), 1);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"Warning: no frames in waveform 0\n"});
}

// A tone phrase 150 ms into the recording: the leading silence is too short.
TEST(EnrollmentCheckCalls, CheckRecordingFlagsAShortLeadingSilence) {
  tone::ToneRun run;
  ASSERT_TRUE(run.open("spot-abc.raw")) << run.error();
  tone::Scene scene = tone::emptyScene(24000, tone::Background::kWhite, -70.0);
  scene.tones.push_back({500.0, tone::kA, 2400, 12000, 80, -12.0, 0.0});
  const std::vector<std::int16_t> x = tone::renderScene(scene, 5).samples;
  std::uint64_t flags = 0;
  ASSERT_EQ(kvrCheckRecording(run.session(), run.recog(), x.data(), static_cast<std::uint32_t>(x.size()), &flags), 1);
  EXPECT_EQ(flags & (kCheckSilBeg | kCheckSilEnd | kCheckEnergyMin | kCheckSnr), kCheckSilBeg);
}

// Three recordings of "abc": aligned, spotted, checked; the values measured
// can be read back per recording.
TEST(EnrollmentCheckCalls, EnrollmentsOfThePhraseAreCheckedAndTheirValuesKept) {
  tone::ToneRun run;
  ASSERT_TRUE(run.open("spot-abc.raw")) << run.error();
  kvrSession_t* s = run.session();
  kvrRecog_t* r = run.recog();
  Users users({1, 2, 3});
  std::uint64_t summary = 0;
  std::uint64_t flags[3] = {kAllOnes, kAllOnes, kAllOnes};
  float quality = -1;
  ASSERT_EQ(kvrSpeakerCheckEnrollments(s, r, &users.user, 0, &summary, flags, &quality), 1) << kvrGetLastError(s);
  EXPECT_EQ(summary, flags[0] | flags[1] | flags[2]);
  for (std::uint64_t f : flags) EXPECT_EQ(f & kCheckSpot, 0u) << f;  // each phrase is spotted

  // The phrase quality of the aligned phone string (the search allows a pause
  // between the phones) and the recordings.
  std::vector<const std::int16_t*> samples;
  std::vector<std::uint32_t> counts;
  for (const tone::Stream& st : users.streams) {
    samples.push_back(st.samples.data());
    counts.push_back(static_cast<std::uint32_t>(st.samples.size()));
  }
  EXPECT_FLOAT_EQ(quality, pronunQualityScore("a .pau b .pau c ", 3, samples.data(), counts.data(), 16000));

  // Leading silence: the first phone's start as synthesised, within a few frames.
  float silBeg[3], vowel[3], spot[3], poor[3];
  ASSERT_EQ(kvrSpeakerCheckValueGet(s, r, REC_CHECK_SIL_BEG_MSEC, silBeg, 3), 1);
  ASSERT_EQ(kvrSpeakerCheckValueGet(s, r, 43, vowel, 3), 1);
  ASSERT_EQ(kvrSpeakerCheckValueGet(s, r, REC_CHECK_SPOT, spot, 3), 1);
  ASSERT_EQ(kvrSpeakerCheckValueGet(s, r, REC_CHECK_POOR_RECORDINGS, poor, 3), 1);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::vector<tone::Tone> tones = kvrtest::phoneTones(users.streams[i].scene);
    ASSERT_EQ(tones.size(), 3u);
    EXPECT_NEAR(silBeg[i], tone::taskMs(tones[0].start), 60.0) << i;
    // Only "a" is a vowel among the tone phones.
    EXPECT_NEAR(vowel[i], tone::taskMs(tones[0].length), 60.0) << i;
    EXPECT_TRUE(std::isnan(spot[i])) << i;
    EXPECT_FALSE(std::isnan(poor[i])) << i;
    EXPECT_EQ((flags[i] & kCheckVowelDur) != 0, vowel[i] < 150.0f) << i;
  }

  // A spot threshold far below any score flags every recording; far above, none.
  ASSERT_EQ(kvrRecogConfigSet(s, r, REC_CHECK_SPOT, -1e6f), 1);
  ASSERT_EQ(kvrSpeakerCheckEnrollments(s, r, &users.user, 0, &summary, flags, nullptr), 1);
  for (std::uint64_t f : flags) EXPECT_EQ(f & kCheckSpot, kCheckSpot);
  EXPECT_EQ(summary & kCheckSpot, kCheckSpot);
  ASSERT_EQ(kvrRecogConfigSet(s, r, REC_CHECK_SPOT, 1e6f), 1);
  ASSERT_EQ(kvrSpeakerCheckEnrollments(s, r, &users.user, 0, &summary, flags, nullptr), 1);
  for (std::uint64_t f : flags) EXPECT_EQ(f & kCheckSpot, 0u);

  // The recogniser still spots after the checks reset its decoder.
  std::vector<tone::Spot> spots;
  ASSERT_TRUE(run.reset());
  ASSERT_TRUE(run.spot(users.streams[0].samples, 160, &spots)) << run.error();
  ASSERT_EQ(spots.size(), 1u);
  EXPECT_EQ(spots[0].text, "abc");
}

// A user whose audio is incomplete is left unchecked: 1, all ones, 0.5.
TEST(EnrollmentCheckCalls, IncompleteRecordingsAreNotChecked) {
  tone::ToneRun run;
  ASSERT_TRUE(run.open("spot-abc.raw")) << run.error();
  Users users({1, 2});
  users.enrollments[1].numSamples = 0;
  std::uint64_t summary = 0, flags[2] = {7, 7};
  float quality = 0;
  EXPECT_EQ(kvrSpeakerCheckEnrollments(run.session(), run.recog(), &users.user, 0, &summary, flags, &quality), 1);
  EXPECT_EQ(summary, kAllOnes);
  EXPECT_EQ(quality, 0.5f);
  EXPECT_EQ(flags[0], 7u);
  float v = 0;
  EXPECT_EQ(kvrSpeakerCheckValueGet(run.session(), run.recog(), 43, &v, 1), 0);  // nothing was measured
}

}  // namespace
}  // namespace kvr
