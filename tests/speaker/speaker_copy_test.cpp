/*
 * Checks that speaker records can be duplicated, or converted from an older layout, without
 * sharing heap storage. The helpers build filled records by hand from heap arrays. Most tests then
 * serialise the source, make the copy and compare the bytes. Two of them also collect the heap
 * blocks of both records and require that no address occurs in both. Sources are usually destroyed
 * before the copy is serialised again, so a pointer left behind into the source would show up
 * there.
 */
#include "speaker/speaker_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/heap.h"
#include "core/objects.h"
#include "speaker/base/recordings.h"
#include "speaker/base/speaker_free.h"
#include "speaker/enroll_store.h"
#include "speaker/features.h"
#include "speaker/netconvert.h"
#include "speaker/speaker_object.h"
#include "support/random_records.h"
#include "support/speaker_support.h"

namespace kvr {
namespace {

constexpr std::uint16_t kDim = 3;

// Source and copy live at different addresses and are still expected to give equal bytes, so the
// comparison is about contents and lengths, not pointer values.
template <class S>
std::vector<std::uint8_t> bytesOf(const S* record) {
  return kvrtest::serialise(nullptr, &typeEntryOf<S>(), record);
}

template <class S>
std::vector<const void*> blocksOf(const S* record) {
  std::vector<const void*> out;
  kvrtest::collectBlocks(&typeEntryOf<S>(), record, out);
  // The record's own address is added by hand, so a "copy" that merely returned its argument would
  // also count as a shared block.
  out.push_back(record);
  return out;
}

// The backing array of a braced list dies with the full expression, so the values must move to a
// heap array that the record can own and free. Callers name T explicitly because plain literals
// such as {4, 4} would deduce int instead of the field's type.
template <class T>
T* dup(std::initializer_list<T> v) {
  return DBDupArray(std::data(v), v.size());
}

// Anti-speaker data with two frames, two occurrences, one category, a tie
// and an ignored category.
speaker_speakerAntiData2* makeAnti() {
  auto* a = DBNew<speaker_speakerAntiData2>();
  a->namesCrc = 0xC0FFEEu;
  a->compressed = 1;
  a->numVecs = 2;
  a->vecs = DBAllocArray<speaker_speakerAntiVec1>(2);
  for (std::uint16_t i = 0; i < 2; ++i) {
    a->vecs[i].numValues = kDim;
    // Vector 0 becomes {0, -5, 7} and vector 1 {10, -5, 7}; the conversion test later looks for
    // that 10. The cast is required because narrowing a computed int inside braces does not
    // compile.
    a->vecs[i].values = dup<std::int16_t>({static_cast<std::int16_t>(10 * i), -5, 7});
  }
  a->numEntries = 2;
  a->numCats = 1;
  a->entryCat = dup<std::uint16_t>({4, 4});
  a->entrySide = dup<std::int16_t>({-1, 1});
  a->entryLeft = dup<std::uint16_t>({1, 2});
  a->entryRight = dup<std::uint16_t>({3, 0});
  a->entryFirstVec = dup<std::uint32_t>({0, 1});
  a->entryLastVec = dup<std::uint32_t>({0, 1});
  // Both entries carry category 4, so its entry range runs from 0 to 1 with the last index
  // included. The vector ranges above work the same way: entry 0 covers vector 0 alone and entry 1
  // covers vector 1 alone.
  a->catId = dup<std::uint16_t>({4});
  a->catFirstEntry = dup<std::uint32_t>({0});
  a->catLastEntry = dup<std::uint32_t>({1});
  a->numTies = 1;
  a->tieFrom = dup<std::uint16_t>({5});
  a->tieTo = dup<std::uint16_t>({4});
  a->numIgnored = 1;
  a->ignoredCats = dup<std::uint16_t>({0});
  return a;
}

// The same in the older layout, with the extra per-vector array.
speaker_speakerAntiData3* toOlderAnti(const speaker_speakerAntiData2* a) {
  auto* o = DBNew<speaker_speakerAntiData3>();
  o->namesCrc = a->namesCrc;
  o->compressed = a->compressed;
  o->numVecs = a->numVecs;
  o->vecs = static_cast<speaker_speakerAntiVec1*>(
      DBDupArray(a->vecs, a->numVecs));  // values re-copied below
  // After the struct copy above, each values pointer still refers to the source's array. Replacing
  // them gives the two records separate arrays; otherwise destroying both would free each array
  // twice.
  for (std::uint32_t i = 0; i < a->numVecs; ++i) o->vecs[i].values = DBDupArray(a->vecs[i].values, a->vecs[i].numValues);
  // One number per vector, with no counterpart in the current layout. The values are non-zero on
  // purpose for the comparison: the converted object must still serialise exactly like one that
  // never had them.
  o->vecExtra = dup<std::int32_t>({77, -78});
  o->numEntries = a->numEntries;
  o->numCats = a->numCats;
  o->entryCat = DBDupArray(a->entryCat, a->numEntries);
  o->entrySide = DBDupArray(a->entrySide, a->numEntries);
  o->entryLeft = DBDupArray(a->entryLeft, a->numEntries);
  o->entryRight = DBDupArray(a->entryRight, a->numEntries);
  o->entryFirstVec = DBDupArray(a->entryFirstVec, a->numEntries);
  o->entryLastVec = DBDupArray(a->entryLastVec, a->numEntries);
  o->catId = DBDupArray(a->catId, a->numCats);
  o->catFirstEntry = DBDupArray(a->catFirstEntry, a->numCats);
  o->catLastEntry = DBDupArray(a->catLastEntry, a->numCats);
  o->numTies = a->numTies;
  o->tieFrom = DBDupArray(a->tieFrom, a->numTies);
  o->tieTo = DBDupArray(a->tieTo, a->numTies);
  o->numIgnored = a->numIgnored;
  o->ignoredCats = DBDupArray(a->ignoredCats, a->numIgnored);
  return o;
}

speaker_speakerFeatsDB1* makeFeatDB() {
  auto* db = DBNew<speaker_speakerFeatsDB1>();
  db->namesCrc = 0xC0FFEEu;
  db->randSeed = 99;
  db->numDbCats = 1;
  db->dbCatId = dup<std::uint16_t>({4});
  db->catIndex = DBAllocArray<speaker_catIdxList1>(1);
  db->catIndex[0].numOccurrences = 1;
  db->catIndex[0].occurrences = dup<std::uint32_t>({1});
  db->numIndex = 2;
  db->index = DBAllocArray<speaker_idxInfo1>(2);
  // Aggregate initialisation depends on the member order of speaker_idxInfo1. Slot 1 starts with
  // 4, the id in dbCatId[0], and 1 is also the single occurrence stored for that category.
  db->index[0] = {65535, -1, 0};
  db->index[1] = {4, 0, 0};
  db->numListA = 1;
  db->listA1 = dup<std::uint16_t>({1});
  db->listA2 = dup<std::uint16_t>({2});
  return db;
}

// A speaker object holding something in every part: a 100-frame ring with
// the last phrase and its segment list, subjects 1 and 2 with a recording
// each (subject 2 also with a feature mask), anti-speaker data, a gender
// model and a feature database.
speaker_speaker6* makeSpeaker() {
  speaker_speaker6* s = Speaker_create(1, 2, 5, 10, kDim);
  Speaker_addSubject(s, 2);
  const std::int16_t values[4][kDim] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {-1, -2, -3}};
  // The save calls take row pointers, so subject 2 can be given just the last two rows by passing
  // rows + 2 and cats + 2. Values and categories must be shifted together to stay paired.
  const std::int16_t* rows[4] = {values[0], values[1], values[2], values[3]};
  const std::uint16_t cats[4] = {1, 1, 4, 4};
  Speaker_saveLastRecording(s, 1, 4, kDim, rows, cats, 10, 0);
  Speaker_saveLastRecording(s, 2, 2, kDim, rows + 2, cats + 2, 20, 0);
  s->subjects[1].featMaskLen = kDim;
  s->subjects[1].featMask = dup<std::uint8_t>({1, 0, 1});
  auto* list = DBNew<speaker_modlist1>();
  // Segments 0 to 2 and 2 to 4 cover the four frames with the end excluded, and their categories 1
  // and 4 repeat what cats says for those frames.
  list->numSegments = 2;
  list->segBegin = dup<std::uint16_t>({0, 2});
  list->segEnd = dup<std::uint16_t>({2, 4});
  list->segCat = dup<std::uint16_t>({1, 4});
  list->segScore = dup<float>({0.5f, -1.5f});
  featBuf_appendFrames(s, list, rows, 4, kDim);
  // The list can go right after the append, because the speaker object is expected to hold a
  // segment list of its own; the first test asserts that modList is set.
  modlist_destroy(list);
  s->delay = 3;
  s->keepResult = 1;
  s->numAnti = 1;
  s->antiData = makeAnti();
  s->numGender = 1;
  s->genderModel = kvrtest::makeGenderModel();
  s->numFeatDB = 1;
  s->featDB = makeFeatDB();
  return s;
}

TEST(SpeakerCopy, WritesTheSameBytesSharesNoStorageAndOutlivesTheOriginal) {
  speaker_speaker6* original = makeSpeaker();
  // These assertions make sure that the ring, the segment list and subject 2's recording really
  // exist, since comparing two absent parts would prove nothing.
  ASSERT_EQ(original->featBufLen, 100u);
  ASSERT_NE(original->modList, nullptr);
  ASSERT_NE(original->subjects[1].recordings, nullptr);
  const std::vector<std::uint8_t> bytes = bytesOf(original);
  ASSERT_FALSE(bytes.empty());
  speaker_speaker6* copy = Speaker_copy(original);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(bytesOf(copy), bytes);

  std::vector<const void*> a = blocksOf(original), b = blocksOf(copy);
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::vector<const void*> shared;
  // std::set_intersection needs both ranges sorted, hence the two sorts before it.
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(shared));
  EXPECT_TRUE(shared.empty()) << shared.size() << " blocks shared";
  // Row pointers refer to places inside the frame buffer, so they have to be rebuilt for the copy;
  // copied as they are, they would still point into the original's buffer. With kDim 3, row 2 must
  // start at value 6.
  for (std::uint32_t i = 0; i < copy->featBufLen; ++i)
    ASSERT_EQ(copy->featRows[i], copy->featBuf + std::size_t{i} * kDim) << i;

