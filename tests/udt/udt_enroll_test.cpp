// Enrolling users of a trigger object on recordings of the tone task
// synthesised here: the tune objects made from the cache and from audio, the
// enrollment with its refusals and its progress callback, and the estimation
// of a user's spotting offset and verification threshold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "kvr.h"
#include "recog/recog.h"
#include "recog/search.h"
#include "speaker/base/speaker_free.h"
#include "speaker/speaker_object.h"
#include "support/phoneme_support.h"
#include "support/speaker_support.h"
#include "support/temp_dir.h"
#include "support/tone_run.h"
#include "support/tone_task.h"
#include "support/udt_support.h"
#include "tests/udt/tone_tune.h"
#include "udt/tune_object.h"
#include "udt/udt_object.h"
#include "udt/udt_tune.h"

namespace {

using kvrtest::UdtTest;
using kvrtest::UdtUsers;
namespace tone = kvrtest::tone;

// One item of `text` in a 2 s recording at 0.5 s, every tone raised by
// `voice` (another speaker's voice of the same phones). With `joined` the
// phones follow each other without a gap, each fading into the next, as
// spoken phones do: the phoneme recogniser hears no pause inside the phrase.
std::vector<std::int16_t> said(const char* text, std::uint32_t seed, double voice = 1.0, bool joined = false) {
  tone::Random rng(seed);
  tone::Scene scene = tone::emptyScene(tone::kSampleRate * 2, tone::Background::kPink, -50.0);
  tone::addItem(scene, rng, text, tone::kSampleRate / 2);
  for (std::size_t i = 1; joined && i < scene.tones.size(); ++i) {
    const tone::Tone& p = scene.tones[i - 1];
    scene.tones[i].start = p.start + p.length - std::max(p.ramp, scene.tones[i].ramp);
  }
  for (tone::Tone& t : scene.tones) t.hz *= voice;
  return tone::renderScene(scene, seed + 1).samples;
}

std::vector<std::string> fields(kvrSession_t* s, kvrTune_t* t) { return kvr::tonetune::fieldsOf(s, t); }

std::uint16_t subjects(kvrUdt_t* udt) { return udt->triggerRecog->speaker->numSubjects; }

struct UdtEnrollTest : UdtTest {
  const std::int16_t levels[1] = {-1100};
  const std::uint16_t garbage[1] = {850};
  // Contrast frames beyond what the recordings give come from anti-speaker
  // data of the tone phones, in voices no user has.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(UdtTest::SetUp());
    kvrtest::tone::ToneRun run;
    ASSERT_TRUE(run.open("spot-abc.raw")) << run.error();
    ASSERT_TRUE(kvrtest::addToneAntiData(udt->triggerRecog->speaker, kvrtest::toneModel(nullptr),
                                         udt->triggerRecog->modelInfo->names, run.recog()->boundFast, {0.7, 1.25}, 40,
                                         3));
  }
  kvrTune_t* fromCache(std::uint16_t user, std::uint16_t delay = 250) {
    return kvr::kvrtuneCreateUDTInternalFromCache(s, udt, udt->triggerRecog, 512, user, "user", "user", 1, levels, 1,
                                                  garbage, delay, 20000000, 0, 1000.0f);
  }
};

TEST_F(UdtEnrollTest, TuneObjectFromTheCacheHoldsTheEnrollmentsUnderTheUsersSubjects) {
  UdtUsers users({{said("abc", 1), said("abc", 2), said("abc", 3)}});
  ASSERT_EQ(kvrUdtCheckEnrollments(s, udt, users.get(), 0, nullptr, nullptr, nullptr), 1) << error();
  kvrTune_t* tune = fromCache(0);
  ASSERT_TRUE(tune) << error();
  EXPECT_EQ(fields(s, tune), (std::vector<std::string>{"invocab1", "invocab2", "invocab3"}));
  EXPECT_EQ(udt->triggerRecog->delayMs, 250);
  kvr::speaker_speaker6* sp = udt->triggerRecog->speaker;
  const std::uint16_t own = kvr::Speaker_findSubjectIdx(sp, 1);
  ASSERT_NE(own, kvr::kNoSubject);
  EXPECT_EQ(sp->subjects[own].numFiles, 3u);
  EXPECT_NE(kvr::Speaker_findSubjectIdx(sp, 32768), kvr::kNoSubject);
  // The phrase is the one word, pronounced as the chosen sanitised string.
  const char* chosen = udt->userCache[0]->enrollments[udt->userCache[0]->bestIdx].sanitizedPronun;
  EXPECT_STREQ(tune->record->pronunPool + tune->record->pronunOffsets[0], chosen);

  // One paramA and one paramB: only chunk 0, the single out-of-vocabulary frame.
  ASSERT_EQ(kvr::udtAddTuneData(s, udt, tune, users.get()[0]), 1) << error();
  EXPECT_EQ(fields(s, tune), (std::vector<std::string>{"invocab1", "invocab2", "invocab3", "really OOV"}));
  kvrTuneDestroy(tune);

  // Made again, the subjects are made afresh rather than added to.
  tune = fromCache(0);
  ASSERT_TRUE(tune) << error();
  EXPECT_EQ(sp->subjects[kvr::Speaker_findSubjectIdx(sp, 1)].numFiles, 3u);
  kvrTuneDestroy(tune);
}

