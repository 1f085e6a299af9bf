// Speaker settings through the public calls: initialisation on the tone
// model with its spotting search, every key's set, get and refusal, the one
// subject that scores with its adapted network, and the older configure call.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/objects.h"
#include "acoustic/nnet.h"
#include "core/registry.h"
#include "kvr.h"
#include "recog/csearch.h"
#include "recog/fastsearch.h"
#include "recog/recog.h"
#include "speaker/base/speaker_free.h"
#include "support/model_builder.h"
#include "support/tone_recog_test.h"

namespace {

// What kvrSpeakerConfigGet writes when it has no value to give. As a power of two it is exact in a
// float, so tests can compare with ==.
constexpr float kNotRead = 9223372036854775808.0f;  // 2^63

// Combines the public calls with direct looks into r->speaker, so a test can tell a value that was
// stored from one that was only reported.
struct Speaker : kvrtest::ToneRecogTest {
  // Reads a key that must be readable, and fails the test if the call does not return 1. Tests of
  // refused reads call kvrSpeakerConfigGet directly instead.
  float get(std::uint16_t subject, std::uint32_t key) {
    float v = -1.0f;
    EXPECT_EQ(kvrSpeakerConfigGet(s, r, subject, key, &v), 1) << key << ": " << error();
    return v;
  }
  // Turns an id into the subject's place in the array. The id must already have been added with
  // kvrSpeakerInit.
  kvr::speaker_spkrSubject2& subject(std::uint16_t id) {
    const std::uint16_t i = kvr::Speaker_findSubjectIdx(r->speaker, id);
    EXPECT_NE(i, kvr::kNoSubject);
    return r->speaker->subjects[i];
  }
  // An adapted network for the subject, as adaptation would leave it.
  void giveAdaptedNet(std::uint16_t id) {
    // The id goes into the build, so subjects 1 and 2 get networks made from different arguments.
    kvr::nn_cnnC* net = kvrtest::makeTestNet(40, 8, 4, id);
    kvr::speaker_spkrSubject2& sub = subject(id);
    // The subject receives a clone of its own, so the temporary network can be destroyed below
    // without touching it.
    sub.net = static_cast<kvr::nn_cnnC*>(kvr::Obj_clone(nullptr, &kvr::typeEntryOf<kvr::nn_cnnC>(), net));
    sub.numNets = 1;
    // Set along with the network: DONE_ADAPATION has to read 1 afterwards, and SPEAKER_USE_ADAPTED
    // is refused while no adapted model exists.
    sub.adapted = 1;
    kvr::Nnet_destroyConstants(net);
  }
};

// Covers three uses of init: creating the speaker object, adding a second subject to it, and
// repeating the call for a subject it already has.
TEST_F(Speaker, InitWritesTheDefaultsAndTheSearchGeometry) {
  ASSERT_EQ(kvrSpeakerInit(s, r, 7, 4), 1) << error();
  ASSERT_NE(r->speaker, nullptr);
  // The spotting search's states and frame period size the frame ring.
  const kvr::searchfC* search = r->boundFast->search;
  EXPECT_EQ(r->speaker->numSubjects, 1u);
  EXPECT_EQ(subject(7).maxFiles, 4u);
  EXPECT_EQ(r->speaker->featDim, 39u);
  EXPECT_GT(search->stateCount, 0u);
  struct Default {
    std::uint32_t key;
    float value;
  };
  // Compared exactly, which works because each value has an exact binary form; 0.1640625, for
  // example, is 21/128.
  const Default defaults[] = {
      {SPEAKER_TRIGGER_LEARN_AMOUNT, 256},   {SPEAKER_CROSS_LEARN_AMOUNT, 0},
      {SPEAKER_ENROLL_TARGET_SNR, 20},       {SPEAKER_DURATION_FACTOR_MIN, 0.5f},
      {SPEAKER_DURATION_FACTOR_MAX, 1.25f},  {SPEAKER_USE_LEADING_FEATURES, 0},
      {SPEAKER_EPOCHS, 1},                   {SPEAKER_CROSS_EPOCHS, 1},
      {SPEAKER_LEARNING_RATE, 0.1640625f},   {SPEAKER_CROSS_LEARNING_RATE, 0.1640625f},
      {SPEAKER_CROSS_DROPOUT, 0},            {SPEAKER_FLOAT_TRAINER, 0},
      {SPEAKER_EXPORT_VALUE, 0},  // never defaulted: still the recogniser's zero
  };
  for (const Default& d : defaults) EXPECT_EQ(get(7, d.key), d.value) << d.key;

  // A second init with another subject adds it and resets keys 6 to 17 (not 18).
  ASSERT_EQ(kvrSpeakerConfigSet(s, r, 7, SPEAKER_EPOCHS, 9), 1);
  // Given a value other than its default, so that surviving the next init can be seen.
  ASSERT_EQ(kvrSpeakerConfigSet(s, r, 7, SPEAKER_EXPORT_VALUE, 0.25f), 1);
  // Changes subject 7 alone. The object keeps the 4 slots it was created with, and that is what
  // the next new subject gets.
  ASSERT_EQ(kvrSpeakerConfigSet(s, r, 7, SPEAKER_MAX_RECORDINGS, 6), 1);
  // Asks for 2 slots, but the object already exists, so the count is not taken from this call.
  ASSERT_EQ(kvrSpeakerInit(s, r, 9, 2), 1);
  EXPECT_EQ(r->speaker->numSubjects, 2u);
  EXPECT_EQ(get(9, SPEAKER_MAX_RECORDINGS), 4);  // new subjects get the object's slot count
  EXPECT_EQ(get(7, SPEAKER_EPOCHS), 1);
  EXPECT_EQ(get(7, SPEAKER_EXPORT_VALUE), 0.25f);
  // With an existing subject only those settings change.
  ASSERT_EQ(kvrSpeakerConfigSet(s, r, 7, SPEAKER_EPOCHS, 9), 1);
  // The 99 is ignored for a known subject: its slots stay at the 6 set above, while the epochs
  // drop from 9 back to 1.
  ASSERT_EQ(kvrSpeakerInit(s, r, 7, 99), 1);
  EXPECT_EQ(r->speaker->numSubjects, 2u);
  EXPECT_EQ(get(7, SPEAKER_MAX_RECORDINGS), 6);
  EXPECT_EQ(get(7, SPEAKER_EPOCHS), 1);
}

TEST_F(Speaker, InitRefusals) {
  EXPECT_EQ(kvrSpeakerInit(nullptr, r, 1, 1), 0);
  EXPECT_EQ(kvrSpeakerInit(s, nullptr, 1, 1), 0);
  EXPECT_EQ(error(), "kvrSpeakerInit failed: recog object not found");
  // Initialises the recogniser again with a keepwave argument other than the one the speaker calls
  // require, which leads to the refusal below.
  ASSERT_EQ(kvrRecogInit(s, r, run.search(), 4), 1);
  EXPECT_EQ(kvrSpeakerInit(s, r, 1, 1), 0);
  EXPECT_EQ(error(), "kvrSpeakerInit failed: RecogInit keepwave arg must be RECOG_KEEP_WAVE_WORD_PHONEME");
  EXPECT_EQ(r->speaker, nullptr);
  // A successful init would have put 256 here, so the zero shows that the check comes before the
  // defaults are written.
  EXPECT_EQ(r->speakerSettings.triggerLearnAmount, 0u);  // nothing written on a refusal
}

// Runs the rows in order on one subject, so values carry over. After speed accuracy 10 is
// accepted, 0.5 and 101 are refused and the key still reads 10.
TEST_F(Speaker, KeysSetGetAndRefuse) {
  ASSERT_EQ(kvrSpeakerInit(s, r, 3, 4), 1) << error();
  struct Case {
    std::uint32_t key;
    float value;
    const char* refusal;  // NULL: accepted
    // What a get returns after the call; on a refusal, the value that was there before.
    float readBack;
  };
  // Shows how floats become stored values. 70000.7 is cut to 70000 and keeps its low 16 bits,
  // 4464. -3 gives 0 and does not wrap to 65533. 257 in 8 bits leaves 1. A trigger amount of 0.5
  // passes the test for being above zero and is then cut to 0. NaN needs its own refusal, because
  // every ordering comparison with it is false.
  const Case cases[] = {
      {SPEAKER_MAX_RECORDINGS, 70000.7f, nullptr, 70000 - 65536},  // low 16 bits of the truncated value
      {SPEAKER_MAX_RECORDINGS, -3, nullptr, 0},
      {SPEAKER_HAVE_NUM_RECORDINGS, 1,
       "kvrSpeakerConfigSet failed: can't set SPEAKER_HAVE_NUM_RECORDINGS; can only get this value", 0},
      {DONE_ADAPATION, 1, "kvrSpeakerConfigSet failed: can't set DONE_ADAPATION; can only get this value", 0},
      {SPEAKER_USE_ADAPTED, 1, "kvrSpeakerConfigSet failed: no adapted acoustic model exists", 0},
      {SPEAKER_USE_ADAPTED, 0, nullptr, 0},
      {SPEAKER_SPEED_ACCURACY, 10, nullptr, 10},
      {SPEAKER_SPEED_ACCURACY, 0.5f, "kvrSpeakerConfigSet failed: speedAccuracy must be from 1 to 100", 10},
      {SPEAKER_SPEED_ACCURACY, 101, "kvrSpeakerConfigSet failed: speedAccuracy must be from 1 to 100", 10},
      {SPEAKER_SAMPLES_PER_CLASS, 123.9f, nullptr, 123},
      {SPEAKER_TRIGGER_LEARN_AMOUNT, 0, "kvrSpeakerConfigSet failed: triggerLearnAmount must be greater than 0", 256},
      {SPEAKER_TRIGGER_LEARN_AMOUNT, -2, "kvrSpeakerConfigSet failed: triggerLearnAmount must be greater than 0",
       256},
      {SPEAKER_TRIGGER_LEARN_AMOUNT, 0.5f, nullptr, 0},
      {SPEAKER_CROSS_LEARN_AMOUNT, 300, nullptr, 300},
      {SPEAKER_ENROLL_TARGET_SNR, -4.5f, nullptr, -4.5f},
      {SPEAKER_DURATION_FACTOR_MIN, 0.75f, nullptr, 0.75f},
      {SPEAKER_DURATION_FACTOR_MAX, 2.5f, nullptr, 2.5f},
      {SPEAKER_USE_LEADING_FEATURES, 257, nullptr, 1},  // 8 bits kept
      {SPEAKER_EPOCHS, 0.5f, "kvrSpeakerConfigSet failed: value must be >= 1", 1},
      {SPEAKER_EPOCHS, 40000, "kvrSpeakerConfigSet failed: value must be <= 32767", 1},  // past signed 16 bits
      {SPEAKER_CROSS_EPOCHS, 3, nullptr, 3},
      {SPEAKER_CROSS_EPOCHS, 0, "kvrSpeakerConfigSet failed: value must be >= 1", 3},
      {SPEAKER_LEARNING_RATE, -0.1f, "kvrSpeakerConfigSet failed: value must be >= 0", 0.1640625f},
      {SPEAKER_LEARNING_RATE, 0.02f, nullptr, 0.02f},
      {SPEAKER_CROSS_LEARNING_RATE, 0, nullptr, 0},
      {SPEAKER_CROSS_DROPOUT, 0.3f, nullptr, 0.3f},
      {SPEAKER_CROSS_DROPOUT, -1, "kvrSpeakerConfigSet failed: value must be >= 0", 0.3f},
      {SPEAKER_FLOAT_TRAINER, 1.9f, nullptr, 1},
      {SPEAKER_FLOAT_TRAINER, NAN, "kvrSpeakerConfigSet failed: value must be a finite number", 1},
      {SPEAKER_EXPORT_VALUE, -7.25f, nullptr, -7.25f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "key " << c.key << " value " << c.value);
    // Clears the text of an earlier refusal, so that an accepted row can be held to an empty
    // message.
    kvrResetLastError(s);
    EXPECT_EQ(kvrSpeakerConfigSet(s, r, 3, c.key, c.value), c.refusal ? 0 : 1);
    EXPECT_EQ(error(), c.refusal ? c.refusal : "");
    // These two can only be read, and are checked once after the loop.
    if (c.key == SPEAKER_HAVE_NUM_RECORDINGS || c.key == DONE_ADAPATION) continue;
    // Values such as 0.3 and 0.02 have no exact binary form, hence the tolerant comparison.
    EXPECT_FLOAT_EQ(get(3, c.key), c.readBack);
  }
  // Key 4 also sets the learning rate.
  ASSERT_EQ(kvrSpeakerConfigSet(s, r, 3, SPEAKER_SPEED_ACCURACY, 10), 1);
  EXPECT_FLOAT_EQ(subject(3).learningRate, 0.0166667f);
  EXPECT_EQ(get(3, SPEAKER_HAVE_NUM_RECORDINGS), 0);
  EXPECT_EQ(get(3, DONE_ADAPATION), 0);
}

// Follows the order of the checks: recogniser, then speaker object, then subject. A failed get is
// also held to writing kNotRead.
TEST_F(Speaker, SubjectKeysNeedTheObjectAndTheSubject) {
  const struct {
    int (*call)(kvrSession_t*, kvrRecog_t*, std::uint16_t, std::uint32_t, float);
    const char* noSpeaker;
    const char* noSubject;
  } set = {kvrSpeakerConfigSet, "kvrSpeakerConfigSet failed: speaker object not yet initialized",
           "kvrSpeakerConfigSet failed: can't find subject ID"};
  // This key is stored per subject, so it is refused as long as no speaker object exists.
  EXPECT_EQ(set.call(s, r, 3, SPEAKER_SAMPLES_PER_CLASS, 5), 0);
  EXPECT_EQ(error(), set.noSpeaker);
  float v = 0;
  EXPECT_EQ(kvrSpeakerConfigGet(s, r, 3, SPEAKER_SAMPLES_PER_CLASS, &v), 0);
  EXPECT_EQ(error(), "kvrSpeakerConfigGet failed: speaker object not yet initialized");
  EXPECT_EQ(v, kNotRead);
  // Recogniser-wide keys need no speaker object.
  EXPECT_EQ(kvrSpeakerConfigSet(s, r, 3, SPEAKER_CROSS_LEARN_AMOUNT, 5), 1);
  EXPECT_EQ(get(3, SPEAKER_CROSS_LEARN_AMOUNT), 5);

  ASSERT_EQ(kvrSpeakerInit(s, r, 3, 4), 1);
  // The object now exists but holds only subject 3, so the refusal moves on to the missing
  // subject.
  EXPECT_EQ(set.call(s, r, 4, SPEAKER_SAMPLES_PER_CLASS, 5), 0);
  EXPECT_EQ(error(), set.noSubject);
  EXPECT_EQ(kvrSpeakerConfigGet(s, r, 4, SPEAKER_MAX_RECORDINGS, &v), 0);
  EXPECT_EQ(error(), "kvrSpeakerConfigGet failed: can't find subject ID");
  EXPECT_EQ(kvrSpeakerConfigSet(s, r, 3, 19, 1), 0);
  EXPECT_EQ(error(), "kvrSpeakerConfigSet failed: unknown key");
  v = 0;
  // Unlike set, get returns 1 for an unknown key. A caller can recognise the case only by the
  // kNotRead value.
  EXPECT_EQ(kvrSpeakerConfigGet(s, r, 3, 19, &v), 1);
  EXPECT_EQ(v, kNotRead);
  EXPECT_EQ(kvrSpeakerConfigSet(s, nullptr, 3, 6, 1), 0);
  EXPECT_EQ(error(), "kvrSpeakerConfigSet failed: recog object not found");
  EXPECT_EQ(kvrSpeakerConfigGet(s, nullptr, 3, 6, &v), 0);
  EXPECT_EQ(error(), "kvrSpeakerConfigGet failed: recog object not found");
  v = 0;
  EXPECT_EQ(kvrSpeakerConfigGet(nullptr, r, 3, 6, &v), 0);
  // The output is written even without a session, so a caller that ignores the return value does
  // not go on with its old number.
  EXPECT_EQ(v, kNotRead);
}

// Both subjects get a network first, so that switching between them is the only thing that
// changes.
TEST_F(Speaker, OneSubjectAtATimeScoresWithItsAdaptedNetwork) {
  ASSERT_EQ(kvrSpeakerInit(s, r, 1, 4), 1);
  ASSERT_EQ(kvrSpeakerInit(s, r, 2, 4), 1);
  giveAdaptedNet(1);
  giveAdaptedNet(2);
  ASSERT_EQ(kvrSpeakerConfigSet(s, r, 1, SPEAKER_USE_ADAPTED, 1), 1) << error();
  ASSERT_NE(r->speakerRuntime, nullptr);
  // Compares pointers: the runtime must work on this subject's own network, not on a copy or on
  // the other subject's.
  EXPECT_EQ(r->speakerRuntime->net, subject(1).net);
  // The recogniser has one speakerRuntime, so turning subject 2 on has to turn subject 1 off
  // without a call for it.
  ASSERT_EQ(kvrSpeakerConfigSet(s, r, 2, SPEAKER_USE_ADAPTED, 1), 1);
  EXPECT_EQ(get(1, SPEAKER_USE_ADAPTED), 0);
  EXPECT_EQ(get(2, SPEAKER_USE_ADAPTED), 1);
  ASSERT_NE(r->speakerRuntime, nullptr);
  EXPECT_EQ(r->speakerRuntime->net, subject(2).net);
  EXPECT_EQ(get(2, DONE_ADAPATION), 1);
  ASSERT_EQ(kvrSpeakerConfigSet(s, r, 2, SPEAKER_USE_ADAPTED, 0), 1);
  // Turning the key off removes the runtime altogether; subject 1 does not come back into use.
  EXPECT_EQ(r->speakerRuntime, nullptr);
  EXPECT_EQ(get(2, SPEAKER_USE_ADAPTED), 0);
}

// The fifth argument goes in or out depending on the bits of the fourth, while the last two are
// only ever filled in.
TEST_F(Speaker, ConfigureTransfersTheSubjectsCounts) {
  std::uint16_t maxRec = 11, num = 5, adapted = 5;
  EXPECT_EQ(kvrSpeakerConfigure(s, r, 1, 2, &maxRec, &num, &adapted), 0);
  EXPECT_EQ(error(), "kvrSpeakerConfigure failed: speaker object not yet initialized");
  EXPECT_EQ(kvrSpeakerConfigure(s, nullptr, 1, 2, &maxRec, &num, &adapted), 0);
  EXPECT_EQ(error(), "kvrSpeakerConfigure failed: recog object not found");
  ASSERT_EQ(kvrSpeakerInit(s, r, 1, 4), 1);
  EXPECT_EQ(kvrSpeakerConfigure(s, r, 8, 2, &maxRec, &num, &adapted), 0);
  EXPECT_EQ(error(), "kvrSpeakerConfigure failed: can't find subject ID");
  // Bit 2 sets the slots; the others are read.
  ASSERT_EQ(kvrSpeakerConfigure(s, r, 1, 2, &maxRec, &num, &adapted), 1);
  EXPECT_EQ(subject(1).maxFiles, 11u);
  // Both started at 5, so the zeros must have been written by the call.
  EXPECT_EQ(num, 0u);
  EXPECT_EQ(adapted, 0u);
  // Without bit 2 the slots are read back; other bits do nothing; NULL skips.
  maxRec = 0;
  // 0xFFFD is every one of the 16 bits except bit 2. maxRec was cleared just before, so the 11
  // that comes back is the subject's stored count, and the null pointers show that each output is
  // optional.
  ASSERT_EQ(kvrSpeakerConfigure(s, r, 1, 0xFFFD, &maxRec, nullptr, nullptr), 1);
  EXPECT_EQ(maxRec, 11u);
}

}  // namespace
