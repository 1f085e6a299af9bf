// Verification, gender and adaptation through the public calls on the tone
// task: a recogniser spotting "abc" with a speaker object, subjects enrolled
// from phrases the recogniser itself spotted, adapted, then verified.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "acoustic/nnet.h"
#include "kvr.h"
#include "recog/fastsearch.h"
#include "recog/recog.h"
#include "speaker/base/recordings.h"
#include "speaker/base/speaker_free.h"
#include "speaker/gender.h"
#include "support/model_builder.h"
#include "support/speaker_support.h"
#include "support/tone_recog_test.h"
#include "support/tone_task.h"

namespace {

namespace tone = kvrtest::tone;

// Two distinct subject ids, so enrolling and adapting one subject can be told apart from the other
// inside one speaker object.
constexpr std::uint16_t kOwn = 1, kOther = 2;
// Second argument of voicedRecording. Apart from the seeds, the step from 1.0 to 1.1 is all that
// separates the two speakers.
constexpr double kOwnVoice = 1.0, kOtherVoice = 1.1;

using kvrtest::voicedRecording;

// Builds on ToneRecogTest for the session s, the recogniser r and its spotting run. Tests that
// score a subject call enroll() and then kvrSpeakerAdapt themselves, because verification is
// refused until the subject has an adapted network.
struct SpeakerCalls : kvrtest::ToneRecogTest {
  void SetUp() override {
    // A fatal assertion in the base SetUp returns only from that function. The wrapper stops this
    // one too, so the setting below is not applied to a recogniser that failed to come up.
    ASSERT_NO_FATAL_FAILURE(ToneRecogTest::SetUp());
    // Speaker recognisers decide after a delay, never as soon as possible.
    ASSERT_EQ(kvrPhrasespotConfigSet(s, r, run.search(), PS_DELAY, 150.0f), 1) << error();
  }

  // Leaves both subjects with four stored recordings each and no adapted network. It returns void
  // because the ASSERT macros need that, and callers wrap it in ASSERT_NO_FATAL_FAILURE so that a
  // failed enrolment ends the test.
  void enroll() {
    ASSERT_EQ(kvrSpeakerInit(s, r, kOwn, 8), 1) << error();
    ASSERT_EQ(kvrSpeakerInit(s, r, kOther, 8), 1) << error();
    // Seeds 1 to 4 make one subject's phrases and 11 to 14 the other's. The tests verify with 21,
    // 22, 31 and 32, so a score never comes from a recording that was enrolled.
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
      ASSERT_TRUE(spot(voicedRecording(seed, kOwnVoice))) << seed << ": " << error();
      // Stores the phrase just spotted, so each store has to come before the next spot. Spotting
      // both voices first would file the second voice under the first subject.
      ASSERT_EQ(kvr::Speaker_storeLastRecording(r->speaker, kOwn, 100, 1), 1);
      ASSERT_TRUE(spot(voicedRecording(seed + 10, kOtherVoice))) << seed << ": " << error();
      ASSERT_EQ(kvr::Speaker_storeLastRecording(r->speaker, kOther, 100, 1), 1);
    }
  }
  // Scores the last spotted phrase against one subject. The start value -9 lies outside the 0 to 1
  // range of scores, so a call that writes nothing stands out. Failures are reported with EXPECT,
  // since ASSERT cannot be used in a function that returns a value. A null check pointer leaves
  // the audio check out.
  float verify(std::uint16_t id, std::uint16_t* check = nullptr) {
    float score = -9.0f;
    EXPECT_EQ(kvrSpeakerVerify(s, r, id, &score, check), 1) << error();
    return score;
  }
};

// Each phrase is scored against both subjects, and the voice that spoke it has to win. Testing
// both directions rules out one network that simply scores higher on everything.
TEST_F(SpeakerCalls, AdaptedSubjectsVerifyTheirOwnVoiceAboveTheOther) {
  ASSERT_NO_FATAL_FAILURE(enroll());
  EXPECT_EQ(kvrSpeakerAdapt(s, r, kOwn, 0, nullptr, 64), 1) << error();
  EXPECT_EQ(kvrSpeakerAdapt(s, r, kOther, 0, nullptr, 64), 1) << error();
  float v = 0.0f;
  // Flags travel through the config call as floats, so a finished adaptation reads as exactly 1.0.
  ASSERT_EQ(kvrSpeakerConfigGet(s, r, kOwn, DONE_ADAPATION, &v), 1);
  EXPECT_EQ(v, 1.0f);
  // The first round uses seed 21 for one voice and 31 for the other, the second round 22 and 32.
  for (std::uint32_t seed : {21u, 22u}) {
    ASSERT_TRUE(spot(voicedRecording(seed, kOwnVoice))) << error();
    // Both scores come from the same spotted phrase with no spot in between, so a difference can
    // come only from the subjects.
    const float own = verify(kOwn), other = verify(kOther);
    EXPECT_GE(own, 0.0f);
    EXPECT_LE(own, 1.0f);
    EXPECT_GT(own, other) << seed;
    ASSERT_TRUE(spot(voicedRecording(seed + 10, kOtherVoice))) << error();
    // The macro's two arguments may be evaluated in either order. That does not matter, because
    // verifying does not use the phrase up.
    EXPECT_GT(verify(kOther), verify(kOwn)) << seed;
  }
}

