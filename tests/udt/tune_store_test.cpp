/*
 * Checks how the tuning store is created, filled, trimmed, emptied and validated, first with
 * hand-worked cases and then against a second implementation over plain vectors. The fixed tests
 * build a store from a StoreShape, feed it fields with their spots and compare counters, records
 * and slots with numbers worked out by hand. The random test sends the same adds, spots and
 * deletes to the store and to Model, and expectSame compares the two after every garbage pass and
 * every delete. In both, a field has to be added before its spots, because a spot belongs to the
 * field added last.
 */
#include "udt/tune_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/heap.h"
#include "core/objects.h"
#include "core/registry.h"
#include "support/random_records.h"
#include "tests/udt/tune_fixture.h"

namespace kvr {
namespace {

using kvrtest::addField;
using kvrtest::makeStore;
using kvrtest::SpotIn;
using kvrtest::StorePtr;
using kvrtest::StoreShape;
using kvrtest::TuneSearch;

// Flattens a store through its type entry, so two stores compare equal by content even though
// their arrays lie at different addresses. Tests use it to show that a clone matches its source or
// that a refused call changed nothing.
std::vector<std::uint8_t> bytesOf(const TuneStore* s) {
  return kvrtest::serialise(nullptr, &typeEntryOf<usearch_tuning9>(), s);
}

TEST(TuneStoreCreate, EmptyListsAndUnknownWordsAreRefused) {
  const TuneSearch ts;
  struct Case {
    StoreShape shape;
    std::int32_t code;
    const char* text;
  };
  StoreShape noPhrases;
  noPhrases.phrases.clear();
  StoreShape noLevels;
  noLevels.levels.clear();
  StoreShape noGarbage;
  noGarbage.garbage.clear();
  StoreShape unknown;
  // "hello" is a known word, so the refusal comes from the second phrase, and the error text names
  // the word that failed rather than the whole phrase.
  unknown.phrases = {"hello", "hello there"};
  const Case cases[] = {{noPhrases, 18, ""},
                        {noLevels, 19, ""},
                        {noGarbage, 20, ""},
                        {unknown, 21, "Word there is not in the grammar"}};
  for (const Case& c : cases) {
    ErrorStatus st{};
    EXPECT_FALSE(makeStore(ts, c.shape, &st));
    EXPECT_EQ(st.code, c.code);
    EXPECT_STREQ(st.text, c.text);
  }
}

TEST(TuneStoreCreate, PhrasesGetWordIdsNotaFlagsAndLevels) {
  const TuneSearch ts;
  StoreShape shape;
  // The first two phrases differ in spacing alone and must give the same word ids. The last three
  // probe the nota flag: "notable" and "nota#hello" begin with those four letters and get it, "not
  // hello" does not.
  shape.phrases = {"  hello  world ", "hello world", "notable", "not hello", "nota#hello"};
  shape.maxFa = 512;
  shape.faScale = 40;
  StorePtr s = makeStore(ts, shape);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->nPhrases, 5);
  for (int p = 0; p < 2; ++p) {
    ASSERT_EQ(s->phrases[p].nWords, 2);
    EXPECT_EQ(s->phrases[p].wordIds[0], 0);
    EXPECT_EQ(s->phrases[p].wordIds[1], 1);
  }
  EXPECT_STREQ(s->phrases[0].name, "  hello  world ");
  // The name keeps its blanks as given, and its size includes the terminating zero: 15 characters
  // + 1 = 16.
  EXPECT_EQ(s->phrases[0].nameSize, 16);
  const int nota[] = {0, 0, 1, 0, 1};
  for (int p = 0; p < 5; ++p) EXPECT_EQ(s->phrases[p].nota, nota[p]) << p;
  EXPECT_EQ(s->phrases[2].wordIds[0], 3);
  // (512 x 40 / 5) >> 10 with fewer than 16 phrases.
  EXPECT_EQ(s->faLimitPerLevel, (512 * 40 / 5) >> 10);
  for (int p = 0; p < 5; ++p) {
    ASSERT_EQ(s->phrases[p].nGarbageLevels, 2);
    for (int g = 0; g < 2; ++g) {
      EXPECT_EQ(s->phrases[p].garbageLevels[g].keptLevels, 5);
      EXPECT_EQ(s->phrases[p].garbageLevels[g].nPruneStats, 0);
      // -1 means that no spot is pending yet. Frame 0 could not serve as that mark, since it is a
      // frame number itself.
      EXPECT_EQ(s->phrases[p].garbageLevels[g].lastFaFrame, -1);
    }
    EXPECT_EQ(s->phrases[p].nStates, 0u);
  }
  EXPECT_EQ(s->flags, 0);
  EXPECT_EQ(s->nGraphs, 0);
  EXPECT_FLOAT_EQ(s->framePeriodMs, 10.0f);
}

TEST(TuneStoreCreate, FlagsFollowLimitSearchOptionAndPruneStatistics) {
  TuneSearch ts;
  // The option has to be set before makeStore, because the store's flags are worked out during
  // creation.
  ts.decoder->modeFlags |= 8;
  StoreShape shape;
  shape.phrases.assign(16, "world");
  shape.memoryLimit = 1000;
  // Two flags are asked for, but four are expected below: the memory-limit flag follows from the
  // non-zero limit and the last one from the decoder's mode bit.
  shape.flags = kTuneFlagPruneStats | kTuneFlagDurations;
  shape.maxFa = 512;
  shape.faScale = 1000;
  StorePtr s = makeStore(ts, shape);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->flags, kTuneFlagPruneStats | kTuneFlagDurations | kTuneFlagMemoryLimit | kTuneFlagSearchOption8);
  // Dividing by 16 phrases and then by 1024 is a shift by 14: 512 x 1000 = 512000, and 512000 /
  // 16384 gives 31 after rounding down.
  EXPECT_EQ(s->faLimitPerLevel, (512 * 1000) >> 14);
  ASSERT_EQ(s->nGraphs, 1);
  EXPECT_EQ(s->graph[0].nodeCount, ts.search->stateCount + ts.search->nameCount);
  const usearch_phraseData6& p = s->phrases[15];
  EXPECT_EQ(p.nStates, ts.search->stateCount);
  for (std::uint32_t k = 0; k < p.nStates; ++k) EXPECT_EQ(p.stateValues[k], -1);
  // With prune statistics on there is one entry for each of the five score levels. Without the
  // flag the count is 0, as the test above expects.
  EXPECT_EQ(p.garbageLevels[1].nPruneStats, 5);
  // The whole store serialises and reads back to the same bytes.
  void* copy = Obj_clone(nullptr, &typeEntryOf<usearch_tuning9>(), s.get());
  ASSERT_TRUE(copy);
  EXPECT_EQ(bytesOf(static_cast<TuneStore*>(copy)), bytesOf(s.get()));
  Tune_freeStore(static_cast<TuneStore*>(copy));
}

