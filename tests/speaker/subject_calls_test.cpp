// The subject calls on the tone recogniser's speaker object.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvr.h"
#include "recog/recog.h"
#include "support/tone_recog_test.h"

namespace {

struct SubjectCalls : kvrtest::ToneRecogTest {
  std::vector<uint16_t> list(uint16_t id, int* present) {
    uint16_t* ids = nullptr;
    uint16_t n = 7;
    *present = kvrSpeakerList(s, r, id, &ids, &n);
    std::vector<uint16_t> out(ids, ids + n);
    kvrFree(ids);
    return out;
  }
};

TEST_F(SubjectCalls, AddRemoveAndListKeepTheSubjectsInOrder) {
  ASSERT_EQ(kvrSpeakerInit(s, r, 1, 3), 1) << error();
  ASSERT_EQ(kvrSpeakerAdd(s, r, 5), 1) << error();
  ASSERT_EQ(kvrSpeakerAdd(s, r, 9), 1) << error();
  int present = 0;
  EXPECT_EQ(list(5, &present), (std::vector<uint16_t>{1, 5, 9}));
  EXPECT_EQ(present, 1);
  EXPECT_EQ(kvrSpeakerList(s, r, 9, nullptr, nullptr), 1);
  EXPECT_EQ(kvrSpeakerReset(s, r, 5), 1) << error();
  EXPECT_EQ(kvrSpeakerRemove(s, r, 5), 1) << error();
  EXPECT_EQ(list(5, &present), (std::vector<uint16_t>{1, 9}));
  EXPECT_EQ(present, 0);
  ASSERT_EQ(kvrSpeakerRemove(s, r, 1), 1);
  ASSERT_EQ(kvrSpeakerRemove(s, r, 9), 1);
  // No subjects: the array handed in is freed and NULL, 0 come back.
  uint16_t* ids = nullptr;
  uint16_t n = 0;
  ASSERT_EQ(kvrSpeakerList(s, r, 1, &ids, &n), 0);
  EXPECT_EQ(ids, nullptr);
  EXPECT_EQ(n, 0);
}

TEST_F(SubjectCalls, RefusalsGiveTheirMessage) {
  struct Case {
    const char* name;
    int (*call)(kvrSession_t*, kvrRecog_t*, uint16_t);
    bool noRecog;
    bool init;
    const char* message;
  };
  const Case cases[] = {
      {"add no recog", kvrSpeakerAdd, true, false, "kvrSpeakerAdd failed: recog object not found"},
      {"add no speaker", kvrSpeakerAdd, false, false, "kvrSpeakerAdd failed: speaker object not yet initialized"},
      {"remove no recog", kvrSpeakerRemove, true, false, "kvrSpeakerRemove failed: recog object not found"},
      {"remove no speaker", kvrSpeakerRemove, false, false,
       "kvrSpeakerRemove failed: speaker object not yet initialized"},
      {"reset no recog", kvrSpeakerReset, true, false, "kvrSpeakerReset failed: recog object not found"},
      {"reset no speaker", kvrSpeakerReset, false, false, "kvrSpeakerReset failed: speaker object not yet initialized"},
      {"add existing", kvrSpeakerAdd, false, true, "kvrSpeakerAdd failed: internal error: failed to add speaker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.init && !r->speaker) {
      ASSERT_EQ(kvrSpeakerInit(s, r, 1, 3), 1) << error();
    }
    EXPECT_EQ(c.call(s, c.noRecog ? nullptr : r, 1), 0);
    EXPECT_EQ(error(), c.message);
  }
  EXPECT_EQ(kvrSpeakerReset(s, r, 42), 0);
  EXPECT_EQ(error(), "kvrSpeakerReset failed: internal error: failed to reset speaker");
  uint16_t* ids = nullptr;
  uint16_t n = 3;
  EXPECT_EQ(kvrSpeakerList(s, nullptr, 1, &ids, &n), 0);
  EXPECT_EQ(error(), "kvrSpeakerList failed: recog object not found");
  EXPECT_EQ(n, 0);
  EXPECT_EQ(kvrSpeakerAdd(nullptr, r, 3), 0);
  kvrFreeFeats(nullptr, 4);
}

}  // namespace