// Only one subject is adapted, as the other is never scored here.
TEST_F(SpeakerCalls, TheAudioCheckGatesScoringAndIsSkippedWithoutItsPointer) {
  ASSERT_NO_FATAL_FAILURE(enroll());
  ASSERT_EQ(kvrSpeakerAdapt(s, r, kOwn, 0, nullptr, 64), 1) << error();
  // A clean phrase passes the check and is scored as without it.
  ASSERT_TRUE(spot(voicedRecording(21, kOwnVoice))) << error();
  // 7 is neither of the two results expected below, so the call itself must have written the 1.
  std::uint16_t check = 7;
  const float checked = verify(kOwn, &check);
  EXPECT_EQ(check, 1);
  // Exact equality is intended: asking for the check must not change the score, and a second
  // verification of the same phrase must repeat the first.
  EXPECT_EQ(checked, verify(kOwn));
  EXPECT_GT(checked, 0.0f);
  // Kept audio as loud before the phrase as within it fails the check: 1
  // with score 0 and no scoring. The phrase's frames are left as they were.
  ASSERT_GT(r->keptSampleCount, 0u);
  // Fills the whole kept buffer with one level: sample 0 is -8000, sample 1 is 8000, and so on. No
  // quieter stretch is left ahead of the phrase.
  for (std::uint64_t i = 0; i < r->keptSampleCount; ++i) r->keptAudio[i] = (i & 1) ? 8000 : -8000;
  // Reset, so that the 1 from the earlier call cannot be taken for this call's result.
  check = 7;
  EXPECT_EQ(verify(kOwn, &check), 0.0f);
  EXPECT_EQ(check, 0);
  EXPECT_GT(verify(kOwn), 0.0f) << "without the pointer the phrase is scored";
}

// Adapts the same subject three times from the same recordings and compares the resulting weights
// byte for byte. The equality of the first two also relies on a repeated adaptation giving the
// same result.
TEST_F(SpeakerCalls, AdaptModeZeroPicksTheTrainerFromTheFloatSetting) {
  ASSERT_NO_FATAL_FAILURE(enroll());
  // floatTrainer 2 keeps the fixed-point trainer: same networks as 0.
  std::vector<std::vector<std::int8_t>> nets;
  for (float trainer : {0.0f, 2.0f, 1.0f}) {
    ASSERT_EQ(kvrSpeakerConfigSet(s, r, kOwn, SPEAKER_FLOAT_TRAINER, trainer), 1) << error();
    ASSERT_EQ(kvrSpeakerAdapt(s, r, kOwn, 0, nullptr, 64), 1) << error();
    // Subjects are stored by position, not by id, so the id is looked up first. The network is
    // fetched anew in each pass because adaptation may have replaced it.
    const kvr::nn_cnnC* net = r->speaker->subjects[kvr::Speaker_findSubjectIdx(r->speaker, kOwn)].net;
    ASSERT_NE(net, nullptr);
    // Copies the bytes. Keeping the pointer could end in comparing one network with itself after
    // the next adaptation.
    nets.emplace_back(net->weights, net->weights + net->numWeightBytes);
  }
  // The loop order 0, 2, 1 puts the two fixed-point results at indexes 0 and 1 and the float
  // trainer's at index 2.
  EXPECT_EQ(nets[0], nets[1]);
  EXPECT_NE(nets[0], nets[2]);
}