// The period is in 1/1024 ms, so 10240 is 10 ms. Halves round up: 15 ms is 1.5 frames and gives 2,
// while 14 ms gives 1. The value 65535 selects the default, 300 / 10 = 30 frames, and a period of
// 0 gives 0 instead of a division by zero.
TEST(TuneDelayFrames, RoundsToFramesWithTheDefaultOf300Ms) {
  struct Case {
    std::uint16_t ms;
    std::int32_t q10;
    std::uint16_t frames;
  } const cases[] = {{50, 10240, 5}, {65535, 10240, 30}, {15, 10240, 2}, {14, 10240, 1}, {100, 0, 0},
                     {100, 16384, 6}, {0, 10240, 0}};
  for (const Case& c : cases) EXPECT_EQ(Tune_delayFrames(c.ms, c.q10), c.frames) << c.ms << " " << c.q10;
}

// A spot stays pending until one comes more than the delay after it. That later spot adds one to
// the count and becomes pending itself, so the last group of a field is never counted. Within the
// delay, an equal or higher score takes over the pending place and a lower one is ignored. In the
// second case 19 is not above 14 + 5, so nothing is counted; in the third 21 is above 15 + 5, so
// even a score of 0 counts.
TEST(SpotRecord, CountsDelaySeparatedGroupsExceptThePendingOne) {
  struct Step {
    std::uint32_t frame;
    std::int16_t score;
    std::int32_t count, lastFrame, lastScore;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } const cases[] = {
      {"10, 12, 40 with delay 5", {{10, 3, 0, 10, 3}, {12, 1, 0, 10, 3}, {40, 2, 1, 40, 2}}},
      {"equal score moves the pending frame", {{10, 3, 0, 10, 3}, {14, 3, 0, 14, 3}, {19, 1, 0, 14, 3}}},
      {"higher score replaces", {{10, 3, 0, 10, 3}, {15, 4, 0, 15, 4}, {21, 0, 1, 21, 0}}},
  };
  for (const Case& c : cases) {
    usearch_garbages6 g{};
    // A zeroed struct would look as if a spot were pending at frame 0, so the mark for none is set
    // by hand.
    g.lastFaFrame = -1;
    for (const Step& s : c.steps) {
      Spot_record(0, &g, s.frame, s.score, 5);
      EXPECT_EQ(g.faCount, s.count) << c.name << " frame " << s.frame;
      EXPECT_EQ(g.lastFaFrame, s.lastFrame) << c.name;
      EXPECT_EQ(g.lastFaScore, s.lastScore) << c.name;
    }
  }
}

TEST(TuneStoreFields, OutOfVocabularyCountingRestartsWithEveryField) {
  const TuneSearch ts;
  StorePtr s = makeStore(ts, StoreShape{});
  // Levels end at 0, so a spot's relative score is its score.
  ASSERT_EQ(addField(s.get(), kTuneOov, 100, "bg1", {{0, 0, 5, 10}, {0, 0, 6, 12}, {0, 0, 7, 40}}), 1);
  EXPECT_EQ(s->phrases[0].garbageLevels[0].faCount, 1);
  // The single spot of the second field opens a group of its own and adds nothing, while the total
  // from the first field is kept.
  ASSERT_EQ(addField(s.get(), kTuneOov, 50, "bg2", {{0, 0, 5, 3}}), 1);
  EXPECT_EQ(s->phrases[0].garbageLevels[0].faCount, 1);
  EXPECT_EQ(s->phrases[0].garbageLevels[1].faCount, 0);
  EXPECT_EQ(s->oovFrames, 150);
  EXPECT_EQ(s->nFiles, 2u);
  EXPECT_EQ(std::string(s->namePool + s->fileNameOffsets[1]), "bg2");
  // Names lie one after another with their zeros: "bg1" and "bg2" take 4 bytes each.
  EXPECT_EQ(s->namePoolSize, 8u);
}

