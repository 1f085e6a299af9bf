// The phoneme search: phoneme-search files made by the test builder, loaded
// for the tone model's recogniser (every refusal text in one table), attached
// with kvrPhonemeRecogInit, and a synthesised "abc" recording piped through
// kvrRecogPipe and read back with kvrRecogResult by both versions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "acoustic/names.h"
#include "core/heap.h"
#include "kvr.h"
#include "platform/platform.h"
#include "recog/csearch.h"
#include "recog/phonemerec1.h"
#include "recog/phonemerec2.h"
#include "recog/phonemesearch.h"
#include "recog/recog.h"
#include "support/model_builder.h"
#include "support/phoneme_support.h"
#include "support/search_builder.h"
#include "support/temp_dir.h"
#include "support/tone_model.h"
#include "support/tone_run.h"
#include "support/tone_task.h"

namespace {

namespace tone = kvrtest::tone;
using kvrtest::ByteVec;
using kvrtest::ModelFile;
using kvrtest::PhonemeFileParts;
using kvrtest::SearchLayout;

// Tests read this before and after a call and compare the two values, so a block that the call
// leaves behind, on success or on refusal, shows up as a difference.
std::int64_t liveBlocks() { return kvr::plat_allocStats().liveBlocks; }

// Holds one session and one recogniser, made without the detector, for each test. Phoneme searches
// are not tracked here: a test that loads one destroys it itself, and takes it off the recogniser
// if that is to be used or torn down afterwards.
class PhonemeSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = kvrSessionCreate();
    recog_ = makeRecog(false);
    ASSERT_NE(recog_, nullptr) << kvrGetLastError(session_);
  }
  void TearDown() override {
    kvrRecogDestroy(recog_);
    kvrSessionDestroy(session_);
  }
  // The caller owns the result and must destroy it before the session it was made in, as TearDown
  // does for recog_. On failure the reason is in the session's error text.
  kvrRecog_t* makeRecog(bool detector) {
    return kvrRecogCreateFromFile(session_, tone::committedModelPath().c_str(), tone::kLargestPiece, 65535,
                                  detector ? 1 : 0);
  }
  // Borrowed from the recogniser and valid only as long as it lives. The test files are built from
  // this same object, so their phone names agree with the model that loads them.
  const kvr::nn_descript3* names() const { return recog_->modelInfo->names; }
  // Each file gets a name of its own.
  std::string write(const ModelFile& f) {
    // The refusal table writes all its files before it loads the first one, so a reused name would
    // overwrite the file of an earlier row.
    const std::string path = dir_.file("phonemes" + std::to_string(files_++) + ".raw");
    // ASSERT_TRUE cannot stand here, because it returns without a value and this function returns
    // the path.
    EXPECT_TRUE(f.write(path));
    return path;
  }
  // Builds the parts into a file, writes it and loads it for recog_. The temporary path lives
  // until the end of the whole call, so its c_str() stays valid while the file is read. The caller
  // checks for null and destroys the result.
  kvrPhonemeSearch_t* load(const PhonemeFileParts& parts, std::uint16_t searchParam = 1) {
    return kvrPhonemeSearchCreateFromFile(session_, recog_, write(kvrtest::phonemeSearchFile(names(), parts)).c_str(),
                                          searchParam);
  }
  std::string error() const { return kvrGetLastError(session_); }

  kvrtest::TempDir dir_;
  int files_ = 0;
  kvrSession_t* session_ = nullptr;
  kvrRecog_t* recog_ = nullptr;
};

// The defaults give a file with the version 1 model, the compiled search and the names object, but
// no version 2 model and no parameter record.
PhonemeFileParts v1() { return {}; }
// Both flags have to change: setting version2 alone would give a file with both models, which is
// how other tests ask for that case.
PhonemeFileParts v2() {
  PhonemeFileParts p;
  p.version1 = false;
  p.version2 = true;
  return p;
}

// ---------------------------------------------------------------- the file