TEST_F(UdtEnrollTest, TuneBuildersRefuseWhatTheyCannotBuild) {
  UdtUsers users({{said("abc", 1), said("abc", 2)}});
  ASSERT_EQ(kvrUdtCheckEnrollments(s, udt, users.get(), 0, nullptr, nullptr, nullptr), 1) << error();
  const std::string cache = "kvrtuneCreateUDTInternalFromCache failed: ";
  struct Case {
    std::string expected;
    std::function<kvrTune_t*()> call;
  };
  const std::vector<const std::int16_t*> recs{users.audio[0][0].data()};
  const std::uint64_t lengths[1] = {users.audio[0][0].size()};
  const char* prons[1] = {".pau a b c .pau"};
  const Case cases[] = {
      {cache + "userID too large", [&] { return fromCache(32766); }},
      // 65535 + 1 would be subject 0.
      {cache + "userID too large", [&] { return fromCache(65535); }},
      {cache + "delay cannot be 0 or PHRASESPOT_DELAY_ASAP", [&] { return fromCache(0, 0); }},
      {cache + "delay cannot be 0 or PHRASESPOT_DELAY_ASAP", [&] { return fromCache(0, 65534); }},
      {cache + "no cached enrollments for this user; call kvrUdtCheckEnrollments first",
       [&] { return fromCache(1); }},
      {cache + "no recognizer speaker object",
       [&] {
         return kvr::kvrtuneCreateUDTInternalFromCache(s, udt, udt->phonemeRecog, 512, 0, "u", "u", 1, levels, 1,
                                                       garbage, 250, 0, 0, 1000.0f);
       }},
      // The contrast step reports 0 for an amount of 0.
      {"kvrtuneCreateInternalFromCacheFromCache failed: internal error: storing data",
       [&] {
         return kvr::kvrtuneCreateUDTInternalFromCache(s, udt, udt->triggerRecog, 0, 0, "u", "u", 1, levels, 1,
                                                       garbage, 250, 0, 0, 1000.0f);
       }},
      {"kvrTuneCreateUDT failed: userID too large",
       [&] {
         return kvrTuneCreateUDT(s, udt->triggerRecog, prons, recs.data(), lengths, 1, 512, 32767, "u", "u", 1,
                                 levels, 1, garbage, 250, 0, 0, nullptr, nullptr, 1000.0f);
       }},
      {"kvrTuneCreateUDT failed: no pronunciation list specified",
       [&] {
         return kvrTuneCreateUDT(s, udt->triggerRecog, nullptr, recs.data(), lengths, 1, 512, 0, "u", "u", 1, levels,
                                 1, garbage, 250, 0, 0, nullptr, nullptr, 1000.0f);
       }},
      {"kvrTuneCreateUDT failed: no audio list specified",
       [&] {
         return kvrTuneCreateUDT(s, udt->triggerRecog, prons, nullptr, lengths, 1, 512, 0, "u", "u", 1, levels, 1,
                                 garbage, 250, 0, 0, nullptr, nullptr, 1000.0f);
       }},
      {"kvrTuneCreateUDT failed: no audio length list specified",
       [&] {
         return kvrTuneCreateUDT(s, udt->triggerRecog, prons, recs.data(), nullptr, 1, 512, 0, "u", "u", 1, levels,
                                 1, garbage, 250, 0, 0, nullptr, nullptr, 1000.0f);
       }},
      {"kvrTuneCreateUDT failed: delay cannot be 0 or PHRASESPOT_DELAY_ASAP",
       [&] {
         return kvrTuneCreateUDT(s, udt->triggerRecog, prons, recs.data(), lengths, 1, 512, 0, "u", "u", 1, levels,
                                 1, garbage, 0, 0, 0, nullptr, nullptr, 1000.0f);
       }},
  };
  for (const Case& c : cases) {
    kvrResetLastError(s);
    EXPECT_EQ(c.call(), nullptr) << c.expected;
    EXPECT_EQ(error(), c.expected);
  }
  // Without sanitising no pronunciation was chosen to build the phrase on.
  udt->sanitize = 0;
  EXPECT_EQ(fromCache(0), nullptr);
  EXPECT_EQ(error(), cache + "No pronunciation found (sanitize is 0)");
}

