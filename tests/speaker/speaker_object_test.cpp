/*
 * Exercises a speaker object from creation to destruction, editing its list of subjects in
 * between. Tests build their own object with Speaker_create, fill subjects through giveData where
 * owned memory matters, and compare the fields, return values and log lines that the calls leave.
 * Several bracket the work with liveBlocks, so a block that is not released shows up as a
 * difference once Speaker_destroy has run. Serialised bytes serve as a whole-object comparison,
 * both for the round trip and for proving that refused calls change nothing. The last test mixes
 * adds, resets and removes at random and checks the object against a plain vector of IDs after
 * each step.
 */
#include "speaker/speaker_object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/heap.h"
#include "core/objects.h"
#include "platform/platform.h"
#include "speaker/base/recordings.h"
#include "speaker/base/speaker_check.h"
#include "speaker/base/speaker_free.h"
#include "support/log_capture.h"
#include "support/model_builder.h"
#include "support/random_records.h"

namespace kvr {
namespace {

// Only differences between two readings mean anything, because the count covers the whole
// allocator and not one object. Take the first reading before the object is created and the second
// after it is destroyed.
std::int64_t liveBlocks() { return plat_allocStats().liveBlocks; }

// Expected state of a subject that has just been made and owns nothing. The ID and the slot count
// are parameters because they come from the caller and from the object's maxRecordings; the rest
// are fixed starting values, compared exactly.
void expectDefaults(const speaker_spkrSubject2& sub, std::uint16_t id, std::uint32_t maxFiles) {
  EXPECT_EQ(sub.subjectId, id);
  EXPECT_EQ(sub.numFiles, 0u);
  EXPECT_EQ(sub.maxFiles, maxFiles);
  EXPECT_EQ(sub.recordings, nullptr);
  EXPECT_EQ(sub.noiseAmplitude, 0.06f);
  EXPECT_EQ(sub.samplesPerClass, 512);
  EXPECT_EQ(sub.learningRate, 0.166667f);
  EXPECT_EQ(sub.decay, 0.95f);
  EXPECT_EQ(sub.epochs, 1);
  EXPECT_EQ(sub.numNets, 0);
  EXPECT_EQ(sub.storedValue, 0.0f);
  EXPECT_EQ(sub.adapted, 0);
  EXPECT_EQ(sub.useAdapted, 0);
  EXPECT_EQ(sub.featMaskLen, 0);
  EXPECT_EQ(sub.numIgnoredCats, 0);
  EXPECT_EQ(sub.numUbm, 0);
  EXPECT_EQ(sub.subjectSpare, 0);
}

// Gives a subject one of everything it can own.
void giveData(speaker_spkrSubject2& sub, std::uint16_t featDim) {
  // The counts must be in place before Obj_alloc, which gets no sizes of its own and has just the
  // type entry and the record to work from.
  sub.numFiles = 2;
  sub.numNets = 1;
  sub.numUbm = 1;
  sub.featMaskLen = featDim;
  sub.numIgnoredCats = 3;
  Obj_alloc(nullptr, &typeEntryOf<speaker_spkrSubject2>(), &sub, 1);
  for (std::uint32_t k = 0; k < sub.numFiles; ++k) {
    // Each recording has its own block, so it needs a second allocation after the array exists.
    // With featDim 4 this gives 2 x (4 + 1) = 10 values, with featDim 3 it gives 8.
    sub.recordings[k].numValues = 2u * (featDim + 1u);
    Obj_alloc(nullptr, &typeEntryOf<speaker_speakerVecShort1>(), &sub.recordings[k], 1);
  }
  // Set by hand so that a later reset has a flag to clear.
  sub.adapted = 1;
}

TEST(SpeakerCreate, SizesTheBufferAndMakesOneSubject) {
  const std::int64_t before = liveBlocks();
  speaker_speaker6* s = Speaker_create(7, 5, 500, 15, 39);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->featDim, 39);
  EXPECT_EQ(s->featBufLen, 6667u);  // 500 x 200 / 15 + 0.5
  EXPECT_EQ(s->featBufValues, 6667u * 39u);
  EXPECT_EQ(s->featBufShape[0], 6667u);
  EXPECT_EQ(s->featBufShape[1], 39u);
  EXPECT_EQ(s->featHeadIdx, 65535);
  // The stop index starts equal to the buffer length, so a length of 6667 must also fit the index.
  EXPECT_EQ(s->featStopIdx, 6667);
  EXPECT_EQ(s->delay, 0);
  EXPECT_EQ(s->numModLists, 0);
  EXPECT_EQ(s->modList, nullptr);
  EXPECT_EQ(s->bufferFrames, 1);
  EXPECT_EQ(s->keepResult, 1);
  EXPECT_EQ(s->maxRecordings, 5u);
  EXPECT_EQ(s->numAnti, 0);
  EXPECT_EQ(s->numGender, 0);
  EXPECT_EQ(s->numFeatDB, 0);
  ASSERT_EQ(s->numSubjects, 1);
  expectDefaults(s->subjects[0], 7, 5);
  // One zeroed block with a row pointer per frame.
  ASSERT_NE(s->featRows, nullptr);
  // Row i starts i x 39 values into the block, so the rows lie back to back. The fatal assertion
  // ends the test at the first wrong row instead of reporting thousands of them.
  for (std::uint32_t i = 0; i < s->featBufLen; ++i) ASSERT_EQ(s->featRows[i], s->featBuf + i * 39);
  EXPECT_TRUE(std::all_of(s->featBuf, s->featBuf + s->featBufValues, [](std::int16_t v) { return v == 0; }));
  EXPECT_TRUE(Speaker_validate(s, nullptr, 0));
  EXPECT_EQ(Speaker_destroy(s), 1);
  EXPECT_EQ(liveBlocks(), before);
}

TEST(SpeakerCreate, BufferLengthRoundsAndStopsAt65534) {
  // The length is states x 200 / frameSize + 0.5, cut to a whole number. 1 state at 3 gives 66.67
  // + 0.5, so 67; 1 state at 500 gives 0.4 + 0.5, so 0, which is accepted. 32767 at 100 gives
  // exactly the 65534 limit, and 65535 at 200 is the first length past it. The last row would be
  // 800000000000, so the message reports the largest 32-bit value instead.
  struct Case {
    std::uint32_t states;
    std::int16_t frameSize;
    std::uint32_t length;  // 0 with `refused`
    bool refused;
  } cases[] = {
      {500, 15, 6667, false},   {1, 3, 67, false},      {3, 400, 2, false},  // 1.5 rounds up
      {1, 500, 0, false},       {32767, 100, 65534, false}, {65535, 200, 65535, true},
      {32768, 100, 65536, true}, {4000000000u, 1, 4294967295u, true},  // saturates before the check
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.states) + " states at " + std::to_string(c.frameSize));
    // A new capture for each case keeps the lines of earlier refusals out of the comparison.
    kvrtest::LogCapture log;
    const std::int64_t before = liveBlocks();
    speaker_speaker6* s = Speaker_create(1, 2, c.states, c.frameSize, 3);
    if (c.refused) {
      EXPECT_EQ(s, nullptr);
      EXPECT_EQ(log.texts(), std::vector<std::string>{"Error: circular buffer too long at " + std::to_string(c.length) +
                                                      " frames (max is 65534)\n"});
      EXPECT_EQ(liveBlocks(), before);
      // A refused create leaves no object to inspect or destroy.
      continue;
    }
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->featBufLen, c.length);
    EXPECT_EQ(s->featStopIdx, c.length);
    EXPECT_TRUE(log.texts().empty());
    Speaker_destroy(s);
  }
}

