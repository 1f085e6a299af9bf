#include "speaker/base/speaker_free.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/heap.h"
#include "core/objects.h"
#include "platform/platform.h"
#include "speaker/base/speaker_check.h"
#include "support/log_capture.h"
#include "support/model_builder.h"

namespace kvr {
namespace {

std::int64_t liveBlocks() { return plat_allocStats().liveBlocks; }

// A speaker object with two subjects (IDs 7 and 9) that own recordings, a
// network, a mask and ignored categories, a segment list and anti-speaker data.
speaker_speaker6* fullSpeaker() {
  speaker_speaker6* out = kvrtest::makeTestSpeaker(7, 2);
  out->numModLists = 1;
  out->modList = DBNew<speaker_modlist1>();
  out->numAnti = 1;
  out->antiData = kvrtest::makeTestAntiData();
  for (std::uint16_t i = 0; i < 2; ++i) {
    speaker_spkrSubject2& sub = out->subjects[i];
    sub.numFiles = 2;
    sub.maxFiles = 4;
    sub.numNets = 1;
    sub.featMaskLen = 39;
    sub.numIgnoredCats = 2;
    sub.numUbm = 1;
    sub.storedValue = 1.5f;
    Obj_alloc(nullptr, &typeEntryOf<speaker_spkrSubject2>(), &sub, 1);
  }
  return out;
}

TEST(SpeakerFree, DestroyFreesEverything) {
  const std::int64_t before = liveBlocks();
  EXPECT_EQ(Speaker_destroy(fullSpeaker()), 1);
  EXPECT_EQ(liveBlocks(), before);
}

TEST(SpeakerFree, FreeSubjectMemoryKeepsSlotIdAndSettings) {
  speaker_speaker6* s = fullSpeaker();
  EXPECT_EQ(Speaker_findSubjectIdx(s, 9), 1);
  EXPECT_EQ(Speaker_findSubjectIdx(s, 8), kNoSubject);
  const std::int64_t before = liveBlocks();
  EXPECT_EQ(freeSubjectMemory(s, 9), 1);
  EXPECT_LT(liveBlocks(), before);
  const speaker_spkrSubject2& sub = s->subjects[1];
  EXPECT_EQ(sub.subjectId, 9);
  EXPECT_EQ(sub.maxFiles, 4u);
  EXPECT_EQ(sub.storedValue, 1.5f);
  EXPECT_EQ(sub.numFiles, 0u);
  EXPECT_EQ(sub.recordings, nullptr);
  EXPECT_EQ(sub.numNets, 0);
  EXPECT_EQ(sub.net, nullptr);
  EXPECT_EQ(sub.featMaskLen, 0);
  EXPECT_EQ(sub.numIgnoredCats, 0);
  EXPECT_EQ(sub.numUbm, 0);
  // The record stays consistent: it still validates and frees cleanly.
  EXPECT_TRUE(Speaker_validate(s, nullptr, 0));
  EXPECT_EQ(Speaker_resetBuffers(s), 1);
  EXPECT_EQ(s->numModLists, 0);
  EXPECT_EQ(s->modList, nullptr);
  EXPECT_EQ(Speaker_destroy(s), 1);
}

TEST(SpeakerFree, FailuresAreLogged) {
  kvrtest::LogCapture log;
  speaker_speaker6* s = kvrtest::makeTestSpeaker(7);
  EXPECT_EQ(freeSubjectMemory(s, 3), 0);
  EXPECT_EQ(Speaker_destroy(nullptr), 0);
  EXPECT_EQ(freeSubjectMemory(nullptr, 1), 0);
  EXPECT_EQ(Speaker_findSubjectIdx(nullptr, 1), kNoSubject);
  EXPECT_EQ(Speaker_resetBuffers(nullptr), 0);
  EXPECT_EQ(Speaker_destroyFeatDB(nullptr), 0);
  DBFreeAndNull(s->subjects);
  s->numSubjects = 0;
  EXPECT_EQ(freeSubjectMemory(s, 7), 0);
  const std::vector<std::string> expected = {
      "Error: subject ID 3 not found in speaker object\n",
      "Error: Speaker_destroy called with NULL speaker object\n",
      "Error: freeSubjectMemory called with NULL speaker object\n",
      "Error: Speaker_findSubjectIdx called with NULL speaker object\n",
      "Error: Speaker_resetBuffers called with NULL speaker object\n",
      "Error: Speaker_destroyFeatDB called with NULL object\n",
      "Error: freeSubjectMemory called with NULL subject object\n",
  };
  EXPECT_EQ(log.texts(), expected);
  for (const kvrtest::LogLine& line : log.lines()) {
    EXPECT_EQ(line.priority, kLogInfo);
    EXPECT_EQ(line.tag, kLogTag);
  }
  Speaker_destroy(s);
}

TEST(SpeakerFree, NullPartsAreIgnored) {
  modlist_destroy(nullptr);
  cnnC_destroy(nullptr);
  antiData_destroy(nullptr);
  sfa_destroy(nullptr);
  const std::int64_t before = liveBlocks();
  antiData_destroy(kvrtest::makeTestAntiData());
  cnnC_destroy(kvrtest::makeTestNet(40, 4, 3));
  EXPECT_EQ(liveBlocks(), before);
}

TEST(SpeakerCheck, RefusesBrokenSpeakerAndAntiData) {
  char why[80];
  speaker_speaker6* s = kvrtest::makeTestSpeaker();
  EXPECT_TRUE(Speaker_validate(s, why, sizeof why));
  s->featHeadIdx = 2;  // outside a ring of two frames
  EXPECT_FALSE(Speaker_validate(s, why, sizeof why));
  EXPECT_STREQ(why, "oldest frame outside the ring");
  s->featHeadIdx = 65535;
  s->subjects[0].subjectId = 65535;
  EXPECT_FALSE(Speaker_validate(s, why, sizeof why));
  EXPECT_STREQ(why, "subject ID 65535");
  Speaker_destroy(s);

  speaker_speakerAntiData2* a = kvrtest::makeTestAntiData();
  EXPECT_TRUE(antiData_validate(a, why, sizeof why));
  a->entryFirstVec[0] = 0xFFFFFFFFu;  // "no frames" is allowed
  EXPECT_TRUE(antiData_validate(a, why, sizeof why));
  a->entryFirstVec[0] = 0;
  a->entryLastVec[0] = 2;
  EXPECT_FALSE(antiData_validate(a, why, sizeof why));
  EXPECT_STREQ(why, "entry frames outside the vectors");
  antiData_destroy(a);
  EXPECT_FALSE(Speaker_validate(nullptr, why, sizeof why));
  EXPECT_FALSE(antiData_validate(nullptr, nullptr, 0));
}

}  // namespace
}  // namespace kvr