TEST(TuneStoreSpots, LevelIndexAndSameFrameRuleDecideWhatIsStored) {
  const TuneSearch ts;
  StorePtr s = makeStore(ts, StoreShape{});
  // This refers to the store's own entry, so lowering keptLevels here takes effect for the field
  // added next, and the checks below read what that call wrote.
  usearch_garbages6& g = s->phrases[0].garbageLevels[0];
  g.keptLevels = 4;  // level index 4 (scores 0..9) is no longer kept
  ASSERT_EQ(addField(s.get(), 0, 100, "f",
                     {{0, 0, 9, 5},           // level index 4: ignored
                      {0, 0, 25, 6, 3, 300},  // index 2
                      {0, 0, 24, 6},          // same frame, lower: ignored
                      {0, 0, 25, 6},          // same frame, equal: stored
                      {0, 0, 32000, 7}}),
            1);
  ASSERT_EQ(g.nRecords, 1u);
  const usearch_fileSpots3& r = g.records[0];
  // Of the five spots, one falls at a level no longer kept and one is beaten by a higher score at
  // the same frame. The two equal scores at frame 6 and the spot at frame 7 remain.
  ASSERT_EQ(r.nSpots, 3u);
  EXPECT_EQ(r.frames[0], 6);
  EXPECT_EQ(r.startDistances[0], 3);
  // The distance of 300 was cut to 255, the largest value stored.
  EXPECT_EQ(r.endDistances[0], 255);
  EXPECT_EQ(r.relScores[2], 32000);
  EXPECT_EQ(r.bestScore, 32000);
  EXPECT_EQ(r.durationScores[0], 0);  // durations are not kept without flag 1
  EXPECT_EQ(g.spotEntries, 3);
  EXPECT_EQ(s->phrases[0].nInVocabFields, 1);
}

TEST(TuneStoreMemory, EstimateCountsSlotsRecordsAndSpots) {
  const TuneSearch ts;
  StoreShape shape;
  shape.garbage = {0};
  StorePtr s = makeStore(ts, shape);
  ASSERT_EQ(addField(s.get(), 0, 10, "a", {}), 1);
  ASSERT_EQ(addField(s.get(), 0, 10, "b", {{0, 0, 5, 1}, {0, 0, 5, 2}, {0, 0, 5, 3}}), 1);
  // Two fields take a 2-byte slot each, the one record 48 bytes and its three spots 10 bytes each:
  // 4 + 48 + 30 = 82. Field "a" has no spots, so it costs a slot but no record.
  EXPECT_EQ(Tune_memoryEstimate(s.get()), 2u * 2 + 48 + 30);
  EXPECT_EQ(Tune_memoryEstimate(nullptr), 0u);
}

TEST(TuneStoreLevels, DroppingKeepsPassingSpotsAndStopsAtOneLevel) {
  const TuneSearch ts;
  StorePtr s = makeStore(ts, StoreShape{});
  ASSERT_EQ(addField(s.get(), kTuneOov, 100, "bg", {{0, 0, 5, 10}, {0, 0, 15, 20}, {0, 0, 3, 30}, {0, 0, 12, 40}}),
            1);
  ASSERT_EQ(addField(s.get(), kTuneOov, 100, "quiet", {{0, 0, 4, 10}}), 1);
  usearch_garbages6& g = s->phrases[0].garbageLevels[0];
  // The four spots are 10 frames apart, more than the delay, so each one after the first adds a
  // false accept.
  EXPECT_EQ(g.faCount, 3);
  // New lowest level -10: spots below 10 go; "quiet" loses its only spot.
  ASSERT_EQ(Tune_dropLastLevel(s.get(), 0, 0, 5), 1);
  EXPECT_EQ(g.keptLevels, 4);
  ASSERT_EQ(g.records[0].nSpots, 2u);
  EXPECT_EQ(g.records[0].frames[0], 20);
  EXPECT_EQ(g.records[0].frames[1], 40);
  EXPECT_EQ(g.records[0].bestScore, 15);
  // The slot is the link from field to record. At -1 the field counts as having no spots, although
  // its emptied record still takes a place in the array.
  EXPECT_EQ(g.fileRecordIndex[1], -1);
  EXPECT_EQ(g.nRecords, 2u);  // the emptied record stays
  EXPECT_EQ(g.records[1].nSpots, 0u);
  EXPECT_EQ(g.spotEntries, 2);
  // The count is worked out again from the spots that are left: frames 20 and 40 form two groups,
  // and the second one counts.
  EXPECT_EQ(g.faCount, 1);
  for (int k = 0; k < 3; ++k) ASSERT_EQ(Tune_dropLastLevel(s.get(), 0, 0, 5), 1);
  EXPECT_EQ(g.keptLevels, 1);
  // One level must remain. The bytes before and after show that the refused drop left every
  // serialised part of the store alone.
  const std::vector<std::uint8_t> before = bytesOf(s.get());
  EXPECT_EQ(Tune_dropLastLevel(s.get(), 0, 0, 5), 0);
  EXPECT_EQ(bytesOf(s.get()), before);
  // Indices past the last garbage level or phrase are refused with 0.
  EXPECT_EQ(Tune_dropLastLevel(s.get(), 0, 7, 5), 0);
  EXPECT_EQ(Tune_dropLastLevel(s.get(), 3, 0, 5), 0);
}