TEST(SpeakerCreate, RefusesBadArgumentsInOrder) {
  // Some rows break several arguments at once to pin the order of the checks. ID 65535 with frame
  // size -3 and dimension 0 reports just the frame size; with the frame size mended it reports the
  // dimension, and the ID is named only when the rest is valid.
  struct Case {
    std::uint16_t id;
    std::uint32_t states;
    std::int16_t frameSize, featDim;
    const char* line;
  } cases[] = {
      {1, 0, 15, 39, "Error in Speaker_create(): numStates = 0, frameSize = 15\n"},
      {1, 500, 0, 39, "Error in Speaker_create(): numStates = 500, frameSize = 0\n"},
      {65535, 500, -3, 0, "Error in Speaker_create(): numStates = 500, frameSize = -3\n"},
      {65535, 500, 15, 0, "Error in Speaker_create(): featDim = 0\n"},
      {65535, 500, 15, -1, "Error in Speaker_create(): featDim = -1\n"},
      {65535, 500, 15, 39, "Error: subject ID of 65535 is not allowed\n"},
  };
  for (const Case& c : cases) {
    kvrtest::LogCapture log;
    const std::int64_t before = liveBlocks();
    EXPECT_EQ(Speaker_create(c.id, 4, c.states, c.frameSize, c.featDim), nullptr);
    // The whole list is compared, so a second complaint about the same call would fail the test
    // too.
    EXPECT_EQ(log.texts(), std::vector<std::string>{c.line});
    for (const kvrtest::LogLine& l : log.lines()) {
      EXPECT_EQ(l.priority, kLogInfo);
      EXPECT_EQ(l.tag, kLogTag);
    }
    EXPECT_EQ(liveBlocks(), before);
  }
}