TEST_F(SpeakerCalls, GenderComesFromTheSpeakerObjectsModel) {
  ASSERT_EQ(kvrSpeakerInit(s, r, kOwn, 8), 1) << error();
  ASSERT_TRUE(spot(voicedRecording(21, kOwnVoice))) << error();
  // A marker value: a call that reaches no decision must leave the output as it found it.
  std::uint32_t gender = 12345;
  EXPECT_EQ(kvrSpeakerGender(s, r, &gender), 0) << "no gender model: no decision";
  EXPECT_EQ(gender, 12345u);
  // The model and its count are set together, and the same spotted phrase is then asked about
  // again without another spot.
  r->speaker->genderModel = kvrtest::makeGenderModel();
  r->speaker->numGender = 1;
  // The call passes Speaker_gender's decision through unchanged.
  std::uint32_t direct = 0;
  // The expected value is taken from the engine rather than written down, so the test does not
  // depend on which class this model picks.
  ASSERT_EQ(kvr::Speaker_gender(r->speaker, r->boundFast, &direct), 1);
  EXPECT_EQ(kvrSpeakerGender(s, r, &gender), 1) << error();
  EXPECT_EQ(gender, direct);
  EXPECT_TRUE(gender == kvr::kGenderFirstClass || gender == kvr::kGenderOtherClass);
}

TEST_F(SpeakerCalls, RunTimeAdaptationCallsOnAnOrdinaryRecogniser) {
  // Nothing to adapt or apply: not ready, and applying succeeds doing nothing.
  EXPECT_EQ(kvrSpeakerReadyToAdapt(s, r), 0);
  // A null recogniser is answered like one with nothing to adapt. It is not an error: 0 for
  // readiness here, and 1 for applying below.
  EXPECT_EQ(kvrSpeakerReadyToAdapt(s, nullptr), 0);
  kvr::nn_cnnC* active = r->rtaSearchNet;
  EXPECT_EQ(kvrSpeakerApplyAdaptation(s, r), 1);
  EXPECT_EQ(kvrSpeakerApplyAdaptation(s, nullptr), 1);
  EXPECT_EQ(r->rtaSearchNet, active);
}

// A run-time-adaptation recogniser of one phrase holding `recordings` of the
// 5 it waits for.
struct RtaRecog {
  // Each object owns its own session, so two of them can stand side by side in one test. The
  // constructor body needs it to create the recogniser.
  kvrSession_t* s = kvrSessionCreate();
  kvrRecog_t* r = nullptr;
  explicit RtaRecog(float recordings) {
    kvrtest::RtaOptions o;
    o.recordings = {recordings};
    const auto bytes = kvrtest::rtaModel(o).bytes();
    // The stream points into bytes, and both are locals of the constructor, so the model can be
    // read only during the create call.
    kvrtest::MemoryStream m{bytes.data(), bytes.size()};
    r = kvrRecogCreateFromFunc(s, kvrtest::memoryRead, &m, 250, 0, 0);
  }
  // The recogniser goes first, because it was created from the session.
  ~RtaRecog() {
    kvrRecogDestroy(r);
    kvrSessionDestroy(s);
  }
};

// Tests both sides of the limit: 4 of 5 recordings is not ready, 5 of 5 is.
TEST(SpeakerRunTimeAdaptation, ReadyOnceAPhraseHoldsItsRecordings) {
  RtaRecog below(4), at(5);
  ASSERT_NE(below.r, nullptr);
  ASSERT_NE(at.r, nullptr);
  EXPECT_EQ(kvrSpeakerReadyToAdapt(below.s, below.r), 0);
  EXPECT_EQ(kvrSpeakerReadyToAdapt(at.s, at.r), 1);
  at.r->phraseAdaptFlags[0] = 0;  // the speaker engine leaves this phrase alone
  // The model has a single phrase, so clearing its flag leaves nothing that could be ready, even
  // with all 5 recordings held.
  EXPECT_EQ(kvrSpeakerReadyToAdapt(at.s, at.r), 0);
}