TEST(TuneStoreLevels, PerLevelLimitCutsGarbageLevelsAndFailsAtTheFirst) {
  const TuneSearch ts;
  StoreShape shape;
  shape.garbage = {0, 50, 100};
  shape.maxFa = 0;  // per-level limit 0
  StorePtr s = makeStore(ts, shape);
  // Garbage index 1 gets two delay-separated groups of strong spots.
  EXPECT_EQ(addField(s.get(), kTuneOov, 100, "bg", {{0, 1, 50, 10}, {0, 1, 50, 30}}), 1);
  EXPECT_EQ(s->phrases[0].nGarbageLevels, 1);
  // The same at garbage index 0 cannot be met.
  EXPECT_EQ(addField(s.get(), kTuneOov, 100, "bg2", {{0, 0, 50, 10}, {0, 0, 50, 30}}), 0);
  EXPECT_EQ(s->phrases[0].nGarbageLevels, 1);
  EXPECT_EQ(s->phrases[0].garbageLevels[0].keptLevels, 1);
  EXPECT_EQ(Tune_setGarbageCount(s.get(), 0, 0), 0);
  // Asking for more garbage levels than there are succeeds and changes nothing: the count can
  // shrink but not grow.
  EXPECT_EQ(Tune_setGarbageCount(s.get(), 0, 5), 1);
  EXPECT_EQ(s->phrases[0].nGarbageLevels, 1);
}

TEST(TuneStoreDelete, RemovesTheFieldEverywhereAndRecounts) {
  const TuneSearch ts;
  StoreShape shape;
  shape.phrases = {"hello", "nota"};
  StorePtr s = makeStore(ts, shape);
  ASSERT_EQ(addField(s.get(), kTuneOov, 100, "bg1", {{0, 0, 5, 10}, {0, 0, 5, 30}, {1, 0, 5, 10}}), 1);
  ASSERT_EQ(addField(s.get(), 0, 40, "in", {{0, 1, 7, 3}}), 1);
  ASSERT_EQ(addField(s.get(), 1, 60, "notafield", {}), 1);
  ASSERT_EQ(addField(s.get(), kTuneOov, 100, "bg2", {{0, 0, 6, 5}, {0, 0, 6, 50}, {0, 1, 6, 2}}), 1);
  // Both out-of-vocabulary fields and the nota phrase's field count here: 100 + 60 + 100. The 40
  // frames of "in" do not.
  EXPECT_EQ(s->oovFrames, 260);
  EXPECT_EQ(s->phrases[1].nInVocabFields, 0);
  EXPECT_EQ(s->phrases[0].garbageLevels[0].faCount, 2);

  ErrorStatus st{};
  Tune_deleteField(s.get(), "missing", 50, &st);
  EXPECT_EQ(st.code, 26);
  EXPECT_STREQ(st.text, "missing");

  // A field without spots at garbage index 0 leaves that level's records alone.
  const usearch_garbages6 g0 = s->phrases[0].garbageLevels[0];
  // The slots are copied before the delete, because g0 copies the pointer and not the array behind
  // it.
  const std::vector<std::int32_t> slots0(g0.fileRecordIndex, g0.fileRecordIndex + g0.nFileSlots);
  Tune_deleteField(s.get(), "in", 50, &st);
  // The status still held 26 from the failed call, so a successful delete has to set it back to 0.
  EXPECT_EQ(st.code, 0);
  const usearch_garbages6& a = s->phrases[0].garbageLevels[0];
  EXPECT_EQ(a.nRecords, 2u);
  EXPECT_EQ(std::vector<std::int32_t>(a.fileRecordIndex, a.fileRecordIndex + a.nFileSlots),
            (std::vector<std::int32_t>{slots0[0], slots0[2], slots0[3]}));
  const usearch_garbages6& b = s->phrases[0].garbageLevels[1];
  // At this level the record of "in" came first and that of "bg2" second. Removing the first moves
  // the second to index 0, so the slot of "bg2" has to follow it.
  ASSERT_EQ(b.nRecords, 1u);
  EXPECT_EQ(b.fileRecordIndex[2], 0);
  EXPECT_EQ(b.records[0].frames[0], 2);
  EXPECT_EQ(s->phrases[0].nInVocabFields, 0);
  EXPECT_EQ(std::string(s->namePool + s->fileNameOffsets[2]), "bg2");

  // A nota phrase's field took its frames to the out-of-vocabulary total; deleting gives them back.
  Tune_deleteField(s.get(), "notafield", 50, &st);
  EXPECT_EQ(s->oovFrames, 200);
  EXPECT_EQ(s->phrases[1].nInVocabFields, 0);

  Tune_deleteField(s.get(), "bg1", 50, &st);
  EXPECT_EQ(s->phrases[0].garbageLevels[0].faCount, 1);
  // "bg2" is now the one field left, and both its slot and its record have moved down to 0.
  EXPECT_EQ(s->phrases[0].garbageLevels[0].fileRecordIndex[0], 0);
  EXPECT_EQ(s->phrases[1].garbageLevels[0].nRecords, 0u);
  Tune_deleteField(s.get(), "bg2", 50, &st);
  EXPECT_EQ(s->nFiles, 0u);
  EXPECT_EQ(s->namePoolSize, 0u);
  EXPECT_EQ(s->oovFrames, 0);
  for (int p = 0; p < 2; ++p)
    for (int g = 0; g < 2; ++g) {
      EXPECT_EQ(s->phrases[p].garbageLevels[g].nFileSlots, 0u);
      EXPECT_EQ(s->phrases[p].garbageLevels[g].spotEntries, 0);
      EXPECT_EQ(s->phrases[p].garbageLevels[g].faCount, 0);
    }
}

