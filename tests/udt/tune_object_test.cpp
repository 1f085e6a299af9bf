/*
 * Tests tune objects from end to end: collecting fields from tone audio, saving and loading,
 * building tuned searches and the session texts of refused calls. Most tests open a ToneTune, add
 * fields to it and work on its tune object through the session calls; others wrap the fixture's
 * stores by hand or call single helpers. The last tests cover steps on the way from results to a
 * search, namely picking a setting, shifting it by the sensitivity and writing it as grammar text.
 * Objects handed out by the calls are destroyed while the ToneTune and its session are still
 * alive.
 */
#include "udt/tune_object.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/container.h"
#include "core/heap.h"
#include "recog/recog.h"
#include "recog/search.h"
#include "support/expansion_support.h"
#include "support/temp_dir.h"
#include "support/tone_pronun.h"
#include "support/tone_run.h"
#include "support/tone_task.h"
#include "tests/udt/tone_tune.h"
#include "tests/udt/tune_fixture.h"
#include "udt/tune_collect.h"
#include "udt/tune_merge.h"

namespace kvr {
namespace {

using namespace kvrtest::tone;
using kvrtest::fieldNames;
using kvrtest::listNames;

using namespace tonetune;

TEST(TuneToneObject, SavedAndLoadedBackByteForByte) {
  ToneTune tt;
  // A fatal assertion inside a helper only leaves that helper. The macro ends the test as well, so
  // nothing below runs on a half-opened object.
  ASSERT_NO_FATAL_FAILURE(tt.open());
  ASSERT_NO_FATAL_FAILURE(tt.collect());
  // Without spot records the byte comparison below would prove little, as the largest part of a
  // store would be empty.
  ASSERT_GT(tt.tune->record->store->phrases[0].garbageLevels[1].nRecords, 0u);  // the phrase fields spotted
  kvrtest::TempDir dir;
  const std::string a = dir.file("a.tune"), b = dir.file("b.tune");
  ASSERT_EQ(kvrTuneSaveToFile(tt.run.session(), tt.tune, a.c_str()), 1) << kvrGetLastError(tt.run.session());

  kvrTune_t* loaded = kvrTuneCreateFromFile(tt.run.session(), tt.run.recog(), nullptr, a.c_str());
  ASSERT_TRUE(loaded) << kvrGetLastError(tt.run.session());
  EXPECT_EQ(loaded->recog, nullptr);
  EXPECT_NE(loaded->search, nullptr);  // a rebuilt tuning search: the object takes data
  EXPECT_EQ(phrasesOf(tt.run.session(), loaded), std::vector<std::string>{kPhrase});
  const std::vector<std::string> fields{"iv1", "oov1", "iv2", "oov2", "iv3", "oov3"};
  EXPECT_EQ(fieldsOf(tt.run.session(), loaded), fields);
  // The added list is saved with the object, so fields collected before a save can still be handed
  // over by a later sync.
  EXPECT_EQ(listNames(tuneAddedList(loaded->record)), fields);
  ASSERT_EQ(kvrTuneSaveToFile(tt.run.session(), loaded, b.c_str()), 1);
  // Anything lost or altered while loading would show up as a difference in the second save.
  EXPECT_EQ(kvrtest::readFile(a), kvrtest::readFile(b));

  // A deletion is carried through the file as well.
  ASSERT_EQ(kvrTuneDeleteField(tt.run.session(), loaded, "oov2"), 1) << kvrGetLastError(tt.run.session());
  // The second file has served its comparison and is overwritten with the object that lacks oov2.
  ASSERT_EQ(kvrTuneSaveToFile(tt.run.session(), loaded, b.c_str()), 1);
  kvrTuneDestroy(loaded);
  loaded = kvrTuneCreateFromFile(tt.run.session(), tt.run.recog(), nullptr, b.c_str());
  ASSERT_TRUE(loaded) << kvrGetLastError(tt.run.session());
  EXPECT_EQ(fieldsOf(tt.run.session(), loaded), (std::vector<std::string>{"iv1", "oov1", "iv2", "iv3", "oov3"}));
  EXPECT_EQ(listNames(tuneDeletedList(loaded->record)), std::vector<std::string>{"oov2"});
  kvrTuneDestroy(loaded);

  // A sync object with its store goes through a file the same way.
  kvrTune_t* sync = nullptr;
  // This comes last because making a sync object empties the source's added list. All six fields
  // were still on it, so the sync object's store holds all six.
  ASSERT_EQ(kvrTuneSynch(tt.run.session(), tt.tune, nullptr, &sync), 1) << kvrGetLastError(tt.run.session());
  ASSERT_EQ(kvrTuneSaveToFile(tt.run.session(), sync, a.c_str()), 1);
  loaded = kvrTuneCreateFromFile(tt.run.session(), tt.run.recog(), nullptr, a.c_str());
  ASSERT_TRUE(loaded) << kvrGetLastError(tt.run.session());
  EXPECT_TRUE(tuneIsSync(loaded->record));
  EXPECT_EQ(fieldNames(loaded->record->store), fields);
  ASSERT_EQ(kvrTuneSaveToFile(tt.run.session(), loaded, b.c_str()), 1);
  EXPECT_EQ(kvrtest::readFile(a), kvrtest::readFile(b));
  kvrTuneDestroy(loaded);
  kvrTuneDestroy(sync);
}

TEST(TuneToneObject, TunedSearchSpotsFewerFalsePhrasesAtLowerSensitivity) {
  ToneTune tt;
  ASSERT_NO_FATAL_FAILURE(tt.open());
  ASSERT_NO_FATAL_FAILURE(tt.collect());
  const Stream mix = mixedStream();
  // Sensitivity 2 stands for an offset of 0, so the chosen thresholds are used as they are.
  const std::vector<Spot> chosen = tt.spotWith(tt.tune, 2, mix);
  // Building the search optimised the store and left the results in the handle.
  ASSERT_GT(tt.tune->resultCount, 0u);
  EXPECT_EQ(tt.run.recog()->delayMs, kDelayMs);
  const std::vector<Spot> eager = tt.spotWith(tt.tune, 8, mix);
  const std::vector<Spot> strict = tt.spotWith(tt.tune, 0, mix);
  // At the chosen thresholds both phrases and nothing else; raising the
  // sensitivity lets the partial phrases and other orders through.
  EXPECT_EQ(chosen.size(), 2u);
  EXPECT_EQ(falseSpots(mix, chosen), 0u);
  EXPECT_GT(falseSpots(mix, eager), falseSpots(mix, chosen));
  // The chosen setting has no false spots, so this asks for none here either. The number of real
  // phrases found is left open, since a stricter threshold may miss some.
  EXPECT_LE(falseSpots(mix, strict), falseSpots(mix, chosen));

  // A loaded object optimises its store again and builds the same search.
  kvrtest::TempDir dir;
  ASSERT_EQ(kvrTuneSaveToFile(tt.run.session(), tt.tune, dir.file("t").c_str()), 1);
  kvrTune_t* loaded = kvrTuneCreateFromFile(tt.run.session(), tt.run.recog(), nullptr, dir.file("t").c_str());
  ASSERT_TRUE(loaded) << kvrGetLastError(tt.run.session());
  const std::vector<Spot> again = tt.spotWith(loaded, 2, mix);
  // Fatal, because the loop below uses the size of one list to index the other.
  ASSERT_EQ(again.size(), chosen.size());
  for (std::size_t i = 0; i < again.size(); ++i) {
    EXPECT_EQ(again[i].startMs, chosen[i].startMs);
    EXPECT_EQ(again[i].endMs, chosen[i].endMs);
  }
  kvrTuneDestroy(loaded);
}

// The tuned search is built as every grammar search is: the pronunciation
// object's phonology rewrites the phrase. The tone language's "swapped"
// dialect turns a b into b a.
TEST(TuneToneObject, TunedSearchFollowsThePhonologyOfThePronunciationObject) {
  using Sequences = std::set<std::string>;
  // Each set holds a single path. Both carry the word label abc on the last phone: the rule swaps
  // the first two phones, while the phrase reported stays the same.
  const Sequences abc{"m0|p:a m1|p:b m2|w:abc|p:c"}, bac{"m1|p:b m0|p:a m2|w:abc|p:c"};
  ToneTune tt;
  // The pronunciation is given without optional pauses, so the search has just one path and the
  // sets can be compared exactly.
  ASSERT_NO_FATAL_FAILURE(tt.open(1 << 20, "a b c"));
  ASSERT_NO_FATAL_FAILURE(tt.collect());
  pronuns_t* plain = makeTonePronun(tt.run.session(), true, 0);
  pronuns_t* swapped = makeTonePronun(tt.run.session(), true, 1);
  ASSERT_TRUE(plain && swapped);
  // The accepted set is held by reference, so it has to outlive the loop; both sets are locals of
  // the test.
  struct Case {
    const char* what;
    pronuns_t* pronun;
    const Sequences& accepted;
  };
  for (const Case& c : {Case{"no pronunciation object", nullptr, abc}, Case{"dialect without rules", plain, abc},
                        Case{"swapping dialect", swapped, bac}}) {
    SCOPED_TRACE(c.what);
    // The tune object, recogniser and sensitivity are the same in each round, so a different path
    // can only come from the pronunciation object.
    kvrSearch_t* search = kvrTuneCreateSearch(tt.run.session(), tt.tune, tt.run.recog(), c.pronun, 2, 0);
    ASSERT_TRUE(search) << kvrGetLastError(tt.run.session());
    EXPECT_EQ(kvrtest::searchSequences(search->fast->search, 40), c.accepted);
    kvrSearchDestroy(search);
  }

  // On audio: with optional pauses between the phones the rule rewrites the
  // paths without a pause, and the tuned search spots "bac" as well.
  ToneTune paused;
  ASSERT_NO_FATAL_FAILURE(paused.open());
  ASSERT_NO_FATAL_FAILURE(paused.collect());
  Random rng(7);
  Scene sc = emptyScene(16000 * 6, Background::kPink, -50.0);
  const char* items[] = {"abc", "bac", "abc", "bac"};
  // The items start at 4800, 25600, 46400 and 67200. With a scene length of 96000 the last one
  // still has 28800 to fit into.
  for (int k = 0; k < 4; ++k) addItem(sc, rng, items[k], 4800 + k * 20800);
  const Stream both = renderScene(sc, 3);
  const std::vector<Spot> without = paused.spotWith(paused.tune, 4, both);
  EXPECT_EQ(spotsOn(both, without, "abc"), 2u);
  // Shows that the search without the dialect does not take bac, so the two spots found further
  // down are due to the rule.
  EXPECT_EQ(spotsOn(both, without, "bac"), 0u);
  const std::vector<Spot> with = paused.spotWith(paused.tune, 4, both, swapped);
  EXPECT_EQ(spotsOn(both, with, "abc"), 2u);
  EXPECT_EQ(spotsOn(both, with, "bac"), 2u);
  // The pronunciation objects go last, after each search built with them has been used.
  kvrPronunDestroy(plain);
  kvrPronunDestroy(swapped);
}

// The offset is an absolute beam: one that puts the floor at or above a
// chosen threshold (entry score) is refused by the first pipe call. The
// thresholds here lie among the levels, down to -256: a beam of 3 (floor -96)
// is too small, as is every negative one.
TEST(TuneToneObject, TunedSearchFloorComesFromTheScoreOffset) {
  ToneTune tt;
  ASSERT_NO_FATAL_FAILURE(tt.open());
  ASSERT_NO_FATAL_FAILURE(tt.collect());
  kvrSession_t* s = tt.run.session();
  struct Case {
    float offset;
    bool usable;
  };
  // An offset of 10 gives the floor -320, which lies below the lowest threshold of -256 and works.
  // An offset of 3 gives -96 and -10 gives +320, both above it.
  for (const auto [offset, usable] : {Case{10.0f, true}, Case{320.0f, true}, Case{1000.0f, true}, Case{3.0f, false},
                                      Case{-10.0f, false}}) {
    SCOPED_TRACE(offset);
    // Written straight into the record, and before the search is made, because the search takes
    // its floor from here.
    tt.tune->record->scoreOffset = tuneScoreOffset(offset);
    kvrSearch_t* search = kvrTuneCreateSearch(s, tt.tune, tt.run.recog(), nullptr, 2, 0);
    // Creation succeeds for the unusable beams too; the floor is not compared with the thresholds
    // until audio is piped.
    ASSERT_TRUE(search) << kvrGetLastError(s);
    EXPECT_EQ(search->fast->absFloor, tuneScoreOffset(offset));
    ASSERT_EQ(kvrRecogInit(s, tt.run.recog(), search, 0), 1) << kvrGetLastError(s);
    // Silence will do, since the check concerns the thresholds and not what is heard.
    const std::vector<std::int16_t> silence(1600, 0);
    std::uint16_t state = 0;
    const int piped = kvrRecogPipe(s, tt.run.recog(), 1600, silence.data(), 2, &state);
    EXPECT_EQ(piped, usable ? 1 : 0);
    if (!usable) {
      EXPECT_STREQ(kvrGetLastError(s), "kvrRecogPipe failed: Absbeam too small for ParamA");
    }
    // Takes the search out of the recogniser before it is destroyed, because the same recogniser
    // goes on into the next round.
    kvrRecogInit(s, tt.run.recog(), nullptr, 0);
    kvrSearchDestroy(search);
  }
}

TEST(TuneToneObject, TruncatedAndCorruptFilesAreRefusedCleanly) {
  ToneTune tt;
  ASSERT_NO_FATAL_FAILURE(tt.open());
  ASSERT_NO_FATAL_FAILURE(tt.add(phraseStream(1), kPhrase, "iv1"));
  ASSERT_NO_FATAL_FAILURE(tt.add(othersStream(2), "", "oov1"));
  kvrtest::TempDir dir;
  const std::string good = dir.file("good"), bad = dir.file("bad");
  ASSERT_EQ(kvrTuneSaveToFile(tt.run.session(), tt.tune, good.c_str()), 1);
  const std::vector<unsigned char> bytes = kvrtest::readFile(good);
  kvrSession_t* s = tt.run.session();
  const std::string readFailed = "kvrTuneCreateFromFile failed: Failed to read tune file.";

  // Every cut of the file short of its end.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    kvrtest::writeFile(bad, std::vector<unsigned char>(bytes.begin(), bytes.begin() + static_cast<long>(n)));
    kvrTune_t* t = kvrTuneCreateFromFile(s, tt.run.recog(), nullptr, bad.c_str());
    EXPECT_EQ(t, nullptr) << n;
    kvrTuneDestroy(t);
    // readFailed is a std::string, so this compares the texts and not two pointers.
    EXPECT_EQ(kvrGetLastError(s), readFailed) << n;
  }