  // Two subjects, each with its own recording.
  ASSERT_EQ(copy->numSubjects, 2);
  // A stored row is its category followed by the kDim values, so four rows take 4 * 4 = 16 numbers
  // and two rows take 8. Subject 2's recording starts with category 4, which puts the first
  // feature value, 7, at index 1.
  EXPECT_EQ(copy->subjects[0].recordings[0].numValues, 4u * (kDim + 1));
  EXPECT_EQ(copy->subjects[1].recordings[0].numValues, 2u * (kDim + 1));
  EXPECT_EQ(copy->subjects[1].recordings[0].values[1], 7);

  Speaker_destroy(original);
  EXPECT_EQ(bytesOf(copy), bytes);
  Speaker_destroy(copy);
}

TEST(SpeakerCopy, AnOlderSpeakerObjectBecomesTheCurrentLayout) {
  speaker_speaker6* current = makeSpeaker();
  const std::vector<std::uint8_t> expected = bytesOf(current);
  // The older object: the same parts (taken over from a copy) with the
  // anti-speaker data in the older layout.
  speaker_speaker6* parts = Speaker_copy(current);
  ASSERT_NE(parts, nullptr);
  auto* older = DBNew<speaker_speaker5>();
  static_assert(sizeof(speaker_speaker5) == sizeof(speaker_speaker6));
  // The byte copy makes older point at the same parts as the temporary copy. The size check above
  // guards it, and only the anti-speaker pointer needs a different record type afterwards.
  std::memcpy(static_cast<void*>(older), parts, sizeof *older);
  older->antiData = toOlderAnti(parts->antiData);
  antiData_destroy(parts->antiData);
  // The other parts now belong to older, so only the outer record is freed here. Speaker_destroy
  // would free arrays that older still uses. The anti-speaker data was not handed over, which is
  // why it is destroyed separately, after toOlderAnti has read it.
  DBFree(parts);

  speaker_speaker6* converted = Speaker_fromSpeaker5(older);
  ASSERT_NE(converted, nullptr);
  EXPECT_EQ(bytesOf(converted), expected);
  EXPECT_EQ(converted->antiData->numEntries, 2u);
  EXPECT_EQ(converted->antiData->vecs[1].values[0], 10);
  Obj_delete(nullptr, older);
  EXPECT_EQ(bytesOf(converted), expected);
  Speaker_destroy(converted);
  Speaker_destroy(current);
}