// Each case spoils one thing in a fresh clone, so a refusal can come from no other cause. The
// unspoiled store is checked first, since otherwise a validator that refuses everything would
// pass.
TEST(TuneStoreValidate, RefusesInconsistentStores) {
  const TuneSearch ts;
  StoreShape shape;
  shape.phrases = {"hello", "world"};
  StorePtr good = makeStore(ts, shape);
  ASSERT_EQ(addField(good.get(), kTuneOov, 100, "bg", {{0, 0, 5, 10}, {1, 1, 7, 12}}), 1);
  ASSERT_EQ(addField(good.get(), 1, 50, "w", {{1, 0, 9, 4}}), 1);
  char why[160] = "";
  ASSERT_TRUE(validateTuneStore(good.get(), why, sizeof why)) << why;
  struct Case {
    const char* name;
    void (*spoil)(TuneStore*);
  } const cases[] = {
      {"field phrase", [](TuneStore* s) { s->filePhrase[1] = 2; }},
      {"name offset", [](TuneStore* s) { s->fileNameOffsets[1] = static_cast<std::int32_t>(s->namePoolSize); }},
      {"pool end", [](TuneStore* s) { s->namePool[s->namePoolSize - 1] = 'x'; }},
      // Names that overlap ("bg" read as "g") or leave bytes unused: deleting
      // a field would move the others' offsets out of the pool.
      {"overlapping names", [](TuneStore* s) { s->fileNameOffsets[0] = 1; }},
      {"names out of order",
       [](TuneStore* s) {
         s->fileNameOffsets[0] = 2;
         s->fileNameOffsets[1] = 0;
       }},
      {"unused pool bytes",
       [](TuneStore* s) {
         // The added byte is zero, so the pool still ends in a zero. What is wrong is that the
         // last name no longer ends where the pool does.
         s->namePool = static_cast<char*>(DBRealloc(s->namePool, s->namePoolSize + 1));
         s->namePool[s->namePoolSize++] = 0;
       }},
      {"phrase name", [](TuneStore* s) { s->phrases[0].name[s->phrases[0].nameSize - 1] = 'x'; }},
      {"slot index", [](TuneStore* s) { s->phrases[0].garbageLevels[0].fileRecordIndex[1] = 1; }},
      {"slot below -1", [](TuneStore* s) { s->phrases[1].garbageLevels[1].fileRecordIndex[0] = -2; }},
      {"slot count",
       [](TuneStore* s) {
         usearch_garbages6& g = s->phrases[0].garbageLevels[1];
         g.fileRecordIndex = static_cast<std::int32_t*>(DBRealloc(g.fileRecordIndex, 3 * sizeof(std::int32_t)));
         g.fileRecordIndex[2] = -1;
         g.nFileSlots = 3;
       }},
      {"field count below the fields", [](TuneStore* s) { s->phrases[1].nInVocabFields = 0; }},
      {"kept 0", [](TuneStore* s) { s->phrases[1].garbageLevels[0].keptLevels = 0; }},
      {"kept above", [](TuneStore* s) { s->phrases[1].garbageLevels[0].keptLevels = 6; }},
      {"spot entries", [](TuneStore* s) { s->phrases[0].garbageLevels[0].spotEntries = 2; }},
      {"garbage levels", [](TuneStore* s) { s->nGarbageLevels = 1; }},
      {"frame period", [](TuneStore* s) { s->framePeriodQ10 = -1; }},
  };
  for (const Case& c : cases) {
    auto* copy = static_cast<TuneStore*>(Obj_clone(nullptr, &typeEntryOf<usearch_tuning9>(), good.get()));
    ASSERT_TRUE(copy);
    c.spoil(copy);
    EXPECT_FALSE(validateTuneStore(copy, why, sizeof why)) << c.name;
    // One case lowers this count. It is put back so that freeing covers both garbage levels of
    // every phrase.
    copy->nGarbageLevels = 2;  // what the descriptors free by
    Tune_freeStore(copy);
  }
}

// ---------------------------------------------------------------------------
// A reference model of the store over plain vectors: what is kept and dropped
// under the limits, followed step by step through random field sequences.

struct MSpot {
  std::int32_t frame;
  std::int16_t rel;
  bool operator==(const MSpot&) const = default;
};
// A cleared linked flag stands for a slot of -1 in the store: the record keeps its place and its
// memory cost, but lookups pass over it. A later spot of the same field then opens a new record.
struct MRecord {
  int field;  // field id; the record stays after its spots go
  bool linked = true;
  std::vector<MSpot> spots;
};
struct MGarbage {
  std::uint16_t kept;
  std::uint16_t prune;
  std::vector<MRecord> records;
};
struct MPhrase {
  bool nota;
  std::int32_t inVocab = 0;
  std::vector<MGarbage> garbage;
};
// The id is never reused and does not change when earlier fields are erased, unlike the field's
// position, so records can refer to it.
struct MField {
  int id;
  std::uint16_t phrase;
  std::int32_t frames;
  std::string name;
};

// Restates the store's rules with no cached totals: false accepts and memory are worked out from
// the spots whenever they are needed. A call to spot stores the spot and then runs enforce, which
// lowers levels through drop and, when none can go, removes garbage levels through cut.
struct Model {
  std::vector<std::int16_t> levels;
  std::vector<MPhrase> phrases;
  std::vector<MField> fields;
  std::int32_t oovFrames = 0;
  bool pruneStats = false;
  bool memoryLimited = false;
  std::int64_t limit = 0;
  std::int32_t faLimit = 0;
  std::uint16_t delay = 0;
  int nextId = 0;