// The record's counts describe what it holds: it serialises, reads back into
// the same bytes and passes the loader's checks.
TEST(SpeakerCreate, NewObjectRoundTripsThroughItsRecordType) {
  speaker_speaker6* s = Speaker_create(3, 4, 20, 10, 5);
  ASSERT_NE(s, nullptr);
  // A second subject makes the round trip cover an array with more than one element.
  ASSERT_EQ(Speaker_addSubject(s, 8), 1);
  const TypeEntry* t = &typeEntryOf<speaker_speaker6>();
  const std::vector<std::uint8_t> bytes = kvrtest::serialise(nullptr, t, s);
  ByteReader in{bytes.data(), bytes.size(), 0};
  auto* back = static_cast<speaker_speaker6*>(Obj_read(nullptr, t, nullptr, in));
  ASSERT_NE(back, nullptr);
  // The reader must stop exactly at the end. Stopping short would mean that writer and reader
  // disagree about the record's layout.
  EXPECT_EQ(in.pos, bytes.size());
  EXPECT_EQ(kvrtest::serialise(nullptr, t, back), bytes);
  EXPECT_TRUE(Speaker_validate(back, nullptr, 0));
  // 20 states x 200 / 10 gives 400 frames.
  EXPECT_EQ(back->featBufLen, 400u);
  EXPECT_EQ(back->subjects[1].subjectId, 8);
  EXPECT_EQ(back->subjects[1].learningRate, 0.166667f);
  Speaker_destroy(back);
  Speaker_destroy(s);
}

TEST(SpeakerSubjects, AddKeepsEarlierSubjectsAndRemoveClosesTheGap) {
  const std::int64_t before = liveBlocks();
  speaker_speaker6* s = Speaker_create(7, 3, 10, 10, 4);
  ASSERT_NE(s, nullptr);
  // The first subject gets its data before the array grows, so the add has to carry over the
  // pointers it owns as well as its plain fields.
  giveData(s->subjects[0], 4);
  const std::uint32_t firstValues = s->subjects[0].recordings[1].numValues;

  ASSERT_EQ(Speaker_addSubject(s, 9), 1);
  ASSERT_EQ(s->numSubjects, 2);
  EXPECT_EQ(s->subjects[0].subjectId, 7);
  EXPECT_EQ(s->subjects[0].numFiles, 2u);
  EXPECT_EQ(s->subjects[0].recordings[1].numValues, firstValues);
  EXPECT_NE(s->subjects[0].net, nullptr);
  expectDefaults(s->subjects[1], 9, 3);
  s->maxRecordings = 6;  // later subjects take the object's current slot count
  ASSERT_EQ(Speaker_addSubject(s, 0), 1);
  expectDefaults(s->subjects[2], 0, 6);
  giveData(s->subjects[1], 4);
  s->subjects[1].useAdapted = 1;
  // The pointer is kept to recognise this subject after it changes slot. Finding the same address
  // in slot 0 shows that the network moved with its owner and was not copied.
  const nn_cnnC* secondNet = s->subjects[1].net;
  EXPECT_EQ(Speaker_findSubjectIdx(s, 9), 1);
  EXPECT_EQ(Speaker_findSubjectIdx(s, 0), 2);

  ASSERT_EQ(Speaker_removeSubject(s, 7), 1);
  ASSERT_EQ(s->numSubjects, 2);
  EXPECT_EQ(s->subjects[0].subjectId, 9);
  EXPECT_EQ(s->subjects[0].net, secondNet);
  EXPECT_EQ(s->subjects[0].useAdapted, 1);
  EXPECT_EQ(s->subjects[1].subjectId, 0);
  EXPECT_EQ(Speaker_findSubjectIdx(s, 7), kNoSubject);
  EXPECT_TRUE(Speaker_validate(s, nullptr, 0));

  // Removing the last element and then the only one left covers the cases with no gap to close.
  // The array itself must be gone afterwards, not just empty.
  ASSERT_EQ(Speaker_removeSubject(s, 0), 1);
  ASSERT_EQ(Speaker_removeSubject(s, 9), 1);
  EXPECT_EQ(s->numSubjects, 0);
  EXPECT_EQ(s->subjects, nullptr);
  // Both outputs start with values that are neither null nor 0, so the checks below prove that the
  // call wrote them. The pointer is never followed.
  std::uint16_t* ids = reinterpret_cast<std::uint16_t*>(1);
  std::uint16_t count = 99;
  EXPECT_EQ(Speaker_IDlist(s, 9, &ids, &count), 0);
  EXPECT_EQ(ids, nullptr);
  EXPECT_EQ(count, 0);
  {
    kvrtest::LogCapture log;
    EXPECT_EQ(Speaker_removeSubject(s, 9), 1);  // nothing to remove, nothing said
    EXPECT_TRUE(log.texts().empty());
  }
  ASSERT_EQ(Speaker_addSubject(s, 4), 1);  // an emptied object takes subjects again
  EXPECT_EQ(s->numSubjects, 1);
  EXPECT_TRUE(Speaker_validate(s, nullptr, 0));
  EXPECT_EQ(Speaker_destroy(s), 1);
  EXPECT_EQ(liveBlocks(), before);
}

