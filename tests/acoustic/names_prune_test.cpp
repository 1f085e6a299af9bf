// Pruning a names object from its marks, the phone and score queries shared
// with the decoders, and cutting a network's outputs to a pruned inventory.
// Expected objects are built independently with the names builder and
// compared byte for byte in serialised form.
#include "acoustic/names_prune.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "acoustic/names.h"
#include "acoustic/nnet_convert.h"
#include "core/heap.h"
#include "core/objects.h"
#include "core/registry.h"
#include "speaker/base/speaker_free.h"
#include "support/names_builder.h"
#include "support/random_records.h"

namespace kvr {
namespace {

using Bytes = std::vector<std::uint8_t>;
using kvrtest::NamesBuilder;

struct NamesDeleter {
  void operator()(nn_descript3* n) const { Descript3_destroy(n); }
};
using NamesPtr = std::unique_ptr<nn_descript3, NamesDeleter>;

Bytes bytesOf(const nn_descript3* n) { return kvrtest::serialise(nullptr, &typeEntryOf<nn_descript3>(), n); }

// Prunes with the given models and phones marked; the stderr text in *err.
NamesPtr prune(const nn_descript3* names, const std::vector<std::uint16_t>& models,
               const std::vector<std::uint16_t>& phones = {}, std::string* err = nullptr) {
  std::vector<std::uint8_t> used(names->nModels + 1), usedPhone(names->nPhones + 1);
  for (auto m : models) used[m] = 1;
  for (auto p : phones) usedPhone[p] = 1;
  testing::internal::CaptureStderr();
  NamesPtr out(Descript3_pruneMarked(names, used.data(), usedPhone.data()));
  const std::string text = testing::internal::GetCapturedStderr();
  if (err) *err = text;
  return out;
}

TEST(NamesPrune, EveryModelUsedGivesTheSameObjectWithReservedCleared) {
  using namespace kvrtest::plain;
  NamesBuilder b = kvrtest::plainNamesBuilder();
  b.setReserved(kA, 9);
  NamesPtr names(b.build());
  std::vector<std::uint16_t> all;
  for (std::uint16_t m = 0; m < kModels; ++m) all.push_back(m);
  std::string err;
  NamesPtr out = prune(names.get(), all, {}, &err);
  ASSERT_NE(out, nullptr) << err;
  EXPECT_EQ(err, "");
  NamesPtr expected(kvrtest::makePlainNames());
  EXPECT_EQ(bytesOf(out.get()), bytesOf(expected.get()));
  EXPECT_EQ(Descript3_crc(out.get()), Descript3_crc(names.get()));
}

TEST(NamesPrune, UnusedPhonesAndTheirMapsComeBackAsPlaceholders) {
  using namespace kvrtest::plain;
  NamesPtr names(kvrtest::makePlainNames());
  std::string err;
  NamesPtr out = prune(names.get(), {kMB}, {}, &err);
  ASSERT_NE(out, nullptr) << err;
  // Kept: pau (first model of the default phone), b, the three extras.
  NamesBuilder e;
  const auto pau = e.base("pau"), mb = e.base("b");
  e.standardExtras();
  e.phone(".pau", pau, 30, 500);
  // b's right list over the kept phones .pau and b; the tied b2 stood only
  // behind removed neighbours.
  e.phone("b", mb, 25, 220, {}, {mb, mb});
  e.map("sil", 0, 0, 5);
  e.placeholder("a");
  e.placeholder("x");
  e.placeholder("aa");
  NamesPtr expected(e.build());
  EXPECT_EQ(bytesOf(out.get()), bytesOf(expected.get()));
}

TEST(NamesPrune, KeepingRules) {
  using namespace kvrtest::plain;
  NamesPtr names(kvrtest::makePlainNames());
  struct Case {
    const char* what;
    std::vector<std::uint16_t> models, phones;
    std::vector<std::string> keptModels;
    std::uint16_t nPhones, nTied;
  };
  const std::vector<Case> cases = {
      {"nothing marked: the default phone and the extras", {}, {}, {"pau", ".garbage", ".any", ".nota"}, 1, 0},
      {"a tied model keeps its source and the source's phone",
       {kMB2},
       {},
       {"pau", "a", "b2", ".garbage", ".any", ".nota"},
       3,
       1},
      {"a flagged phone stays without its models", {}, {kX}, {"pau", ".garbage", ".any", ".nota"}, 2, 0},
      {"a table model keeps its phone", {kMX0}, {}, {"pau", "x0", ".garbage", ".any", ".nota"}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string err;
    NamesPtr out = prune(names.get(), c.models, c.phones, &err);
    ASSERT_NE(out, nullptr) << err;
    ASSERT_EQ(out->nModels, c.keptModels.size());
    for (std::uint32_t m = 0; m < out->nModels; ++m) EXPECT_EQ(Descript3_modelName(out.get(), m), c.keptModels[m]);
    EXPECT_EQ(out->nPhones, c.nPhones);
    EXPECT_EQ(out->nTied, c.nTied);
    EXPECT_EQ(out->nExtra, 3);
    EXPECT_EQ(out->nBase, out->nModels - c.nTied - 3);
    EXPECT_EQ(out->nMaps, names->nMaps + kPhones - c.nPhones);
    EXPECT_TRUE(Descript3_validate(out.get(), nullptr, 0));
  }
}

TEST(NamesPrune, ContextListsAndTablesFollowTheKeptPhones) {
  using namespace kvrtest::plain;
  NamesPtr names(kvrtest::makePlainNames());
  // Keep a (its left models), x (its table) and .pau; b goes.
  NamesPtr out = prune(names.get(), {kMA, kMAL1, kMX0, kMX1});
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(out->nPhones, 3);  // .pau, a, x
  // New models: pau 0, a-l1 1, a 2, x0 3, x1 4, extras 5..7.
  const nn_triphone& a = out->phones[1];
  ASSERT_EQ(a.nLeft, 3);
  // Old left list {a-l0, a-l1, a-l0, a-l1} by neighbour .pau, a, b, x; a-l0 was removed.
  EXPECT_EQ(std::vector<std::uint16_t>(a.leftModels, a.leftModels + 3), (std::vector<std::uint16_t>{kNoModel, 1, 1}));
  EXPECT_EQ(a.midModel, 2);
  const nn_triphone& x = out->phones[2];
  ASSERT_EQ(x.tableLen, 9u);
  // Old entry (l, r) over phones 0..3 is x1 when (r + 4 l) % 3 == 0, else x0;
  // kept phones .pau, a, x are old 0, 1, 3.
  const std::uint32_t old[] = {0, 1, 3};
  for (std::uint32_t l = 0; l < 3; ++l)
    for (std::uint32_t r = 0; r < 3; ++r)
      EXPECT_EQ(x.table[r + 3 * l], (old[r] + 4 * old[l]) % 3 ? 3 : 4) << l << "," << r;
}

TEST(NamesPrune, BoundaryListsCarryTheirRenumberedBoundaryModel) {
  using namespace kvrtest::sample;
  NamesPtr names(kvrtest::makeSampleNames());
  // b has a full table: in boundary form it must be flagged to be pruned.
  std::string err;
  EXPECT_EQ(prune(names.get(), {kMA}, {}, &err), nullptr);
  EXPECT_EQ(err, "maxmodels not implemented with triphone names!\n");

  NamesPtr out = prune(names.get(), {kMA, kMAL1, kMALB}, {kB}, &err);
  ASSERT_NE(out, nullptr) << err;
  // Kept: .pau (default), a (its models), b (flagged); c's models are unmarked.
  // New models: pau, a-l1, a, the extras, then the boundary a-l#.
  const std::uint16_t n = out->nPhones;
  ASSERT_EQ(n, 3);
  ASSERT_EQ(out->nModels, 7);
  EXPECT_EQ(out->nBase, 3);
  const nn_triphone& a = out->phones[1];
  ASSERT_EQ(a.nLeft, n + 1);
  const std::uint16_t boundary = a.leftModels[n];
  ASSERT_NE(boundary, kNoModel);
  EXPECT_STREQ(Descript3_modelName(out.get(), boundary), "a-l#");
  EXPECT_EQ(boundary, 6);
  // a's right list had no boundary entry: its boundary position stays empty.
  ASSERT_EQ(a.nRight, n + 1);
  EXPECT_EQ(a.rightModels[n], kNoModel);
  EXPECT_TRUE(Descript3_validate(out.get(), nullptr, 0));
}

TEST(NamesPrune, Refusals) {
  using namespace kvrtest::plain;
  std::string err;
  NamesPtr broken(kvrtest::makePlainNames());
  broken->phones[kA].midModel = 200;  // outside the models
  EXPECT_EQ(prune(broken.get(), {kMB}, {}, &err), nullptr);
  EXPECT_EQ(err, "ERROR!\n");

  NamesBuilder noPhones;
  noPhones.base("m");
  NamesPtr empty(noPhones.build());
  EXPECT_EQ(prune(empty.get(), {0}, {}, &err), nullptr);
  EXPECT_EQ(err, "ERROR!\n");

  NamesBuilder noModels;
  noModels.phone("p", kNoModel, 1, 2);
  NamesPtr bare(noModels.build());
  EXPECT_EQ(prune(bare.get(), {}, {0}, &err), nullptr);
  EXPECT_EQ(err, "ERROR!\n");

  testing::internal::CaptureStderr();
  EXPECT_EQ(Descript3_pruneMarked(nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR!\n");
}

TEST(ContextSetFind, FirstPhoneHoldingTheModelAnywhere) {
  using namespace kvrtest::sample;
  NamesPtr names(kvrtest::makeSampleNames());
  struct Case {
    std::uint16_t model;
    std::uint32_t phone;
  };
  const Case cases[] = {{kMPau, kPau}, {kMA, kA},   {kMAL1, kA},     {kMALB, kA},    {kMAR0, kA},
                        {kMB, kB},     {kMBR1, kB}, {kMC, kC},       {kMCR2, kC},    {kMCRB, kC},
                        {kGarbage, kNoPhone},       {kNoModel, kNoPhone}, {500, kNoPhone}};
  for (const Case& c : cases) EXPECT_EQ(ContextSet_find(names.get(), c.model), c.phone) << c.model;
  EXPECT_EQ(ContextSet_find(nullptr, kMA), kNoPhone);
}

TEST(PhoneNamed, FirstEqualNameElseTheDefaultPhone) {
  using namespace kvrtest::sample;
  NamesPtr names(kvrtest::makeSampleNames());
  EXPECT_EQ(Descript3_phoneNamed(names.get(), "c"), kC);
  EXPECT_EQ(Descript3_phoneNamed(names.get(), "aa"), kPau);  // a map, not a phone
  EXPECT_EQ(Descript3_phoneNamed(names.get(), "zz"), kPau);
  EXPECT_EQ(Descript3_phoneNamed(names.get(), nullptr), kPau);
}

TEST(ExpandNamesScores, TiedExtraAndBoundaryModels) {
  using namespace kvrtest::sample;
  NamesPtr names(kvrtest::makeSampleNames());
  auto baseScores = [] {
    std::vector<std::int16_t> s(kModels, 7777);
    for (int i = 0; i < kBase; ++i) s[i] = static_cast<std::int16_t>(-100 * (i + 1));
    return s;
  };
  const std::int16_t extras[] = {-1, -2, -3};
  {
    auto s = baseScores();
    EXPECT_EQ(expandNamesScores(s.data(), names.get(), nullptr, extras, -5000), s.data());
    EXPECT_EQ(s[kMC], s[kMA]);
    EXPECT_EQ(s[kMCR2], s[kMCR]);
    EXPECT_EQ(s[kGarbage], -1);
    EXPECT_EQ(s[kAny], -2);
    EXPECT_EQ(s[kNota], -3);
    EXPECT_EQ(s[kMALB], -200);   // best of a-l0 (-200) and a-l1 (-300)
    EXPECT_EQ(s[kMCRB], -1200);  // best of c-r and its tied copy, both -1200
  }
  {
    auto s = baseScores();
    std::vector<std::uint8_t> needed(kModels, 1);
    needed[kMC] = 0;
    needed[kMALB] = 0;
    expandNamesScores(s.data(), names.get(), needed.data(), nullptr, -5000);
    EXPECT_EQ(s[kMC], 7777);     // not needed: left alone
    EXPECT_EQ(s[kMCR2], -1200);
    EXPECT_EQ(s[kGarbage], -5000);
    EXPECT_EQ(s[kMALB], -5000);  // not needed: the default only
    EXPECT_EQ(s[kMCRB], -1200);
  }
  EXPECT_EQ(expandNamesScores(nullptr, names.get(), nullptr, nullptr, 0), nullptr);
}

// ---------------------------------------------------------------- network outputs

struct NetDeleter {
  void operator()(nn_cnnC* n) const { cnnC_destroy(n); }
};
using NetPtr = std::unique_ptr<nn_cnnC, NetDeleter>;

// nIn 2, nHid 2, nOut outputs; output row k is {k, -k} with scale 100 + k,
// plus `trailing` bytes.
template <class Net>
Net* outputsNet(std::uint16_t nOut, std::uint32_t trailing = 0) {
  using W = std::remove_pointer_t<decltype(Net::weights)>;
  auto* n = DBNew<Net>();
  n->dims[0] = 2;
  n->dims[1] = 2;
  n->dims[2] = nOut;
  n->tableLength = 64;
  n->numScales = static_cast<std::uint16_t>(2 + nOut);
  const std::uint32_t count = 4 + 2u * nOut + trailing;
  if constexpr (std::is_same_v<Net, nn_cnnC>) n->numWeightBytes = count;
  else n->numWeights = count;
  n->sigmoidTable = DBAllocArray<std::int16_t>(64);
  n->logSigmoidTable = DBAllocArray<std::int16_t>(64);
  for (int i = 0; i < 64; ++i) n->sigmoidTable[i] = static_cast<std::int16_t>(i), n->logSigmoidTable[i] = -i;
  n->scales = DBAllocArray<std::int16_t>(n->numScales);
  n->weights = DBAllocArray<W>(count);
  n->scales[0] = 7;
  n->scales[1] = 8;
  for (int i = 0; i < 4; ++i) n->weights[i] = static_cast<W>(10 + i);
  for (int k = 0; k < nOut; ++k) {
    n->weights[4 + 2 * k] = static_cast<W>(k);
    n->weights[5 + 2 * k] = static_cast<W>(-k);
    n->scales[2 + k] = static_cast<std::int16_t>(100 + k);
  }
  return n;
}

NamesPtr reorderedPlain(const std::vector<const char*>& base) {
  NamesBuilder b;
  for (const char* name : base) b.base(name);
  b.standardExtras();
  b.phone(".pau", 0, 30, 500);
  return NamesPtr(b.build());
}

template <class Net>
void checkPrunedOutputs(Net* (*pruneFn)(const Net*, const nn_descript3*, const nn_descript3*)) {
  using namespace kvrtest::plain;
  NamesPtr names(kvrtest::makePlainNames());
  Net* net = outputsNet<Net>(kBase, 5);
  NamesPtr pruned = reorderedPlain({"b", "pau", "x1"});
  Net* out = pruneFn(net, names.get(), pruned.get());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->dims[0], 2);
  EXPECT_EQ(out->dims[1], 2);
  EXPECT_EQ(out->dims[2], 3);
  EXPECT_EQ(out->numScales, 5);
  const std::int64_t weights[] = {10, 11, 12, 13, kMB, -kMB, kMPau, -kMPau, kMX1, -kMX1};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(out->weights[i], weights[i]) << i;
  const std::int16_t scales[] = {7, 8, 100 + kMB, 100 + kMPau, 100 + kMX1};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out->scales[i], scales[i]) << i;
  EXPECT_EQ(std::memcmp(out->logSigmoidTable, net->logSigmoidTable, 128), 0);
  Obj_delete(nullptr, out);

  NamesPtr unknown = reorderedPlain({"b", "zz"});
  testing::internal::CaptureStderr();
  EXPECT_EQ(pruneFn(net, names.get(), unknown.get()), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Category not found\n");

  // A network that was not made for the names object: refused silently.
  Net* small = outputsNet<Net>(kBase - 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(pruneFn(small, names.get(), pruned.get()), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(pruneFn(net, nullptr, pruned.get()), nullptr);
  EXPECT_EQ(pruneFn(net, names.get(), nullptr), nullptr);
  Obj_delete(nullptr, small);
  Obj_delete(nullptr, net);
}

TEST(PruneCategories, OutputsFollowThePrunedModelsByName) {
  checkPrunedOutputs<nn_cnnC>(pruneCnnCategories);
  checkPrunedOutputs<nn_innC>(pruneInnCategories);
}

}  // namespace
}  // namespace kvr
