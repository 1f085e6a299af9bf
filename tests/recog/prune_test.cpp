// Pruning names objects to what searches use: exactly the units each kind of
// search marks, phones kept across network borders, the refusal of a search
// that does not fit, retargeting a search, and the invariant that a pruned
// search with its pruned network scores every frame exactly as the original
// pair does.
#include "recog/prune.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "acoustic/names.h"
#include "acoustic/nnet.h"
#include "acoustic/nnet_convert.h"
#include "core/heap.h"
#include "core/objects.h"
#include "platform/platform.h"
#include "speaker/base/speaker_free.h"
#include "support/decoder_support.h"
#include "support/log_capture.h"
#include "support/names_builder.h"
#include "support/search_builder.h"

namespace kvr {
namespace {

using kvrtest::NamesBuilder;
using kvrtest::NamesPtr;
using kvrtest::SearchBuilder;
using kvrtest::SearchPtr;
using namespace kvrtest::plain;

// The pruned array with its entries, freed together.
struct Pruned {
  nn_descript3** array = nullptr;
  std::uint16_t count = 0;
  ~Pruned() {
    for (std::uint32_t i = 0; array && i < count; ++i) Descript3_destroy(array[i]);
    DBFree(array);
  }
  const nn_descript3* operator[](std::uint32_t i) const { return array[i]; }
};

std::vector<std::string> modelNames(const nn_descript3* n) {
  std::vector<std::string> out;
  for (std::uint32_t m = 0; n && m < n->nModels; ++m) out.push_back(Descript3_modelName(n, m));
  return out;
}

std::vector<std::string> phoneNames(const nn_descript3* n) {
  std::vector<std::string> out;
  for (std::uint32_t p = 0; n && p < n->nPhones; ++p) out.push_back(Descript3_unitName(n, n->phones[p].nameOffset));
  return out;
}

// A one-word chain over the models; modelCount `models`.
SearchPtr chain(const std::vector<std::uint16_t>& models, std::uint16_t modelCount) {
  SearchBuilder b;
  const auto w = b.word("w");
  SearchBuilder::Node prev = -1, first = -1;
  for (auto m : models) {
    const auto s = b.state(m);
    if (prev >= 0) b.link(prev, s);
    if (first < 0) first = s;
    prev = s;
  }
  b.toWord(prev, w);
  b.entry(first);
  b.exit(prev);
  b.setModelCount(modelCount);
  return kvrtest::buildValid(b);
}

void pruneCompiled(Pruned& out, const nn_descript3* const* names, std::uint16_t count, const searchfC* s) {
  out.count = count;
  testing::internal::CaptureStderr();
  out.array = pruneNamesObjects(names, count, nullptr, 0, nullptr, 0, &s, 1, nullptr, 0, nullptr, 0);
  testing::internal::GetCapturedStderr();
}

TEST(PruneNamesObjects, KeepsExactlyTheUnitsACompiledSearchUses) {
  NamesPtr names(kvrtest::makePlainNames());
  const nn_descript3* list[] = {names.get()};
  SearchPtr s = chain({kMAL1, kMA, kMX0, kGarbage, kAny, kNota}, kModels);
  Pruned p;
  pruneCompiled(p, list, 1, s.get());
  ASSERT_NE(p.array, nullptr);
  ASSERT_NE(p[0], nullptr);
  // The search's models, the default phone's first model, the extras, and
  // the tied b2 whose source a is used.
  EXPECT_EQ(modelNames(p[0]), (std::vector<std::string>{"pau", "a-l1", "a", "x0", "b2", ".garbage", ".any", ".nota"}));
  EXPECT_EQ(p[0]->nBase, 4);
  EXPECT_EQ(p[0]->nTied, 1);
  // b stays for the tied b2 in its right list.
  EXPECT_EQ(phoneNames(p[0]), (std::vector<std::string>{".pau", "a", "b", "x"}));
  EXPECT_EQ(p[0]->nMaps, 2);  // nothing removed: no placeholders
}

// Where the source of a tied model is marked decides whether the tied model
// stays: compiled, older compiled (model runs) and lexical searches mark
// before the tied models are resolved, list and coded searches after.
TEST(PruneNamesObjects, EachKindOfSearchMarksItsModels) {
  NamesPtr names(kvrtest::makePlainNames());
  const nn_descript3* list[] = {names.get()};

  auto* lexical = DBNew<usearch_lsearchC16_2>();
  lexical->amodelCount = 2;
  lexical->amodels = DBAllocArray<usearch_amodelLS>(2);
  lexical->amodels[0].model = kMA;
  lexical->amodels[1].model = 300;  // outside the names object: ignored

  auto* runs = DBNew<usearch_searchcfC2>();
  runs->stateCount = 2;
  runs->field21 = DBAllocArray<std::uint8_t>(2);
  runs->field24 = DBAllocArray<std::uint32_t>(2);
  runs->modelListLength = 4;
  runs->modelList = DBAllocArray<std::uint16_t>(4);
  const std::uint16_t modelList[] = {kMX1, kMA, kMB, kMAL0};
  std::memcpy(runs->modelList, modelList, sizeof modelList);
  runs->field24[0] = 1, runs->field21[0] = 1;  // a
  runs->field24[1] = 3, runs->field21[1] = 9;  // a-l0, the run cut at the list's end

  auto* listSearch = DBNew<usearch_searchC>();
  listSearch->amodelCount = 1;
  listSearch->amodels = DBAllocArray<usearch_amodel>(1);
  listSearch->amodels[0].model = kMA;

  // Two coded entries: plain header, a then (14-bit form) x1; long header
  // with a run, then b. A third offset points past the stream.
  const std::uint8_t offsets[] = {0, 0, 0, 0, 0, 5, 0, 1, 0};
  const std::uint8_t code[] = {0x00, 0x00, 0x80 | kMA, 0x40, kMX1, 0x80, 0x11, 0x81, 0x82, 0x05, kMB};
  auto* coded = DBNew<usearch_csearchC>();
  coded->field6 = sizeof offsets;
  coded->field7 = sizeof code;
  coded->field8 = DBAllocArray<std::uint8_t>(sizeof offsets);
  coded->field9 = DBAllocArray<std::uint8_t>(sizeof code);
  std::memcpy(coded->field8, offsets, sizeof offsets);
  std::memcpy(coded->field9, code, sizeof code);

  struct Case {
    const char* what;
    const usearch_searchC* list;
    const usearch_csearchC* coded;
    const usearch_searchcfC2* runs;
    const usearch_lsearchC16_2* lexical;
    std::vector<std::string> models;
  };
  const std::vector<Case> cases = {
      {"lexical", nullptr, nullptr, nullptr, lexical, {"pau", "a", "b2", ".garbage", ".any", ".nota"}},
      {"model runs", nullptr, nullptr, runs, nullptr, {"pau", "a-l0", "a", "b2", ".garbage", ".any", ".nota"}},
      {"list", listSearch, nullptr, nullptr, nullptr, {"pau", "a", ".garbage", ".any", ".nota"}},
      {"coded", nullptr, coded, nullptr, nullptr, {"pau", "a", "b", "x1", ".garbage", ".any", ".nota"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pruned p;
    p.count = 1;
    p.array = pruneNamesObjects(list, 1, &c.list, c.list ? 1 : 0, &c.coded, c.coded ? 1 : 0, nullptr, 0, &c.runs,
                                c.runs ? 1 : 0, &c.lexical, c.lexical ? 1 : 0);
    ASSERT_NE(p.array, nullptr);
    EXPECT_EQ(modelNames(p[0]), c.models);
  }
  Obj_delete(nullptr, lexical);
  Obj_delete(nullptr, runs);
  Obj_delete(nullptr, listSearch);
  Obj_delete(nullptr, coded);
}

TEST(PruneNamesObjects, RefusesASearchThatDoesNotFitTheNames) {
  NamesPtr names(kvrtest::makePlainNames());
  const nn_descript3* list[] = {names.get()};
  // Model 20 lies outside the 11 models of the names object.
  SearchPtr outside = chain({kMA, 20, kGarbage}, 23);
  // Two networks but one names object.
  SearchBuilder two;
  const auto w = two.word("w");
  const auto s0 = two.state(kMA), s1 = two.state(12);
  two.link(s0, s1);
  two.toWord(s1, w);
  two.entry(s0);
  two.exit(s1);
  two.setNets({0, 11}, {kNoNamesCheck, kNoNamesCheck});
  two.setModelCount(16);
  SearchPtr twoNets = kvrtest::buildValid(two);
  SearchPtr broken = chain({kMA, kGarbage}, kModels);
  broken->stateAmodel[0] = 999;  // fails validation
  for (const searchfC* s : {outside.get(), twoNets.get(), broken.get()}) {
    kvrtest::LogCapture log;
    EXPECT_EQ(pruneNamesObjects(list, 1, nullptr, 0, nullptr, 0, &s, 1, nullptr, 0, nullptr, 0), nullptr);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, "damaged names structure (already pruned?)\n");
    EXPECT_EQ(log.lines()[0].priority, kLogError);
    EXPECT_EQ(log.lines()[0].tag, "ZUZER");
  }
  EXPECT_EQ(pruneNamesObjects(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0), nullptr);
}

TEST(PruneNamesObjects, AFailingNamesObjectOnlyLosesItsOwnEntry) {
  // Sample names: boundary form with an unflagged full-table phone.
  NamesPtr sample(kvrtest::makeSampleNames());
  NamesPtr plain(kvrtest::makePlainNames());
  const nn_descript3* list[] = {plain.get(), sample.get()};
  SearchBuilder b;
  const auto w = b.word("w");
  const auto s0 = b.state(kMA), s1 = b.state(kModels + kvrtest::sample::kMA);
  b.link(s0, s1);
  b.toWord(s1, w);
  b.entry(s0);
  b.exit(s1);
  b.setNets({0, kModels}, {kNoNamesCheck, kNoNamesCheck});
  b.setModelCount(kModels + kvrtest::sample::kModels);
  SearchPtr s = kvrtest::buildValid(b);
  const searchfC* ss = s.get();
  Pruned p;
  p.count = 2;
  testing::internal::CaptureStderr();
  p.array = pruneNamesObjects(list, 2, nullptr, 0, nullptr, 0, &ss, 1, nullptr, 0, nullptr, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "maxmodels not implemented with triphone names!\n");
  ASSERT_NE(p.array, nullptr);
  EXPECT_NE(p[0], nullptr);
  EXPECT_EQ(p[1], nullptr);
}

// Two networks: A's phone x borders B's phone y. A keeps its own y, though
// none of its models is used; B has no x and keeps its default phone.
TEST(ContextPairMark, BorderingPhonesAreKeptInTheOtherNetworksNames) {
  NamesBuilder a;
  const auto xa = a.base("xA"), ya = a.base("yA");
  a.base("zA");
  a.standardExtras();
  a.phone("x", xa, 10, 100);
  a.phone("y", ya, 10, 100);
  a.phone("z", 2, 10, 100);
  NamesBuilder bb;
  bb.base("pB");
  const auto yb = bb.base("yB");
  bb.standardExtras();
  bb.phone(".pau", 0, 10, 100);
  bb.phone("q", kNoModel, 10, 100);
  bb.phone("y", yb, 10, 100);
  NamesPtr na(a.build()), nb(bb.build());
  const nn_descript3* list[] = {na.get(), nb.get()};

  SearchBuilder b;
  const auto w = b.word("w");
  const auto s0 = b.state(xa), s1 = b.state(6 + yb);
  b.link(s0, s1);
  b.toWord(s1, w);
  b.entry(s0);
  b.exit(s1);
  b.setNets({0, 6}, {kNoNamesCheck, kNoNamesCheck});
  b.setModelCount(11);
  SearchPtr s = kvrtest::buildValid(b);

  std::vector<std::uint8_t> flagsA(3), flagsB(3);
  std::uint8_t* flags[] = {flagsA.data(), flagsB.data()};
  const std::uint32_t i0 = b.indexOf(s0), i1 = b.indexOf(s1);
  ContextPair_mark(s.get(), i0, 0, i1, 1, flags, list);
  EXPECT_EQ(flagsA, (std::vector<std::uint8_t>{0, 1, 0}));
  EXPECT_EQ(flagsB, (std::vector<std::uint8_t>{1, 0, 0}));
  // The same network, or out-of-range arguments: nothing.
  std::vector<std::uint8_t> none(3);
  std::uint8_t* noneFlags[] = {none.data(), none.data()};
  ContextPair_mark(s.get(), i0, 0, i1, 0, noneFlags, list);
  ContextPair_mark(s.get(), i0, 0, 99, 1, noneFlags, list);
  ContextPair_mark(s.get(), i0, 0, i1, 2, noneFlags, list);
  EXPECT_EQ(none, (std::vector<std::uint8_t>(3)));

  Pruned p;
  pruneCompiled(p, list, 2, s.get());
  ASSERT_NE(p.array, nullptr);
  EXPECT_EQ(phoneNames(p[0]), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(p[0]->phones[1].midModel, kNoModel);  // yA itself is not used
  EXPECT_EQ(phoneNames(p[1]), (std::vector<std::string>{".pau", "y"}));
}

TEST(RetargetCompiledSearch, RenumbersByNameAndTakesThePrunedSignature) {
  NamesPtr names(kvrtest::makePlainNames());
  const nn_descript3* list[] = {names.get()};
  SearchPtr s = chain({kMX1, kMB, kGarbage, kAny, kNota}, kModels);
  Pruned p;
  pruneCompiled(p, list, 1, s.get());
  ASSERT_NE(p.array, nullptr);
  ASSERT_EQ(retargetCompiledSearch(s.get(), names.get(), p[0]), 1);
  // Pruned models: pau, b, x1, then the extras.
  EXPECT_EQ(s->modelCount, 3 + 3);  // base plus extra models
  std::vector<std::string> used;
  for (std::uint32_t k = 0; k < s->amodelCount; ++k) used.push_back(Descript3_modelName(p[0], s->amodels[k].model));
  std::sort(used.begin(), used.end());
  EXPECT_EQ(used, (std::vector<std::string>{".any", ".garbage", ".nota", "b", "x1"}));
  EXPECT_EQ(s->namesCrcs[0], Descript3_crc(p[0]));
  EXPECT_TRUE(validateCompiledSearch(s.get(), nullptr, 0));

  SearchBuilder two;
  const auto w = two.word("w");
  const auto s0 = two.state(kMA);
  two.toWord(s0, w);
  two.entry(s0);
  two.exit(s0);
  two.setNets({0, 11}, {kNoNamesCheck, kNoNamesCheck});
  two.setModelCount(16);
  SearchPtr twoNets = kvrtest::buildValid(two);
  EXPECT_EQ(retargetCompiledSearch(twoNets.get(), names.get(), p[0]), 0);
  EXPECT_EQ(retargetCompiledSearch(nullptr, names.get(), p[0]), 0);
  EXPECT_EQ(retargetCompiledSearch(s.get(), nullptr, p[0]), 0);
  EXPECT_EQ(retargetCompiledSearch(s.get(), names.get(), nullptr), 0);
  // With a tied model kept (b2, for a) the extras lie past base + extra
  // models: such a search would not validate and is left as it was.
  SearchPtr tied = chain({kMB2, kMA, kGarbage, kAny, kNota}, kModels);
  Pruned pt;
  pruneCompiled(pt, list, 1, tied.get());
  const std::vector<usearch_amodel> before(tied->amodels, tied->amodels + tied->amodelCount);
  EXPECT_EQ(retargetCompiledSearch(tied.get(), names.get(), pt[0]), 0);
  EXPECT_EQ(tied->modelCount, kModels);
  EXPECT_EQ(std::memcmp(before.data(), tied->amodels, before.size() * sizeof(usearch_amodel)), 0);
}

// ---------------------------------------------------------------- the invariant

struct NetDeleter {
  void operator()(nn_cnnC* n) const { cnnC_destroy(n); }
};
using NetPtr = std::unique_ptr<nn_cnnC, NetDeleter>;

NetPtr randomNet(std::mt19937& rng, std::uint16_t nIn, std::uint16_t nHid, std::uint16_t nOut) {
  std::uniform_int_distribution<int> w(-127, 127), s(-4000, 4000), t(-3000, 0);
  auto* n = DBNew<nn_cnnC>();
  n->dims[0] = nIn;
  n->dims[1] = nHid;
  n->dims[2] = nOut;
  n->tableLength = 64;
  n->numScales = static_cast<std::uint16_t>(nHid + nOut);
  n->numWeightBytes = (std::uint32_t{nIn} + nOut) * nHid;
  n->sigmoidTable = DBAllocArray<std::int16_t>(64);
  n->logSigmoidTable = DBAllocArray<std::int16_t>(64);
  n->scales = DBAllocArray<std::int16_t>(n->numScales);
  n->weights = DBAllocArray<std::int8_t>(n->numWeightBytes);
  for (int i = 0; i < 64; ++i) {
    n->sigmoidTable[i] = static_cast<std::int16_t>(i * 460);
    n->logSigmoidTable[i] = static_cast<std::int16_t>(t(rng) * (63 - i) / 63);
  }
  for (std::uint32_t i = 0; i < n->numScales; ++i) n->scales[i] = static_cast<std::int16_t>(s(rng));
  for (std::uint32_t i = 0; i < n->numWeightBytes; ++i) n->weights[i] = static_cast<std::int8_t>(w(rng));
  return NetPtr(n);
}

// One frame as the pipeline does it: the network's needed outputs into the
// decoder's model scores, the three penalties last, then the step.
void decodeFrame(kvr::FastSearch* d, nn_cnn* rt, const std::vector<std::int16_t>& frame) {
  Nnet_forward(rt, frame.data(), d->modelScores, d->needed);
  std::int16_t* last = d->modelScores + d->search->modelCount - 3;
  last[0] = -700;
  last[1] = -900;
  last[2] = -1100;
  FastSearch_step(d);
}

TEST(PrunedSearch, ScoresEveryFrameExactlyAsTheOriginalPair) {
  std::mt19937 rng(2115);
  NamesPtr names(kvrtest::makePlainNames());
  const nn_descript3* list[] = {names.get()};
  // Two paths into x1: through b and through the garbage model.
  SearchBuilder b;
  const auto w = b.word("w");
  const auto s0 = b.state(kMAL1, 1, 4), s1 = b.state(kMB, 2, 6), g = b.state(kGarbage, 1, 8),
             s2 = b.state(kMX1, 1, 5, -20);
  b.link(s0, s1);
  b.link(s1, s2);
  b.link(s0, g);
  b.link(g, s2);
  b.toWord(s2, w);
  b.entry(s0, -40);
  b.exit(s2);
  b.setSpotting(true);
  b.setModelCount(kModels);
  b.setNets({0}, {Descript3_crc(names.get())});
  SearchPtr original = kvrtest::buildValid(b);
  NetPtr net = randomNet(rng, 6, 5, kBase);

  Pruned p;
  pruneCompiled(p, list, 1, original.get());
  ASSERT_NE(p.array, nullptr);
  ASSERT_NE(p[0], nullptr);
  SearchPtr retargeted(cloneCompiledSearch(original.get()));
  ASSERT_EQ(retargetCompiledSearch(retargeted.get(), names.get(), p[0]), 1);
  NetPtr cut(pruneCnnCategories(net.get(), names.get(), p[0]));
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(cut->dims[2], p[0]->nBase);
  EXPECT_LT(cut->dims[2], net->dims[2]);

  kvrtest::DecoderParams params;
  params.names = list;
  kvrtest::DecoderPtr d1 = kvrtest::makeDecoder(original.get(), params);
  const nn_descript3* prunedList[] = {p[0]};
  params.names = prunedList;
  kvrtest::DecoderPtr d2 = kvrtest::makeDecoder(retargeted.get(), params);  // checks the new signature
  ASSERT_NE(d1, nullptr);
  ASSERT_NE(d2, nullptr);
  nn_cnn* rt1 = Nnet_createRuntime(net.get());
  nn_cnn* rt2 = Nnet_createRuntime(cut.get());
  std::uniform_int_distribution<int> feature(-6000, 6000);
  for (int f = 0; f < 60; ++f) {
    SCOPED_TRACE(testing::Message() << "seed 2115 frame " << f);
    std::vector<std::int16_t> frame(5);
    for (auto& x : frame) x = static_cast<std::int16_t>(feature(rng));
    decodeFrame(d1.get(), rt1, frame);
    decodeFrame(d2.get(), rt2, frame);
    ASSERT_EQ(d1->frameBest, d2->frameBest);
    for (std::uint32_t st = 0; st < original->stateCount; ++st) ASSERT_EQ(d1->scores[st], d2->scores[st]) << st;
  }
  EXPECT_GT(d1->frameBest, kNoToken);  // tokens got through: the comparison saw real scores
  Nnet_destroyRuntime(rt1);
  Nnet_destroyRuntime(rt2);
}

}  // namespace
}  // namespace kvr