TEST(SpeakerSubjects, ResetDropsDataAndKeepsIdentityAndSettings) {
  speaker_speaker6* s = Speaker_create(7, 3, 10, 10, 4);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(Speaker_addSubject(s, 9), 1);
  // This reference stays usable because no subject is added or removed below, and the checks rely
  // on the reset working in place.
  speaker_spkrSubject2& sub = s->subjects[1];
  giveData(sub, 4);
  // These settings differ from the starting values of 0.166667, 1 and 0, so a reset that restored
  // defaults would be caught.
  sub.learningRate = 0.5f;
  sub.epochs = 4;
  sub.storedValue = 2.5f;
  sub.useAdapted = 1;
  giveData(s->subjects[0], 4);
  // The reading is taken after both subjects have their data, so the drop checked below can come
  // only from what the reset releases.
  const std::int64_t before = liveBlocks();
  ASSERT_EQ(Speaker_reset(s, 9), 1);
  EXPECT_LT(liveBlocks(), before);
  EXPECT_EQ(sub.subjectId, 9);
  EXPECT_EQ(sub.maxFiles, 3u);
  EXPECT_EQ(sub.learningRate, 0.5f);
  EXPECT_EQ(sub.epochs, 4);
  EXPECT_EQ(sub.storedValue, 2.5f);
  EXPECT_EQ(sub.useAdapted, 1);
  EXPECT_EQ(sub.adapted, 0);
  EXPECT_EQ(sub.numFiles, 0u);
  EXPECT_EQ(sub.recordings, nullptr);
  EXPECT_EQ(sub.numNets, 0);
  EXPECT_EQ(sub.net, nullptr);
  EXPECT_EQ(sub.numUbm, 0);
  EXPECT_EQ(sub.ubm, nullptr);
  EXPECT_EQ(sub.featMaskLen, 0);
  EXPECT_EQ(sub.featMask, nullptr);
  EXPECT_EQ(sub.numIgnoredCats, 0);
  EXPECT_EQ(sub.ignoredCats, nullptr);
  EXPECT_EQ(s->subjects[0].numFiles, 2u);  // the other subject is untouched
  EXPECT_EQ(s->subjects[0].adapted, 1);
  Speaker_destroy(s);
}

TEST(SpeakerSubjects, IdListAnswersPresenceAndCopiesTheIds) {
  speaker_speaker6* s = Speaker_create(7, 3, 10, 10, 4);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(Speaker_addSubject(s, 2), 1);
  // 65534 is the highest ID accepted, since 65535 is refused.
  ASSERT_EQ(Speaker_addSubject(s, 65534), 1);
  std::uint16_t count = 0;
  // The two outputs are independent: here the count is asked for without the list, and below
  // neither is wanted.
  EXPECT_EQ(Speaker_IDlist(s, 2, nullptr, &count), 1);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(Speaker_IDlist(s, 5, nullptr, nullptr), 0);
  std::uint16_t* ids = nullptr;
  EXPECT_EQ(Speaker_IDlist(s, 5, &ids, &count), 0);  // absent, but the list is still given
  ASSERT_NE(ids, nullptr);
  EXPECT_EQ(std::vector<std::uint16_t>(ids, ids + count), (std::vector<std::uint16_t>{7, 2, 65534}));
  // The list belongs to the caller and is released with DBFree.
  DBFree(ids);
  Speaker_destroy(s);
}