  bool oov(int fieldId) const {
    for (const MField& f : fields)
      if (f.id == fieldId) return f.phrase == kTuneOov;
    return false;
  }
  // The pointer goes into a vector and becomes invalid once a record is added to this garbage
  // level.
  MRecord* linkedRecord(MGarbage& g, int fieldId) {
    for (MRecord& r : g.records)
      if (r.field == fieldId && r.linked) return &r;
    return nullptr;
  }
  // False accepts from scratch: per out-of-vocabulary field, groups of spots
  // that follow a pending spot by more than the delay.
  std::int32_t falseAccepts(MGarbage& g) {
    std::int32_t n = 0;
    for (const MField& f : fields) {
      // The field of a nota phrase is passed over too. Its frames count towards oovFrames, but its
      // spots are not false accepts.
      if (f.phrase != kTuneOov) continue;
      MRecord* r = linkedRecord(g, f.id);
      if (!r) continue;
      bool pending = false;
      std::int64_t pf = 0;
      int ps = 0;
      for (const MSpot& s : r->spots) {
        if (!pending) {
          pending = true, pf = s.frame, ps = s.rel;
        } else if (pf + delay < s.frame) {
          ++n, pf = s.frame, ps = s.rel;
        } else if (ps <= s.rel) {
          pf = s.frame, ps = s.rel;
        }
      }
    }
    return n;
  }
  // Emptied records still cost their 48 bytes, because the store keeps them in its array.
  std::uint32_t memory() const {
    std::uint32_t total = 0;
    for (const MPhrase& p : phrases)
      for (const MGarbage& g : p.garbage) {
        std::uint32_t spots = 0;
        for (const MRecord& r : g.records) spots += static_cast<std::uint32_t>(r.spots.size());
        total += 2 * static_cast<std::uint32_t>(fields.size()) + 48 * static_cast<std::uint32_t>(g.records.size()) +
                 10 * spots + 32u * g.prune;
      }
    return total;
  }
  bool drop(std::size_t p, std::size_t gi) {
    MGarbage& g = phrases[p].garbage[gi];
    if (g.kept < 2) return false;
    // This is the level that becomes the lowest one kept, read before kept goes down. With five
    // levels ending in -10 and 0 it is -10: a spot of 9 goes and one of 10 stays.
    const int v = levels[g.kept - 2];
    g.kept -= 1;
    if (pruneStats && g.prune) g.prune -= 1;
    for (MRecord& r : g.records) {
      if (!r.linked) continue;
      int best = -32767;
      for (const MSpot& s : r.spots) best = std::max<int>(best, s.rel);
      // If even the best spot fails, the whole record is emptied and loses its link. Otherwise at
      // least that spot survives, so a linked record is never empty.
      if (best + v < 0) {
        r.spots.clear();
        r.linked = false;
        continue;
      }
      std::erase_if(r.spots, [&](const MSpot& s) { return s.rel + v < 0; });
    }
    return true;
  }
  // Keeps the first count garbage levels. Callers pass the index of the level that failed, so it
  // goes together with those above it, and index 0 cannot be given up.
  bool cut(std::size_t p, std::size_t count) {
    if (count == 0) return false;
    if (count < phrases[p].garbage.size()) phrases[p].garbage.resize(count);
    return true;
  }
  bool enforce(std::size_t p, std::size_t gi) {
    if (memoryLimited) {
      for (;;) {
        // Memory has to be below the limit; reaching it exactly still forces a drop.
        if (memory() < limit) return true;
        std::size_t cp = p, cg = gi;
        std::int32_t most = -1;
        for (std::size_t i = 0; i < phrases.size(); ++i)
          for (std::size_t k = 0; k < phrases[i].garbage.size(); ++k) {
            const std::int32_t fa = falseAccepts(phrases[i].garbage[k]);
            // The level with the most false accepts pays, whichever level the new spot went to. On
            // a tie the last one in phrase and garbage order is taken, and the store must choose
            // the same one for the results to match.
            if (fa >= most) most = fa, cp = i, cg = k;
          }
        // Cutting ends the call without another look at the memory total. If that is still too
        // high, the next stored spot sets off further drops.
        if (!drop(cp, cg)) return cut(cp, cg);
      }
    }
    while (falseAccepts(phrases[p].garbage[gi]) > faLimit)
      if (!drop(p, gi)) return cut(p, gi);
    return true;
  }
  void addField(std::uint16_t phrase, std::int32_t frames, const std::string& name) {
    fields.push_back({nextId++, phrase, frames, name});
    if (phrase == kTuneOov || phrases[phrase].nota)
      oovFrames += frames;
    else
      phrases[phrase].inVocab += 1;
  }
  // Returns false when the limit cannot be met.
  bool spot(std::uint16_t p, std::uint16_t gi, std::int16_t score, std::uint32_t frame) {
    // Spots for a garbage level that was cut earlier are accepted and ignored, so this is not a
    // failure.
    if (gi >= phrases[p].garbage.size()) return true;
    MGarbage& g = phrases[p].garbage[gi];
    const int lowest = levels.back();
    const std::int16_t rel = static_cast<std::int16_t>(score - lowest);
    // The level search uses a score capped at 32000, which avoids the 16-bit wrap that the cast
    // above could give when the lowest level is negative.
    const int r = score > lowest + 31999 ? 32000 : rel;
    // Finds the first level the score passes. With levels ending in -10 and 0, a score of 10 stops
    // one before the last and 9 stops at the last.
    std::size_t j = 0;
    while (j < levels.size() && r < -levels[j]) ++j;
    if (j >= g.kept) return true;
    const int id = fields.back().id;
    MRecord* rec = linkedRecord(g, id);
    if (rec) {
      // Walks back over the spots already stored at this frame. One higher score among them is
      // enough to ignore the new spot, while an equal one lets it in.
      for (auto it = rec->spots.rbegin(); it != rec->spots.rend() && it->frame == static_cast<std::int32_t>(frame);
           ++it)
        if (it->rel > rel) return true;
    } else {
      g.records.push_back({id, true, {}});
      rec = &g.records.back();
    }
    rec->spots.push_back({static_cast<std::int32_t>(frame), rel});
    // The limits are applied after storing, so the spot just added can be among those dropped.
    return enforce(p, gi);
  }
  void remove(const std::string& name) {
    auto it = std::find_if(fields.begin(), fields.end(), [&](const MField& f) { return f.name == name; });
    if (it == fields.end()) return;
    if (it->phrase == kTuneOov || phrases[it->phrase].nota)
      oovFrames -= it->frames;
    else
      phrases[it->phrase].inVocab -= 1;
    const int id = it->id;
    fields.erase(it);
    // After a delete, later drops no longer shrink the prune counts. The counts themselves stay as
    // they are and go on costing memory.
    pruneStats = false;
    for (MPhrase& p : phrases)
      for (MGarbage& g : p.garbage)
        std::erase_if(g.records, [&](const MRecord& r) { return r.field == id && r.linked; });
  }
};