TEST(SpeakerCopy, EmptyPartsStayEmpty) {
  EXPECT_EQ(Speaker_copy(nullptr), nullptr);
  EXPECT_EQ(Speaker_fromSpeaker5(nullptr), nullptr);
  // A fresh object: one subject without recordings, no segment list, no
  // anti-speaker data, gender model or feature database.
  speaker_speaker6* fresh = Speaker_create(7, 3, 5, 10, kDim);
  speaker_speaker6* copy = Speaker_copy(fresh);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(bytesOf(copy), bytesOf(fresh));
  EXPECT_EQ(copy->modList, nullptr);
  EXPECT_EQ(copy->subjects[0].recordings, nullptr);
  EXPECT_EQ(copy->antiData, nullptr);
  EXPECT_EQ(copy->genderModel, nullptr);
  EXPECT_EQ(copy->featDB, nullptr);
  Speaker_destroy(copy);
  Speaker_destroy(fresh);
}

TEST(SegmentCache, TakesTheAlignmentsSegments) {
  alignTrace* level = alignTrace_create(3, false);
  for (std::uint16_t i = 0; i < 3; ++i) {
    level->startFrame[i] = static_cast<std::uint16_t>(4 * i);
    level->endFrame[i] = static_cast<std::uint16_t>(4 * i + 4);
    level->labelIndex[i] = static_cast<std::uint16_t>(20 + i);
  }
  alignTrace* none = alignTrace_create(0, false);
  auto* rec = DBNew<speaker_segCache1>();
  // The cache starts with one old segment, so the refused calls can be seen to leave it alone and
  // the successful call to replace it instead of appending.
  rec->numSegments = 1;
  rec->segBegin = dup<std::uint16_t>({9});
  rec->segEnd = dup<std::uint16_t>({10});
  rec->segCat = dup<std::uint16_t>({11});
  const std::vector<std::uint8_t> before = bytesOf(rec);

  // An empty trace, a null trace and a null destination all return 0, and the first two must not
  // touch the cache.
  EXPECT_EQ(segCache_fromAlignTrace(none, rec), 0);
  EXPECT_EQ(segCache_fromAlignTrace(nullptr, rec), 0);
  EXPECT_EQ(segCache_fromAlignTrace(level, nullptr), 0);
  EXPECT_EQ(bytesOf(rec), before);

  ASSERT_EQ(segCache_fromAlignTrace(level, rec), 1);
  ASSERT_EQ(rec->numSegments, 3u);
  EXPECT_EQ(std::vector<std::uint16_t>(rec->segBegin, rec->segBegin + 3), (std::vector<std::uint16_t>{0, 4, 8}));
  EXPECT_EQ(std::vector<std::uint16_t>(rec->segEnd, rec->segEnd + 3), (std::vector<std::uint16_t>{4, 8, 12}));
  EXPECT_EQ(std::vector<std::uint16_t>(rec->segCat, rec->segCat + 3), (std::vector<std::uint16_t>{20, 21, 22}));
  alignTrace_destroy(level);
  alignTrace_destroy(none);
  EXPECT_EQ(rec->segBegin[2], 8);  // its own arrays
  Obj_delete(nullptr, rec);
}