TEST(SpeakerSubjects, RefusalsAreLoggedAndChangeNothing) {
  speaker_speaker6* s = Speaker_create(7, 3, 10, 10, 4);
  ASSERT_NE(s, nullptr);
  giveData(s->subjects[0], 4);
  // The snapshot is taken with data in place, so it covers the subject's recordings and network as
  // well as its scalar fields.
  const std::vector<std::uint8_t> was = kvrtest::serialise(nullptr, &typeEntryOf<speaker_speaker6>(), s);
  kvrtest::LogCapture log;
  std::uint16_t* ids = reinterpret_cast<std::uint16_t*>(1);
  std::uint16_t count = 5;
  EXPECT_EQ(Speaker_addSubject(s, 7), 0);
  EXPECT_EQ(Speaker_addSubject(s, 65535), 0);
  EXPECT_EQ(Speaker_reset(s, 8), 0);
  EXPECT_EQ(freeSubjectMemory(s, 8), 0);
  // Removing an absent ID counts as success with a warning, while resetting or freeing one fails
  // with an error. Without an object, the remove fails as well.
  EXPECT_EQ(Speaker_removeSubject(s, 8), 1);
  EXPECT_EQ(Speaker_addSubject(nullptr, 1), 0);
  EXPECT_EQ(Speaker_reset(nullptr, 1), 0);
  EXPECT_EQ(Speaker_IDlist(nullptr, 1, &ids, &count), 0);
  EXPECT_EQ(ids, nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Speaker_removeSubject(nullptr, 1), 0);
  const std::vector<std::string> expected = {
      "Error: subject ID 7 already exists in speaker object\n",
      "Error: subject ID of 65535 is not allowed\n",
      "Error: subject ID 8 not found in speaker object\n",
      "Error: subject ID 8 not found in speaker object\n",
      "Warning: subject ID 8 not found in speaker object\n",
      "Error: Speaker_addSubject called with NULL speaker object\n",
      "Error: Speaker_reset called with NULL speaker object\n",
      "Warning: Speaker_IDlist called with NULL speaker object\n",
      "Error: Speaker_removeSubject called with NULL speaker object\n",
  };
  EXPECT_EQ(log.texts(), expected);
  EXPECT_EQ(kvrtest::serialise(nullptr, &typeEntryOf<speaker_speaker6>(), s), was);
  Speaker_destroy(s);
}

// Random adds, resets and removes against a list of IDs: the object holds
// the same IDs in the same order, answers lookups alike, stays loadable and
// leaves nothing behind.
TEST(SpeakerSubjects, RandomEditsFollowAReferenceList) {
  // A fixed seed repeats the same run, because the standard defines the output of mt19937 and the
  // code takes remainders directly instead of using a distribution.
  const unsigned seed = 1108;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::int64_t before = liveBlocks();
  kvrtest::LogCapture log;  // refusals are expected here
  speaker_speaker6* s = Speaker_create(0, 2, 10, 10, 3);
  ASSERT_NE(s, nullptr);
  std::vector<std::uint16_t> ref = {0};
  for (int step = 0; step < 600; ++step) {
    // Drawing from just 12 IDs makes both present and absent ones turn up often, so refusals are
    // exercised along with successes.
    const std::uint16_t id = static_cast<std::uint16_t>(rng() % 12);
    const bool present = std::find(ref.begin(), ref.end(), id) != ref.end();
    // Two of the four values add, so adds are about twice as likely as resets or removes and the
    // list does not stay empty.
    switch (rng() % 4) {
      case 0:
      case 1:
        ASSERT_EQ(Speaker_addSubject(s, id), present ? 0 : 1);
        if (!present) {
          ref.push_back(id);
          // A new subject is the last in the array. Filling it gives later moves, resets and
          // removes owned blocks to carry or release; its two recordings just fit the two slots
          // chosen at creation.
          giveData(s->subjects[s->numSubjects - 1], 3);
        }
        break;
      case 2:
        ASSERT_EQ(Speaker_reset(s, id), present ? 1 : 0);
        break;
      default:
        ASSERT_EQ(Speaker_removeSubject(s, id), 1);
        if (present) ref.erase(std::find(ref.begin(), ref.end(), id));
        break;
    }
    ASSERT_EQ(s->numSubjects, ref.size());
    for (std::size_t i = 0; i < ref.size(); ++i) ASSERT_EQ(s->subjects[i].subjectId, ref[i]);
    // All 12 possible IDs are looked up, so an absent one that is still found would show as well.
    for (std::uint16_t q = 0; q < 12; ++q) {
      const auto it = std::find(ref.begin(), ref.end(), q);
      ASSERT_EQ(Speaker_findSubjectIdx(s, q), it == ref.end() ? kNoSubject : it - ref.begin());
    }
    ASSERT_TRUE(Speaker_validate(s, nullptr, 0));
  }
  Speaker_destroy(s);
  EXPECT_EQ(liveBlocks(), before);
}

}  // namespace
}  // namespace kvr