// An ASSERT that fails in here leaves this function but not the calling test, and the trace text
// tells which step it was. Sizes are asserted before the loops that index by them.
void expectSame(Model& m, const TuneStore* s, const std::string& where) {
  SCOPED_TRACE(where);
  ASSERT_EQ(s->nFiles, m.fields.size());
  EXPECT_EQ(s->oovFrames, m.oovFrames);
  EXPECT_EQ(Tune_memoryEstimate(s), m.memory());
  std::uint32_t pool = 0;
  for (std::size_t f = 0; f < m.fields.size(); ++f) {
    EXPECT_EQ(s->filePhrase[f], m.fields[f].phrase);
    EXPECT_EQ(s->fileFrames[f], m.fields[f].frames);
    EXPECT_EQ(s->fileNameOffsets[f], static_cast<std::int32_t>(pool));
    EXPECT_STREQ(s->namePool + s->fileNameOffsets[f], m.fields[f].name.c_str());
    pool += static_cast<std::uint32_t>(m.fields[f].name.size()) + 1;
  }
  EXPECT_EQ(s->namePoolSize, pool);
  for (std::size_t p = 0; p < m.phrases.size(); ++p) {
    const usearch_phraseData6& sp = s->phrases[p];
    MPhrase& mp = m.phrases[p];
    EXPECT_EQ(sp.nInVocabFields, mp.inVocab) << "phrase " << p;
    ASSERT_EQ(sp.nGarbageLevels, mp.garbage.size()) << "phrase " << p;
    for (std::size_t gi = 0; gi < mp.garbage.size(); ++gi) {
      SCOPED_TRACE("phrase " + std::to_string(p) + " garbage " + std::to_string(gi));
      const usearch_garbages6& sg = sp.garbageLevels[gi];
      MGarbage& mg = mp.garbage[gi];
      EXPECT_EQ(sg.keptLevels, mg.kept);
      EXPECT_EQ(sg.nPruneStats, mg.prune);
      // The store's running count is held against one worked out from scratch, so a step missed
      // after a drop or a delete shows up here.
      EXPECT_EQ(sg.faCount, m.falseAccepts(mg));
      ASSERT_EQ(sg.nFileSlots, m.fields.size());
      ASSERT_EQ(sg.nRecords, mg.records.size());
      std::int32_t entries = 0;
      for (std::size_t r = 0; r < mg.records.size(); ++r) {
        const usearch_fileSpots3& sr = sg.records[r];
        const MRecord& mr = mg.records[r];
        ASSERT_EQ(sr.nSpots, mr.spots.size()) << "record " << r;
        // Also the value expected of an emptied record, whose loop below does not run.
        int best = -32767;
        for (std::size_t k = 0; k < mr.spots.size(); ++k) {
          EXPECT_EQ(sr.frames[k], mr.spots[k].frame);
          EXPECT_EQ(sr.relScores[k], mr.spots[k].rel);
          best = std::max<int>(best, mr.spots[k].rel);
        }
        EXPECT_EQ(sr.bestScore, best);
        entries += static_cast<std::int32_t>(mr.spots.size());
      }
      EXPECT_EQ(sg.spotEntries, entries);
      for (std::size_t f = 0; f < m.fields.size(); ++f) {
        // Slots are expected to hold the position of the linked record, so the model has to keep
        // its records in the store's order.
        std::int32_t want = -1;
        for (std::size_t r = 0; r < mg.records.size(); ++r)
          if (mg.records[r].linked && mg.records[r].field == m.fields[f].id) want = static_cast<std::int32_t>(r);
        EXPECT_EQ(sg.fileRecordIndex[f], want) << "field " << f;
      }
    }
  }
}