// Makes the same adapt call twice. Without phrase searches it is refused; with them it succeeds
// but must leave network, count and pending slot as they were.
TEST(SpeakerRunTimeAdaptation, AdaptWithNothingReadyChangesNothing) {
  RtaRecog rta(4);
  ASSERT_NE(rta.r, nullptr);
  EXPECT_EQ(kvrSpeakerAdapt(rta.s, rta.r, 0, 0, nullptr, 64), 0);
  EXPECT_EQ(std::string(kvrGetLastError(rta.s)), "kvrSpeakerAdapt failed: recog must be initialized");
  // The phrase searches come with a bound search; none is read while no
  // phrase is ready.
  kvr::usearch_searchfC14* searches[1] = {nullptr};
  // One slot for the one phrase, deliberately holding null, so reading a search through it would
  // crash the test. The array lives on this function's stack, so from here to the reset only
  // EXPECT is used: an ASSERT could return early with the field still set.
  rta.r->phraseSearches = searches;
  const std::vector<std::int8_t> before(rta.r->phraseSpeakerNets[0]->weights,
                                        rta.r->phraseSpeakerNets[0]->weights +
                                            rta.r->phraseSpeakerNets[0]->numWeightBytes);
  // Pointer and bytes are both compared: the first shows the network was not replaced, the second
  // that it was not changed in place.
  kvr::nn_cnnC* net = rta.r->phraseSpeakerNets[0];
  EXPECT_EQ(kvrSpeakerAdapt(rta.s, rta.r, 0, 0, nullptr, 64), 1) << kvrGetLastError(rta.s);
  EXPECT_EQ(rta.r->phraseSpeakerNets[0], net);
  EXPECT_EQ(std::vector<std::int8_t>(net->weights, net->weights + net->numWeightBytes), before);
  EXPECT_EQ(rta.r->phraseRecordingCounts[0], 4u);
  EXPECT_EQ(rta.r->rtaScratchNet, nullptr);
  // rta is destroyed after searches goes out of scope, so the field must not point at the array by
  // then.
  rta.r->phraseSearches = nullptr;
}

TEST(SpeakerRunTimeAdaptation, ApplyingSwapsInThePendingNetwork) {
  RtaRecog rta(5);
  ASSERT_NE(rta.r, nullptr);
  kvr::nn_cnnC* active = rta.r->rtaSearchNet;
  EXPECT_EQ(kvrSpeakerApplyAdaptation(rta.s, rta.r), 1);  // nothing pending
  EXPECT_EQ(rta.r->rtaSearchNet, active);
  kvr::nn_cnnC* pending = kvrtest::makeTestNet(40, 8, 4, 3);
  // Stands in for a finished adaptation by filling the pending slot directly.
  rta.r->rtaScratchNet = pending;
  EXPECT_EQ(kvrSpeakerApplyAdaptation(rta.s, rta.r), 1);
  EXPECT_EQ(rta.r->rtaSearchNet, pending);
  // The runtime must be gone after the swap, so that none built for the previous network stays
  // paired with the new one.
  EXPECT_EQ(rta.r->rtaSearchRuntime, nullptr);
  // An empty slot means that applying again finds nothing pending, and that the network is held in
  // one place only.
  EXPECT_EQ(rta.r->rtaScratchNet, nullptr);
}