  // Records that read but do not hold together.
  struct Case {
    const char* what;
    std::function<void(TuneRecord*)> spoil;
  };
  // Each edit breaks one rule that a record read from a file has to keep: offsets inside their
  // pools, pools that end in a terminator, slots that name an existing record, a phrase index
  // below the phrase count, at least one kept level. An offset equal to the pool size is already
  // outside, being one past the last byte. Index 1 exists in the field arrays because two fields
  // were added above.
  const Case cases[] = {
      {"added offset past the pool", [](TuneRecord* r) { r->addedFieldOffsets[1] = r->addedPoolSize; }},
      {"added name not terminated", [](TuneRecord* r) { r->addedPool[r->addedPoolSize - 1] = 'x'; }},
      {"word offset past the pool", [](TuneRecord* r) { r->wordOffsets[0] = 999; }},
      {"pronunciation not terminated", [](TuneRecord* r) { r->pronunPool[r->pronunPoolSize - 1] = 'x'; }},
      {"slot naming no record", [](TuneRecord* r) { r->store->phrases[0].garbageLevels[1].fileRecordIndex[0] = 7; }},
      {"field name offset past the pool", [](TuneRecord* r) { r->store->fileNameOffsets[1] = 1 << 20; }},
      {"field phrase that is no phrase", [](TuneRecord* r) { r->store->filePhrase[0] = 3; }},
      {"no kept level", [](TuneRecord* r) { r->store->phrases[0].garbageLevels[0].keptLevels = 0; }},
  };
  for (const Case& c : cases) {
    // Works on a clone, so each case starts from the good record and the damage does not add up.
    // The wrapping handle then owns the clone and frees it.
    TuneRecord* copy = static_cast<TuneRecord*>(Obj_clone(nullptr, &typeEntryOf<TuneRecord>(), tt.tune->record));
    c.spoil(copy);
    TuneHandle* h = tuneHandleWrap(copy);
    // Saving accepts the damaged record as it is, so the refusal below comes from the loader's own
    // checks.
    ASSERT_EQ(kvrTuneSaveToFile(s, h, bad.c_str()), 1) << c.what;
    tuneHandleDestroy(h);
    kvrTune_t* t = kvrTuneCreateFromFile(s, tt.run.recog(), nullptr, bad.c_str());
    EXPECT_EQ(t, nullptr) << c.what;
    kvrTuneDestroy(t);
    EXPECT_EQ(kvrGetLastError(s), readFailed) << c.what;
  }
}

TEST(TuneToneObject, WithoutMemoryLimitTheTunedSearchCannotBeOptimised) {
  ToneTune tt;
  // Opened with 0 where the other tests give a limit or use the default. The store then has a
  // false-accept limit of 0 and no memory-limit flag, and collecting fields still works.
  ASSERT_NO_FATAL_FAILURE(tt.open(0));
  ASSERT_NO_FATAL_FAILURE(tt.add(phraseStream(1), kPhrase, "iv1"));
  EXPECT_EQ(tt.tune->record->store->maxFaRate, 0);
  EXPECT_EQ(tt.tune->record->store->flags & kTuneFlagMemoryLimit, 0);
  // The optimisation asks for a false-accept limit above the store's 0, so the call is refused
  // before there is a search.
  EXPECT_EQ(kvrTuneCreateSearch(tt.run.session(), tt.tune, tt.run.recog(), nullptr, 2, 0), nullptr);
  EXPECT_STREQ(kvrGetLastError(tt.run.session()), "kvrTuneCreateSearch failed: Optimization maxFA > tuning maxFA");
}

// Every refusal of the tune calls, with its exact session text.
TEST(TuneRefusals, EveryCallWritesItsReason) {
  ToneTune tt;
  ASSERT_NO_FATAL_FAILURE(tt.open());
  ASSERT_NO_FATAL_FAILURE(tt.add(phraseStream(1), kPhrase, "iv1"));
  kvrSession_t* s = tt.run.session();
  kvrRecog_t* recog = tt.run.recog();
  kvrtest::TempDir dir;

  // Hand-made objects for the combining calls.
  const kvrtest::TuneSearch ts;
  kvrtest::TunePtr plain = kvrtest::tuneObject(kvrtest::makeStore(ts, {}));
  kvrtest::StoreShape twoPhrases;
  // A different phrase list is what makes this object incompatible with plain, whose store has the
  // single phrase hello.
  twoPhrases.phrases = {"hello", "world"};
  kvrtest::TunePtr other = kvrtest::tuneObject(kvrtest::makeStore(ts, twoPhrases));
  kvrtest::TunePtr sync = kvrtest::tuneObject(nullptr);
  // The marker in paramA is what turns a record into a sync object. This one has no store, as when
  // there are only deletions to pass on.
  sync->record->paramA = kTuneSyncMarker;
  kvrtest::TunePtr addedThenDeleted = kvrtest::tuneObject(kvrtest::makeStore(ts, {}), 50, {"x"});
  kvrtest::addField(addedThenDeleted->record->store, kTuneOov, 10, "x", {});
  // The field is gone but its name is still on the added list. A sync object made from this looks
  // for x, does not find it, and the call fails with that name.
  ASSERT_EQ(kvrTuneDeleteField(s, addedThenDeleted.get(), "x"), 1);

  const std::string syncFile = dir.file("sync"), rawFirst = dir.file("raw"), missing = dir.file("missing");
  // An object without a store can be saved; reading it back is what gets refused, as one of the
  // cases below expects.
  ASSERT_EQ(kvrTuneSaveToFile(s, sync.get(), syncFile.c_str()), 1);
  {
    // A raw record before a good tune record.
    std::uint8_t text[] = "abc";
    // The four bytes are the three letters and the terminator.
    raw r{text, 4};
    auto* head = DBNew<ObjListNode>();
    ASSERT_EQ(objListStart(s, &head->handle, "raw", &r), 1);
    // The tune record is a good one but comes second, so the refusal shows that the loader goes by
    // the first record in the file.
    ASSERT_TRUE(objListAppend(s, head, "usearch/tuneC3", tt.tune->record));
    // Success is 0 here, while the tune calls return 1.
    ASSERT_EQ(kvrObjWrite(s, head, rawFirst.c_str()), 0);
    objListDestroy(s, head);
  }

  const char* phrase[] = {kPhrase};
  // Not among the words handed to the call, which are kPhrase alone, so the grammar has no
  // definition for it.
  const char* unknown[] = {"abd"};
  const char* words[] = {kPhrase};
  const char* prons[] = {kPronun};
  const std::int16_t levels[] = {-128};
  const std::uint16_t garbage[] = {50};
  const char* zz[] = {"zz"};
  // Shared by the synch cases, and still null at the end if no refused call has written to it.
  kvrTune_t* out = nullptr;
  struct Case {
    const char* expected;
    std::function<bool()> call;  // true when the call failed
  };
  // Some of the calls return a number and some a pointer; the leading ! turns 0 and null alike
  // into true. The lambdas capture by reference, so they can only run while the locals of this
  // test are alive.
  const Case cases[] = {
      {"kvrTuneCreate failed: if N > 0, then phrase must not be NULL",
       [&] { return !kvrTuneCreate(s, recog, nullptr, 0, nullptr, 1, words, prons, 1, 1, levels, 1, garbage, 200,
                                   1, 0.0f); }},
      {"kvrTuneCreate failed: if count > 0 then words and mypronun must not be NULL",
       [&] { return !kvrTuneCreate(s, recog, nullptr, 0, phrase, 1, words, nullptr, 1, 1, levels, 1, garbage, 200,
                                   1, 0.0f); }},
      {"kvrTuneCreate failed: Recog object not found.",
       [&] { return !kvrTuneCreate(s, nullptr, nullptr, 0, phrase, 1, words, prons, 1, 1, levels, 1, garbage, 200,
                                   1, 0.0f); }},
      // The grammar-search pipeline writes its own text, as for the search calls.
      {"undefined token: \"abd\"",
       [&] { return !kvrTuneCreate(s, recog, nullptr, 0, unknown, 1, words, prons, 1, 1, levels, 1, garbage, 200,
                                   1, 0.0f); }},
      {"kvrTuneGetPhrases failed: Tune object is invalid",
       [&] {
         // Passed in only because the call needs somewhere to write; it fails, and nothing reads
         // them.
         std::uint16_t n;
         char** p;
         return !kvrTuneGetPhrases(s, sync.get(), &n, &p);
       }},
      {"kvrTuneListFields failed: tune object is a sync object",
       [&] {
         std::uint32_t n;
         return !kvrTuneListFields(s, sync.get(), &n);
       }},
      {"kvrTuneDeleteField failed: tune object is a sync object",
       [&] { return !kvrTuneDeleteField(s, sync.get(), "iv1"); }},
      {"kvrTuneDeleteField failed: No such file in tuning object: \"nope\"",
       [&] { return !kvrTuneDeleteField(s, tt.tune, "nope"); }},
      {"kvrTuneCreateSearch failed: tune object is a sync object",
       [&] { return !kvrTuneCreateSearch(s, sync.get(), recog, nullptr, 2, 0); }},
      {"kvrTuneCreateSearch failed: Recog object not found.",
       [&] { return !kvrTuneCreateSearch(s, tt.tune, nullptr, nullptr, 2, 0); }},
      {"kvrTuneCreateSearch failed: sensitivity out of range",
       [&] { return !kvrTuneCreateSearch(s, tt.tune, recog, nullptr, kTuneMaxSensitivity + 1, 0); }},
      {"kvrTuneCreateFromFile failed: Recog object not found.",
       [&] { return !kvrTuneCreateFromFile(s, nullptr, nullptr, syncFile.c_str()); }},
      {"kvrTuneCreateFromFile failed: Failed to read tune file.",
       [&] { return !kvrTuneCreateFromFile(s, recog, nullptr, missing.c_str()); }},
      {"kvrTuneCreateFromFile failed: Unsupported tune type",
       [&] { return !kvrTuneCreateFromFile(s, recog, nullptr, rawFirst.c_str()); }},
      {"kvrTuneCreateFromFile failed: Tune object is invalid",
       [&] { return !kvrTuneCreateFromFile(s, recog, nullptr, syncFile.c_str()); }},
      {"kvrTuneMerge failed: full and part must both be tune objects, not sync objects",
       [&] { return !kvrTuneMerge(s, plain.get(), sync.get()); }},
      {"kvrTuneMerge failed: Tune objects are incompatible",
       [&] { return !kvrTuneMerge(s, plain.get(), other.get()); }},
      {"kvrTuneMerge failed: full and part must be different tune objects",
       [&] { return !kvrTuneMerge(s, plain.get(), plain.get()); }},
      {"kvrTuneExtract failed: full must be a tune obj, not a sync obj",
       [&] { return !kvrTuneExtract(s, sync.get(), 1, zz); }},
      {"kvrTuneExtract failed: No such file in tuning object: \"zz\"",
       [&] { return !kvrTuneExtract(s, plain.get(), 1, zz); }},
      {"kvrTuneSynch failed: tune object is actually a sync object",
       [&] { return !kvrTuneSynch(s, sync.get(), nullptr, &out); }},
      {"kvrTuneSynch failed: sync object is actually a tune object",
       [&] { return !kvrTuneSynch(s, plain.get(), other.get(), &out); }},
      {"kvrTuneSynch failed: No such file in tuning object: \"x\"",
       [&] { return !kvrTuneSynch(s, addedThenDeleted.get(), nullptr, &out); }},
  };
  for (const Case& c : cases) {
    // Clears the text of the case before, so a call that fails without writing a reason cannot
    // pass on an old one.
    kvrResetLastError(s);
    EXPECT_TRUE(c.call()) << c.expected;
    EXPECT_STREQ(kvrGetLastError(s), c.expected);
  }
  EXPECT_EQ(out, nullptr);

  // Engine statuses without a call of their own to reach them here.
  struct StatusCase {
    std::int32_t code;
    const char* text;
    const char* expected;
  };
  // Codes 22 and 23 put the status text into a sentence of their own, while 25 and 27 pass it on
  // unchanged.
  const StatusCase statuses[] = {
      {22, "abd", "kvrTuneAddFile failed: Phrase \"abd\" is not in the grammar"},
      {23, "abc", "kvrTuneAddFile failed: \"Phrase \"abc\" exceeds maxFA for all settings"},
      {25, "The garbage values are not set up in a manner fitting for tuning objects",
       "kvrTuneAddFile failed: The garbage values are not set up in a manner fitting for tuning objects"},
      {27, "some text", "kvrTuneAddFile failed: some text"},
  };
  for (const StatusCase& c : statuses) {
    ErrorStatus st{};
    // Goes through "%s" so that the text is taken as it stands and never as a format.
    ErrorStatus_set(&st, c.code, "%s", c.text);
    // The call name is given without its kvr prefix, which is added together with " failed: ".
    tuneSetErrorFromRecord(s, "TuneAddFile", &st);
    EXPECT_STREQ(kvrGetLastError(s), c.expected);
  }
  // Codes without a message leave the text alone.
  kvrResetLastError(s);
  // The status does hold a text, yet code 21 writes nothing. The reset just above is needed, or
  // the message of the last case would still be there.
  ErrorStatus st{};
  ErrorStatus_set(&st, 21, "%s", "Word x is not in the grammar");
  tuneSetErrorFromRecord(s, "TuneCreate", &st);
  EXPECT_STREQ(kvrGetLastError(s), "");
}

TEST(TuneGrammar, PhraseLinesAndParameterLines) {
  const char* phrases[] = {"a b", "c"};
  TuneRecord rec{};
  // kTuneNoResult asks for starting values instead of a result, so the results pointer may be
  // null. They differ by phrase: 20, -20 and 0 for the first, 40, -40 and 0 for the second. The
  // caller frees the returned text with DBFree.
  char* text = tuneGrammarText(&rec, nullptr, 0, 2, phrases, kTuneNoResult, 0);
  ASSERT_TRUE(text);
  EXPECT_STREQ(text,
               "v0 = a b;\nv1 = c;\ng = $v0 | $v1;\n"
               "paramA: $v0 20;\nparamB: $v0 -20;\nparamC: $v0 0;\n"
               "paramA: $v1 40;\nparamB: $v1 -40;\nparamC: $v1 0;\n");
  DBFree(text);

  // No phrase: the alternation names $v-1.
  text = tuneGrammarText(&rec, nullptr, 0, 0, phrases, kTuneNoResult, 0);
  // With a count of 0 the phrase array is not used, and there are neither definition lines nor
  // parameter lines.
  EXPECT_STREQ(text, "g = $v-1;\n");
  DBFree(text);

  // A record without a store uses its own values for every phrase; the
  // offset is added to paramA and saturates.
  rec.paramA = 1000;
  // Takes no offset, and neither does paramC; both appear in the text as set.
  rec.paramB = 70;
  rec.paramC = 5;
  // 1000 + 32000 = 33000 does not fit 16 signed bits and is held at 32767. Result index 0 is given
  // although there are no results, because without a store the record's own values are used.
  text = tuneGrammarText(&rec, nullptr, 0, 1, phrases, 0, 32000);
  EXPECT_STREQ(text, "v0 = a b;\ng = $v0;\nparamA: $v0 32767;\nparamB: $v0 70;\nparamC: $v0 5;\n");
  DBFree(text);

  // With a store: the entries of the chosen result.
  const kvrtest::TuneSearch ts;
  kvrtest::StoreShape shape;
  // The phrases are in the same order as in the array passed below, since the entries of a result
  // are matched to phrases by position.
  shape.phrases = {"hello", "world"};
  kvrtest::TunePtr t = kvrtest::tuneObject(kvrtest::makeStore(ts, shape));
  // Rows are results and columns are phrases.
  std::int16_t a[2][2] = {{-10, -20}, {-30, -40}};
  std::uint16_t b[2][2] = {{0, 50}, {50, 0}}, c[2][2] = {{0, 0}, {7, 9}};
  TuneResult results[2] = {{a[0], b[0], c[0], 1, 1, {0, 0}}, {a[1], b[1], c[1], 2, 1, {0, 0}}};
  const char* two[] = {"hello", "world"};
  // Result 1 has paramA values -30 and -40, which the offset of -800 turns into -830 and -840.
  // paramB (50, 0) and paramC (7, 9) come from the same row unchanged.
  text = tuneGrammarText(t->record, results, 2, 2, two, 1, -800);
  EXPECT_STREQ(text,
               "v0 = hello;\nv1 = world;\ng = $v0 | $v1;\n"
               "paramA: $v0 -830;\nparamB: $v0 50;\nparamC: $v0 7;\n"
               "paramA: $v1 -840;\nparamB: $v1 0;\nparamC: $v1 9;\n");
  DBFree(text);
  // Two results allow the indices 0 and 1; index 2 gives null instead of a text.
  EXPECT_EQ(tuneGrammarText(t->record, results, 2, 2, two, 2, 0), nullptr);  // no such result
}

TEST(TuneSetting, BestSettingIsClosestToTheDiagonal) {
  // (FA 1, FR 1) is |256 - 512| away, (FA 2, FR 1) |512 - 512|.
  EXPECT_EQ(tuneSettingDistance(1, 1), 256);
  EXPECT_EQ(tuneSettingDistance(2, 1), 0);
  // The products stop at different limits. 256 * 0x400000 is held at 1073741823 and 512 * 0x400000
  // at 2147483647, and their difference is exactly 0x40000000.
  EXPECT_EQ(tuneSettingDistance(0x400000, 0x400000), 0x40000000);
  // The FA product is at its limit of 1073741823, one less than the true 2^30, and the FR product
  // is 512.
  EXPECT_EQ(tuneSettingDistance(0x400000, 1), 1073741823 - 512);
  // The other way round: the FR product is at its limit of 2147483647 and the FA product is 256.
  EXPECT_EQ(tuneSettingDistance(1, 0x400000), 2147483647LL - 256);

  const kvrtest::TuneSearch ts;
  kvrtest::TunePtr t = kvrtest::tuneObject(kvrtest::makeStore(ts, {}));
  t->resultCount = 3;
  // The results and their arrays come from the heap because the handle holds them from here on;
  // the test frees none of them itself.
  t->results = DBAllocArray<TuneResult>(3);
  // The distances are |256 - 512| = 256, |512 - 512| = 0 and |1024 - 1024| = 0, so index 1 has to
  // be picked over index 2.
  const std::uint32_t rates[3][2] = {{1, 1}, {2, 1}, {4, 2}};  // the first of equal distances wins
  for (int i = 0; i < 3; ++i) {
    t->results[i].paramA = DBAllocArray<std::int16_t>(1);
    t->results[i].paramB = DBAllocArray<std::uint16_t>(1);
    t->results[i].paramC = DBAllocArray<std::uint16_t>(1);
    t->results[i].fa = rates[i][0];
    t->results[i].fr = rates[i][1];
  }
  // Starts at a value the call should not leave, so that the 0 checked below must have been
  // written by it.
  std::uint8_t flag = 9;
  EXPECT_EQ(tunePickBestSetting(nullptr, t.get(), &flag), 1);
  EXPECT_EQ(flag, 0);
}

TEST(TuneSetting, ScoreOffsetAndSensitivity) {
  // The offset is an absolute beam: stored as the floor it gives, which the
  // tuned search takes as it is.
  struct Case {
    float offset;
    std::int16_t stored;
  };
  for (const Case c : {Case{3.0f, -96}, Case{320.0f, -10240}, Case{1000.0f, -32000}, Case{-10.0f, 320},
                       Case{1e9f, -32767}, Case{-1e9f, 32767}}) {
    // The offset is multiplied by -32 and held within 16 bits: 3 gives -96 and -10 gives 320. Both
    // ends stop at a magnitude of 32767, so 1e9 gives -32767 and not -32768.
    EXPECT_EQ(tuneScoreOffset(c.offset), c.stored) << c.offset;
    // The stored value is already the floor, so a second scaling or change of sign here would be
    // wrong.
    EXPECT_EQ(tuneTunedFloor(c.stored), c.stored) << c.offset;
  }
  // The pairs lie on 400 * s - 800: 5 gives 2000 - 800 = 1200 and 83 gives 33200 - 800 = 32400.
  // One step more would be 32800, past the 16-bit maximum of 32767.
  const std::pair<std::uint8_t, std::int16_t> sens[] = {{0, -800}, {2, 0}, {5, 1200}, {83, 32400}};
  // Converted to int because a std::uint8_t would be printed as a character in the failure
  // message.
  for (const auto& [s, offset] : sens) EXPECT_EQ(tuneSensitivityOffset(s), offset) << int{s};
}

}  // namespace
}  // namespace kvr