TEST_F(PhonemeSearchTest, BuilderFileIsAContainerThatReadsAndWritesBackByteForByte) {
  PhonemeFileParts parts = v1();
  parts.version2 = true;
  parts.param = 10000;
  const std::string path = write(kvrtest::phonemeSearchFile(names(), parts));
  const std::vector<unsigned char> bytes = kvrtest::readFile(path);
  // The parameter record closes the file: its type name, the byte count 2,
  // then 10000 little-endian.
  const std::vector<unsigned char> tail = {'r', 'a', 'w', 0, '\n', 0, 0, 0, 2, 0x10, 0x27};
  // The next check steps back 11 bytes from the end, so the file must be longer than that. The
  // byte count in the tail is big-endian (0, 0, 0, 2) while the value is little-endian: 0x10 +
  // 0x27 * 256 = 16 + 9984 = 10000.
  ASSERT_GT(bytes.size(), tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), bytes.end() - static_cast<std::ptrdiff_t>(tail.size())));
  kvrObjList_t* list = kvrObjRead(session_, path.c_str());
  ASSERT_NE(list, nullptr) << error();
  std::vector<std::string> types;
  // The list keeps the order of the records in the file. The compiled search comes first, which
  // the refusal table relies on when it takes record 0 as the search.
  for (const ObjListNode* n = list; n; n = n->next) types.push_back(n->handle->type->name);
  EXPECT_EQ(types, (std::vector<std::string>{"usearch/searchfC14", "phonerec/const", "phonerec/const2",
                                             "nn/descript3", "raw"}));
  const std::string again = dir_.file("again.raw");
  ASSERT_EQ(kvrObjWrite(session_, list, again.c_str()), 0) << error();
  kvrObjListDestroy(session_, list);
  EXPECT_EQ(kvrtest::readFile(again), bytes);
}

// ---------------------------------------------------------------- creation