// Every refusal, in the order the calls check.
TEST_F(SpeakerCalls, RefusalsWriteTheirTexts) {
  struct Case {
    const char* name;
    // Changes the shared state just before the call. The cases form a chain: a setUp usually
    // restores what an earlier one removed before removing something else, and an empty one reuses
    // the state as it stands. Moving a case therefore breaks those after it.
    std::function<void()> setUp;
    std::function<int()> call;
    const char* message;
  };
  float score = 0.0f;
  std::uint32_t gender = 0;
  // This pointer and the ones below are saved because the cases null the fields they come from and
  // later put them back.
  kvr::FastSearch* bound = r->boundFast;
  RecogModelInfo* info = r->modelInfo;
  const kvr::searchfC* compiled = bound->search;
  kvr::nn_cnnC* net = info->net;
  kvr::nn_descript3* names = info->names;
  const std::vector<Case> cases = {
      {"verify: no recog", [] {}, [&] { return kvrSpeakerVerify(s, nullptr, kOwn, &score, nullptr); },
       "kvrSpeakerVerify failed: recog object not found"},
      {"verify: no speaker", [] {}, [&] { return kvrSpeakerVerify(s, r, kOwn, &score, nullptr); },
       "kvrSpeakerVerify failed: speaker object not yet initialized"},
      {"verify: no phrase yet", [&] { ASSERT_EQ(kvrSpeakerInit(s, r, kOwn, 8), 1); },
       [&] { return kvrSpeakerVerify(s, r, kOwn, &score, nullptr); },
       "kvrSpeakerVerify failed: must be called after a positive result from kvrRecogResult"},
      {"verify: not adapted", [&] { ASSERT_TRUE(spot(voicedRecording(21, kOwnVoice))); },
       [&] { return kvrSpeakerVerify(s, r, kOwn, &score, nullptr); },
       "kvrSpeakerVerify failed: internal error: failed to verify"},
      {"verify: no spotting search", [&] { r->boundFast = nullptr; },
       [&] { return kvrSpeakerVerify(s, r, kOwn, &score, nullptr); },
       "kvrSpeakerVerify failed: internal error: phrasespot search object not found"},
      {"verify: no compiled search", [&] { r->boundFast = bound; bound->search = nullptr; },
       [&] { return kvrSpeakerVerify(s, r, kOwn, &score, nullptr); },
       "kvrSpeakerVerify failed: internal error: search ROM struct not found"},
      {"gender: no compiled search", [] {}, [&] { return kvrSpeakerGender(s, r, &gender); },
       "kvrSpeakerGender failed: internal error: search ROM struct not found"},
      {"verify: no acoustic net", [&] { bound->search = compiled; info->net = nullptr; },
       [&] { return kvrSpeakerVerify(s, r, kOwn, &score, nullptr); },
       "kvrSpeakerVerify failed: internal error: recog ROM struct acoustic model not found"},
      {"adapt: no acoustic net", [] {}, [&] { return kvrSpeakerAdapt(s, r, kOwn, 0, nullptr, 64); },
       "kvrSpeakerAdapt failed: internal error: recog ROM struct acoustic model not found"},
      {"adapt: no names", [&] { info->net = net; info->names = nullptr; },
       [&] { return kvrSpeakerAdapt(s, r, kOwn, 0, nullptr, 64); },
       "kvrSpeakerAdapt failed: internal error: search ROM names not found"},
      {"verify: no model info", [&] { info->names = names; r->modelInfo = nullptr; },
       [&] { return kvrSpeakerVerify(s, r, kOwn, &score, nullptr); },
       "kvrSpeakerVerify failed: internal error: recog ROM struct not found"},
      {"gender: no recog", [&] { r->modelInfo = info; },
       [&] { return kvrSpeakerGender(s, nullptr, &gender); }, "kvrSpeakerGender() failed: recog object not found"},
      {"gender: no spotting search", [&] { r->boundFast = nullptr; },
       [&] { return kvrSpeakerGender(s, r, &gender); },
       "kvrSpeakerGender failed: internal error: phrasespot search object not found"},
      {"adapt: no recog", [&] { r->boundFast = bound; },
       [&] { return kvrSpeakerAdapt(s, nullptr, kOwn, 0, nullptr, 64); },
       "kvrSpeakerAdapt failed: recog object not found"},
      {"adapt: no recordings", [] {}, [&] { return kvrSpeakerAdapt(s, r, kOwn, 0, nullptr, 64); },
       "kvrSpeakerAdapt failed: internal error: failed to adapt"},
      {"adapt: no model info", [&] { r->modelInfo = nullptr; },
       [&] { return kvrSpeakerAdapt(s, r, kOwn, 0, nullptr, 64); },
       "kvrSpeakerAdapt failed: internal error: recog ROM struct not found"},
      {"gender: no speaker",
       [&] {
         r->modelInfo = info;
         // From here on the cases need a recogniser without a speaker. The field is cleared after
         // the destroy so that r does not keep a pointer to freed memory.
         kvr::Speaker_destroy(r->speaker);
         r->speaker = nullptr;
       },
       [&] { return kvrSpeakerGender(s, r, &gender); }, "kvrSpeakerGender failed: speaker object not yet initialized"},
      {"adapt: no speaker", [] {}, [&] { return kvrSpeakerAdapt(s, r, kOwn, 0, nullptr, 64); },
       "kvrSpeakerAdapt failed: speaker object not yet initialized"},
      {"verify: speaker missing on a verification search",
       [&] { const_cast<kvr::searchfC*>(bound->search)->flags |= kvr::kModeTracking; },
       [&] { return kvrSpeakerVerify(s, r, kOwn, &score, nullptr); },
       "kvrSpeakerVerify failed: speaker object not found and search configured for SV; try kvrRecogSVscore() "
       "with this search"},
  };
  // Read before the loop, because the last case adds kModeTracking to the compiled search.
  const std::uint16_t flags = bound->search->flags;
  for (const Case& c : cases) {
    c.setUp();
    EXPECT_EQ(c.call(), 0) << c.name;
    // Each call returns the same 0, so only the text shows which check refused.
    EXPECT_EQ(error(), c.message) << c.name;
  }
  const_cast<kvr::searchfC*>(bound->search)->flags = flags;
  // Only the return value is tested: the error text is read from a session, and here there is
  // none.
  EXPECT_EQ(kvrSpeakerVerify(nullptr, r, kOwn, &score, nullptr), 0);
  EXPECT_EQ(kvrSpeakerGender(nullptr, r, &gender), 0);
  EXPECT_EQ(kvrSpeakerAdapt(nullptr, r, kOwn, 0, nullptr, 64), 0);
}

}  // namespace