// A subject with every part filled: two recordings (one empty), both
// networks, a feature mask and an ignored-category list.
TEST(SubjectCopy, WritesTheSameBytesAndSharesNoStorage) {
  std::string why;
  const kvrtest::tone::ModelFile& m = kvrtest::toneModel(&why);
  ASSERT_NE(m.net(), nullptr) << why;
  auto* sub = DBNew<speaker_spkrSubject2>();
  sub->subjectId = 7;
  sub->numFiles = 2;
  sub->maxFiles = 3;
  sub->recordings = DBAllocArray<speaker_speakerVecShort1>(2);
  sub->recordings[0] = {4, dup<std::int16_t>({1, -2, 3, -4}), 1234, -17};
  // An empty recording has a null values pointer, yet its other two fields, 99 and 5, still have
  // to reach the copy.
  sub->recordings[1] = {0, nullptr, 99, 5};
  sub->noiseAmplitude = 0.25f;
  sub->samplesPerClass = 16;
  sub->learningRate = 0.5f;
  sub->decay = 0.125f;
  sub->epochs = 3;
  sub->numNets = 1;
  sub->net = Speaker_cloneCnn(m.net());
  sub->storedValue = -2.5f;
  sub->adapted = 1;
  sub->useAdapted = 1;
  sub->featMaskLen = 3;
  sub->featMask = dup<std::uint8_t>({0, 1, 1});
  sub->numIgnoredCats = 2;
  sub->ignoredCats = dup<std::uint16_t>({0, 5});
  sub->numUbm = 1;
  // A second clone, not the pointer already stored in net, so that deleting the subject frees two
  // separate networks.
  sub->ubm = Speaker_cloneCnn(m.net());
  sub->subjectSpare = 42;
  const std::vector<std::uint8_t> bytes = bytesOf(sub);

  speaker_spkrSubject2* copy = spkrSubject_copy(sub);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(bytesOf(copy), bytes);
  std::vector<const void*> a = blocksOf(sub), b = blocksOf(copy);
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::vector<const void*> shared;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(shared));
  EXPECT_TRUE(shared.empty()) << shared.size() << " blocks shared";
  EXPECT_EQ(copy->recordings[1].values, nullptr);
  Obj_delete(nullptr, sub);
  EXPECT_EQ(bytesOf(copy), bytes);
  Obj_delete(nullptr, copy);
  EXPECT_EQ(spkrSubject_copy(nullptr), nullptr);
}

// Empty parts stay absent while their counts and lengths are carried.
TEST(SubjectCopy, LeavesEmptyPartsAbsentAndKeepsTheirCounts) {
  auto* sub = DBNew<speaker_spkrSubject2>();
  sub->subjectId = 3;
  sub->maxFiles = 4;
  sub->featMaskLen = 0;
  sub->featMask = dup<std::uint8_t>({1});  // a mask of length 0 is not carried
  sub->numIgnoredCats = 2;                 // a length without a list
  speaker_spkrSubject2* copy = spkrSubject_copy(sub);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->recordings, nullptr);
  EXPECT_EQ(copy->numFiles, 0u);
  EXPECT_EQ(copy->maxFiles, 4u);
  EXPECT_EQ(copy->featMask, nullptr);
  EXPECT_EQ(copy->ignoredCats, nullptr);
  // The count of 2 survives although the list is null, so code that reads a copied subject must
  // test the pointer and not rely on the count alone.
  EXPECT_EQ(copy->numIgnoredCats, 2u);
  EXPECT_EQ(copy->net, nullptr);
  EXPECT_EQ(copy->ubm, nullptr);
  Obj_delete(nullptr, copy);
  Obj_delete(nullptr, sub);
}

}  // namespace
}  // namespace kvr
