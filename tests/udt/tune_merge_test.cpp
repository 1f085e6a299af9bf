/*
 * Checks merging, extracting and synchronising of tuning stores, both on bare stores and through
 * the session calls. The stores come from the fixture and hold a few fields with hand-written
 * spots, so that record slots, frame totals and false-accept counts can be worked out on paper. A
 * sync object is made from one tune object, takes over its added and deleted lists, and is then
 * applied to another object, which may answer with a reply of its own. Stores changed by a merge
 * or extract are also run through the store validator in several tests.
 */
#include "udt/tune_merge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acoustic/names.h"
#include "core/heap.h"
#include "support/names_builder.h"
#include "tests/udt/tune_fixture.h"

namespace kvr {
namespace {

using kvrtest::addField;
using kvrtest::fieldNames;
using kvrtest::listNames;
using kvrtest::makeStore;
using kvrtest::SpotIn;
using kvrtest::StorePtr;
using kvrtest::StoreShape;
using kvrtest::TuneSearch;
using kvrtest::tuneObject;

// 10 ms frames: 50 ms is the 5-frame delay the fixture's spots are counted with.
constexpr std::uint16_t kDelayMs = 50;

// Gives one entry per field, in field order: the index of the field's record at this garbage
// level, or -1 when the field has no spots there.
std::vector<std::int32_t> slots(const usearch_garbages6& g) {
  return std::vector<std::int32_t>(g.fileRecordIndex, g.fileRecordIndex + g.nFileSlots);
}

// Fields "a" (the phrase, one spot at level 0) and "b" (out of vocabulary, no spots).
StorePtr fullStore(const TuneSearch& ts, const StoreShape& shape = {}) {
  StorePtr s = makeStore(ts, shape);
  addField(s.get(), 0, 100, "a", {{0, 0, 5, 10}});
  addField(s.get(), kTuneOov, 200, "b", {});
  return s;
}

// Fields "c" (out of vocabulary: two delay-separated spot groups, one false
// accept) and "d" (the phrase, one spot at level 1).
StorePtr partStore(const TuneSearch& ts, const StoreShape& shape = {}) {
  StorePtr s = makeStore(ts, shape);
  addField(s.get(), kTuneOov, 300, "c", {{0, 0, 3, 10}, {0, 0, 3, 40}});
  addField(s.get(), 0, 50, "d", {{0, 1, 7, 20}});
  return s;
}

TEST(TuneMerge, AppendsFieldsWithShiftedRecordsAndRecountedFalseAccepts) {
  const TuneSearch ts;
  StorePtr full = fullStore(ts), part = partStore(ts);
  ErrorStatus st{};
  Tune_merge(full.get(), part.get(), kDelayMs, 1, &st);
  ASSERT_EQ(st.code, 0) << st.text;
  // The part's fields go after the full store's, in their own order, so the per-field arrays below
  // start with the entries for a and b.
  EXPECT_EQ(fieldNames(full.get()), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(std::vector<std::uint16_t>(full->filePhrase, full->filePhrase + 4),
            (std::vector<std::uint16_t>{0, kTuneOov, kTuneOov, 0}));
  EXPECT_EQ(std::vector<std::int32_t>(full->fileFrames, full->fileFrames + 4),
            (std::vector<std::int32_t>{100, 200, 300, 50}));
  // Field b gives 200 frames and c gives 300. The phrase fields a and d add nothing here and are
  // counted in nInVocabFields instead.
  EXPECT_EQ(full->oovFrames, 500);
  EXPECT_EQ(full->phrases[0].nInVocabFields, 2);
  const usearch_garbages6& g0 = full->phrases[0].garbageLevels[0];
  const usearch_garbages6& g1 = full->phrases[0].garbageLevels[1];
  // Field c had record 0 in the part and moves to 1, because the full store already holds one
  // record at this garbage level. Fields b and d have no spots here and show -1.
  EXPECT_EQ(slots(g0), (std::vector<std::int32_t>{0, -1, 1, -1}));
  // The full store has no record at garbage level 1, so the shift is 0 and d keeps record 0.
  EXPECT_EQ(slots(g1), (std::vector<std::int32_t>{-1, -1, -1, 0}));
  EXPECT_EQ(g0.nRecords, 2u);
  // One spot from a and two from c.
  EXPECT_EQ(g0.spotEntries, 3);
  EXPECT_EQ(g0.faCount, 1);
  ASSERT_EQ(g0.records[1].nSpots, 2u);
  EXPECT_EQ(g0.records[1].frames[1], 40);
  EXPECT_NE(g0.records[1].frames, part->phrases[0].garbageLevels[0].records[0].frames);  // a copy
  EXPECT_EQ(g1.records[0].relScores[0], 7);
  char why[128];
  EXPECT_TRUE(validateTuneStore(full.get(), why, sizeof why)) << why;
  // The part is read, not used up: its own pointer still frees it, so it has to remain a complete
  // store.
  EXPECT_TRUE(validateTuneStore(part.get(), why, sizeof why)) << why;
}

// The shorter list {0, -100} is the beginning of the longer one, which is enough for a merge. The
// result can keep just the levels both sides have, min(3, 2) = 2, at each garbage level.
TEST(TuneMerge, ShorterScoreLevelListsAreCompatibleAndEqualiseKeptLevels) {
  const TuneSearch ts;
  StoreShape a, b;
  a.levels = {0, -100, -200};
  b.levels = {0, -100};
  StorePtr full = fullStore(ts, a), part = partStore(ts, b);
  ErrorStatus st{};
  Tune_merge(full.get(), part.get(), kDelayMs, 1, &st);
  ASSERT_EQ(st.code, 0) << st.text;
  for (std::uint16_t g = 0; g < full->phrases[0].nGarbageLevels; ++g) {
    EXPECT_EQ(full->phrases[0].garbageLevels[g].keptLevels, 2) << g;
    EXPECT_EQ(part->phrases[0].garbageLevels[g].keptLevels, 2) << g;
  }
  EXPECT_EQ(full->nFiles, 4u);
}

TEST(TuneMerge, DifferentNamesObjectsAreRefusedByMergeButAcceptedBySync) {
  const TuneSearch ts;
  // Both stores get a copy of one names object; the part's is then changed.
  StorePtr fullS = fullStore(ts), part = partStore(ts);
  // Each round builds its own sample object, so the two stores share no arrays and changing one
  // leaves the other as it was.
  for (TuneStore* s : {fullS.get(), part.get()}) {
    nn_descript3* names = kvrtest::makeSampleNames();
    s->nNamesObjects = 1;
    s->namesObject = DBAllocArray<nn_descript3>(1);
    *s->namesObject = *names;
    // The assignment above copied the struct together with its pointers. Only the outer struct is
    // freed here, because what it points to now belongs to the store.
    DBFree(names);
  }
  kvrtest::TunePtr full = tuneObject(std::move(fullS), kDelayMs);
  const std::uint32_t before = Descript3_crc(part->namesObject);
  // This has to happen before part is moved into its tune object, which leaves the pointer empty.
  part->namesObject->phones[0].maxDur = static_cast<std::uint16_t>(part->namesObject->phones[0].maxDur + 1);
  ASSERT_NE(Descript3_crc(part->namesObject), before);
  kvrtest::TunePtr partObj = tuneObject(std::move(part), kDelayMs, {"c", "d"});
  kvrSession_t* session = kvrSessionCreate();

  EXPECT_EQ(kvrTuneMerge(session, full.get(), partObj.get()), 0);
  EXPECT_STREQ(kvrGetLastError(session), "kvrTuneMerge failed: Tune objects are incompatible");
  EXPECT_EQ(full->record->store->nFiles, 2u);  // unchanged

  kvrTune_t* sync = nullptr;
  // A null sync argument applies nothing and asks for a new sync object, filled with the fields on
  // the added list, here c and d.
  ASSERT_EQ(kvrTuneSynch(session, partObj.get(), nullptr, &sync), 1) << kvrGetLastError(session);
  ASSERT_TRUE(sync);
  EXPECT_TRUE(tuneIsSync(sync->record));
  EXPECT_EQ(fieldNames(tuneStore(sync->record)), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(*tuneAddedList(partObj->record).count, 0);  // emptied by making the sync object
  // Starts out non-null, so the null checked below must have been written by the call. The full
  // object has no additions or deletions listed, and no reply is made.
  kvrTune_t* none = sync;
  ASSERT_EQ(kvrTuneSynch(session, full.get(), sync, &none), 1) << kvrGetLastError(session);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(fieldNames(full->record->store), (std::vector<std::string>{"a", "b", "c", "d"}));
  kvrTuneDestroy(sync);
  kvrSessionDestroy(session);
}

TEST(TuneExtract, NamedFieldsInTheOrderOfTheNames) {
  const TuneSearch ts;
  StoreShape shape;
  // Set on the source so that finding the flag cleared in the extract proves something.
  shape.flags = kTuneFlagPruneStats;
  StorePtr s = fullStore(ts, shape);
  addField(s.get(), kTuneOov, 300, "c", {{0, 0, 3, 10}, {0, 0, 3, 40}});
  // The names run against the store's order a, b, c, so an extract in store order would fail the
  // checks below.
  const char* names[] = {"c", "a"};
  ErrorStatus st{};
  StorePtr x(Tune_extract(s.get(), 2, names, kDelayMs, &st));
  ASSERT_TRUE(x) << st.text;
  EXPECT_EQ(fieldNames(x.get()), (std::vector<std::string>{"c", "a"}));
  // Of the two chosen fields only c is out of vocabulary; the 200 frames of b stay behind.
  EXPECT_EQ(x->oovFrames, 300);
  EXPECT_EQ(x->phrases[0].nInVocabFields, 1);
  EXPECT_EQ(x->nGraphs, 0);
  EXPECT_EQ(x->flags & kTuneFlagPruneStats, 0);
  EXPECT_EQ(x->phrases[0].nStates, 0u);
  const usearch_garbages6& g0 = x->phrases[0].garbageLevels[0];
  // Records are numbered afresh in the extract: c takes 0 and a takes 1.
  EXPECT_EQ(slots(g0), (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(g0.nPruneStats, 0);
  EXPECT_EQ(g0.records[0].nSpots, 2u);  // c's spots first
  EXPECT_EQ(g0.faCount, 1);
  EXPECT_EQ(g0.spotEntries, 3);
  char why[128];
  EXPECT_TRUE(validateTuneStore(x.get(), why, sizeof why)) << why;

  // One unknown name fails the whole call although a exists, and the status text carries the name
  // that was not found.
  const char* missing[] = {"a", "zz"};
  EXPECT_EQ(Tune_extract(s.get(), 2, missing, kDelayMs, &st), nullptr);
  EXPECT_EQ(st.code, kTuneStatusNoSuchFile);
  EXPECT_STREQ(st.text, "zz");
  // Cleared because asking for no fields also returns null, but with code 0. Callers have to look
  // at the code to tell that from a failure.
  st = ErrorStatus{};
  EXPECT_EQ(Tune_extract(s.get(), 0, names, kDelayMs, &st), nullptr);
  EXPECT_EQ(st.code, 0);
}

TEST(TuneSynch, WithoutAddedFieldsTheSyncObjectOnlyDeletes) {
  const TuneSearch ts;
  kvrSession_t* session = kvrSessionCreate();
  kvrtest::TunePtr source = tuneObject(fullStore(ts), kDelayMs);
  // The session call removes the field and also records its name on the deleted list, which the
  // sync object takes over below.
  ASSERT_EQ(kvrTuneDeleteField(session, source.get(), "a"), 1) << kvrGetLastError(session);
  kvrTune_t* sync = nullptr;
  ASSERT_EQ(kvrTuneSynch(session, source.get(), nullptr, &sync), 1) << kvrGetLastError(session);
  // Nothing was on the added list, so there is no field data to carry and the sync object has no
  // store.
  EXPECT_EQ(tuneStore(sync->record), nullptr);
  EXPECT_EQ(listNames(tuneAddedList(sync->record)), std::vector<std::string>{"b"});  // the fields it already had
  EXPECT_EQ(listNames(tuneDeletedList(sync->record)), std::vector<std::string>{"a"});
  EXPECT_EQ(*tuneDeletedList(source->record).count, 0);

  kvrtest::TunePtr other = tuneObject(fullStore(ts), kDelayMs);
  // The sync object does not know x. The field must survive, since applying removes the names
  // listed as deleted and not whatever the lists leave out.
  addField(other->record->store, kTuneOov, 10, "x", {});
  ASSERT_EQ(kvrTuneSynch(session, other.get(), sync, nullptr), 1) << kvrGetLastError(session);
  EXPECT_EQ(fieldNames(other->record->store), (std::vector<std::string>{"b", "x"}));
  // Applied again, the deletion finds nothing.
  ASSERT_EQ(kvrTuneSynch(session, other.get(), sync, nullptr), 1) << kvrGetLastError(session);
  EXPECT_EQ(fieldNames(other->record->store), (std::vector<std::string>{"b", "x"}));
  kvrTuneDestroy(sync);
  kvrSessionDestroy(session);
}

TEST(TuneSynch, AppliedTwiceMergesOnlyOnce) {
  const TuneSearch ts;
  kvrSession_t* session = kvrSessionCreate();
  // Only c is listed as added. Field d is in the store too, but travels just as a name the source
  // already had.
  kvrtest::TunePtr source = tuneObject(partStore(ts), kDelayMs, {"c"});
  kvrTune_t* sync = nullptr;
  ASSERT_EQ(kvrTuneSynch(session, source.get(), nullptr, &sync), 1) << kvrGetLastError(session);
  EXPECT_EQ(fieldNames(tuneStore(sync->record)), std::vector<std::string>{"c"});
  EXPECT_EQ(listNames(tuneAddedList(sync->record)), std::vector<std::string>{"d"});
  kvrtest::TunePtr target = tuneObject(fullStore(ts), kDelayMs);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(kvrTuneSynch(session, target.get(), sync, nullptr), 1) << kvrGetLastError(session);
    EXPECT_EQ(fieldNames(target->record->store), (std::vector<std::string>{"a", "b", "c"})) << round;
    // One spot from a and two from c; merging c a second time would make it 5.
    EXPECT_EQ(target->record->store->phrases[0].garbageLevels[0].spotEntries, 3) << round;
  }
  kvrTuneDestroy(sync);
  kvrSessionDestroy(session);
}

// One exchange with a reply brings both sides level: B applies A's sync
// record and hands back its own additions and deletions (not what it just
// took from A), which A applies.
TEST(TuneSynch, AReplyCarriesTheReceiversOwnChangesBack) {
  const TuneSearch ts;
  kvrtest::TunePtr a = tuneObject(fullStore(ts), kDelayMs, {"a"});
  kvrtest::TunePtr b = tuneObject(partStore(ts), kDelayMs, {"c"});
  addField(b->record->store, kTuneOov, 10, "x", {});
  ErrorStatus st{};
  TuneRecord* fromA = Tune_synch(a->record, nullptr, 0, &st);
  ASSERT_TRUE(fromA) << st.text;
  // This works on the store alone and cannot reach the record's lists, so the name is put on the
  // deleted list by hand below.
  Tune_deleteField(b->record->store, "x", kDelayMs, &st);
  ASSERT_EQ(st.code, 0) << st.text;
  ASSERT_TRUE(tuneListAppend(tuneDeletedList(b->record), "x"));

  TuneRecord* fromB = Tune_synch(b->record, fromA, 1, &st);
  ASSERT_TRUE(fromB) << st.text;
  EXPECT_EQ(fieldNames(b->record->store), (std::vector<std::string>{"c", "d", "a"}));
  // Field a was merged into B just before the reply was made, yet it is listed as already held and
  // its data is not sent back.
  EXPECT_EQ(fieldNames(tuneStore(fromB)), std::vector<std::string>{"c"});
  EXPECT_EQ(listNames(tuneAddedList(fromB)), (std::vector<std::string>{"d", "a"}));
  EXPECT_EQ(listNames(tuneDeletedList(fromB)), std::vector<std::string>{"x"});
  EXPECT_EQ(*tuneAddedList(b->record).count, 0);
  EXPECT_EQ(*tuneDeletedList(b->record).count, 0);

  // Applying the reply without asking for one returns none.
  addField(a->record->store, kTuneOov, 10, "x", {});
  // Applying the reply removes the x just added and brings in c. Field d does not arrive, because
  // the reply only names it.
  EXPECT_EQ(Tune_synch(a->record, fromB, 0, &st), nullptr);
  ASSERT_EQ(st.code, 0) << st.text;
  EXPECT_EQ(fieldNames(a->record->store), (std::vector<std::string>{"a", "b", "c"}));
  char why[128];
  EXPECT_TRUE(validateTuneStore(a->record->store, why, sizeof why)) << why;
  EXPECT_TRUE(validateTuneStore(b->record->store, why, sizeof why)) << why;

  // A refused application makes no reply.
  EXPECT_EQ(Tune_synch(a->record, a->record, 1, &st), nullptr);
  // The successful call above returned null as well, so the code is what marks a refusal.
  EXPECT_EQ(st.code, 29);
  EXPECT_STREQ(st.text, "sync is actually a tune");
  // Records returned by Tune_synch have no handle around them and are freed here by the caller.
  Tune_free(fromA);
  Tune_free(fromB);
}

}  // namespace
}  // namespace kvr
