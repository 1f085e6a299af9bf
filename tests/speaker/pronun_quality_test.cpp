#include "speaker/pronun_quality.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "acoustic/endpoint.h"
#include "core/heap.h"
#include "support/tone_task.h"

namespace kvr {
namespace {

namespace tone = kvrtest::tone;

struct Sanitized {
  std::string text;
  std::uint16_t vowels;
};

Sanitized sanitize(const char* phones, std::int16_t mode, std::uint16_t requireSilence = 0) {
  std::uint16_t vowels = 999;
  char* out = sanitizePronun(phones, requireSilence, &vowels, mode);
  Sanitized s{out, vowels};
  DBFree(out);
  return s;
}

TEST(VowelNames, TableHoldsTheListedNamesInOrder) {
  EXPECT_STREQ(vowelName(0), "9=");
  EXPECT_STREQ(vowelName(85), "y:");
  EXPECT_STREQ(vowelName(86), "&-1");
  EXPECT_STREQ(vowelName(180), "ou-5");
  EXPECT_EQ(vowelName(181), nullptr);
  EXPECT_TRUE(isVowelToken("ux_+:", 5));
  EXPECT_TRUE(isVowelToken("ax", 2));
  EXPECT_FALSE(isVowelToken("axe", 3));
  EXPECT_FALSE(isVowelToken("b", 1));
  // Segment names match by prefix.
  EXPECT_TRUE(beginsWithVowelName("ai-3"));
  EXPECT_TRUE(beginsWithVowelName("l=x"));
  EXPECT_FALSE(beginsWithVowelName("l"));
  EXPECT_FALSE(beginsWithVowelName(".pau"));
  EXPECT_FALSE(beginsWithVowelName(nullptr));
}

// Hand-worked cases: the text is framed with pauses, glottal stops between
// non-vowels go, the longest stretch between pauses stays and the mode's
// weak phones are trimmed from its ends.
TEST(SanitizePronun, HandWorkedPhoneStrings) {
  const struct {
    const char* in;
    std::int16_t mode;
    const char* out;
    std::uint16_t vowels;
  } cases[] = {
      {".pau .pau", 5, ".pau", 0},                      // the only stretch is a blank
      {"", 5, ".pau", 0},                               // ".pau  .pau": two blanks
      {"h e l o ?", 5, " h e l o ", 2},                 // ? after a vowel stays, then is trimmed
      {"h e l o ?", 2, " h e l o ? ", 2},               // mode 2 trims nothing
      {"k ? a", 2, " k ? a ", 1},                       // a vowel follows: ? stays
      {"k ? t", 2, " k t ", 0},                         // between two non-vowels: ? goes
      {"k ? ? t", 2, " k t ", 0},                       // the same position is looked at again
      {"? k a", 2, " k a ", 1},                         // after the leading pause
      {"a ? .pau", 2, " a ? ", 1},                      // given pauses are not doubled
      {"b_c a ?", 2, " b_c a ? ", 1},                   // mode 2 keeps a closure and a ?
      {"b_c a ?", 4, " a ? ", 1},                       // mode 4 trims closures, not ?
      {"b_c a ?", 3, " b_c a ", 1},                     // mode 3 trims ? only
      {"b_c a ?", 5, " a ", 1},                         // mode 5 both
      {"b_c d_c a", 5, " a ", 1},                       // leading entries repeatedly
      {"h f a k_c t", 0, " a ", 1},                     // other modes: the wide ranges
      {"h f a k_c t", 5, " h f a k_c t ", 1},           // h, f and t are beyond mode 5's ranges
      {"t a t", 1, " t a ", 1},                         // t is trailing-only
      {"a .pau e i .pau o", 2, " e i ", 2},             // longest stretch
      {"a .pau e", 2, " a ", 1},                        // first of equally long stretches
      {"e a .pau u", 2, " e a ", 2},                    // the shorter stretch after it loses
      {".pau ? .pau", 5, ".pau", 0},                    // trimmed to a blank
      {"a a ae", 2, " a a ae ", 3},                     // every vowel token counts
  };
  for (const auto& c : cases) {
    const Sanitized s = sanitize(c.in, c.mode);
    EXPECT_EQ(s.text, c.out) << "\"" << c.in << "\" mode " << c.mode;
    EXPECT_EQ(s.vowels, c.vowels) << "\"" << c.in << "\" mode " << c.mode;
  }
}

TEST(SanitizePronun, RequireSilenceFramesWithTimedPauses) {
  const Sanitized s = sanitize("h e l o ?", 5, 1);
  EXPECT_EQ(s.text, ".pau,15,90 h e l o .pau,15,90");
  EXPECT_EQ(s.vowels, 2);
  // Nothing left: a plain pause, without the timed frame.
  EXPECT_EQ(sanitize(".pau .pau", 5, 1).text, ".pau");
}

TEST(SanitizePronun, NullGivesAPauseAndAZeroVowelCount) {
  EXPECT_EQ(sanitize(nullptr, 5).text, ".pau");
  EXPECT_EQ(sanitize(nullptr, 5).vowels, 0);
  char* out = sanitizePronun("a", 0, nullptr, 5);  // no count wanted
  EXPECT_STREQ(out, " a ");
  DBFree(out);
}

// t = (T-1)/10, d = (D-1)/3, r = (R-1)/4 clamped to 0..1, then
// 0.5 r + 0.375 d + 0.125 t without recordings.
TEST(PhraseQuality, TokenStatisticsWithoutRecordings) {
  const struct {
    const char* phones;
    float quality;
  } cases[] = {
      {".pau h e l o .pau", 0.5f * 0.25f + 0.375f / 3.0f + 0.125f * 0.5f},  // 0.3125
      {"a e i o u", 0.375f + 0.125f * 0.4f},                               // one run of five vowels
      {"a b e b i b o b u", 0.5f + 0.375f + 0.125f * 0.8f},                // five runs
      {"a b a b a", 0.5f * 0.5f + 0.125f * 0.4f},                          // one distinct vowel, three runs
      {".pau,15,90 a .pau,15,90", 0.125f * 0.2f},                          // names cut at the comma
      {"b  c", 0.125f * 0.1f},                                             // empty tokens do not count
      {"a b c d e f g h i j k l m", 0.5f * 0.5f + 0.375f * 2 / 3 + 0.125f},  // t clamps at 1
      {"", 0.0f},
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(pronunQualityScore(c.phones, 0, nullptr, nullptr, 16000), c.quality) << c.phones;
    EXPECT_FLOAT_EQ(pronunTokenScore(c.phones, nullptr, 16000), c.quality) << c.phones;
  }
  EXPECT_FLOAT_EQ(pronunQualityScore(nullptr, 0, nullptr, nullptr, 16000), 0.0f);
  EXPECT_FLOAT_EQ(pronunTokenScore(nullptr, nullptr, 16000), 0.0f);
}

std::vector<std::int16_t> toneRecording(double seconds, std::uint32_t toneStart, std::uint32_t toneLength) {
  tone::Scene scene = tone::emptyScene(static_cast<std::uint32_t>(seconds * tone::kSampleRate),
                                       tone::Background::kWhite, -60.0);
  scene.tones.push_back({500.0, tone::kA, toneStart, toneLength, 80, -12.0, 0.0});
  return tone::renderScene(scene, 7).samples;
}

// With recordings the weights become 0.4 r + 0.3 d + 0.1 t + 0.2 u, u from
// the mean speech duration: (mean - 300) / 900 clamped to 0..1.
TEST(PhraseQuality, RecordingsAddTheSpeechDurationTerm) {
  const char* phones = ".pau h e l o .pau";  // r 0.25, d 1/3, t 0.5
  const float tokens = 0.4f * 0.25f + 0.3f / 3.0f + 0.1f * 0.5f;
  const std::vector<std::int16_t> longTone = toneRecording(3.0, 8000, 32000);  // 2 s of speech
  const std::vector<std::int16_t> midTone = toneRecording(2.0, 8000, 12000);   // 750 ms
  const std::int16_t* samples[2] = {longTone.data(), midTone.data()};
  const std::uint32_t counts[2] = {static_cast<std::uint32_t>(longTone.size()),
                                   static_cast<std::uint32_t>(midTone.size())};
  EXPECT_FLOAT_EQ(pronunQualityScore(phones, 1, samples, counts, 16000), tokens + 0.2f);

  // The mid recording's span as the endpointer finds it.
  float params[2] = {16000.0f, 0.0f};
  wave w{counts[1], const_cast<std::int16_t*>(midTone.data()), 2, params};
  std::uint32_t start = 0, end = 0;
  ASSERT_TRUE(energyEndpoint(&w, &start, &end, 500.0f, 18.0f, 10.0f));
  const double midMs = (end - start) / 16.0;
  ASSERT_GT(midMs, 600.0);
  ASSERT_LT(midMs, 900.0);
  const double uMid = (midMs - 300.0) / 900.0;
  std::int16_t const* mid[1] = {midTone.data()};
  EXPECT_NEAR(pronunQualityScore(phones, 1, mid, &counts[1], 16000), tokens + 0.2 * uMid, 1e-6);

  // A recording without samples has no speech: u clamps at 0.
  const std::int16_t* none[1] = {nullptr};
  const std::uint32_t zero[1] = {1000};
  EXPECT_FLOAT_EQ(pronunQualityScore(phones, 1, none, zero, 16000), tokens);
  // Without the sample array the token weights apply.
  EXPECT_FLOAT_EQ(pronunQualityScore(phones, 2, nullptr, counts, 16000), 0.3125f);
}

TEST(PhraseQuality, CachedSpeechSpansGiveTheDurationTerm) {
  speaker_enrollCache1 enrollments[2] = {};
  enrollments[0].speechStart = 1600;  // 1.2 s of speech
  enrollments[0].speechEnd = 1600 + 19200;
  enrollments[1].speechStart = 0;     // 0.6 s
  enrollments[1].speechEnd = 9600;
  speaker_userCache1 user{};
  user.numEnrollments = 2;
  user.enrollments = enrollments;
  // Mean 900 ms: u = 600 / 900.
  const float expected = 0.4f * 0.25f + 0.3f / 3.0f + 0.1f * 0.5f + 0.2f * (600.0f / 900.0f);
  EXPECT_FLOAT_EQ(pronunTokenScore(".pau h e l o .pau", &user, 16000), expected);
  // At 8 kHz the same spans last twice as long: u clamps at 1.
  EXPECT_FLOAT_EQ(pronunTokenScore(".pau h e l o .pau", &user, 8000), 0.25f + 0.2f);
  user.numEnrollments = 0;
  EXPECT_FLOAT_EQ(pronunTokenScore(".pau h e l o .pau", &user, 16000), 0.3125f);
}

}  // namespace
}  // namespace kvr
