/*
 * Builds search files in memory, loads them for hand-made recognisers and checks decoder choice,
 * saving, tags, binding and reset. SearchBuilder yields tables, searchRecord() wraps them into
 * container bytes, and the fixture's load() passes these to the engine and owns the result. A
 * search is first created against one recogniser and then bound with kvrRecogInit, which may be a
 * different one; several refusals depend on that split. Searches for adaptation phrases hold one
 * sub-search per phrase, matched by tag at binding. The last fixture repeats the main path with a
 * recogniser read from a model file.
 */
#include "recog/search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "acoustic/names.h"
#include "acoustic/resample.h"
#include "core/bytes.h"
#include "core/container.h"
#include "core/fixed.h"
#include "core/heap.h"
#include "core/session.h"
#include "recog/csearch.h"
#include "recog/fastsearch.h"
#include "recog/generalsearch.h"
#include "recog/recog.h"
#include "support/model_builder.h"
#include "support/names_builder.h"
#include "support/search_builder.h"
#include "support/temp_dir.h"

namespace kvr {
namespace {

using Bytes = std::vector<std::uint8_t>;
using kvrtest::SearchBuilder;
using kvrtest::SearchLayout;
using kvrtest::SearchTables;

// ---- container bytes made by hand -------------------------------------------

void appendBE32(Bytes& b, std::uint32_t v) {
  // The shift runs 24, 16, 8, 0, so the highest byte comes first: 300 is written as 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}

// One record: length (2 + name + body), the name, NUL, line feed, the body.
Bytes record(const std::string& name, const Bytes& body) {
  // The length does not count its own four bytes, while the 2 stands for the NUL and the line feed
  // after the name. A "raw" record with four data bytes has a body of 8, so the length is 2 + 3 +
  // 8 = 13 and the record takes 17 bytes.
  Bytes b;
  appendBE32(b, static_cast<std::uint32_t>(2 + name.size() + body.size()));
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(0);
  b.push_back('\n');
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// A `raw` record: its byte count, then the bytes.
Bytes rawRecord(const Bytes& data) {
  // The data count repeats what the record length already implies, so both must change together
  // when a test alters the data.
  Bytes body;
  appendBE32(body, static_cast<std::uint32_t>(data.size()));
  body.insert(body.end(), data.begin(), data.end());
  return record("raw", body);
}
// No NUL is added after the text. A test that needs one, as in the tag record the engine writes,
// has to put it in the string itself.
Bytes rawText(const std::string& text) { return rawRecord(Bytes(text.begin(), text.end())); }

Bytes searchRecord(const SearchTables& t, SearchLayout layout = SearchLayout::kC14) {
  return record(kvrtest::searchLayoutName(layout), kvrtest::writeSearchBody(t, layout));
}

// Files are put together by adding records from left to right, and their order matters to the
// loader: compiled searches, then the parameter pair, then the tags.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Little-endian float bytes, written out by hand so the test does not trust
// the engine's own byte helpers.
const Bytes kQuarterLE = {0x00, 0x00, 0x80, 0x3E};     // 0.25f
const Bytes kThreeHundredLE = {0x00, 0x00, 0x96, 0x43};  // 300.0f

// ---- searches --------------------------------------------------------------

// Models 0 and 1 belong to the network (two outputs), 2..4 are garbage, any and nota.
constexpr std::uint16_t kNetOutputs = 2;
constexpr std::uint16_t kModels = kNetOutputs + 3;

// Two states in a row, model 0 then model 1, with the word "yes" on the second. The exit weight
// matters when a spotting search is bound: with one, modes 0 to 4 are turned into 3 or 4; without
// one, the requested mode stays. No signature is set here, so tests about a mismatch call setNets
// themselves.
SearchBuilder chain(bool spotting, bool exitWeight) {
  SearchBuilder b;
  b.setModelCount(kModels);
  b.setSpotting(spotting);
  const auto yes = b.word("yes");
  const auto p = b.state(0, 1, 5), q = b.state(1, 1, 5);
  b.link(p, q);
  b.toWord(q, yes);
  b.entry(p, -100);
  b.exit(q, exitWeight ? 3 : 0);
  return b;
}

// A general search (no entryScores) over two words, checked against `crc`.
SearchTables generalTables(std::uint32_t crc, float framePeriod = 10.0f) {
  // One first state branches to two that end in "one" and "two"; both of these use model 1. There
  // are three states in all, which is the number behind the kept-audio limit checked in the
  // binding test. The signature must be that of the recogniser's names object, or the load is
  // refused.
  SearchBuilder b;
  b.setModelCount(kModels);
  const auto one = b.word("one"), two = b.word("two");
  const auto p = b.state(0), q = b.state(1), r = b.state(1);
  b.link(p, q);
  b.link(p, r);
  b.toWord(q, one);
  b.toWord(r, two);
  b.entry(p);
  b.exit(q);
  b.exit(r);
  b.setNets({0}, {crc});
  b.setFramePeriod(framePeriod);
  return b.tables();
}

// With the default arguments this matches a recogniser made from the default RecogShape, so a test
// passes just the value it wants to differ.
SearchTables spottingTables(bool exitWeight = true, float framePeriod = 10.0f) {
  SearchBuilder b = chain(true, exitWeight);
  b.setFramePeriod(framePeriod);
  return b.tables();
}

// ---- recognisers made by hand ----------------------------------------------

struct RecogShape {
  // The defaults describe a plain recogniser that accepts the searches above. Changing one field
  // gives a recogniser that is refused for one reason: a 16 ms frame shift for its frame rate, a
  // third network output for its model count.
  float frameShiftMs = 10.0f;
  std::uint16_t netOutputs = kNetOutputs;
  std::uint16_t phrases = 0;
  std::vector<std::string> tags = {};  // per phrase, "" for none
  bool spotEnabled = false;
};

// A recogniser holding just what search creation and binding read: front-end
// constants (frame shift), a network (its output count), the sample names
// object, model values, base penalties and the adaptation-phrase bookkeeping.
RecogObject* makeRecog(kvrSession_t* s, const RecogShape& shape = {}) {
  // Without phrases the recogniser gets a network and a names object; with phrases it gets tags
  // and enable flags in their place. An adaptation recogniser made here can therefore load and
  // bind searches while its phrases stay disabled, but it has nothing to combine an enabled phrase
  // with. The parts are allocated on the engine's heap and hang on the recogniser, and the tests
  // release them through kvrRecogDestroy.
  RecogObject* r = kvrRecogCreateStub(s, 16000);
  RecogModelInfo* m = r->modelInfo;
  m->featConst = DBNew<mfccdd_iconstant5>();
  m->featConst->frameShiftMs = shape.frameShiftMs;
  m->featDim = 39;
  m->earlyLeave = 0.5f;
  m->defaultSpotParam = 0.75f;
  m->garbagePenalty = -11;
  m->anyPenalty = -22;
  m->notaPenalty = -33;
  m->numPhrases = shape.phrases;
  r->numSubRecogs = 1;
  r->delayMs = kPhrasespotDelayAsap;
  r->keepCepstralMean = 1;
  r->keepDetectorAverages = 1;
  if (shape.phrases == 0) {
    m->net = DBNew<nn_cnnC>();
    m->net->dims[0] = 40;
    m->net->dims[2] = shape.netOutputs;
    m->names = kvrtest::makeSampleNames();
  } else {
    // One slot more than there are phrases. An empty tag is skipped by the loop, so its slot stays
    // as allocated and the phrase counts as untagged, which is what the "Not all recognizers are
    // tagged" refusal needs.
    r->phraseTags = DBAllocArray<char*>(shape.phrases + 1u);
    for (std::size_t i = 0; i < shape.tags.size(); ++i)
      if (!shape.tags[i].empty()) r->phraseTags[i] = dupText(shape.tags[i].c_str());
    r->phraseSpotFlags = DBAllocArray<std::uint8_t>(shape.phrases);
    std::memset(r->phraseSpotFlags, shape.spotEnabled ? 1 : 0, shape.phrases);
  }
  return r;
}

// Holds a session, one plain recogniser and whatever further searches and recognisers a test makes
// through load(), keep() and another(). Those are destroyed in TearDown, so a test that destroys a
// search by hand must create it without load(), or it would be freed twice.
class Searches : public ::testing::Test {
 protected:
  void SetUp() override {
    s = kvrSessionCreate();
    recog = makeRecog(s);
    // The signature of the names object. General searches carry it and are compared with it on
    // load; crc + 1 and crc ^ 1 stand for another model.
    crc = Descript3_crc(recog->modelInfo->names);
  }
  // The session goes last, since the searches and recognisers were created through it.
  void TearDown() override {
    for (SearchObject* o : owned) kvrSearchDestroy(o);
    for (RecogObject* r : recogs) kvrRecogDestroy(r);
    kvrRecogDestroy(recog);
    kvrSessionDestroy(s);
  }
  // Accepts null, so a creation call can be wrapped directly and its failure still reaches the
  // caller. Kept searches live until TearDown, which lets a test hold pointers into several of
  // them at once.
  SearchObject* keep(SearchObject* o) {
    if (o) owned.push_back(o);
    return o;
  }
  RecogObject* another(const RecogShape& shape) {
    recogs.push_back(makeRecog(s, shape));
    return recogs.back();
  }
  // The session's text is cleared first, so error() afterwards speaks of this load and not of an
  // earlier call. A null recogniser selects the fixture's own. The stream points at the caller's
  // bytes and is used during the call alone.
  SearchObject* load(const Bytes& bytes, RecogObject* r = nullptr, std::uint16_t nbest = 1) {
    kvrtest::MemoryStream m{bytes.data(), bytes.size()};
    kvrResetLastError(s);
    return keep(kvrSearchCreateFromFunc(s, r ? r : recog, kvrtest::memoryRead, &m, nbest));
  }
  std::string error() { return kvrGetLastError(s); }
  // Reuses one path, so a second call overwrites the first file; the bytes are read back at once
  // and the comparison works on the returned copy.
  Bytes saved(const SearchObject* o) {
    const std::string path = dir.file("saved.bin");
    EXPECT_EQ(kvrSearchSaveToFile(s, o, path.c_str()), 1) << error();
    return kvrtest::readFile(path);
  }
  // kvrObjWrite reports success with 0, unlike the kvrSearch calls, which return 1. The list is
  // destroyed here, so the caller must not use it again.
  Bytes written(ObjListNode* list) {
    const std::string path = dir.file("list.bin");
    EXPECT_NE(list, nullptr) << error();
    EXPECT_EQ(kvrObjWrite(s, list, path.c_str()), 0) << error();
    objListDestroy(s, list);
    return kvrtest::readFile(path);
  }
  // A tagged search of one sub-search per tag, each a spotting chain.
  SearchObject* tagged(const std::vector<std::string>& tags) {
    // Grows the result one tag at a time: for {"a", "b"} the first round has no source1 and gives
    // [a], the second adds to that and gives [a, b]. kvrSearchAdd makes a new object each time, so
    // the intermediate ones are kept for TearDown too. An empty list of tags returns null.
    SearchObject* acc = nullptr;
    for (const auto& tag : tags) {
      SearchObject* one = load(searchRecord(spottingTables()));
      SearchObject* out = nullptr;
      EXPECT_EQ(kvrSearchAdd(s, &out, acc, nullptr, one, tag.c_str()), 1) << error();
      acc = keep(out);
    }
    return acc;
  }

  kvrSession_t* s = nullptr;
  RecogObject* recog = nullptr;
  std::uint32_t crc = 0;
  std::vector<SearchObject*> owned;
  std::vector<RecogObject*> recogs;
  kvrtest::TempDir dir;
};

// A search without a tag array and a search with a missing entry both show as "<null>", so
// untagged sub-searches can be compared as plain text.
std::vector<std::string> tagsOf(const SearchObject* o) {
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < o->numSubSearches; ++i) out.push_back(o->tags && o->tags[i] ? o->tags[i] : "<null>");
  return out;
}

// ---- loading and saving ------------------------------------------------------

TEST_F(Searches, SpottingAndGeneralFilesPickTheirDecoderAndSaveByteForByte) {
  // The two files differ in which decoder they need. Just one of fast and general may be set
  // afterwards, and saving has to give back the input bytes, so nothing is lost or reordered
  // between loading and writing.
  struct Case {
    const char* what;
    SearchTables tables;
    bool spotting;
  };
  const Case cases[] = {{"spotting", spottingTables(), true}, {"general", generalTables(crc), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes file = searchRecord(c.tables);
    SearchObject* o = load(file);
    ASSERT_NE(o, nullptr) << error();
    EXPECT_EQ(o->fast != nullptr, c.spotting);
    EXPECT_EQ(o->general != nullptr, !c.spotting);
    EXPECT_EQ(o->numSubSearches, 0);
    EXPECT_EQ(o->shared, 0u);
    EXPECT_EQ(o->garbagePenalty, -11);
    EXPECT_EQ(o->anyPenalty, -22);
    EXPECT_EQ(o->notaPenalty, -33);
    EXPECT_EQ(saved(o), file);
    // And the saved file loads to an equal search.
    SearchObject* again = load(saved(o));
    ASSERT_NE(again, nullptr) << error();
    EXPECT_EQ(saved(again), file);
  }
}

TEST_F(Searches, DestroyingASearchWhoseDecoderTracksPhoneMarks) {
  // The decoder reads its compiled search while it frees its tracking
  // arrays, so the search must outlive it (the sanitizer build checks).
  SearchBuilder b = chain(true, true);
  // This flag makes the decoder switch on its tracking mode, checked below through modeFlags.
  // Without it there would be no tracking arrays to free and the test would show nothing.
  b.setFlags(2);
  const Bytes file = searchRecord(b.tables());
  kvrtest::MemoryStream m{file.data(), file.size()};
  // Created without load(), because the search is destroyed by hand at the end of the test and
  // must not be in the fixture's list as well.
  SearchObject* o = kvrSearchCreateFromFunc(s, recog, kvrtest::memoryRead, &m, 1);
  ASSERT_NE(o, nullptr) << error();
  EXPECT_NE(o->fast->modeFlags & kModeTracking, 0);
  kvrSearchDestroy(o);
}

TEST_F(Searches, OlderLayoutsAreConvertedOnLoad) {
  SearchTables spot = spottingTables();
  SearchTables general = generalTables(crc);
  // The older layouts lack aux and the nota map; a C12 general search gets the
  // identity map over its words.
  SearchTables generalAsC14 = general;
  generalAsC14.notaMap = {0, 1};
  struct Case {
    SearchLayout layout;
    const SearchTables* stored;
    const SearchTables* expected;
  };
  // Saving writes the newest layout whatever was read, so the expected bytes come from
  // searchRecord() with its default. The C13 rows need no change in the tables. The C12 general
  // row gains the map {0, 1} for its two words "one" and "two".
  const Case cases[] = {{SearchLayout::kC13, &spot, &spot},
                        {SearchLayout::kC13, &general, &general},
                        {SearchLayout::kC12, &general, &generalAsC14}};
  for (const Case& c : cases) {
    SCOPED_TRACE(kvrtest::searchLayoutName(c.layout));
    SearchObject* o = load(searchRecord(*c.stored, c.layout));
    ASSERT_NE(o, nullptr) << error();
    EXPECT_EQ(saved(o), searchRecord(*c.expected));
  }
}

TEST_F(Searches, TheRawPairIsLittleEndianOnEveryHost) {
  const Bytes file = searchRecord(generalTables(crc)) + rawRecord(kQuarterLE + kThreeHundredLE);
  SearchObject* o = load(file);
  ASSERT_NE(o, nullptr) << error();
  // The first float is the spot parameter, which reaches the decoder as a base-independent check
  // against log32(0.25); the second is the delay, stored in the recogniser as whole milliseconds.
  EXPECT_EQ(recog->delayMs, 300);
  EXPECT_EQ(o->general->overstayPenalty, log32(0.25));

  // searchToObjects writes the same hand-made bytes back.
  SearchObject* spot = load(searchRecord(spottingTables()));
  ASSERT_NE(spot, nullptr);
  EXPECT_EQ(written(searchToObjects(s, spot, 0.25f, 300.0f)),
            searchRecord(spottingTables()) + rawRecord(kQuarterLE + kThreeHundredLE));
}

TEST_F(Searches, SpotParameterDefaultsAndTheFourByteRecord) {
  // Without a raw pair: 0.05 for spotting searches, the model's default otherwise.
  SearchObject* spot = load(searchRecord(spottingTables()));
  ASSERT_NE(spot, nullptr) << error();
  EXPECT_EQ(spot->fast->overstayPenalty, log32(0.05f));
  SearchObject* general = load(searchRecord(generalTables(crc)));
  ASSERT_NE(general, nullptr) << error();
  EXPECT_EQ(general->general->overstayPenalty, log32(0.75f));
  // Four bytes: the spot parameter alone, the delay stays.
  recog->delayMs = 1234;
  // The previous load could not show whether four bytes leave the delay alone, so a distinctive
  // value, 1234, is put in first and must still be there afterwards.
  SearchObject* four = load(searchRecord(spottingTables()) + rawRecord(kQuarterLE));
  ASSERT_NE(four, nullptr) << error();
  EXPECT_EQ(four->fast->overstayPenalty, log32(0.25));
  EXPECT_EQ(recog->delayMs, 1234);
}

// The fraction is cut off, so 250.9 gives 250, and values outside 16 bits stop at 0 or 65535. Not
// a number gives 0. The limits must be applied before the conversion, since C++ leaves the cast of
// such a float to an integer undefined.
TEST_F(Searches, TheDelayConvertsWithSaturation) {
  struct Case {
    float delay;
    std::uint16_t expected;
  };
  const Case cases[] = {{250.9f, 250},
                        {1e9f, 65535},
                        {-5.0f, 0},
                        {std::numeric_limits<float>::quiet_NaN(), 0},
                        {std::numeric_limits<float>::infinity(), 65535}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay);
    std::uint8_t bytes[8];
    putLEf32(bytes, 0.25f);
    putLEf32(bytes + 4, c.delay);
    ASSERT_NE(load(searchRecord(generalTables(crc)) + rawRecord(Bytes(bytes, bytes + 8))), nullptr) << error();
    EXPECT_EQ(recog->delayMs, c.expected);
  }
}

// A parameter record alone is accepted and gives an object with neither decoder. The refusal table
// uses such an object for the saving and phrase queries that need search data.
TEST_F(Searches, AFileWithoutCompiledSearchesGivesASearchWithoutDecoder) {
  SearchObject* o = load(rawRecord(kQuarterLE + kThreeHundredLE));
  ASSERT_NE(o, nullptr) << error();
  EXPECT_EQ(o->fast, nullptr);
  EXPECT_EQ(o->general, nullptr);
  EXPECT_EQ(error(), "");
}

// Zero is taken as one result. The upper limit is 5; the refusal table covers 6.
TEST_F(Searches, NbestUpToFiveIsAcceptedAndZeroMeansOne) {
  for (std::uint16_t nbest : {0, 1, 5}) {
    SearchObject* o = load(searchRecord(generalTables(crc)), recog, nbest);
    ASSERT_NE(o, nullptr) << error();
    EXPECT_EQ(o->general->nbest, nbest ? nbest : 1);
  }
}

TEST_F(Searches, CreatingFromAFileReadsThePath) {
  const std::string path = dir.file("search.bin");
  kvrtest::writeFile(path, searchRecord(spottingTables()));
  SearchObject* o = keep(kvrSearchCreateFromFile(s, recog, path.c_str(), 1));
  ASSERT_NE(o, nullptr) << error();
  EXPECT_NE(o->fast, nullptr);
  EXPECT_EQ(kvrSearchCreateFromFile(nullptr, recog, path.c_str(), 1), nullptr);
}

// ---- adaptation phrases and tags ---------------------------------------------

TEST_F(Searches, TagsAreSplitInsideTheRecord) {
  RecogObject* rta = another({.phrases = 3});
  const Bytes searches = searchRecord(spottingTables()) + searchRecord(spottingTables()) +
                         searchRecord(spottingTables());
  const Bytes pair = rawRecord(kQuarterLE + kThreeHundredLE);
  struct Case {
    const char* what;
    Bytes tagRecord;
    std::vector<std::string> tags;
  };
  // Blank lines are skipped, a NUL ends the text early, and the end of the record closes a last
  // tag that has no line feed. Missing tags leave null entries and surplus ones are dropped, so
  // the load succeeds in these rows. Untagged phrases are refused later, at binding. The array has
  // a fourth, null entry after the three phrases.
  const Case cases[] = {
      {"as written", rawRecord({'a', '\n', 'b', 'b', '\n', 'c', '\n', 0}), {"a", "bb", "c"}},
      {"last tag runs to the end", rawText("a\n\nbb\nc"), {"a", "bb", "c"}},
      {"leading and doubled line feeds", rawText("\n\na\n\n\nbb\nc\n"), {"a", "bb", "c"}},
      {"fewer tags", rawText("a\n"), {"a", "<null>", "<null>"}},
      {"more tags than phrases", rawText("a\nbb\nc\nd\n"), {"a", "bb", "c"}},
      {"a NUL ends the text", rawRecord({'a', '\n', 0, 'x', '\n'}), {"a", "<null>", "<null>"}},
      {"empty record", rawRecord({}), {"<null>", "<null>", "<null>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SearchObject* o = load(searches + pair + c.tagRecord, rta);
    ASSERT_NE(o, nullptr) << error();
    EXPECT_EQ(o->numSubSearches, 3);
    EXPECT_EQ(tagsOf(o), c.tags);
    EXPECT_EQ(o->tags[3], nullptr);
    // The recogniser borrows the sub-searches only once they are bound, so
    // that destroying the search unbound leaves it nothing dangling.
    EXPECT_EQ(rta->phraseSearches, nullptr);
    EXPECT_EQ(rta->spotParam, 0.25f);
    EXPECT_EQ(rta->delayMs, 300);
  }
}

TEST_F(Searches, AdaptationFilesSaveWithTheirRawRecordsByteForByte) {
  RecogObject* rta = another({.phrases = 2});
  // The two sub-searches differ in their exit weight, so swapping them on the way would change the
  // bytes. The tag text needs its closing NUL here because the engine writes one, and the
  // comparison covers the whole file.
  const Bytes file = searchRecord(spottingTables()) + searchRecord(spottingTables(false)) +
                     rawRecord(kQuarterLE + kThreeHundredLE) + rawText(std::string("u1\nu2\n") + '\0');
  SearchObject* o = load(file, rta);
  ASSERT_NE(o, nullptr) << error();
  EXPECT_EQ(o->fast, nullptr);  // no phrase is enabled: nothing to combine
  // The spot parameter and the delay are arguments of searchToObjects, so the test passes the same
  // 0.25 and 300 that the file carried in order to get equal bytes.
  EXPECT_EQ(written(searchToObjects(s, o, 0.25f, 300.0f)), file);
  // A clone saves the same.
  SearchObject* c = nullptr;
  ASSERT_EQ(kvrSearchClone(s, &c, o), 1) << error();
  keep(c);
  EXPECT_EQ(written(searchToObjects(s, c, 0.25f, 300.0f)), file);
}

// The recogniser made by hand has no names objects or networks for its
// phrases: an enabled phrase cannot be combined.
TEST_F(Searches, AnEnabledPhraseWithoutItsModelCannotBeCombined) {
  RecogObject* rta = another({.phrases = 1, .tags = {"u1"}, .spotEnabled = true});
  SearchObject* o = load(searchRecord(spottingTables()) + rawRecord(kQuarterLE) + rawText("u1\n"), rta);
  // Creation still returns an object, although combining failed and left a text. The failure
  // becomes final at binding, where kvrRecogInit tries again, returns 0 with the same text and
  // binds no decoder.
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->fast, nullptr);
  EXPECT_EQ(rta->rtaDecoder, nullptr);
  EXPECT_EQ(error(), "kvrSearchCreateFromFile failed: Unable to initialize search");
  EXPECT_EQ(kvrRecogInit(s, rta, o, 3), 0);
  EXPECT_EQ(error(), "kvrSearchCreateFromFile failed: Unable to initialize search");
  EXPECT_EQ(rta->boundFast, nullptr);
}

TEST_F(Searches, TagsAndPhrasesQueries) {
  SearchObject* t = tagged({"x", "y"});
  char** tags = nullptr;
  std::uint16_t count = 0;
  ASSERT_EQ(kvrSearchTags(s, t, &tags, &count), 1);
  // The tag array still belongs to the search, so the caller must not free it, and it is gone once
  // the search is destroyed. The phrase array below is different: it is newly allocated and handed
  // over.
  EXPECT_EQ(tags, t->tags);  // the search's own array
  EXPECT_EQ(count, 2);
  EXPECT_EQ(kvrSearchTags(s, t, nullptr, nullptr), 1);

  SearchObject* general = load(searchRecord(generalTables(crc)));
  char** phrases = nullptr;
  // The result is one block with two text pointers, a null pointer and then the texts, so the
  // first text starts 3 x sizeof(char*) bytes in. A single kvrFree releases it; freeing a text on
  // its own would be wrong.
  ASSERT_EQ(kvrSearchPhrases(s, general, &phrases, &count), 1);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(phrases[0], "one");
  EXPECT_STREQ(phrases[1], "two");
  EXPECT_EQ(phrases[2], nullptr);
  // One block: the texts follow the pointers.
  EXPECT_EQ(reinterpret_cast<std::uint8_t*>(phrases[0]), reinterpret_cast<std::uint8_t*>(phrases) + 3 * sizeof(char*));
  kvrFree(phrases);

  // A grammar without words is valid. Its phrase query succeeds with a count of 0 and an array
  // holding just the closing null, which still has to be freed.
  SearchBuilder none;
  none.setModelCount(kModels);
  const auto p = none.state(0);
  none.entry(p);
  none.exit(p);
  none.setNets({0}, {crc});
  SearchObject* empty = load(searchRecord(none.tables()));
  ASSERT_NE(empty, nullptr) << error();
  ASSERT_EQ(kvrSearchPhrases(s, empty, &phrases, &count), 1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(phrases[0], nullptr);
  kvrFree(phrases);
  EXPECT_EQ(kvrSearchPhrases(s, empty, nullptr, nullptr), 1);
}

// ---- clone, add, remove ----------------------------------------------------

TEST_F(Searches, AddingAnUntaggedSearchWithATagMakesOneSubSearch) {
  SearchObject* spot = load(searchRecord(spottingTables()));
  SearchObject* out = nullptr;
  // The arguments are source1, its tag, source2, its tag. Source1 may be null, and here source2
  // alone becomes the result. The result has no decoder of its own, as tagged sub-searches are
  // combined when they are bound. It copies the compiled search, so the two objects can be
  // destroyed independently.
  ASSERT_EQ(kvrSearchAdd(s, &out, nullptr, nullptr, spot, "t2"), 1) << error();
  keep(out);
  EXPECT_EQ(out->numSubSearches, 1);
  EXPECT_EQ(tagsOf(out), std::vector<std::string>{"t2"});
  EXPECT_EQ(out->tags[1], nullptr);
  EXPECT_EQ(out->fast, nullptr);
  EXPECT_EQ(out->general, nullptr);
  EXPECT_NE(out->subSearches[0], spot->fast->search);  // a deep copy
  EXPECT_EQ(out->garbagePenalty, -11);
  // The source is unchanged.
  EXPECT_EQ(spot->numSubSearches, 0);
  EXPECT_EQ(spot->tags, nullptr);
}

TEST_F(Searches, AddingJoinsSubSearchesInOrderAndRetagsASingleOne) {
  SearchObject* ab = tagged({"a", "b"});
  SearchObject* c = tagged({"c"});
  SearchObject* out = nullptr;
  // A tag given for a source with one sub-search replaces the old one, so "c" appears as "z" in
  // the result while the source keeps "c". Source1's sub-searches come first.
  ASSERT_EQ(kvrSearchAdd(s, &out, ab, nullptr, c, "z"), 1) << error();
  keep(out);
  EXPECT_EQ(tagsOf(out), (std::vector<std::string>{"a", "b", "z"}));
  EXPECT_EQ(out->tags[3], nullptr);
  EXPECT_EQ(tagsOf(c), std::vector<std::string>{"c"});
}

TEST_F(Searches, RemovingMovesTheLastSubSearchIntoThePlace) {
  SearchObject* abc = tagged({"a", "b", "c"});
  const searchfC* third = abc->subSearches[2];
  SearchObject* out = nullptr;
  // The gap is filled from the end: [a, b, c] without a is [c, b], not [b, c]. Positions are
  // therefore not stable across a removal, and sub-searches should be looked up by tag. The source
  // keeps its three entries because the result is a copy.
  ASSERT_EQ(kvrSearchRemove(s, &out, abc, "a"), 1) << error();
  keep(out);
  EXPECT_EQ(tagsOf(out), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(out->tags[2], nullptr);
  EXPECT_NE(out->subSearches[0], third);
  // The copies are equal to what they copy.
  SearchObject* one = nullptr;
  ASSERT_EQ(kvrSearchRemove(s, &one, out, "b"), 1);
  keep(one);
  SearchObject* none = nullptr;
  // Removing the last sub-search is allowed and leaves an empty tag list that still has its
  // closing null.
  ASSERT_EQ(kvrSearchRemove(s, &none, one, "c"), 1);
  keep(none);
  EXPECT_EQ(none->numSubSearches, 0);
  EXPECT_EQ(none->tags[0], nullptr);
  EXPECT_EQ(tagsOf(abc), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(Searches, CloneCopiesSubSearchesAndTags) {
  SearchObject* ab = tagged({"a", "b"});
  SearchObject* c = nullptr;
  ASSERT_EQ(kvrSearchClone(s, &c, ab), 1) << error();
  keep(c);
  EXPECT_EQ(tagsOf(c), (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(c->tags, ab->tags);
  EXPECT_NE(c->subSearches[0], ab->subSearches[0]);
  // The pointers differ but the written bytes agree. The parameters 1 and 2 are arbitrary; they
  // merely have to be the same for both sides.
  EXPECT_EQ(written(searchToObjects(s, c, 1.0f, 2.0f)), written(searchToObjects(s, ab, 1.0f, 2.0f)));
}

// ---- every refusal -----------------------------------------------------------

class Refusals : public Searches {};

// Runs a table of calls that must fail and compares the session text after each. A row's text is
// the full message, so the same message can appear in several rows that reach it by different
// routes. A new refusal is covered by adding a row with a call that returns true on success.
TEST_F(Refusals, EveryRefusalHasItsText) {
  RecogObject* rta2 = another({.phrases = 2});
  RecogObject* slow = another({.frameShiftMs = 16.0f});
  RecogObject* wide = another({.netOutputs = kNetOutputs + 1});
  RecogObject* tagsT1T2 = another({.phrases = 2, .tags = {"T1", "T2"}});
  RecogObject* untaggedRta = another({.phrases = 2, .tags = {"T1", ""}});
  RecogObject* otherTags = another({.phrases = 2, .tags = {"T1", "T3"}});
  const Bytes spot = searchRecord(spottingTables());
  const Bytes general = searchRecord(generalTables(crc));
  SearchTables future = spottingTables();
  // A flag value the loader does not know is reported as a future version of the format and not as
  // damage.
  future.flags = 32;
  SearchTables broken = spottingTables();
  // The chain has two states, 0 and 1, so entry state 7 points outside the table and validation
  // must reject it.
  broken.entryStates = {7};
  // Three bytes are cut from the end while the record length stays the same, so the reader runs
  // out of data inside the record.
  const Bytes truncated(spot.begin(), spot.end() - 3);
  SearchBuilder wrongCrc = chain(true, true);
  wrongCrc.setNets({0}, {crc + 1});
  // Two sub-recognisers against a search built for one network.
  RecogObject* hybrid = another({});
  // The first sub-recogniser is the recogniser itself, the second is a separate one. The second is
  // made with makeRecog and not with another(), so that the fixture does not destroy it in
  // addition to its owner.
  hybrid->subRecogs = DBAllocArray<RecogObject*>(2);
  hybrid->subRecogs[0] = hybrid;
  hybrid->subRecogs[1] = makeRecog(s);
  hybrid->numSubRecogs = 2;

  auto create = [&](const Bytes& bytes, RecogObject* r = nullptr, std::uint16_t nbest = 1) {
    return load(bytes, r, nbest) != nullptr;
  };
  // The search is loaded for a recogniser that accepts it and then bound to a different one. This
  // way the refusal comes from kvrRecogInit; loading directly for the target would in some rows
  // fail earlier, with a text from creation.
  auto bind = [&](RecogObject* searchRecog, const Bytes& bytes, RecogObject* target, std::uint8_t mode = 3) {
    SearchObject* o = load(bytes, searchRecog);
    EXPECT_NE(o, nullptr) << error();
    return kvrRecogInit(s, target, o, mode) != 0;
  };
  SearchStaticTable none{0, nullptr};
  // Compiled-in tables are borrowed by the search object, so this one stays the test's own and is
  // destroyed after the loop.
  searchfC* mismatched = kvrtest::makeSearch(generalTables(crc + 1));
  const searchfC* mismatchedEntries[] = {mismatched};
  const SearchStaticTable wrongModel{1, mismatchedEntries};
  // Filled by the row about saving without data and read by the rows after it, so these rows
  // depend on their order in the table.
  SearchObject* noDecoder = nullptr;

  struct Case {
    const char* text;
    std::function<bool()> call;  // true when the call succeeded
  };
  const Case cases[] = {
      // Creation from a reader or a file.
      {"kvrSearchCreateFromFunc failed: Param nbest(6) exceeds MAXBEST(5)", [&] { return create(spot, recog, 6); }},
      {"kvrSearchCreateFromFile failed: Recog object not found.",
       [&] {
         kvrtest::MemoryStream m{spot.data(), spot.size()};
         return kvrSearchCreateFromFunc(s, nullptr, kvrtest::memoryRead, &m, 1) != nullptr;
       }},
      {"kvrSearchCreateFromFile failed: Could not open file \"/nonexistent/search.bin\"",
       [&] { return kvrSearchCreateFromFile(s, recog, "/nonexistent/search.bin", 1) != nullptr; }},
      {"objReadFunc failed: Error reading object data: truncated", [&] { return create(truncated); }},
      {"kvrSearchCreateFromFile failed: Unsupported search type",
       [&] { return create(spot + record("oneint", {0, 0, 0, 1})); }},
      {"kvrSearchCreateFromFile failed: File contains an unsupported (future) version of the search object.",
       [&] { return create(searchRecord(future)); }},
      {"kvrSearchCreateFromFile failed: Search parameter record too short",
       [&] { return create(spot + rawRecord({1, 2})); }},
      {"kvrSearchCreateFromFile failed: Search parameter record too short",
       [&] { return create(spot + rawRecord(kQuarterLE + Bytes{0, 0})); }},
      {"kvrSearchCreateFromFile failed: Acoustic model and search have different frame rates.",
       [&] { return create(spot, slow); }},
      {"kvrSearchCreateFromFile failed: Acoustic model and search have different frame rates.",
       [&] { return create(searchRecord(spottingTables(true, 16.0f)) + spot, rta2); }},
      {"kvrSearchCreateFromFile failed: Only phrase spotting searches can be adapted at runtime",
       [&] { return create(spot + general, rta2); }},
      {"kvrSearchCreateFromFile failed: Number of adaptation phrases differs between recognizer and search 3",
       [&] { return create(spot, rta2); }},
      {"kvrSearchCreateFromFile failed: Number of adaptation phrases differs between recognizer and search 3",
       [&] { return create(rawRecord(kQuarterLE), rta2); }},
      // A container without records, also one of 1 to 3 stray bytes, is no search.
      {"kvrSearchCreateFromFile failed: empty search file", [&] { return create({}); }},
      {"kvrSearchCreateFromFile failed: empty search file", [&] { return create({}, rta2); }},
      {"kvrSearchCreateFromFile failed: empty search file", [&] { return create({0, 0, 0}); }},
      {"kvrSearchCreateFromFile failed: Number of adaptation phrases differs between recognizer and search 2",
       [&] { return create(spot + spot); }},
      {"kvrSearchCreateFromFile failed: Initialization 2: Search incompatible with language pack",
       [&] { return create(searchRecord(wrongCrc.tables())); }},
      {"kvrSearchCreateFromFile failed: Initialization 1: Search incompatible with language pack",
       [&] { return create(searchRecord(generalTables(crc + 1))); }},
      {"kvrSearchCreateFromFile failed: Invalid search object: ", [&] { return create(searchRecord(broken)); }},
      // Compiled-in tables.
      {"kvrSearchCreateFromStatic failed: Recog object not found",
       [&] { return kvrSearchCreateFromStatic(s, nullptr, &none, 0, 1) != nullptr; }},
      {"kvrSearchCreateFromStatic failed: Param nbest(6) exceeds MAXBEST(5)",
       [&] { return kvrSearchCreateFromStatic(s, recog, &none, 0, 6) != nullptr; }},
      {"kvrSearchCreateFromStatic failed: Search index is out of range",
       [&] { return kvrSearchCreateFromStatic(s, recog, &none, 0, 1) != nullptr; }},
      {"kvrSearchCreateFromStatic failed: Search index is out of range",
       [&] { return kvrSearchCreateFromStatic(s, recog, nullptr, 0, 1) != nullptr; }},
      {"kvrSearchCreateFromStatic failed: During initialization",
       [&] { return kvrSearchCreateFromStatic(s, recog, &wrongModel, 0, 1) != nullptr; }},
      // Saving and queries.
      {"kvrSearchSaveToFile failed: no search data found",
       [&] {
         noDecoder = load(rawRecord(kQuarterLE));
         return kvrSearchSaveToFile(s, noDecoder, dir.file("x").c_str()) != 0;
       }},
      {"searchToObjects failed: no search data found", [&] { return searchToObjects(s, noDecoder, 0, 0) != nullptr; }},
      {"kvrSearchTags failed: recognizer must not be NULL", [&] { return kvrSearchTags(s, nullptr, nullptr, nullptr); }},
      {"kvrSearchPhrases failed: search object not found",
       [&] { return kvrSearchPhrases(s, nullptr, nullptr, nullptr); }},
      {"kvrSearchPhrases failed: search not a grammar or spotting variety",
       [&] { return kvrSearchPhrases(s, noDecoder, nullptr, nullptr); }},
      // Clone, add, remove.
      {"kvrSearchClone failed: dest and src must not be NULL",
       [&] { return kvrSearchClone(s, nullptr, tagged({"a"})); }},
      {"kvrSearchClone failed: dest and src must not be NULL",
       [&] {
         SearchObject* d = nullptr;
         return kvrSearchClone(s, &d, nullptr);
       }},
      {"kvrSearchClone failed: currently only supports RTA searches",
       [&] {
         SearchObject* d = nullptr;
         return kvrSearchClone(s, &d, load(spot));
       }},
      {"kvrSearchAdd failed: output pointer must not be NULL",
       [&] { return kvrSearchAdd(s, nullptr, load(spot), "a", nullptr, nullptr); }},
      {"kvrSearchAdd failed: at least one of source1 and source2 must be non-NULL",
       [&] {
         SearchObject* o = nullptr;
         return kvrSearchAdd(s, &o, nullptr, nullptr, nullptr, nullptr);
       }},
      {"kvrSearchAdd failed: source1 is not tagged yet; must supply a tag",
       [&] {
         SearchObject* o = nullptr;
         return kvrSearchAdd(s, &o, load(spot), nullptr, tagged({"b"}), nullptr);
       }},
      {"kvrSearchAdd failed: source2 is not tagged yet; must supply a tag",
       [&] {
         SearchObject* o = nullptr;
         return kvrSearchAdd(s, &o, tagged({"a"}), nullptr, load(spot), nullptr);
       }},
      {"kvrSearchAdd failed: cannot tag source1 because it contains multiple recognizers",
       [&] {
         SearchObject* o = nullptr;
         return kvrSearchAdd(s, &o, tagged({"a", "b"}), "x", tagged({"c"}), nullptr);
       }},
      {"kvrSearchAdd failed: cannot tag source2 because it contains multiple recognizers",
       [&] {
         SearchObject* o = nullptr;
         return kvrSearchAdd(s, &o, tagged({"c"}), nullptr, tagged({"a", "b"}), "x");
       }},
      {"kvrSearchAdd failed: cannot supply a tag to a NULL source1",
       [&] {
         SearchObject* o = nullptr;
         return kvrSearchAdd(s, &o, nullptr, "x", tagged({"a"}), nullptr);
       }},
      {"kvrSearchAdd failed: cannot supply a tag to a NULL source2",
       [&] {
         SearchObject* o = nullptr;
         return kvrSearchAdd(s, &o, tagged({"a"}), nullptr, nullptr, "x");
       }},
      {"kvrSearchAdd failed: Cannot add non-spotting searches",
       [&] {
         SearchObject* o = nullptr;
         return kvrSearchAdd(s, &o, load(general), "g", nullptr, nullptr);
       }},
      {"kvrSearchAdd failed: Corrupted search object",
       [&] {
         SearchObject* o = nullptr;
         return kvrSearchAdd(s, &o, load(spot + rawRecord(kQuarterLE) + rawText("t\n")), "g", nullptr, nullptr);
       }},
      {"kvrSearchAdd failed: all phrases must be tagged",
       [&] {
         RecogObject* r1 = another({.phrases = 1});
         SearchObject* o = nullptr;
         // One sub-search whose tag record is empty.
         SearchObject* t = load(spot + rawRecord(kQuarterLE) + rawText(""), r1);
         return kvrSearchAdd(s, &o, t, nullptr, tagged({"a"}), nullptr);
       }},
      {"kvrSearchAdd failed: all tags must be unique",
       [&] {
         SearchObject* o = nullptr;
         return kvrSearchAdd(s, &o, tagged({"a", "b"}), nullptr, tagged({"b"}), nullptr);
       }},
      {"kvrSearchRemove failed: output and source must not be NULL",
       [&] { return kvrSearchRemove(s, nullptr, tagged({"a"}), "a"); }},
      {"kvrSearchRemove failed: output and source must not be NULL",
       [&] {
         SearchObject* o = nullptr;
         return kvrSearchRemove(s, &o, nullptr, "a");
       }},
      {"kvrSearchRemove failed: unable to find requested tag",
       [&] {
         SearchObject* o = nullptr;
         return kvrSearchRemove(s, &o, tagged({"a"}), "b");
       }},
      {"kvrSearchRemove failed: unable to find requested tag",
       [&] {
         SearchObject* o = nullptr;
         return kvrSearchRemove(s, &o, tagged({"a"}), nullptr);
       }},
      {"kvrSearchRemove failed: unable to find requested tag",
       [&] {
         SearchObject* o = nullptr;
         return kvrSearchRemove(s, &o, load(spot), "a");
       }},
      // Binding and reset.
      {"kvrRecogInit failed: recog object not found.", [&] { return kvrRecogInit(s, nullptr, nullptr, 0); }},
      {"kvrRecogInit failed: search and net have different frame sizes.", [&] { return bind(recog, spot, slow); }},
      {"kvrRecogInit failed: search and recognizer are incompatible", [&] { return bind(recog, spot, wide); }},
      {"kvrRecogInit failed: search and recognizer are incompatible",
       [&] { return bind(recog, spot, hybrid); }},
      {"kvrRecogInit failed: search and recognizer are incompatible",
       [&] { return kvrRecogInit(s, recog, tagged({"a"}), 3); }},
      {"kvrRecogInit failed: search and recognizer are incompatible",
       [&] { return kvrRecogInit(s, tagsT1T2, load(spot), 3); }},
      {"kvrRecogInit failed: Not all searches are tagged",
       [&] { return bind(rta2, spot + spot + rawRecord(kQuarterLE) + rawText("T1\n"), tagsT1T2); }},
      {"kvrRecogInit failed: Not all searches are tagged", [&] { return bind(rta2, spot + spot, tagsT1T2); }},
      {"kvrRecogInit failed: Not all recognizers are tagged",
       [&] { return bind(rta2, spot + spot + rawRecord(kQuarterLE) + rawText("T1\nT2\n"), untaggedRta); }},
      {"kvrRecogInit failed: search and recognizer have different rta tags",
       [&] { return bind(rta2, spot + spot + rawRecord(kQuarterLE) + rawText("T1\nT2\n"), otherTags); }},
      {"kvrRecogReset failed: recog object not found.", [&] { return kvrRecogReset(s, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    kvrResetLastError(s);
    EXPECT_FALSE(c.call());
    const std::string text = error();
    // A text that ends in ": " is followed by a detail from the validation, so the row compares
    // the beginning alone. The other rows must match to the last character.
    if (std::string(c.text).ends_with(": "))
      EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
    else
      EXPECT_EQ(text, c.text);
  }
  destroyCompiledSearch(mismatched);
}

TEST_F(Refusals, NullSessionsWriteNothing) {
  const Bytes file = searchRecord(spottingTables());
  kvrtest::MemoryStream m{file.data(), file.size()};
  EXPECT_EQ(kvrSearchCreateFromFunc(nullptr, recog, kvrtest::memoryRead, &m, 1), nullptr);
  EXPECT_EQ(kvrSearchCreateFromStatic(nullptr, recog, nullptr, 0, 1), nullptr);
  EXPECT_EQ(kvrSearchPhrases(nullptr, load(searchRecord(spottingTables())), nullptr, nullptr), 0);
  EXPECT_EQ(kvrRecogInit(nullptr, recog, nullptr, 0), 0);
  // Here the session is good and the search is null. That call fails without a text as well, which
  // the empty error() after it confirms.
  EXPECT_EQ(kvrSearchSaveToFile(s, nullptr, dir.file("x").c_str()), 0);
  EXPECT_EQ(error(), "");
}

TEST_F(Refusals, ARefusedFileLeavesTheRecogniserAsItWas) {
  // The file has a valid 300 ms delay but a search record after it, and is refused. The odd value
  // 777 must survive, so parameters may reach the recogniser only once the complete file has been
  // accepted.
  recog->delayMs = 777;
  EXPECT_EQ(load(searchRecord(spottingTables()) + rawRecord(kQuarterLE + kThreeHundredLE) +
                 searchRecord(spottingTables())),
            nullptr);
  EXPECT_EQ(recog->delayMs, 777);
}

TEST_F(Searches, ASearchForMoreNetworksThanTheRecogniserHasIsCheckedSafely) {
  // The decoders check one names object per network of the search; the
  // recogniser has one, so the second slot is empty rather than past the end.
  SearchBuilder unchecked = chain(true, true);
  // Both slots ask for no check, so the search loads although the recogniser has a single names
  // object.
  unchecked.setNets({0, 0}, {kNoNamesCheck, kNoNamesCheck});
  EXPECT_NE(load(searchRecord(unchecked.tables())), nullptr) << error();
  SearchTables general = generalTables(crc);
  // Here both slots carry the real signature. The first matches, but there is no names object for
  // the second, so the load ends in a mismatch and not in a read past the end of the list.
  general.netModelOffsets = {0, 0};
  general.namesCrcs = {crc, crc};
  EXPECT_EQ(load(searchRecord(general)), nullptr);
  EXPECT_EQ(error(), "kvrSearchCreateFromFile failed: Initialization 1: Search incompatible with language pack");
}

TEST_F(Searches, FuzzSeedsAreTheSearchFilesTheyClaimToBe) {
  RecogObject* rta = another({.phrases = 2});
  struct Case {
    const char* seed;
    // The two flags say whether the seed loads for the plain recogniser and for one with two
    // phrases. No seed loads for both, since the number of compiled searches has to fit the
    // recogniser.
    bool loadsPlain, loadsAdaptation;
  };
  // The general seed carries the unchecked signature slot, which the general
  // decoder compares too, so it loads for no recogniser.
  const Case cases[] = {{"general", false, false},
                        {"spotting-c12", true, false},
                        {"spotting-c13", true, false},
                        {"spotting-pair", true, false},
                        {"spotting-four-bytes", true, false},
                        {"adaptation-two-tagged", false, true},
                        {"adaptation-tags-run-to-end", false, true},
                        {"raw-only", true, false},
                        {"wrong-kind", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    const Bytes file = kvrtest::readFile(std::string(KVR_SOURCE_DIR) + "/tests/fuzz/corpus/search/" + c.seed);
    // An unreadable seed would come back empty, and an empty file is refused as a search too.
    // Without this check the rows that expect a refusal would pass with no seed present.
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(load(file) != nullptr, c.loadsPlain) << error();
    EXPECT_EQ(load(file, rta) != nullptr, c.loadsAdaptation) << error();
  }
}

// ---- compiled-in tables ----------------------------------------------------

TEST_F(Searches, CompiledInSearchesAreBorrowed) {
  searchfC* spot = kvrtest::makeSearch(spottingTables());
  searchfC* general = kvrtest::makeSearch(generalTables(crc));
  const searchfC* entries[] = {spot, general};
  const SearchStaticTable table{2, entries};
  // Entry 0 is the spotting search and entry 1 the general one. The objects point at the table's
  // searches without copying them, as the pointer comparisons below show, and the second call
  // passes 0 for the number of results, which becomes 1.
  SearchObject* a = kvrSearchCreateFromStatic(s, recog, &table, 0, 1);
  SearchObject* b = kvrSearchCreateFromStatic(s, recog, &table, 1, 0);
  ASSERT_NE(a, nullptr) << error();
  ASSERT_NE(b, nullptr) << error();
  EXPECT_EQ(a->shared, 1u);
  EXPECT_EQ(a->fast->search, spot);
  EXPECT_EQ(a->fast->overstayPenalty, log32(0.05f));
  EXPECT_EQ(b->general->search, general);
  EXPECT_EQ(b->general->nbest, 1);
  EXPECT_EQ(b->notaPenalty, -33);
  // Destroying the objects must leave the two compiled searches alone, because shared is set. They
  // are read once more and then released by the test that made them.
  kvrSearchDestroy(a);
  kvrSearchDestroy(b);
  // Still ours: the sanitizer build sees any free of them.
  EXPECT_EQ(validateCompiledSearch(spot, nullptr, 0), true);
  destroyCompiledSearch(spot);
  destroyCompiledSearch(general);
}

// ---- binding and reset -----------------------------------------------------

TEST_F(Searches, BindingPicksTheSearchsDecoder) {
  SearchObject* general = load(searchRecord(generalTables(crc)));
  SearchObject* spot = load(searchRecord(spottingTables()));
  // The three bindings go to the same recogniser in turn, so each one also has to clear what the
  // one before it left. For the general search the audio limit is 0.3 x 3 x 16000 = 14400 samples,
  // below the ceiling of 10 s, which is 160000 samples at 16 kHz and applies to the other two.
  ASSERT_EQ(kvrRecogInit(s, recog, general, 2), 1) << error();
  EXPECT_EQ(recog->boundGeneral, general->general);
  EXPECT_EQ(recog->boundFast, nullptr);
  EXPECT_EQ(recog->boundSearch, general);
  EXPECT_EQ(recog->initMode, 2);
  // min(10 s, 0.3 s per state) of audio with a general decoder: 3 states.
  EXPECT_EQ(recog->keptAudioCap, static_cast<std::uint32_t>(std::floor(0.3 * 3 * 16000)));

  ASSERT_EQ(kvrRecogInit(s, recog, spot, 3), 1) << error();
  EXPECT_EQ(recog->boundGeneral, nullptr);
  EXPECT_EQ(recog->boundFast, spot->fast);
  EXPECT_EQ(recog->boundSearch, spot);
  EXPECT_EQ(recog->keptAudioCap, 160000u);

  ASSERT_EQ(kvrRecogInit(s, recog, nullptr, 1), 1) << error();
  EXPECT_EQ(recog->boundGeneral, nullptr);
  EXPECT_EQ(recog->boundFast, nullptr);
  EXPECT_EQ(recog->boundSearch, nullptr);
  EXPECT_EQ(recog->keptAudioCap, 160000u);
}

TEST_F(Searches, SpottingSearchesRunInModeThreeOrFour) {
  SearchObject* spot = load(searchRecord(spottingTables(true)));
  struct Case {
    std::uint8_t mode, runs;
    std::uint16_t levels;
  };
  // With an exit weight, mode 0 runs as 4, modes 1 and 2 run as 3, and 3 and 4 stay. The level
  // bits are 15 in each row, which is why the 32-bit links are in use and the 16-bit ones are
  // absent throughout.
  const Case cases[] = {{0, 4, 15}, {1, 3, 15}, {2, 3, 15}, {3, 3, 15}, {4, 4, 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.mode});
    ASSERT_EQ(kvrRecogInit(s, recog, spot, c.mode), 1) << error();
    EXPECT_EQ(recog->initMode, c.runs);
    EXPECT_EQ(spot->fast->levelBits, c.levels);
    EXPECT_NE(spot->fast->backPointers32, nullptr);
    EXPECT_EQ(spot->fast->backPointers16, nullptr);
  }
}

TEST_F(Searches, BindingChoosesTheTracebackWidth) {
  // Without exit weights a spotting search keeps the mode it is given.
  SearchObject* spot = load(searchRecord(spottingTables(false)));
  // The delay is taken over when the search is created, not when it is bound. The first search was
  // loaded before this line and stays in early-decision mode, as the end of the test shows; the
  // one loaded next waits 300 ms. Moving the line would make both alike.
  recog->delayMs = 300;
  SearchObject* spotDelayed = load(searchRecord(spottingTables(false)));
  SearchObject* general = load(searchRecord(generalTables(crc)));
  ASSERT_NE(spot, nullptr);
  ASSERT_NE(general, nullptr);

  ASSERT_EQ(kvrRecogInit(s, recog, spotDelayed, 3), 1) << error();
  EXPECT_NE(spotDelayed->fast->backPointers32, nullptr);
  EXPECT_EQ(spotDelayed->fast->levelBits, 15);
  // The width of the links is chosen from the level bits that the previous binding left, and those
  // are replaced afterwards. Coming from mode 3 the decoder still holds 15, so the links stay long
  // although mode 0 is now set.
  ASSERT_EQ(kvrRecogInit(s, recog, spotDelayed, 0), 1) << error();
  EXPECT_EQ(recog->initMode, 0);
  // Level bits stay from mode 3: the long links stay.
  EXPECT_NE(spotDelayed->fast->backPointers32, nullptr);

  // Stands for a timing text from earlier results. Binding must free it and set its capacity to 0,
  // so that old timings are not reported for the new search.
  recog->wordTimes = static_cast<char*>(DBMalloc(8));
  recog->wordTimesCap = 8;
  ASSERT_EQ(kvrRecogInit(s, recog, general, 0), 1) << error();
  EXPECT_EQ(recog->wordTimes, nullptr);
  EXPECT_EQ(recog->wordTimesCap, 0u);
  EXPECT_NE(general->general->copies[0].backPointers16, nullptr);
  EXPECT_NE(general->general->history->shortLinks, nullptr);
  ASSERT_EQ(kvrRecogInit(s, recog, general, 3), 1) << error();
  EXPECT_NE(general->general->copies[0].backPointers32, nullptr);
  EXPECT_EQ(general->general->history->shortLinks, nullptr);
  EXPECT_EQ(general->general->levelBits, 1);
  // The same delay by one binding for the general decoder: this call sets the level bits to 0 but
  // still sees the 1 from mode 3, so the short links appear with the next binding in mode 1.
  ASSERT_EQ(kvrRecogInit(s, recog, general, 1), 1) << error();
  EXPECT_EQ(general->general->levelBits, 0);
  // Bound while it still had level bit 0 from mode 3: the long links stay.
  EXPECT_NE(general->general->copies[0].backPointers32, nullptr);
  // Bound again without level bits: short again.
  ASSERT_EQ(kvrRecogInit(s, recog, general, 1), 1) << error();
  EXPECT_NE(general->general->copies[0].backPointers16, nullptr);
  EXPECT_NE(general->general->history->shortLinks, nullptr);

  // The same for the phrase-spotting decoder (not in early-decision mode).
  ASSERT_EQ(kvrRecogInit(s, recog, spotDelayed, 1), 1) << error();
  EXPECT_EQ(spotDelayed->fast->levelBits, 0);
  EXPECT_NE(spotDelayed->fast->backPointers32, nullptr);
  // The call before it brought the level bits to 0, so this second one finds them clear and goes
  // over to 16-bit links, both in the decoder and in its history.
  ASSERT_EQ(kvrRecogInit(s, recog, spotDelayed, 1), 1) << error();
  EXPECT_NE(spotDelayed->fast->backPointers16, nullptr);
  EXPECT_EQ(spotDelayed->fast->backPointers32, nullptr);
  EXPECT_NE(spotDelayed->fast->history->shortLinks, nullptr);
  // In early-decision mode the links stay long whatever the mode.
  ASSERT_EQ(kvrRecogInit(s, recog, spot, 1), 1) << error();
  EXPECT_EQ(spot->fast->delay, kDelayEarlyDecision);
  EXPECT_NE(spot->fast->backPointers32, nullptr);
}

TEST_F(Searches, AdaptationTagsAreReorderedToThePhrases) {
  RecogObject* rta = another({.phrases = 2, .tags = {"T1", "T2"}});
  // The file lists T2 before T1, the reverse of the recogniser's phrases. The sub-searches differ
  // in their exit weight, and their pointers are noted before binding to see where they end up.
  const Bytes file = searchRecord(spottingTables(true)) + searchRecord(spottingTables(false)) +
                     rawRecord(kQuarterLE) + rawText("T2\nT1\n");
  SearchObject* o = load(file, rta);
  ASSERT_NE(o, nullptr) << error();
  const searchfC* first = o->subSearches[0];
  const searchfC* second = o->subSearches[1];
  // Binding reorders the search object itself: tags and sub-searches are exchanged in place, moved
  // and not copied. The recogniser then borrows the sub-searches in phrase order, so index i means
  // the same phrase on both sides.
  ASSERT_EQ(kvrRecogInit(s, rta, o, 3), 1) << error();
  EXPECT_EQ(tagsOf(o), (std::vector<std::string>{"T1", "T2"}));
  EXPECT_EQ(o->subSearches[0], second);
  EXPECT_EQ(o->subSearches[1], first);
  EXPECT_EQ(rta->phraseSearches[0], second);
  EXPECT_EQ(rta->phraseSearches[1], first);
  // Nothing enabled: nothing to combine, no decoder bound.
  EXPECT_EQ(rta->boundFast, nullptr);
  EXPECT_EQ(rta->rtaPendingPhrase, kNoPhrase);
}

TEST_F(Searches, ResetClearsThePerUtteranceState) {
  SearchObject* general = load(searchRecord(generalTables(crc)));
  ASSERT_EQ(kvrRecogInit(s, recog, general, 3), 1) << error();
  // The fields are given values that differ from their cleared state, so a field that reset forgot
  // would show. Texts and audio come from the engine's heap because reset frees them.
  recog->resultState = 2;
  recog->numResults = 2;
  recog->resultTexts = DBAllocArray<char*>(2);
  recog->resultTexts[0] = dupText("one");
  recog->resultTexts[1] = dupText("two");
  recog->lastScore = 5.0f;
  recog->lastSpotEnd = 40;
  recog->lastSpotStart = 10;
  recog->clippedSamples = 3;
  recog->sampleCount = 900;
  recog->keptAudio = DBAllocArray<std::int16_t>(10);
  recog->keptSampleCount = 10;
  recog->lastSnr = 12.0f;
  general->general->frame = 9;
  // Besides clearing the results, reset also returns the bound decoder to frame 0. The level bits
  // stay at 1, since they belong to the mode chosen at binding and not to the utterance.
  ASSERT_EQ(kvrRecogReset(s, recog), 1);
  EXPECT_EQ(recog->resultState, 0);
  EXPECT_EQ(recog->numResults, 0);
  EXPECT_EQ(recog->resultTexts, nullptr);
  EXPECT_EQ(recog->lastScore, 0.0f);
  EXPECT_EQ(recog->lastSpotEnd, -1);
  EXPECT_EQ(recog->lastSpotStart, -1);
  EXPECT_EQ(recog->clippedSamples, 0u);
  EXPECT_EQ(recog->sampleCount, 0u);
  EXPECT_EQ(recog->keptAudio, nullptr);
  EXPECT_EQ(recog->keptSampleCount, 0u);
  EXPECT_EQ(general->general->frame, 0);
  EXPECT_EQ(general->general->levelBits, 1);
  // The SNR tracker starts again.
  EXPECT_EQ(recog->lastSnr, kSnrUnknown);
  EXPECT_EQ(recog->noiseLevel, -1.0f);
  // The ring has 70 slots and the index starts on the last one, 69.
  EXPECT_EQ(recog->snrRingIndex, 69);
  EXPECT_EQ(recog->snrSlowFrames, 50.0f);
  EXPECT_EQ(recog->snrFastFrames, 15.0f);
  ASSERT_NE(recog->snrSlowRing, nullptr);
  EXPECT_EQ(DBMemSize(recog->snrSlowRing), 70 * sizeof(float));

  // The cached rate converter drops what it holds and keeps counting.
  std::int16_t* converted = nullptr;
  std::uint64_t convertedCount = 0;
  // A tenth of a second at 22050 Hz. The samples are constant and not zero, so anything left over
  // in the converter's history after the reset would be noticed.
  const std::vector<std::int16_t> audio(2205, 1000);
  ASSERT_EQ(kvrRecogSampleConvert(s, recog, 22050, audio.data(), audio.size(), &converted, &convertedCount), 1)
      << error();
  kvrFree(converted);
  SampleRateConverter* c = recog->rateConverter;
  ASSERT_NE(c, nullptr);
  const std::uint64_t outputs = c->outputCount;
  ASSERT_EQ(kvrRecogReset(s, recog), 1);
  EXPECT_EQ(recog->rateConverter, c);
  // A cleared converter counts half its taps as buffered zeros, the same state in which a new
  // stream begins. The converter object is kept, so the next call does not have to build one.
  EXPECT_EQ(c->buffered, c->tapsPerPhase / 2);
  for (std::uint32_t i = 0; i < c->tapsPerPhase; ++i) ASSERT_EQ(c->history[i], 0) << i;
  EXPECT_EQ(c->outputCount, outputs);

  // Mode 0 keeps the audio.
  ASSERT_EQ(kvrRecogInit(s, recog, general, 0), 1);
  // The search was just bound again in mode 0. The resets above ran in mode 3 and freed the audio;
  // in mode 0 the buffer has to remain after the reset.
  recog->keptAudio = DBAllocArray<std::int16_t>(10);
  recog->keptSampleCount = 10;
  ASSERT_EQ(kvrRecogReset(s, recog), 1);
  EXPECT_NE(recog->keptAudio, nullptr);
}

TEST_F(Searches, BindingResettingAndDestroyingInEveryOrder) {
  for (int order = 0; order < 4; ++order) {
    SCOPED_TRACE(order);
    RecogObject* r = makeRecog(s);
    // The round number picks the search, the binding mode and the order of destruction: even
    // rounds use a general search, odd ones a spotting search. Rounds 0 and 1 destroy the
    // recogniser first, rounds 2 and 3 the search.
    const Bytes file = order % 2 ? searchRecord(spottingTables()) : searchRecord(generalTables(crc));
    kvrtest::MemoryStream m{file.data(), file.size()};
    // Neither object is handed to the fixture, as both are destroyed inside the loop.
    SearchObject* o = kvrSearchCreateFromFunc(s, r, kvrtest::memoryRead, &m, 2);
    ASSERT_NE(o, nullptr) << error();
    ASSERT_EQ(kvrRecogInit(s, r, o, static_cast<std::uint8_t>(order)), 1) << error();
    ASSERT_EQ(kvrRecogReset(s, r), 1);
    if (order < 2) {
      kvrRecogDestroy(r);  // the search stays usable
      // A second recogniser of the same shape shows that the search kept nothing from the first
      // one: it can be bound again after its creator is gone.
      RecogObject* other = makeRecog(s);
      ASSERT_EQ(kvrRecogInit(s, other, o, 3), 1) << error();
      kvrSearchDestroy(o);
      kvrRecogDestroy(other);
    } else {
      // Unbinding comes before the search is destroyed. The reset below works on the bound
      // decoder, and with the old binding in place it would touch freed memory.
      ASSERT_EQ(kvrRecogInit(s, r, nullptr, 0), 1);
      kvrSearchDestroy(o);
      ASSERT_EQ(kvrRecogReset(s, r), 1);
      kvrRecogDestroy(r);
    }
  }
}

}  // namespace
}  // namespace kvr

namespace kvr {
namespace {

// Recognisers made from model files by the engine itself.
class ModelFileSearches : public ::testing::Test {
 protected:
  void SetUp() override {
    s = kvrSessionCreate();
    const Bytes model = kvrtest::standardModel().bytes();
    kvrtest::MemoryStream m{model.data(), model.size()};
    // The stream reads from a local byte vector, so the model has to be taken in completely before
    // SetUp returns.
    recog = kvrRecogCreateFromFunc(s, kvrtest::memoryRead, &m, 1600, 65535, 1);
    ASSERT_NE(recog, nullptr) << kvrGetLastError(s);
  }
  void TearDown() override {
    kvrSearchDestroy(search);
    kvrRecogDestroy(recog);
    kvrSessionDestroy(s);
  }
  // Holds one search at a time: the previous one is destroyed before the next is read, so a test
  // must not keep pointers into it. After a refused load the member is null, which TearDown passes
  // on to kvrSearchDestroy.
  SearchObject* load(const Bytes& bytes) {
    kvrtest::MemoryStream m{bytes.data(), bytes.size()};
    kvrSearchDestroy(search);
    search = kvrSearchCreateFromFunc(s, recog, kvrtest::memoryRead, &m, 3);
    return search;
  }
  kvrSession_t* s = nullptr;
  RecogObject* recog = nullptr;
  SearchObject* search = nullptr;
};

// The standard model's network has 12 outputs, one per base model.
SearchTables forStandardModel(SearchBuilder b, std::uint32_t crc) {
  // Twelve network outputs and the three further models for garbage, any and nota. The count has
  // to agree with the recogniser for the search to be bound.
  b.setModelCount(12 + 3);
  b.setNets({0}, {crc});
  return b.tables();
}

TEST_F(ModelFileSearches, BuilderSearchesLoadBindAndResetWithTheRightDecoder) {
  const std::uint32_t crc = Descript3_crc(recog->modelInfo->names);
  for (bool spotting : {true, false}) {
    SCOPED_TRACE(spotting ? "spotting" : "general");
    // The exit weight is set for the spotting search alone. Both kinds carry the model's real
    // signature, so a refusal here would point at something other than the names check.
    ASSERT_NE(load(searchRecord(forStandardModel(chain(spotting, spotting), crc))), nullptr) << kvrGetLastError(s);
    EXPECT_EQ(search->fast != nullptr, spotting);
    EXPECT_EQ(search->general != nullptr, !spotting);
    // The model values' penalties, truncated toward zero.
    EXPECT_EQ(search->garbagePenalty, -40);
    EXPECT_EQ(search->anyPenalty, -60);
    EXPECT_EQ(search->notaPenalty, 33);
    // Runs through the five modes on one recogniser without unbinding in between, so each change
    // of mode starts from the state the previous one left, and a reset follows each binding.
    for (std::uint8_t mode = 0; mode <= 4; ++mode) {
      ASSERT_EQ(kvrRecogInit(s, recog, search, mode), 1) << kvrGetLastError(s);
      EXPECT_EQ(recog->boundSearch, search);
      EXPECT_EQ(recog->boundFast, search->fast);
      EXPECT_EQ(recog->boundGeneral, search->general);
      ASSERT_EQ(kvrRecogReset(s, recog), 1);
    }
  }
  // A search for another model is refused by its signature.
  EXPECT_EQ(load(searchRecord(forStandardModel(chain(true, true), crc ^ 1))), nullptr);
  EXPECT_STREQ(kvrGetLastError(s), "kvrSearchCreateFromFile failed: Initialization 2: Search incompatible with "
                                   "language pack");
  // A search for a 16 ms front end.
  SearchBuilder slow = chain(true, true);
  // The signature is right in this case, so the 16 ms frame period is the one thing left for the
  // loader to refuse.
  slow.setFramePeriod(16.0f);
  EXPECT_EQ(load(searchRecord(forStandardModel(slow, crc))), nullptr);
  EXPECT_STREQ(kvrGetLastError(s), "kvrSearchCreateFromFile failed: Acoustic model and search have different "
                                   "frame rates.");
}

}  // namespace
}  // namespace kvr