TEST_F(UdtEnrollTest, TuneObjectFromAudioChoosesTheCandidateThatFits) {
  // The second recording is clipped: far too loud.
  std::vector<std::int16_t> loud = said("abc", 2);
  for (std::int16_t& x : loud) x = static_cast<std::int16_t>(std::clamp(x * 40, -32767, 32767));
  const std::vector<std::vector<std::int16_t>> audio{said("abc", 1), loud};
  const std::vector<const std::int16_t*> recs{audio[0].data(), audio[1].data()};
  const std::uint64_t lengths[2] = {audio[0].size(), audio[1].size()};
  const char* prons[2] = {".pau c b a .pau", ".pau a b c .pau"};
  std::uint64_t chosen = 9, values[2] = {9, 9};
  kvrTune_t* tune = kvrTuneCreateUDT(s, udt->triggerRecog, prons, recs.data(), lengths, 2, 512, 5, "abc", "abc", 1,
                                     levels, 1, garbage, 250, 20000000, 0, &chosen, values, 1000.0f);
  ASSERT_TRUE(tune) << error();
  EXPECT_EQ(chosen, 1u);
  // Each recording's check flags: only the second is clipped (0x40, 0x80).
  EXPECT_EQ(values[0] & 0xC0u, 0u) << values[0] << " " << values[1];
  EXPECT_EQ(values[1] & 0xC0u, 0xC0u) << values[1];
  EXPECT_LT(values[0], 0x800u);
  EXPECT_LT(values[1], 0x800u);
  EXPECT_EQ(fields(s, tune), (std::vector<std::string>{"invocab1", "invocab2"}));
  kvr::speaker_speaker6* sp = udt->triggerRecog->speaker;
  EXPECT_NE(kvr::Speaker_findSubjectIdx(sp, 5), kvr::kNoSubject);
  EXPECT_NE(kvr::Speaker_findSubjectIdx(sp, 5 + 32767), kvr::kNoSubject);
  kvrTuneDestroy(tune);
}