// The seed is in the trace, so a failing sequence can be run again alone. The standard leaves the
// algorithm of uniform_int_distribution open, so another standard library may draw other sequences
// from the same seed.
TEST(TuneStoreRandom, KeepsAndDropsWhatTheReferenceModelDoes) {
  const TuneSearch ts;
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    StoreShape shape;
    shape.phrases = {"hello", "world", "nota"};
    shape.phrases.resize(pick(1, 3));
    shape.garbage.resize(pick(1, 3));
    for (std::size_t g = 0; g < shape.garbage.size(); ++g) shape.garbage[g] = static_cast<std::uint16_t>(g * 50);
    shape.flags = seed % 3 == 0 ? kTuneFlagPruneStats : 0;
    // Even seeds work under a memory limit and odd ones under a false-accept limit, as enforce
    // follows one rule or the other. Every third seed adds prune statistics, so both kinds meet
    // them.
    const bool memoryLimited = seed % 2 == 0;
    shape.memoryLimit = memoryLimited ? pick(400, 3000) : 0;
    shape.maxFa = memoryLimited ? 0 : static_cast<std::uint32_t>(pick(0, 4) * 256);
    shape.faScale = memoryLimited ? 0 : 8;
    const auto delayMs = static_cast<std::uint16_t>(pick(0, 8) * 10);
    // Spots are recorded with the delay in frames, while deleting takes it in milliseconds. Both
    // come from delayMs, so the recount after a delete uses the same delay.
    const std::uint16_t delay = Tune_delayFrames(delayMs, shape.framePeriodQ10);
    StorePtr s = makeStore(ts, shape);
    ASSERT_TRUE(s);

    Model m;
    m.levels = shape.levels;
    m.pruneStats = shape.flags & kTuneFlagPruneStats;
    m.memoryLimited = memoryLimited;
    m.limit = shape.memoryLimit;
    m.faLimit = s->faLimitPerLevel;
    m.delay = delay;
    for (std::size_t p = 0; p < shape.phrases.size(); ++p) {
      MPhrase mp{shape.phrases[p] == "nota", 0, {}};
      for (std::size_t g = 0; g < shape.garbage.size(); ++g)
        mp.garbage.push_back({static_cast<std::uint16_t>(shape.levels.size()),
                              static_cast<std::uint16_t>(m.pruneStats ? shape.levels.size() : 0), {}});
      m.phrases.push_back(mp);
    }

    int made = 0;
    for (int step = 0; step < 12; ++step) {
      if (!m.fields.empty() && pick(0, 4) == 0) {
        const std::string name = m.fields[pick(0, static_cast<int>(m.fields.size()) - 1)].name;
        ErrorStatus st{};
        Tune_deleteField(s.get(), name.c_str(), delayMs, &st);
        EXPECT_EQ(st.code, 0);
        m.remove(name);
        expectSame(m, s.get(), "delete " + name);
        continue;
      }
      const int kind = pick(-1, static_cast<int>(shape.phrases.size()) - 1);
      const std::uint16_t phrase = kind < 0 ? kTuneOov : static_cast<std::uint16_t>(kind);
      const std::string name = "f" + std::to_string(made++);
      const std::int32_t frames = pick(20, 200);
      ASSERT_EQ(Tune_addField(s.get(), phrase, static_cast<std::uint32_t>(frames), name.c_str()), 1);
      m.addField(phrase, frames, name);
      bool ok = true;
      // Runs over the garbage levels of the shape, not those still left, so levels that were cut
      // also receive spots and have to ignore them.
      for (std::uint16_t g = 0; ok && g < shape.garbage.size(); ++g) {
        // Frame numbers start over with each garbage index, so a new pass is begun before its
        // first spot.
        Tune_beginPass(s.get(), g);
        std::uint32_t frame = static_cast<std::uint32_t>(pick(1, 5));
        const int n = pick(0, 10);
        for (int k = 0; ok && k < n; ++k) {
          // A step of 0 puts several spots on one frame, which brings the same-frame rule into
          // play.
          frame += static_cast<std::uint32_t>(pick(0, 6));
          const auto p = static_cast<std::uint16_t>(pick(0, static_cast<int>(shape.phrases.size()) - 1));
          const auto score = static_cast<std::int16_t>(pick(0, 60));
          const int got = Tune_recordSpot(s.get(), p, g, score, frame, 3, 1, 0, delay);
          const bool want = m.spot(p, g, score, frame);
          ASSERT_EQ(got, want ? 1 : 0) << "spot " << k << " at " << frame;
          // Once the limit cannot be met, this field gets no more spots. The stores are still
          // compared after the failure, and the next step goes on with the same store.
          ok = want;
        }
        expectSame(m, s.get(), name + " garbage " + std::to_string(g));
      }
    }
    char why[160] = "";
    EXPECT_TRUE(validateTuneStore(s.get(), why, sizeof why)) << why;
    // Whatever happened, the store still serialises through its descriptors.
    void* copy = Obj_clone(nullptr, &typeEntryOf<usearch_tuning9>(), s.get());
    ASSERT_TRUE(copy);
    EXPECT_EQ(bytesOf(static_cast<TuneStore*>(copy)), bytesOf(s.get()));
    Tune_freeStore(static_cast<TuneStore*>(copy));
  }
}

}  // namespace
}  // namespace kvr
