// Adding, removing and tagging adaptation phrases, per-phrase settings and
// hybrid recognisers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kvr.h"
#include "platform/platform.h"
#include "pronun/pronun.h"
#include "recog/recog.h"
#include "recog/search.h"
#include "support/model_builder.h"
#include "support/phonrules_builder.h"
#include "support/temp_dir.h"

namespace kvr {
namespace {

using kvrtest::ByteVec;
using kvrtest::RtaOptions;
using kvrtest::rtaModel;

// Current number of live heap blocks. The refusal tests compare it from before to after a failing
// call, so an allocation that such a call leaves behind shows up as a difference.
std::int64_t liveBlocks() { return plat_allocStats().liveBlocks; }

// One session per test, with the recognisers to be destroyed collected in owned. The helpers
// register what they build. A recogniser returned through an output pointer has to be pushed by
// the test itself, and one that has been joined into a hybrid has to be taken out of the list.
class RecogCombine : public ::testing::Test {
 protected:
  void SetUp() override { s = kvrSessionCreate(); }
  void TearDown() override {
    // Recognisers go before the session they were created with.
    for (RecogObject* r : owned) kvrRecogDestroy(r);
    kvrSessionDestroy(s);
  }
  // The bytes and the stream over them are locals, so the recogniser must not depend on them once
  // the create call has returned.
  RecogObject* make(const kvrtest::ModelFile& model) {
    const ByteVec bytes = model.bytes();
    kvrtest::MemoryStream m{bytes.data(), bytes.size()};
    RecogObject* r = kvrRecogCreateFromFunc(s, kvrtest::memoryRead, &m, 480, 0, 0);
    // EXPECT rather than ASSERT, because the ASSERT macros can only be used in functions returning
    // void.
    EXPECT_NE(r, nullptr) << error();
    owned.push_back(r);
    return r;
  }
  // Builds a recogniser with the given number of adaptation phrases. The tags string holds one
  // name per line, and it may name fewer phrases than there are or be empty, which gives partly
  // tagged and untagged recognisers.
  RecogObject* rta(const std::string& tags, std::uint16_t phrases = 1) {
    RtaOptions o;
    o.phrases = phrases;
    o.targets.assign(phrases, 5.0f);
    o.recordings.assign(phrases, 1.0f);
    // Each phrase gets its own target: three phrases carry 5, 6 and 7. A phrase can therefore
    // still be recognised by its count after an operation has moved it.
    for (std::uint16_t i = 0; i < phrases; ++i) o.targets[i] = 5.0f + i;
    o.tags = tags;
    return make(rtaModel(o));
  }
  RecogObject* plain() { return make(kvrtest::standardModel()); }
  // Copies the tags into strings so that whole lists can be compared, with an untagged phrase
  // shown as "(none)".
  std::vector<std::string> tagsOf(const RecogObject* r) {
    char** tags = nullptr;
    std::uint32_t count = 0;
    EXPECT_EQ(kvrRecogTags(s, r, &tags, &count), 1);
    std::vector<std::string> out;
    for (std::uint32_t i = 0; i < count; ++i) out.push_back(tags[i] ? tags[i] : "(none)");
    // The list must have a null entry after its last tag, but a recogniser without phrases may
    // have no list, so the terminator is checked only when there is one.
    if (tags) {
      EXPECT_EQ(tags[count], nullptr);
    }
    return out;
  }
  std::string error() const { return kvrGetLastError(s); }
  // A pronunciation object from the sample pronunciation file; the caller destroys it.
  pronuns_t* pronun() {
    // Each call rewrites the same file name, so the objects a test makes are read one after
    // another from that path.
    const std::string path = dir.file("pronun.bin");
    EXPECT_TRUE(kvrtest::samplePronunFile().write(path));
    pronuns_t* p = kvrPronunCreateFromFile(s, path.c_str(), 0);
    EXPECT_NE(p, nullptr) << error();
    return p;
  }
  kvrtest::TempDir dir;