TEST_F(PhonemeSearchTest, LoadsEitherVersionWithItsParameterAndCompanions) {
  struct Case {
    const char* what;
    PhonemeFileParts parts;
    bool v1, v2;
    std::uint16_t param;  // what the runtimes were given
    bool keepsCompanions;
  };
  // Works on its own copy, so a row names just what differs from v1() or v2() and no row affects
  // another.
  auto with = [](PhonemeFileParts p, auto change) {
    change(p);
    return p;
  };
  // A file without a parameter record gives the runtimes 5000. The companions, that is the
  // compiled search and the file's names object, stay with the phoneme search exactly in the rows
  // that have a version 1 model, since that runtime points to both. A file with version 2 alone
  // must still contain them, but they are gone after loading.
  const Case cases[] = {
      {"version 1 without a parameter", v1(), true, false, 5000, true},
      {"version 1 with one", with(v1(), [](auto& p) { p.param = 10000; }), true, false, 10000, true},
      {"version 2", with(v2(), [](auto& p) { p.param = 300; }), false, true, 300, false},
      {"both", with(v1(), [](auto& p) { p.version2 = true; }), true, true, 5000, true},
      {"search of layout 13", with(v1(), [](auto& p) { p.layout = SearchLayout::kC13; }), true, false, 5000, true},
      {"search of layout 12", with(v2(), [](auto& p) { p.layout = SearchLayout::kC12; }), false, true, 5000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 7 differs from the default of load(), so the check on searchParam below proves that the
    // argument itself arrived.
    kvrPhonemeSearch_t* ps = load(c.parts, 7);
    ASSERT_NE(ps, nullptr) << error();
    EXPECT_EQ(ps->session, session_);
    // The sequence switch is off after loading. Attaching turns it on, so a caller who wants the
    // lattice has to clear it after kvrPhonemeRecogInit.
    EXPECT_EQ(ps->useSequence, 0);
    // These two must be ASSERTs, as the blocks below dereference the runtimes that the row says
    // exist.
    ASSERT_EQ(ps->runtime1 != nullptr, c.v1);
    ASSERT_EQ(ps->runtime2 != nullptr, c.v2);
    if (c.v1) {
      EXPECT_EQ(ps->runtime1->latticeParam, c.param);
      EXPECT_EQ(ps->runtime1->searchParam, 7);
      EXPECT_EQ(ps->runtime1->names, names());  // the recogniser's, not the file's
      EXPECT_EQ(ps->runtime1->model, ps->model1);
      EXPECT_EQ(ps->runtime1->search, ps->search);
      EXPECT_EQ(ps->runtime1->fileNames, ps->fileNames);
      EXPECT_EQ(ps->runtime1->decoderParams[0], 100.0f);
      EXPECT_EQ(ps->runtime1->decoderParams[1], recog_->modelInfo->earlyLeave);
      EXPECT_EQ(ps->runtime1->decoderParams[2], recog_->modelInfo->defaultSpotParam);
    }
    if (c.v2) {
      // Version 2 holds the same parameter as a float: a record of 300 arrives as 300.0f.
      EXPECT_EQ(ps->runtime2->param, static_cast<float>(c.param));
      EXPECT_EQ(ps->runtime2->names, names());
      ASSERT_NE(ps->extraDefaults, nullptr);
      for (std::uint32_t k = 0; k < ps->runtime2->nExtra; ++k) EXPECT_EQ(ps->extraDefaults[k], 8894.0f);
    }
    EXPECT_EQ(ps->search != nullptr, c.keepsCompanions);
    EXPECT_EQ(ps->fileNames != nullptr, c.keepsCompanions);
    if (ps->search) {
      // Older layouts arrive converted to the current one, the tables intact.
      EXPECT_EQ(ps->search->stateCount, 1u);
      EXPECT_EQ(ps->search->wordCount, 1u);
    }
    kvrPhonemeSearchDestroy(ps);
  }
}

TEST_F(PhonemeSearchTest, ALaterModelOrNamesRecordReplacesTheEarlierOne) {
  // Two version 1 models: the second, with another parameter record after it, wins.
  ModelFile f = kvrtest::phonemeSearchFile(names(), v1());
  kvrtest::UnitLoop second = kvrtest::toneUnitLoop();
  // A mark to tell the two models apart once the file is loaded.
  second.units[0].exitWeight = 1234;
  f.add("phonerec/const", kvrtest::copyModel(second.model()));
  f.names(kvr::Descript3_clone(names()));
  f.raw(kvrtest::u16Bytes(4000));
  // Replaces the 4000 before it: 0x34 + 0x12 * 256 = 0x1234, and the 0xFF is ignored. A longer
  // record is therefore accepted, whereas one of a single byte is refused.
  f.raw({0x34, 0x12, 0xFF});  // only the first two bytes count
  const std::string path = write(f);
  // A deliberate refusal that puts a known text into the session, so the check after loading can
  // tell whether a successful load changes or clears it.
  ASSERT_EQ(kvrPhonemeRecogInit(session_, nullptr, nullptr), 0);
  const std::string earlier = error();
  // Taken after the file has been built and written, so the count covers loading and destroying
  // alone. It returns to this value only if the replaced model, names object and parameter record
  // are released as well.
  const std::int64_t before = liveBlocks();
  kvrPhonemeSearch_t* ps = kvrPhonemeSearchCreateFromFile(session_, recog_, path.c_str(), 0);
  ASSERT_NE(ps, nullptr) << error();
  EXPECT_EQ(error(), earlier);  // success leaves the text alone
  EXPECT_EQ(ps->model1->exitWeight[0], 1234);
  EXPECT_EQ(ps->runtime1->latticeParam, 0x1234);
  kvrPhonemeSearchDestroy(ps);
  EXPECT_EQ(liveBlocks(), before);
}

// Every refusal of the phoneme-search calls, each leaving nothing allocated.
TEST_F(PhonemeSearchTest, RefusalsSayWhy) {
  const std::string prefix = "kvrPhonemeSearchCreateFromFile failed: ";
  // The change is applied to the built file just before it is written. It is a plain function
  // pointer, so the lambdas in the table convert to it only as long as they capture nothing.
  auto file = [&](PhonemeFileParts parts, void (*change)(ModelFile&) = nullptr) {
    ModelFile f = kvrtest::phonemeSearchFile(names(), parts);
    if (change) change(f);
    return write(f);
  };
  // The member pointer picks the flag to clear. Clearing version1 in v1(), for example, leaves a
  // search and a names object with no model at all.
  auto without = [](PhonemeFileParts p, bool PhonemeFileParts::*part) {
    p.*part = false;
    return p;
  };
  // Broken parts, with the validator's reasons where one speaks.
  kvr::nn_descript3* badNames = kvr::Descript3_clone(names());
  // The same damage as in the table row for a refused names object. Asking the validator for its
  // reason here keeps the expected text in step with its wording, but the two changes must stay
  // alike; the same goes for entryStates and the bad search below.
  badNames->defaultPhone = 999;
  char namesReason[160] = "";
  ASSERT_FALSE(kvr::Descript3_validate(badNames, namesReason, sizeof namesReason));
  kvr::Descript3_destroy(badNames);
  kvrtest::SearchTables badTables = kvrtest::phonemeFileSearch();
  badTables.entryStates[0] = 5;
  kvr::searchfC* badSearch = kvrtest::makeSearch(badTables);
  char searchReason[160] = "";
  ASSERT_FALSE(kvr::validateCompiledSearch(badSearch, searchReason, sizeof searchReason));
  kvr::destroyCompiledSearch(badSearch);
  const std::string truncated = dir_.file("truncated.raw");
  {
    std::vector<unsigned char> b = kvrtest::readFile(file(v1()));
    // Takes seven bytes off the end, so the last record holds less than its byte count promises.
    b.resize(b.size() - 7);
    kvrtest::writeFile(truncated, b);
  }
  // A file of no bytes is not a read error: it counts as a container without records, and the
  // refusal comes from the later check that everything needed is there.
  const std::string empty = dir_.file("empty.raw");
  kvrtest::writeFile(empty, {});

  struct Case {
    const char* what;
    std::string path;   // for the create call
    // 3 attaches a phoneme search to no recogniser, 4 attaches no phoneme search to recog_, and 5
    // is a create call with a null file name, whose refusal quotes an empty name.
    int call;           // 0 create, 1 create without recogniser, 2 create for a hybrid, 3.. init
    std::string text;
  };
  // The files are written while this table is built, before a row reads liveBlocks(), so the
  // builder's own allocations stay out of the comparison.
  const Case cases[] = {
      {"no recogniser", file(v1()), 1, prefix + "Recog object not found."},
      {"a hybrid recogniser", file(v1()), 2, prefix + "Recog object incompatible."},
      {"no file name", "", 5, prefix + "Could not open file \"\""},
      {"no such file", dir_.file("missing.raw"), 0,
       "kvrObjRead failed: Could not open raw file \"" + dir_.file("missing.raw") + "\""},
      {"a truncated file", truncated, 0, "objReadFunc failed: Error reading object data: truncated"},
      {"an empty file", empty, 0, prefix + "internal error: Incomplete search object"},
      {"two compiled searches",
       file(v1(), [](ModelFile& f) { f.add("usearch/searchfC14", kvrtest::makeSearch(kvrtest::phonemeFileSearch())); }),
       0, prefix + "search file contains multiple search objects"},
      {"no model", file(without(v1(), &PhonemeFileParts::version1)), 0,
       prefix + "internal error: Incomplete search object"},
      {"no compiled search", file(without(v1(), &PhonemeFileParts::search)), 0,
       prefix + "internal error: Incomplete search object"},
      {"no names object", file(without(v2(), &PhonemeFileParts::names)), 0,
       prefix + "internal error: Incomplete search object"},
      {"another record type", file(v1(), [](ModelFile& f) { f.net(kvrtest::makeTestNet(40, 2, 4)); }), 0,
       prefix + "Unsupported search type"},
      {"a parameter record of one byte", file(v1(), [](ModelFile& f) { f.raw({0x10}); }), 0,
       prefix + "Search parameter record too short"},
      {"a names object its validator refuses",
       file(v1(), [](ModelFile& f) { f.recordAs<kvr::nn_descript3>(f.find("nn/descript3"))->defaultPhone = 999; }), 0,
       prefix + "Invalid names object: " + namesReason},
      {"a compiled search its validator refuses",
       file(v1(), [](ModelFile& f) { f.recordAs<kvr::searchfC>(0)->entryStates[0] = 5; }), 0,
       prefix + "Invalid search object: " + searchReason},
      {"a version 1 model beyond the recogniser's models",
       file(v1(), [](ModelFile& f) { f.recordAs<kvr::phonerec_const>(f.find("phonerec/const"))->stateModel[3] = 4; }),
       0, prefix + "internal error: During search object creation"},
      {"a version 2 model beyond the recogniser's models",
       file(v2(), [](ModelFile& f) { f.recordAs<kvr::phonerec_const2>(f.find("phonerec/const2"))->transTarget[0] = 4; }),
       0, prefix + "internal error: During search object creation"},
      {"a sound version 1 model beside a broken version 2 model",
       file(v2(), [](ModelFile& f) {
         // The version 1 model added below could be used alone, yet one broken model refuses the
         // whole file. The check on live blocks then shows that nothing made for the sound model
         // stays behind.
         f.recordAs<kvr::phonerec_const2>(f.find("phonerec/const2"))->entryState[0] = 9;
         kvrtest::UnitLoop l = kvrtest::toneUnitLoop();
         f.add("phonerec/const", kvrtest::copyModel(l.model()));
       }),
       0, prefix + "internal error: During search object creation"},
      {"attaching to no recogniser", "", 3, "kvrPhonemeRecogInit failed: no recog object"},
      {"attaching no phoneme search", "", 4, "kvrPhonemeRecogInit failed: no phonemerec object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this a row could pass on the text that the row before it left in the session.
    kvrResetLastError(session_);
    const std::int64_t before = liveBlocks();
    switch (c.call) {
      case 0:
      case 1:
      case 2:
      case 5: {
        kvrRecog_t* r = c.call == 1 ? nullptr : recog_;
        // Makes recog_ look like a hybrid for this one call. The count goes back to 1 right after
        // it, since later rows and TearDown use the same recogniser.
        if (c.call == 2) recog_->numSubRecogs = 2;
        EXPECT_EQ(kvrPhonemeSearchCreateFromFile(session_, r, c.call == 5 ? nullptr : c.path.c_str(), 1), nullptr);
        recog_->numSubRecogs = 1;
        break;
      }
      case 3:
      case 4: {
        // Loaded after the count was taken, so it has to be destroyed before the comparison. A
        // successful load does not touch the error text, so what is checked below comes from
        // kvrPhonemeRecogInit.
        kvrPhonemeSearch_t* ps = load(v1());
        ASSERT_NE(ps, nullptr);
        EXPECT_EQ(kvrPhonemeRecogInit(session_, c.call == 3 ? nullptr : recog_, c.call == 3 ? ps : nullptr), 0);
        EXPECT_EQ(recog_->phonemeSearch, nullptr);
        kvrPhonemeSearchDestroy(ps);
        break;
      }
    }
    EXPECT_EQ(error(), c.text);
    EXPECT_EQ(liveBlocks(), before);
  }
  // A NULL session: NULL and 0, nothing written anywhere.
  kvrPhonemeSearch_t* ps = load(v1());
  ASSERT_NE(ps, nullptr);
  // The file is a sound one, so the missing session is the only reason to refuse.
  EXPECT_EQ(kvrPhonemeSearchCreateFromFile(nullptr, recog_, file(v1()).c_str(), 1), nullptr);
  EXPECT_EQ(kvrPhonemeRecogInit(nullptr, recog_, ps), 0);
  EXPECT_EQ(recog_->phonemeSearch, nullptr);
  kvrPhonemeSearchDestroy(ps);
  kvrPhonemeSearchDestroy(nullptr);
}

TEST_F(PhonemeSearchTest, DestroyNeedsNeitherItsSessionNorItsRecogniser) {
  // The phoneme search outlives the session it was made with and the
  // recogniser whose names object its runtimes read.
  kvrSession_t* other = kvrSessionCreate();
  kvrRecog_t* r = kvrRecogCreateFromFile(other, tone::committedModelPath().c_str(), tone::kLargestPiece, 65535, 0);
  ASSERT_NE(r, nullptr) << kvrGetLastError(other);
  // With both models in the file both runtimes exist, and each of them holds a pointer to the
  // names object of r.
  PhonemeFileParts both = v1();
  both.version2 = true;
  kvrPhonemeSearch_t* ps =
      kvrPhonemeSearchCreateFromFile(other, r, write(kvrtest::phonemeSearchFile(names(), both)).c_str(), 1);
  ASSERT_NE(ps, nullptr) << kvrGetLastError(other);
  ASSERT_EQ(kvrPhonemeRecogInit(other, r, ps), 1);
  // From here on the names pointers in the runtimes and the session pointer in ps lead to freed
  // objects. Destroying ps must release what it owns without following them.
  kvrRecogDestroy(r);
  kvrSessionDestroy(other);
  kvrPhonemeSearchDestroy(ps);
}

// ---------------------------------------------------------------- attaching

// Attaching takes the session, the recogniser and the phoneme search, and no
// mode: it always keeps the utterance's audio with full alignments (init mode
// 3, checked below).
static_assert(std::is_same_v<decltype(&kvrPhonemeRecogInit), int (*)(kvrSession_t*, kvrRecog_t*, kvrPhonemeSearch_t*)>,
              "kvrPhonemeRecogInit takes three arguments");

TEST_F(PhonemeSearchTest, AttachingDropsTheBoundSearchAndKvrRecogInitDetaches) {
  kvrSearch_t* list = kvrSearchCreateFromFile(session_, recog_, tone::committedSearchPath("list-abc.raw").c_str(), 1);
  ASSERT_NE(list, nullptr) << error();
  // Binds an ordinary search first, so that attaching has something to drop; otherwise the null
  // checks on the bound pointers would prove little.
  ASSERT_EQ(kvrRecogInit(session_, recog_, list, 0), 1) << error();
  ASSERT_NE(recog_->boundGeneral, nullptr);
  kvrPhonemeSearch_t* ps = load(v1());
  ASSERT_NE(ps, nullptr) << error();
  ps->runtime1->frameCount = 9;  // stands for an earlier utterance
  ASSERT_EQ(kvrPhonemeRecogInit(session_, recog_, ps), 1) << error();
  EXPECT_EQ(recog_->phonemeSearch, ps);
  EXPECT_EQ(recog_->boundGeneral, nullptr);
  EXPECT_EQ(recog_->boundFast, nullptr);
  EXPECT_EQ(recog_->boundSearch, nullptr);
  EXPECT_EQ(recog_->initMode, 3);
  EXPECT_EQ(recog_->pipeHook, &kvr::phonemeRecogPipeHook);
  EXPECT_EQ(recog_->resultHook, &kvr::phonemeRecogResultHook);
  EXPECT_EQ(recog_->resetHook, &kvr::phonemeRecogResetHook);
  EXPECT_EQ(ps->runtime1->frameCount, 0u);  // reset through the hook
  float value = -1.0f;
  // The switch was 0 after loading, so the 1 read here was set by attaching. Writing the key
  // changes useSequence in the phoneme search itself.
  ASSERT_EQ(kvrRecogConfigGet(session_, recog_, REC_PHONEME_SEQUENCE, &value), 1);
  EXPECT_EQ(value, 1.0f);
  ASSERT_EQ(kvrRecogConfigSet(session_, recog_, REC_PHONEME_SEQUENCE, 0.0f), 1);
  EXPECT_EQ(ps->useSequence, 0);
  // Binding a search again detaches the phoneme search; the list search was
  // only dropped, so it binds as before.
  ASSERT_EQ(kvrRecogInit(session_, recog_, list, 0), 1) << error();
  EXPECT_EQ(recog_->phonemeSearch, nullptr);
  EXPECT_EQ(recog_->resultHook, nullptr);
  EXPECT_NE(recog_->boundGeneral, nullptr);
  // Destroyed only after kvrRecogInit has cleared the recogniser's pointer and hooks, so nothing
  // in recog_ still refers to it.
  kvrPhonemeSearchDestroy(ps);
  kvrSearchDestroy(list);
}

// ---------------------------------------------------------------- the hooks

TEST_F(PhonemeSearchTest, HooksRefuseMissingPartsWithoutTouchingTheSession) {
  kvrPhonemeSearch_t* ps = load(v1());
  ASSERT_NE(ps, nullptr) << error();
  std::int16_t row[39] = {};
  std::int16_t* rows[1] = {row};
  kvr::RecogResult* result = nullptr;
  kvr::RecogResult* second = kvr::alignTrace_create(1, false);  // to be replaced, not freed
  // Keeps the address of the record. The result hook is expected to set the caller's pointer to
  // null without freeing what it pointed to, so the test frees the record itself through this
  // copy.
  kvr::RecogResult* const given = second;
  std::int32_t best = 0, norm = 0;
  kvrResetLastError(session_);
  // Not attached yet.
  EXPECT_EQ(kvr::phonemeRecogPipeHook(recog_, rows, 1), -1);
  EXPECT_EQ(kvr::phonemeRecogResultHook(recog_, &result, nullptr, &best, &norm, nullptr, 0), -1);
  kvr::phonemeRecogResetHook(recog_);
  kvr::phonemeRecogResetHook(nullptr);
  ASSERT_EQ(kvrPhonemeRecogInit(session_, recog_, ps), 1);
  EXPECT_EQ(kvr::phonemeRecogPipeHook(nullptr, rows, 1), -1);
  // Zero rows succeed whether or not there is a row pointer; a null pointer is refused only when
  // rows are announced. None of these calls may count a frame.
  EXPECT_EQ(kvr::phonemeRecogPipeHook(recog_, rows, 0), 0);
  EXPECT_EQ(kvr::phonemeRecogPipeHook(recog_, nullptr, 0), 0);
  EXPECT_EQ(kvr::phonemeRecogPipeHook(recog_, nullptr, 1), -1);
  EXPECT_EQ(ps->runtime1->frameCount, 0u);
  // Each of these leaves out one required argument in turn: the recogniser, the result pointer,
  // the best score and the norm. The pointer for the second output stays null in all four.
  EXPECT_EQ(kvr::phonemeRecogResultHook(nullptr, &result, nullptr, &best, &norm, nullptr, 0), -1);
  EXPECT_EQ(kvr::phonemeRecogResultHook(recog_, nullptr, nullptr, &best, &norm, nullptr, 0), -1);
  EXPECT_EQ(kvr::phonemeRecogResultHook(recog_, &result, nullptr, nullptr, &norm, nullptr, 0), -1);
  EXPECT_EQ(kvr::phonemeRecogResultHook(recog_, &result, nullptr, &best, nullptr, nullptr, 0), -1);
  // Without the recogniser's network runtime nothing is decoded.
  kvr::nn_cnn* runtime = recog_->runtime;
  recog_->runtime = nullptr;
  EXPECT_EQ(kvr::phonemeRecogPipeHook(recog_, rows, 1), -1);
  recog_->runtime = runtime;
  EXPECT_EQ(kvr::phonemeRecogPipeHook(recog_, rows, 1), 0);
  EXPECT_EQ(ps->runtime1->frameCount, 1u);
  // The second output is cleared; it is never made.
  const int count = kvr::phonemeRecogResultHook(recog_, &result, &second, &best, &norm, nullptr, 0);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(count, static_cast<int>(result->count));
  EXPECT_EQ(second, nullptr);
  kvr::freeResultRec(given);
  kvr::freeResultRec(result);
  // The text was cleared before the first refusal, so it is still empty only if the hooks report
  // failure by their return value alone.
  EXPECT_EQ(error(), "");
  kvrPhonemeSearchDestroy(ps);
  recog_->phonemeSearch = nullptr;  // the recogniser must not use it any more
  recog_->pipeHook = nullptr;
  recog_->resultHook = nullptr;
  recog_->resetHook = nullptr;
}

// ---------------------------------------------------------------- end to end

struct Utterance {
  std::string text;
  std::vector<std::string> timing;  // word timing lines
  float score = 0.0f;
  std::string next;                 // the second kvrRecogResult's text ("(null)" for none)
  // Starts at a value the test does not expect, so the 0 checked later must have been written by
  // the second read.
  float nextScore = -1.0f;
};

// Pipes the recording in pieces in `mode`, flushes and reads the result twice.
Utterance pipeAndRead(kvrSession_t* s, kvrRecog_t* r, const std::vector<std::int16_t>& samples, std::uint8_t mode) {
  Utterance run;
  std::uint16_t state = 0;
  // The recogniser was created with this same piece size, so no call passes more. The last piece
  // carries what is left: two and a half pieces of audio make two full calls and one of half the
  // size.
  for (std::size_t at = 0; at < samples.size(); at += tone::kLargestPiece) {
    const std::size_t n = std::min<std::size_t>(tone::kLargestPiece, samples.size() - at);
    EXPECT_EQ(kvrRecogPipe(s, r, n, samples.data() + at, mode, &state), 1) << kvrGetLastError(s);
  }
  // Ends the stream, so that audio still held back is decoded before the result is read.
  EXPECT_EQ(kvrRecogPipeFlush(s, r, mode, &state), 1) << kvrGetLastError(s);
  char* text = nullptr;
  char* times = nullptr;
  EXPECT_EQ(kvrRecogResult(s, r, &run.score, &text, &times, nullptr, nullptr, nullptr, nullptr, nullptr), 1)
      << kvrGetLastError(s);
  // Copied at once, because the second read below stores into the same pointer. A null text
  // becomes "(null)", which no list of expected phones matches.
  run.text = text ? text : "(null)";
  // Cuts the timing text at its newlines and leaves them out of the stored lines. A last line
  // without a newline is dropped.
  for (const char* line = times; line && *line;) {
    const char* end = std::strchr(line, '\n');
    if (!end) break;
    run.timing.emplace_back(line, end);
    line = end + 1;
  }
  EXPECT_EQ(kvrRecogResult(s, r, &run.nextScore, &text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  run.next = text ? text : "(null)";
  return run;
}

// The phones of a result text, pauses left out.
std::vector<std::string> spoken(const std::string& text) {
  // Splits at single spaces, so ".pau a b .pau" gives a and b, and an empty text gives an empty
  // list. Two spaces in a row would add an empty phone and make a comparison fail.
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string phone = text.substr(at, end - at);
    if (phone != ".pau") out.push_back(phone);
    at = end + 1;
  }
  return out;
}

TEST_F(PhonemeSearchTest, SynthesisedAbcThroughThePipeGivesThePhonesABC) {
  // One recogniser with the detector serves both rows in mode 3, so each round has to detach its
  // phoneme search before the next one attaches.
  kvrRecog_t* withDetector = makeRecog(true);
  ASSERT_NE(withDetector, nullptr) << error();
  struct Case {
    const char* what;
    PhonemeFileParts parts;
    bool lattice;  // key 31 set to 0 after attaching
    bool detector;
    std::uint8_t mode;
  };
  PhonemeFileParts both = v1();
  both.version2 = true;
  const Case cases[] = {
      {"version 1, Viterbi", v1(), false, false, 2},
      {"version 1, lattice", v1(), true, false, 2},
      {"version 2", v2(), false, false, 2},
      {"both models: version 1 decodes", both, false, false, 2},
      {"version 2 on the detected speech", v2(), false, true, 3},
      {"version 1 on the detected speech", v1(), false, true, 3},
  };
  for (const Case& c : cases) {
    for (std::uint32_t seed : {11u, 12u}) {
      SCOPED_TRACE(testing::Message() << c.what << ", seed " << seed);
      kvrRecog_t* r = c.detector ? withDetector : recog_;
      kvrPhonemeSearch_t* ps = kvrPhonemeSearchCreateFromFile(
          session_, r, write(kvrtest::phonemeSearchFile(names(), c.parts)).c_str(), 1);
      ASSERT_NE(ps, nullptr) << error();
      ASSERT_EQ(kvrPhonemeRecogInit(session_, r, ps), 1) << error();
      // Only the lattice row needs a setting, since attaching has just switched the sequence on.
      // Made before attaching, it would be overwritten.
      if (c.lattice) {
        ASSERT_EQ(kvrRecogConfigSet(session_, r, REC_PHONEME_SEQUENCE, 0.0f), 1);
      }
      const tone::Stream s = kvrtest::abcToneRecording(seed);
      // Two utterances: the reset hook starts the second afresh.
      for (int utterance = 0; utterance < 2; ++utterance) {
        const Utterance run = pipeAndRead(session_, r, s.samples, c.mode);
        EXPECT_EQ(spoken(run.text), (std::vector<std::string>{"a", "b", "c"})) << run.text;
        // The timing lines name the same phones.
        std::string labels;
        int first = -1, last = -1;  // ms: start of the first phone, end of the last one
        // first keeps the start of the first phone that is not a pause, while last is overwritten
        // by each later one. Pauses still go into labels, and spoken() removes them for the
        // comparison.
        for (const std::string& line : run.timing) {
          char label[32] = "";
          int start = 0, end = 0;
          // The width 31 leaves room for the closing zero in the 32-byte label.
          ASSERT_EQ(std::sscanf(line.c_str(), "%d %d %31s", &start, &end, label), 3) << line;
          EXPECT_LE(start, end) << line;
          labels += (labels.empty() ? "" : " ") + std::string(label);
          if (std::strcmp(label, ".pau") == 0) continue;
          if (first < 0) first = start;
          last = end;
        }
        EXPECT_EQ(spoken(labels), spoken(run.text)) << labels;
        // Piped whole, the phones lie on the phrase (times from the stream's start).
        if (c.mode == 2) {
          const tone::Item& item = s.scene.items[0];
          EXPECT_NEAR(first, static_cast<int>(item.start / tone::kSamplesPerMs), 30);
          EXPECT_NEAR(last, static_cast<int>(item.end / tone::kSamplesPerMs), 30);
        }
        EXPECT_GT(run.score, 0.0f);
        // One sequence per utterance: the list ends after it.
        EXPECT_EQ(run.next, "(null)");
        EXPECT_EQ(run.nextScore, 0.0f);
        ASSERT_EQ(kvrRecogReset(session_, r), 1);
        // The hook resets the runtime that decodes.
        EXPECT_EQ(ps->runtime1 ? ps->runtime1->frameCount : ps->runtime2->frameCount, 0u);
      }
      // Binding no search still detaches the phoneme search. It has to come before the destroy,
      // because the recogniser is used again in the next round.
      ASSERT_EQ(kvrRecogInit(session_, r, nullptr, 0), 1);
      kvrPhonemeSearchDestroy(ps);
    }
  }
  kvrRecogDestroy(withDetector);
}

TEST_F(PhonemeSearchTest, SwitchingToViterbiMidUtteranceStartsItsTraceback) {
  kvrPhonemeSearch_t* ps = load(v1());
  ASSERT_NE(ps, nullptr) << error();
  ASSERT_EQ(kvrPhonemeRecogInit(session_, recog_, ps), 1);
  // Starts in lattice mode, so no Viterbi traceback exists yet when the switch comes.
  ASSERT_EQ(kvrRecogConfigSet(session_, recog_, REC_PHONEME_SEQUENCE, 0.0f), 1);
  const tone::Stream s = kvrtest::abcToneRecording(12);
  std::uint16_t state = 0;
  // The lead-in into the lattice, from the phrase's start on by Viterbi.
  for (std::size_t at = 0; at < s.samples.size(); at += tone::kLargestPiece) {
    // The switch falls on a piece boundary. If the phrase began at sample 1000 and pieces held
    // 400, those at 0, 400 and 800 would go in before it and the one at 1200 after it, so the
    // phrase's first 200 samples would still precede it. Setting the key again for each later
    // piece must do no harm to the traceback already begun.
    if (at >= s.scene.items[0].start) {
      ASSERT_EQ(kvrRecogConfigSet(session_, recog_, REC_PHONEME_SEQUENCE, 1.0f), 1);
    }
    const std::size_t n = std::min<std::size_t>(tone::kLargestPiece, s.samples.size() - at);
    ASSERT_EQ(kvrRecogPipe(session_, recog_, n, s.samples.data() + at, 2, &state), 1) << error();
  }
  float score = 0.0f;
  char* text = nullptr;
  ASSERT_EQ(kvrRecogResult(session_, recog_, &score, &text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(spoken(text), (std::vector<std::string>{"a", "b", "c"})) << text;
  ASSERT_EQ(kvrRecogInit(session_, recog_, nullptr, 0), 1);
  kvrPhonemeSearchDestroy(ps);
}

}  // namespace