TEST_F(UdtEnrollTest, EnrollRefusesWithItsTexts) {
  UdtUsers users({{said("abc", 1), said("abc", 2)}});
  kvrSearch_t* search = nullptr;
  kvrRecog_t* recog = nullptr;
  const auto enroll = [&](kvrUdt_t* u, std::uint16_t n, kvrUser_t* list) {
    return kvrUdtEnroll(s, u, n, list, &search, &recog, 0, nullptr);
  };
  const std::string quoted = "kvrUdtEnroll failed: \"";
  struct Case {
    std::string expected;
    std::function<int()> call;
  };
  const Case before[] = {
      {"kvrUdtEnroll failed: UDT object not found", [&] { return enroll(nullptr, 1, users.get()); }},
      {"kvrUdtEnroll failed: numUsers must be greater than 0", [&] { return enroll(udt, 0, users.get()); }},
      {"kvrUdtEnroll failed: UDT user object not found", [&] { return enroll(udt, 1, nullptr); }},
      {quoted + "Must call kvrUdtCheckEnrollment for each user before enrolling.\"",
       [&] { return enroll(udt, 1, users.get()); }},
  };
  for (const Case& c : before) {
    EXPECT_EQ(c.call(), 0) << c.expected;
    EXPECT_EQ(error(), c.expected);
    EXPECT_EQ(search, nullptr);
    EXPECT_EQ(recog, nullptr);
  }
  ASSERT_EQ(kvrUdtCheckEnrollments(s, udt, users.get(), 0, nullptr, nullptr, nullptr), 1) << error();
  const Case after[] = {
      {quoted + "Must call kvrUdtCheckEnrollment for each user before enrolling (numUsers too large?)\"",
       [&] { return enroll(udt, 2, users.get()); }},
      {"kvrUdtEnroll failed: udt ignoreType must be 0 or 1",
       [&] {
         udt->ignoreType = 2;
         const int r = enroll(udt, 1, users.get());
         udt->ignoreType = 1;
         return r;
       }},
      {quoted + "audioSignature does not match cached data. Call kvrUdtCheckEnrollment again?\"",
       [&] {
         users.at(0, 1).audioSignature += 1;
         const int r = enroll(udt, 1, users.get());
         users.at(0, 1).audioSignature -= 1;
         return r;
       }},
      {"kvrUdtEnroll failed: usernames must have length >= 1",
       [&] {
         users.get()[0].userName = "";
         const int r = enroll(udt, 1, users.get());
         users.get()[0].userName = "user";
         return r;
       }},
      // The contrast step fails for an amount of 0.
      {"kvrtuneCreateInternalFromCacheFromCache failed: internal error: storing data",
       [&] {
         udt->triggerLearnAmount = 0;
         const int r = enroll(udt, 1, users.get());
         udt->triggerLearnAmount = 512;
         return r;
       }},
  };
  for (const Case& c : after) {
    EXPECT_EQ(c.call(), 0) << c.expected;
    EXPECT_EQ(error(), c.expected);
    EXPECT_EQ(search, nullptr);
    EXPECT_EQ(recog, nullptr);
  }
  // A user whose recordings were all dropped leaves the cache and no one to enroll.
  users.get()[0].numEnrollments = 0;
  EXPECT_EQ(enroll(udt, 1, users.get()), 0);
  EXPECT_EQ(error(), "kvrUdtEnroll failed: no users have all valid audio");
  EXPECT_EQ(udt->userCache[0], nullptr);
}

std::vector<std::uint64_t> gSteps;
std::uint16_t stopAt0(const kvrUdtProgress_t* p) {
  gSteps.push_back(p->step);
  return 0;
}
std::uint16_t record(const kvrUdtProgress_t* p) {
  gSteps.push_back(p->step);
  EXPECT_EQ(p->total, 2u);
  EXPECT_EQ(p->userValue, 77u);
  EXPECT_EQ(p->reserved1, 0u);
  return 1;
}

TEST_F(UdtEnrollTest, ACallbackThatStopsAtStepZeroLeavesTheSpeakerObjectUntouched) {
  UdtUsers users({{said("abc", 1), said("abc", 2), said("abc", 3)}});
  ASSERT_EQ(kvrUdtCheckEnrollments(s, udt, users.get(), 0, nullptr, nullptr, nullptr), 1) << error();
  const std::uint16_t before = subjects(udt);
  kvrSearch_t* search = nullptr;
  kvrRecog_t* recog = nullptr;
  gSteps.clear();
  EXPECT_EQ(kvrUdtEnroll(s, udt, 1, users.get(), &search, &recog, 77, stopAt0), 1) << error();
  EXPECT_EQ(gSteps, std::vector<std::uint64_t>{0});
  EXPECT_EQ(search, nullptr);
  EXPECT_EQ(recog, nullptr);
  EXPECT_EQ(subjects(udt), before);
}

TEST_F(UdtEnrollTest, OneUserEnrolledSpotsThePhraseWithTheShortDelay) {
  UdtUsers users({{said("abc", 1), said("abc", 2), said("abc", 3)}});
  ASSERT_EQ(kvrUdtCheckEnrollments(s, udt, users.get(), 0, nullptr, nullptr, nullptr), 1) << error();
  kvrSearch_t* search = nullptr;
  kvrRecog_t* recog = nullptr;
  gSteps.clear();
  ASSERT_EQ(kvrUdtEnroll(s, udt, 1, users.get(), &search, &recog, 77, record), 1) << error();
  EXPECT_EQ(gSteps, (std::vector<std::uint64_t>{0, 1, 2}));
  ASSERT_TRUE(search);
  ASSERT_TRUE(recog);
  EXPECT_EQ(recog->delayMs, 15);
  EXPECT_EQ(recog->epqEnabled, 1);
  ASSERT_EQ(kvrRecogInit(s, recog, search, 0), 1) << error();
  const std::vector<std::int16_t> probe = said("abc", 40);
  std::uint16_t state = 0;
  for (std::size_t at = 0; at < probe.size() && state != 3; at += 1600)
    ASSERT_EQ(kvrRecogPipe(s, recog, std::min<std::size_t>(1600, probe.size() - at), probe.data() + at, 2, &state), 1)
        << error();
  if (state != 3) {
    ASSERT_EQ(kvrRecogPipeFlush(s, recog, 2, &state), 1) << error();
  }
  EXPECT_EQ(state, 3);
  kvrRecogDestroy(recog);
  kvrSearchDestroy(search);
}

}  // namespace