  kvrSession_t* s = nullptr;
  // What TearDown destroys. An entry must appear once only, and not at all when a hybrid already
  // owns it.
  std::vector<RecogObject*> owned;
};

TEST_F(RecogCombine, AddingAPlainRecogniserTagsItAfterThePhrases) {
  RecogObject* first = rta("T1\n");
  RecogObject* second = plain();
  RecogObject* out = nullptr;
  // The null tag keeps the tag the first source already has. The plain recogniser has none, so the
  // call must supply "T2" for the phrase it is turned into.
  ASSERT_EQ(kvrRecogAdd(s, &out, first, nullptr, second, "T2"), 1) << error();
  owned.push_back(out);
  EXPECT_EQ(tagsOf(out), (std::vector<std::string>{"T1", "T2"}));
  EXPECT_EQ(out->phraseTargetCounts[0], 5u);
  EXPECT_EQ(out->phraseTargetCounts[1], 3u);  // the upgraded plain recogniser's
  // The plain recogniser's single network has become the network of phrase 1, so the upgrade
  // carries its weights over.
  EXPECT_EQ(out->modelInfo->phraseNets[1]->weights[4], second->modelInfo->net->weights[4]);
  EXPECT_EQ(out->detector, nullptr);
  // The sources are unchanged.
  EXPECT_EQ(first->modelInfo->numPhrases, 1);
  // The upgrade was made for the output only: the plain source still counts no phrases.
  EXPECT_EQ(second->modelInfo->numPhrases, 0);
  EXPECT_EQ(tagsOf(first), (std::vector<std::string>{"T1"}));
}

TEST_F(RecogCombine, AddKeepsOrderFlagsAndGivenTags) {
  RecogObject* a = rta("x\ny\n", 2);
  RecogObject* b = rta("");
  // Key 0 is stored in phraseSpotFlags and key 1 in phraseAdaptFlags. Clearing a different one on
  // each phrase makes the checks below fail if the sum swaps the phrases or confuses the two
  // arrays.
  ASSERT_EQ(kvrRtaConfigSet(s, a, "y", 0, 0), 1);
  ASSERT_EQ(kvrRtaConfigSet(s, a, "x", 1, 0), 1);
  RecogObject* out = nullptr;
  ASSERT_EQ(kvrRecogAdd(s, &out, a, nullptr, b, "z"), 1) << error();
  owned.push_back(out);
  EXPECT_EQ(tagsOf(out), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(out->phraseSpotFlags[0], 1);
  EXPECT_EQ(out->phraseSpotFlags[1], 0);
  EXPECT_EQ(out->phraseAdaptFlags[0], 0);
  // The third phrase comes from b, whose flags were not touched, so it keeps the enabled state it
  // was loaded with.
  EXPECT_EQ(out->phraseSpotFlags[2], 1);
  EXPECT_EQ(out->phraseTargetCounts[1], 6u);

  // Only the second source given: it is the first, its tag replaced.
  RecogObject* single = nullptr;
  ASSERT_EQ(kvrRecogAdd(s, &single, nullptr, nullptr, b, "only"), 1) << error();
  owned.push_back(single);
  EXPECT_EQ(tagsOf(single), (std::vector<std::string>{"only"}));

  // Two plain recognisers make two phrases.
  RecogObject* pair = nullptr;
  // Both unnamed recognisers are still destroyed at the end, since plain() records them in owned.
  ASSERT_EQ(kvrRecogAdd(s, &pair, plain(), "p", plain(), "q"), 1) << error();
  owned.push_back(pair);
  EXPECT_EQ(tagsOf(pair), (std::vector<std::string>{"p", "q"}));
}

TEST_F(RecogCombine, AddRefusalsInOrder) {
  RecogObject* tagged = rta("T1\n");
  RecogObject* other = rta("T1\n");
  RecogObject* untagged = rta("");
  RecogObject* multi = rta("m1\nm2\n", 2);
  RecogObject* halfTagged = rta("h1\n", 2);
  RecogObject* p = plain();
  RecogObject* stub = kvrRecogCreateStub(s, 16000);  // nothing to upgrade from
  owned.push_back(stub);
  // Shared by the rows that pass an output pointer. It has to stay null through the whole loop, so
  // a refused call may not write a partial result to it.
  RecogObject* out = nullptr;
  // One refused call: the arguments in the order kvrRecogAdd takes them, then the error text that
  // follows the function's name.
  struct Case {
    RecogObject** output;
    const RecogObject* s1;
    const char* t1;
    const RecogObject* s2;
    const char* t2;
    const char* message;
  };
  // Each row has to meet the rules that are checked ahead of the one it is about. The stub is
  // given a new tag so that the tag rules hold and the upgrade itself fails. halfTagged has a tag
  // on its first phrase, so it does not count as untagged and is caught by the check on every
  // phrase.
  const Case cases[] = {
      {nullptr, tagged, nullptr, other, nullptr, "output pointer must not be NULL"},
      {&out, nullptr, nullptr, nullptr, nullptr, "at least one of source1 and source2 must be non-NULL"},
      {&out, untagged, nullptr, tagged, nullptr, "source1 is not tagged yet; must supply a tag"},
      {&out, p, nullptr, tagged, nullptr, "source1 is not tagged yet; must supply a tag"},
      {&out, tagged, nullptr, p, nullptr, "source2 is not tagged yet; must supply a tag"},
      {&out, multi, "t", tagged, nullptr, "cannot tag source1 because it contains multiple recognizers"},
      {&out, tagged, nullptr, multi, "t", "cannot tag source2 because it contains multiple recognizers"},
      {&out, nullptr, "t", tagged, nullptr, "cannot supply a tag to a NULL source1"},
      {&out, tagged, nullptr, nullptr, "t", "cannot supply a tag to a NULL source2"},
      {&out, tagged, nullptr, other, nullptr, "all tags must be unique"},
      {&out, tagged, nullptr, p, "T1", "all tags must be unique"},
      {&out, halfTagged, nullptr, tagged, nullptr, "all phrases must be tagged"},
      {&out, tagged, nullptr, stub, "s2", "unable to upgrade source"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Taken anew for each row, so a leak is reported under the message of the row that caused it.
    const std::int64_t before = liveBlocks();
    EXPECT_EQ(kvrRecogAdd(s, c.output, c.s1, c.t1, c.s2, c.t2), 0);
    EXPECT_EQ(error(), std::string("kvrRecogAdd failed: ") + c.message);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(liveBlocks(), before);
  }
  // Without a session there is nowhere to read an error text from, so only the return value is
  // checked.
  EXPECT_EQ(kvrRecogAdd(nullptr, &out, tagged, nullptr, nullptr, nullptr), 0);
}

TEST_F(RecogCombine, RemovingMovesTheLastPhraseIntoThePlace) {
  RecogObject* three = rta("a\nb\nc\n", 3);
  RecogObject* out = nullptr;
  // Removing index 0 of a, b, c does not shift the rest down: c moves from index 2 to index 0 and
  // b stays at 1, giving c, b. Callers may not rely on phrase indices after a removal.
  ASSERT_EQ(kvrRecogRemove(s, &out, three, "a"), 1) << error();
  owned.push_back(out);
  EXPECT_EQ(tagsOf(out), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(out->phraseTargetCounts[0], 7u);
  EXPECT_EQ(out->phraseTargetCounts[1], 6u);
  // The network has to move together with the tag and the target count, or c would be spotted with
  // the network of a.
  EXPECT_EQ(out->modelInfo->phraseNets[0]->weights[1], three->modelInfo->phraseNets[2]->weights[1]);
  ASSERT_NE(out->phraseSpeakers[0], nullptr);
  // The phrases point to one common antiData block, and the move keeps that sharing.
  EXPECT_EQ(out->phraseSpeakers[0]->antiData, out->phraseSpeakers[1]->antiData);
  // The subject keeps id 2 although its phrase now sits at index 0, so ids are not renumbered to
  // match positions.
  EXPECT_EQ(out->phraseSpeakers[0]->subjects[0].subjectId, 2);
  EXPECT_EQ(tagsOf(three), (std::vector<std::string>{"a", "b", "c"}));

  // The last phrase itself.
  RecogObject* lastGone = nullptr;
  // With the last phrase there is nothing to move into the gap, so a and b keep their places.
  ASSERT_EQ(kvrRecogRemove(s, &lastGone, three, "c"), 1) << error();
  owned.push_back(lastGone);
  EXPECT_EQ(tagsOf(lastGone), (std::vector<std::string>{"a", "b"}));
}

TEST_F(RecogCombine, RemovingTheOnlyPhraseLeavesNoPhraseArrays) {
  RecogObject* one = rta("solo\n");
  RecogObject* out = nullptr;
  ASSERT_EQ(kvrRecogRemove(s, &out, one, "solo"), 1) << error();
  owned.push_back(out);
  // With no phrases left, the per-phrase arrays are null rather than empty, so code that walks
  // them has to go by numPhrases first.
  EXPECT_EQ(out->modelInfo->numPhrases, 0);
  EXPECT_EQ(out->modelInfo->phraseNets, nullptr);
  EXPECT_EQ(out->modelInfo->phraseNames, nullptr);
  EXPECT_EQ(out->phraseSpeakers, nullptr);
  EXPECT_EQ(out->phraseSpeakerNets, nullptr);
  EXPECT_EQ(out->phraseTags, nullptr);
  EXPECT_EQ(out->phraseSpotFlags, nullptr);
  EXPECT_EQ(out->phraseTargetCounts, nullptr);
  EXPECT_TRUE(tagsOf(out).empty());
}

TEST_F(RecogCombine, RemoveRefusals) {
  RecogObject* one = rta("solo\n");
  RecogObject* p = plain();
  RecogObject* out = nullptr;
  // Taken after both recognisers exist. One comparison at the end covers all the refused calls in
  // between.
  const std::int64_t before = liveBlocks();
  EXPECT_EQ(kvrRecogRemove(s, &out, one, "other"), 0);
  EXPECT_EQ(error(), "kvrRecogRemove failed: unable to find requested tag");
  // A plain recogniser has no tags to search, so it gives the same message as an unknown tag. A
  // null tag does too.
  EXPECT_EQ(kvrRecogRemove(s, &out, p, "solo"), 0);
  EXPECT_EQ(error(), "kvrRecogRemove failed: unable to find requested tag");
  EXPECT_EQ(kvrRecogRemove(s, &out, nullptr, "solo"), 0);
  EXPECT_EQ(kvrRecogRemove(s, &out, one, nullptr), 0);
  EXPECT_EQ(error(), "kvrRecogRemove failed: unable to find requested tag");
  EXPECT_EQ(kvrRecogRemove(s, nullptr, one, "solo"), 0);
  EXPECT_EQ(error(), "kvrRecogRemove failed: output pointer must not be NULL");
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(liveBlocks(), before);
}

TEST_F(RecogCombine, TagsAreTheRecognisersOwn) {
  RecogObject* r = rta("one\ntwo\n", 2);
  char** tags = nullptr;
  std::uint32_t count = 0;
  ASSERT_EQ(kvrRecogTags(s, r, &tags, &count), 1);
  // The caller gets the recogniser's own array and not a copy, so it must not free the array or
  // use it after the recogniser is destroyed.
  EXPECT_EQ(tags, r->phraseTags);
  EXPECT_EQ(count, 2u);
  // Both outputs may be left out; the call still succeeds.
  EXPECT_EQ(kvrRecogTags(s, r, nullptr, nullptr), 1);
  EXPECT_EQ(kvrRecogTags(s, nullptr, &tags, &count), 0);
  EXPECT_EQ(error(), "kvrRecogTags failed: recognizer must not be NULL");
  // Having no phrases is not an error: the call succeeds with a count of 0.
  ASSERT_EQ(kvrRecogTags(s, plain(), &tags, &count), 1);
  EXPECT_EQ(count, 0u);
}

TEST_F(RecogCombine, PerPhraseSettingsByTag) {
  RecogObject* r = rta("one\ntwo\n", 2);
  struct Case {
    std::uint32_t key;
    std::uint32_t value;
    std::uint32_t stored;
  };
  // Keys 0 and 1 are switches, so 7 and 2 are both stored as 1. Key 2 keeps its value as given.
  // Key 3 keeps the low 16 bits, so 0x12345 becomes 0x2345.
  const Case cases[] = {{0, 0, 0}, {0, 7, 1}, {1, 0, 0}, {1, 2, 1}, {2, 11, 11}, {3, 0x12345u, 0x2345u},
                        {99, 4, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_EQ(kvrRtaConfigSet(s, r, "two", c.key, c.value), 1) << error();
    // Starts at a value no row expects, so a getter that succeeds without writing anything is
    // noticed.
    std::uint32_t got = 0xFFFFFFFFu;
    ASSERT_EQ(kvrRtaConfigGet(s, r, "two", c.key, &got), 1) << error();
    EXPECT_EQ(got, c.stored);
  }
  // The 11 came from the row with key 2. Phrase "one" still has its 5, so setting by tag reaches
  // the named phrase alone.
  EXPECT_EQ(r->phraseTargetCounts[1], 11u);
  EXPECT_EQ(r->phraseTargetCounts[0], 5u);
  // The last row, with key 99, wrote this 4, so the order of the rows matters here.
  EXPECT_EQ(r->phraseSpeakers[1]->subjects[0].maxFiles, 4u);
  EXPECT_EQ(kvrRtaConfigGet(s, r, "one", 0, nullptr), 1);

  // Disabling every phrase leaves nothing for the combined spotting decoder.
  kvrResetLastError(s);
  ASSERT_EQ(kvrRtaConfigSet(s, r, "one", 0, 0), 1);
  ASSERT_EQ(kvrRtaConfigSet(s, r, "two", 0, 0), 1);
  EXPECT_FALSE(anyPhraseEnabled(r));
  // A null search together with an empty error text means there was nothing to decode, as distinct
  // from a failure. The error was cleared beforehand so that an older text cannot hide this.
  EXPECT_EQ(searchInit(s, r, 1, "SearchCreateFromFile"), nullptr);
  EXPECT_EQ(error(), "");
}

TEST_F(RecogCombine, PerPhraseSettingRefusals) {
  RecogObject* r = rta("one\n");
  RecogObject* noSpeakers = nullptr;
  {
    RtaOptions o;
    // Gives a phrase with a tag but no speaker data, so the tag is found and key 3 then has no
    // subject to act on.
    o.speakers = false;
    o.tags = "bare\n";
    noSpeakers = make(rtaModel(o));
  }
  std::uint32_t value = 0;
  // The call is kept as a function and run inside the loop, so setter and getter rows share the
  // same checks and each error text is read right after its own call.
  struct Case {
    const char* call;
    std::function<int()> run;
    const char* message;
  };
  const Case cases[] = {
      {"kvrRtaConfigSet", [&] { return kvrRtaConfigSet(s, nullptr, "one", 0, 1); }, "recognizer must not be NULL"},
      {"kvrRtaConfigGet", [&] { return kvrRtaConfigGet(s, nullptr, "one", 0, &value); }, "recognizer must not be NULL"},
      {"kvrRtaConfigSet", [&] { return kvrRtaConfigSet(s, r, nullptr, 0, 1); }, "tag must not be NULL"},
      {"kvrRtaConfigGet", [&] { return kvrRtaConfigGet(s, r, nullptr, 0, &value); }, "tag must not be NULL"},
      {"kvrRtaConfigSet", [&] { return kvrRtaConfigSet(s, r, "two", 0, 1); }, "requested tag not found in recognizer"},
      {"kvrRtaConfigGet", [&] { return kvrRtaConfigGet(s, r, "two", 0, &value); },
       "requested tag not found in recognizer"},
      {"kvrRtaConfigSet", [&] { return kvrRtaConfigSet(s, plain(), "one", 0, 1); },
       "requested tag not found in recognizer"},
      {"kvrRtaConfigSet", [&] { return kvrRtaConfigSet(s, noSpeakers, "bare", 3, 1); },
       "requested tag has no speaker subject"},
      {"kvrRtaConfigGet", [&] { return kvrRtaConfigGet(s, noSpeakers, "bare", 3, &value); },
       "requested tag has no speaker subject"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.run(), 0);
    EXPECT_EQ(error(), std::string(c.call) + " failed: " + c.message);
  }
}

TEST_F(RecogCombine, HybridOwnsTheJoinedRecognisers) {
  RecogObject* a = plain();
  RecogObject* b = plain();
  RecogObject* c = plain();
  owned.clear();  // the hybrid owns them from here on
  char* wordsA[] = {const_cast<char*>("yes")};
  char* pronA[] = {const_cast<char*>("y eh s")};
  char** words[] = {wordsA, nullptr, nullptr};
  char** prons[] = {pronA, nullptr, nullptr};
  // Only the first recogniser has words, so the null lists of the other two go with a count of 0.
  const std::uint16_t counts[] = {1, 0, 0};
  RecogObject* recogs[] = {a, b, c};
  RecogObject* hybrid = nullptr;
  int marker = 0;
  // Not a real object, only a non-null value that must not be followed. It shows that the call
  // sets the output to null when no pronunciation objects are given.
  pronuns_t* pronun = reinterpret_cast<pronuns_t*>(&marker);
  ASSERT_EQ(kvrRecogCreateHybrid(s, recogs, nullptr, 3, words, prons, counts, &hybrid, &pronun), 1) << error();
  // The hybrid is no new object: it is the first recogniser, which lists itself as entry 0 and the
  // others after it.
  EXPECT_EQ(hybrid, a);
  EXPECT_EQ(pronun, nullptr);
  ASSERT_EQ(a->numSubRecogs, 3);
  EXPECT_EQ(a->subRecogs[0], a);
  EXPECT_EQ(a->subRecogs[1], b);
  EXPECT_EQ(a->subRecogs[2], c);
  // The word and pronunciation lists are kept by address, so these arrays have to outlive the
  // hybrid.
  EXPECT_EQ(a->hybridWords, wordsA);
  EXPECT_EQ(a->hybridPronuns, pronA);
  EXPECT_EQ(a->numHybrid, 1);
  EXPECT_EQ(b->numHybrid, 0);
  kvrRecogDestroy(hybrid);  // the sanitizer build sees a leak or double free otherwise
}

TEST_F(RecogCombine, HybridRefusals) {
  RecogObject* a = plain();
  RecogObject* b = plain();
  RecogObject* pairAB[] = {a, b};
  RecogObject* withNull[] = {a, nullptr};
  RecogObject* nullFirst[] = {nullptr, a};
  RecogObject* twice[] = {a, a};
  RecogObject* out = nullptr;
  pronuns_t* nullPronun[] = {nullptr, nullptr};
  pronuns_t* pa = pronun();
  pronuns_t* pb = pronun();
  pronuns_t* pc = pronun();
  pronuns_t* pronunTwice[] = {pc, pc};
  pronuns_t* joined[] = {pa, pb};
  // From here pa is a hybrid that owns pb, so only pa and pc are destroyed at the end.
  pronun_joinHybrid(joined, 2);
  // The hybrid stands second, so the check has to look past the first entry.
  pronuns_t* alreadyHybrid[] = {pb, pa};
  struct Case {
    RecogObject** recogs;
    std::uint16_t n;
    pronuns_t** pronuns;
    const char* message;
  };
  const Case cases[] = {
      {pairAB, 1, nullptr, "Hybrid count must be greater than one"},
      {nullptr, 2, nullptr, "Recog object list not specified"},
      {nullFirst, 2, nullptr, "Recognition object is NULL"},
      {withNull, 2, nullptr, "Recognition object is NULL"},
      {twice, 2, nullptr, "Recognition object is listed twice"},
      {pairAB, 2, pronunTwice, "Pronunciation object is listed twice"},
      {pairAB, 2, alreadyHybrid, "Pronunciation object is already hybrid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(kvrRecogCreateHybrid(s, c.recogs, c.pronuns, c.n, nullptr, nullptr, nullptr, &out, nullptr), 0);
    EXPECT_EQ(error(), std::string("kvrkvrRecogCreateHybrid failed: ") + c.message);
    EXPECT_EQ(out, nullptr);
    // An unjoined recogniser counts itself, so 1 means that the refused call joined nothing.
    EXPECT_EQ(a->numSubRecogs, 1);
  }
  // A NULL first pronunciation object: refused once the recognisers are joined.
  EXPECT_EQ(kvrRecogCreateHybrid(s, pairAB, nullPronun, 2, nullptr, nullptr, nullptr, &out, nullptr), 0);
  EXPECT_EQ(error(), "kvrkvrRecogCreateHybrid failed: Pronunciation object is NULL");
  // The call returned 0, yet the output is set and a already owns b. Destroying both from owned
  // would free b twice.
  EXPECT_EQ(out, a);
  EXPECT_EQ(a->numSubRecogs, 2);
  // A hybrid cannot be joined again.
  RecogObject* again[] = {plain(), a};
  // plain() has just put the fresh recogniser at the end of owned. It is taken out because the
  // test destroys it by hand.
  owned.pop_back();
  RecogObject* fresh = again[0];
  EXPECT_EQ(kvrRecogCreateHybrid(s, again, nullptr, 2, nullptr, nullptr, nullptr, &out, nullptr), 0);
  EXPECT_EQ(error(), "kvrkvrRecogCreateHybrid failed: Recognition object is already hybrid");
  kvrRecogDestroy(fresh);
  owned = {a};  // b belongs to the hybrid a
  kvrPronunDestroy(pa);  // and pb to pa
  kvrPronunDestroy(pc);
}

TEST_F(RecogCombine, HybridHandsThePronunciationObjectsToTheFirst) {
  RecogObject* a = plain();
  RecogObject* b = plain();
  RecogObject* c = plain();
  owned.clear();
  // Counted after the recognisers and before the pronunciation objects, so the later comparison
  // measures the latter together with what the join allocates.
  const std::int64_t before = liveBlocks();
  pronuns_t* pa = pronun();
  pronuns_t* pb = pronun();
  pronuns_t* pronuns[] = {pa, pb, nullptr};
  RecogObject* recogs[] = {a, b, c};
  RecogObject* hybrid = nullptr;
  pronuns_t* out = nullptr;
  ASSERT_EQ(kvrRecogCreateHybrid(s, recogs, pronuns, 3, nullptr, nullptr, nullptr, &hybrid, &out), 1) << error();
  EXPECT_EQ(hybrid, a);
  EXPECT_EQ(out, pa);
  // The count covers the null third entry too, so code that walks the list has to expect null
  // after the first place.
  ASSERT_EQ(pa->furtherCount, 3);
  EXPECT_EQ(pa->further[0], pa);
  EXPECT_EQ(pa->further[1], pb);
  EXPECT_EQ(pa->further[2], nullptr);
  EXPECT_EQ(pb->furtherCount, 1);
  kvrPronunDestroy(out);  // pb goes with it
  EXPECT_EQ(liveBlocks(), before + 1);  // what is left is the hybrid's list of recognisers
  kvrRecogDestroy(hybrid);
}

}  // namespace
}  // namespace kvr