namespace e2e {

// What an enrolled pair makes of one recording.
struct Heard {
  std::string text;  // "" when nothing was spotted
  float sv = -1000.0f;
};

Heard hear(kvrSession_t* s, kvrRecog_t* recog, const std::vector<std::int16_t>& samples) {
  Heard h;
  EXPECT_EQ(kvrRecogReset(s, recog), 1) << kvrGetLastError(s);
  std::uint16_t state = 0;
  for (std::size_t at = 0; at < samples.size() && state != 3; at += 1600) {
    const std::size_t n = std::min<std::size_t>(1600, samples.size() - at);
    if (kvrRecogPipe(s, recog, n, samples.data() + at, 2, &state) != 1) return h;
  }
  if (state != 3 && kvrRecogPipeFlush(s, recog, 2, &state) != 1) return h;
  if (state != 3) return h;
  char* text = nullptr;  // the recogniser's own
  float score = 0.0f;
  if (kvrRecogResult(s, recog, &score, &text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == 1 && text)
    h.text = text;
  h.sv = kvrRecogSVscore(s, recog);
  return h;
}

}  // namespace e2e

// Two users teach their own phrases in their own voices; the enrolled pair,
// saved and loaded back, spots each phrase for its user, verifies the voice
// (the other user saying it is not taken for its owner, or scores well
// below the owner), and spots nothing in the orders of the phones that share
// no two-phone run with either phrase, nor in silence.
TEST_F(UdtEnrollTest, TwoUsersEnrolledSavedAndLoadedSpotAndVerifyTheirOwnPhrases) {
  // Only the "a" states are verified (b and c are in the plosive set the
  // tuned search leaves unmarked), so both phrases hold an "a", and the
  // voices lie on either side of the tone phones, inside the model's classes
  // and inside the anti-speaker voices 0.7 and 1.25.
  constexpr double kVoiceA = 1.12, kVoiceB = 0.88;
  const auto ann = [](std::uint32_t seed, double voice) { return said("cba", seed, voice, true); };
  const auto bob = [](std::uint32_t seed, double voice) { return said("bac", seed, voice, true); };
  UdtUsers users({{ann(11, kVoiceA), ann(12, kVoiceA), ann(13, kVoiceA)},
                  {bob(21, kVoiceB), bob(22, kVoiceB), bob(23, kVoiceB)}});
  users.get()[0].userName = "ann";
  users.get()[1].userName = "bob";
  // The tone task's operating point: its phrase scores run far above the
  // default's, which spots every order of the phones.
  ASSERT_EQ(kvrUdtConfigSet(s, udt, UDT_PARAM_A_START, -3600.0f), 1) << error();
  // The tone network's output layer learns a voice in ten passes, not one.
  ASSERT_EQ(kvrUdtConfigSet(s, udt, UDT_FINAL_EPOCHS, 10.0f), 1) << error();
  for (std::uint16_t u = 0; u < 2; ++u)
    ASSERT_EQ(kvrUdtCheckEnrollments(s, udt, users.get(), u, nullptr, nullptr, nullptr), 1) << error();
  // The phrases as the phoneme recogniser heard them.
  EXPECT_STREQ(udt->userCache[0]->enrollments[udt->userCache[0]->bestIdx].sanitizedPronun, " c b a ");
  EXPECT_STREQ(udt->userCache[1]->enrollments[udt->userCache[1]->bestIdx].sanitizedPronun, " b a c ");
  kvrSearch_t* search = nullptr;
  kvrRecog_t* recog = nullptr;
  ASSERT_EQ(kvrUdtEnroll(s, udt, 2, users.get(), &search, &recog, 0, nullptr), 1) << error();
  ASSERT_TRUE(search && recog);
  EXPECT_EQ(recog->delayMs, 250);
  kvrtest::TempDir dir;
  const std::string searchFile = dir.file("trigger.search"), recogFile = dir.file("trigger.recog");
  ASSERT_EQ(kvrUdtSaveToFile(s, search, recog, searchFile.c_str(), recogFile.c_str()), 1) << error();
  kvrSearchDestroy(search);
  kvrRecogDestroy(recog);

  kvrRecog_t* loaded = kvrRecogCreateFromFile(s, recogFile.c_str(), 1600, 0, 0);
  ASSERT_TRUE(loaded) << error();
  kvrSearch_t* loadedSearch = kvrSearchCreateFromFile(s, loaded, searchFile.c_str(), 0);
  ASSERT_TRUE(loadedSearch) << error();
  ASSERT_EQ(kvrRecogInit(s, loaded, loadedSearch, 0), 1) << error();

  struct Phrase {
    const char* owner;
    std::function<std::vector<std::int16_t>(std::uint32_t, double)> say;
    double own, other;  // voices
  };
  const Phrase phrases[2] = {{"ann", ann, kVoiceA, kVoiceB}, {"bob", bob, kVoiceB, kVoiceA}};
  constexpr std::uint32_t kTakes = 6;
  for (std::uint32_t p = 0; p < 2; ++p) {
    const Phrase& ph = phrases[p];
    SCOPED_TRACE(ph.owner);
    // Every new recording of the owner's is spotted as the owner's.
    float lowest = 2.0f;
    for (std::uint32_t t = 0; t < kTakes; ++t) {
      const e2e::Heard h = e2e::hear(s, loaded, ph.say(300 + 10 * t + p, ph.own));
      EXPECT_EQ(h.text, ph.owner) << t;
      lowest = std::min(lowest, h.sv);
    }
    EXPECT_GT(lowest, 0.8f);
    // The other user saying it: when taken for the owner at all, its
    // verification score stays a clear step below the owner's lowest.
    for (std::uint32_t t = 0; t < kTakes; ++t) {
      const e2e::Heard h = e2e::hear(s, loaded, ph.say(300 + 10 * t + p, ph.other));
      if (h.text == ph.owner) {
        EXPECT_LT(h.sv, lowest - 0.15f) << t;
      }
    }
  }
  // Orders of the phones made of the two-phone runs neither phrase has, in
  // either voice, and silence.
  for (const char* other : {"abc", "bca", "cab"})
    for (std::uint32_t t = 0; t < 6; ++t) {
      SCOPED_TRACE(std::string(other) + " " + std::to_string(t));
      EXPECT_EQ(e2e::hear(s, loaded, said(other, 700 + 10 * (t / 2) + t % 2, t % 2 ? kVoiceB : kVoiceA, true)).text,
                "");
    }
  EXPECT_EQ(e2e::hear(s, loaded, std::vector<std::int16_t>(tone::kSampleRate * 2, 0)).text, "");
  kvrRecogInit(s, loaded, nullptr, 0);
  kvrSearchDestroy(loadedSearch);
  kvrRecogDestroy(loaded);
}

// Leaving each recording out in turn gives estimates from its spot, and
// leaves the enrolled users' cache slots and subjects as they were.
TEST_F(UdtEnrollTest, EstimationLeavesTheUsersCacheAndSubjects) {
  UdtUsers users({{said("cba", 1, 1.0, true), said("cba", 2, 1.0, true), said("cba", 3, 1.0, true)}});
  ASSERT_EQ(kvrUdtCheckEnrollments(s, udt, users.get(), 0, nullptr, nullptr, nullptr), 1) << error();
  kvrSearch_t* search = nullptr;
  kvrRecog_t* recog = nullptr;
  ASSERT_EQ(kvrUdtEnroll(s, udt, 1, users.get(), &search, &recog, 0, nullptr), 1) << error();
  kvrSearchDestroy(search);
  kvrRecogDestroy(recog);
  kvr::speaker_speaker6* sp = udt->triggerRecog->speaker;
  const kvr::speaker_userCache1* slot0 = udt->userCache[0];
  const std::uint16_t subjectsBefore = sp->numSubjects;
  const std::uint32_t filesBefore = sp->subjects[kvr::Speaker_findSubjectIdx(sp, 1)].numFiles;

  float paramA = 0.0f, threshold = 0.0f;
  ASSERT_EQ(kvrUdtEnrollEstimateParams(s, udt, users.get(), nullptr, 0, &paramA, &threshold, 1.0f, 1.0f), 1)
      << error();
  EXPECT_LT(paramA, 1e9f);
  EXPECT_GT(paramA, -1e9f);
  EXPECT_GT(threshold, -1000.0f);
  EXPECT_EQ(udt->numCachedUsers, 1);
  EXPECT_EQ(udt->userCache[0], slot0);
  EXPECT_EQ(sp->numSubjects, subjectsBefore);
  EXPECT_EQ(sp->subjects[kvr::Speaker_findSubjectIdx(sp, 1)].numFiles, filesBefore);

  // Refusals.
  const std::string prefix = "kvrUdtEnrollEstimateParams failed: ";
  EXPECT_EQ(kvrUdtEnrollEstimateParams(s, udt, nullptr, nullptr, 0, &paramA, &threshold, 1.0f, 1.0f), 0);
  EXPECT_EQ(error(), prefix + "Invalid user data structure");
  EXPECT_EQ(kvrUdtEnrollEstimateParams(s, nullptr, users.get(), nullptr, 0, &paramA, &threshold, 1.0f, 1.0f), 0);
  EXPECT_EQ(error(), prefix + "Invalid udt object");
  EXPECT_EQ(kvrUdtEnrollEstimateParams(s, udt, users.get(), nullptr, 1, &paramA, &threshold, 1.0f, 1.0f), 0);
  EXPECT_EQ(error(),
            prefix + "Uninitialized data; No such user in cache; Call kvrUdtCheckEnrollment and kvrUdtEnroll first");
}

TEST_F(UdtEnrollTest, EstimationNeedsTwoEnrollments) {
  UdtUsers users({{said("cba", 1, 1.0, true)}});
  ASSERT_EQ(kvrUdtCheckEnrollments(s, udt, users.get(), 0, nullptr, nullptr, nullptr), 1) << error();
  ASSERT_GE(udt->userCache[0]->bestIdx, 0);
  float paramA = 0.0f, threshold = 0.0f;
  EXPECT_EQ(kvrUdtEnrollEstimateParams(s, udt, users.get(), nullptr, 0, &paramA, &threshold, 1.0f, 1.0f), 0);
  EXPECT_EQ(error(), "kvrUdtEnrollEstimateParams failed: Need at least 2 enrollments");
}

// A user whose recordings were dropped after checking leaves the cache and is
// not enrolled; with durations not learned (min above max) the other user is.
TEST_F(UdtEnrollTest, ADroppedUserIsSkippedAndDurationLearningCanBeOff) {
  UdtUsers users({{said("cba", 1, 1.0, true), said("cba", 2, 1.0, true)},
                  {said("ab", 3, 1.0, true), said("ab", 4, 1.0, true)}});
  for (std::uint16_t u = 0; u < 2; ++u)
    ASSERT_EQ(kvrUdtCheckEnrollments(s, udt, users.get(), u, nullptr, nullptr, nullptr), 1) << error();
  ASSERT_EQ(kvrUdtConfigSet(s, udt, UDT_DURATION_FACTOR_MIN, 2.0f), 1) << error();
  ASSERT_EQ(kvrUdtConfigSet(s, udt, UDT_DURATION_FACTOR_MAX, 1.0f), 1) << error();
  users.get()[1].numEnrollments = 0;
  kvrSearch_t* search = nullptr;
  kvrRecog_t* recog = nullptr;
  ASSERT_EQ(kvrUdtEnroll(s, udt, 2, users.get(), &search, &recog, 0, nullptr), 1) << error();
  EXPECT_EQ(udt->userCache[1], nullptr);
  EXPECT_NE(udt->userCache[0], nullptr);
  EXPECT_EQ(kvr::Speaker_findSubjectIdx(udt->triggerRecog->speaker, 2), kvr::kNoSubject);
  ASSERT_TRUE(recog);
  EXPECT_EQ(recog->delayMs, 15);
  kvrRecogDestroy(recog);
  kvrSearchDestroy(search);
}
