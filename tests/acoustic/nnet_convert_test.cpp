// Network tools: float conversion against hand values and against a float
// forward pass that the fixed-point scores approximate, the correlation, the
// comparison finding planted differences, and concatenation scoring each
// side's outputs exactly as the two networks alone.
#include "acoustic/nnet_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "acoustic/nnet.h"
#include "core/heap.h"
#include "speaker/base/speaker_free.h"

namespace {

using namespace kvr;

struct NetDeleter {
  void operator()(nn_cnnC* n) const { cnnC_destroy(n); }
};
struct FloatDeleter {
  void operator()(nn_nnC* n) const { nnC_destroy(n); }
};
using NetPtr = std::unique_ptr<nn_cnnC, NetDeleter>;
using FloatPtr = std::unique_ptr<nn_nnC, FloatDeleter>;

double sigmoid(double z) { return 1.0 / (1.0 + std::exp(-z)); }

// Tables sampled from the true functions at the points the forward pass
// assigns to each entry: hidden entry i at (i - 32) x 565 / 4096, output entry
// i at (i - 32) x 356 / 4096 (pre-activations in Q12). The interpolation
// weights sum to the step (565 or 356) and the shift divides by 4096 or 1024,
// so entries carry the factor 4096 / 565 or 1024 / 356 as well.
void fillTrueTables(nn_cnnC* n) {
  for (int i = 0; i < n->tableLength; ++i) {
    n->sigmoidTable[i] =
        static_cast<std::int16_t>(std::lround(4096.0 * 4096.0 / 565.0 * sigmoid((i - 32) * 565 / 4096.0)));
    n->logSigmoidTable[i] = static_cast<std::int16_t>(
        std::lround(1024.0 * 1024.0 / 356.0 * std::log(sigmoid((i - 32) * 356 / 4096.0))));
  }
}

// A network from its rows: hidden rows (nIn each, bias last), output rows
// (nHid each), then trailing bytes; scales hidden first.
NetPtr makeNet(std::uint16_t nIn, std::uint16_t nHid, std::uint16_t nOut, const std::vector<std::int8_t>& weights,
               const std::vector<std::int16_t>& scales, std::uint16_t tableLength = 64) {
  auto* n = DBNew<nn_cnnC>();
  n->dims[0] = nIn;
  n->dims[1] = nHid;
  n->dims[2] = nOut;
  n->tableLength = tableLength;
  n->numScales = static_cast<std::uint16_t>(scales.size());
  n->numWeightBytes = static_cast<std::uint32_t>(weights.size());
  n->sigmoidTable = DBAllocArray<std::int16_t>(tableLength);
  n->logSigmoidTable = DBAllocArray<std::int16_t>(tableLength);
  if (!scales.empty()) n->scales = DBAllocArray<std::int16_t>(scales.size());
  if (!weights.empty()) n->weights = DBAllocArray<std::int8_t>(weights.size());
  if (!scales.empty()) std::memcpy(n->scales, scales.data(), scales.size() * 2);
  if (!weights.empty()) std::memcpy(n->weights, weights.data(), weights.size());
  fillTrueTables(n);
  return NetPtr(n);
}

NetPtr randomNet(std::mt19937& rng, std::uint16_t nIn, std::uint16_t nHid, std::uint16_t nOut, int maxWeight,
                 std::int16_t minScale, std::int16_t maxScale, std::uint32_t trailing = 0) {
  std::uniform_int_distribution<int> w(-maxWeight, maxWeight), s(minScale, maxScale);
  std::vector<std::int8_t> weights((nIn + nOut) * nHid + trailing);
  for (auto& x : weights) x = static_cast<std::int8_t>(w(rng));
  std::vector<std::int16_t> scales(nHid + nOut);
  for (auto& x : scales) x = static_cast<std::int16_t>(s(rng));
  return makeNet(nIn, nHid, nOut, weights, scales);
}

std::vector<std::int16_t> score(const nn_cnnC* net, const std::vector<std::int16_t>& features) {
  nn_cnn* rt = Nnet_createRuntime(net);
  EXPECT_NE(rt, nullptr);
  std::vector<std::int16_t> out(net->dims[2]);
  if (rt) Nnet_forward(rt, features.data(), out.data(), nullptr);
  Nnet_destroyRuntime(rt);
  return out;
}

std::vector<std::int16_t> randomFrame(std::mt19937& rng, std::uint16_t nIn, int range) {
  std::uniform_int_distribution<int> d(-range, range);
  std::vector<std::int16_t> f(nIn - 1);
  for (auto& x : f) x = static_cast<std::int16_t>(d(rng));
  return f;
}

TEST(NnetToFloat, EachWeightIsItsByteTimesItsUnitsScaleOver65536AndTrailingIsZero) {
  // nIn 2 (one feature + bias), nHid 2, nOut 1, two trailing bytes.
  // Hidden scales 16384 (1/4) and -32768... as s16 -32768 (-1/2); output 6553.
  const std::vector<std::int8_t> w = {4, -8, /* hidden 0 */ 127, -128, /* hidden 1 */ 10, -3, /* out */ 99, 98};
  NetPtr net = makeNet(2, 2, 1, w, {16384, -32768, 6553});
  FloatPtr f(Nnet_toFloat(net.get()));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->dims[0], 2);
  EXPECT_EQ(f->dims[1], 2);
  EXPECT_EQ(f->dims[2], 1);
  EXPECT_EQ(f->nnFlag, 0);
  ASSERT_EQ(f->numWeights, 8u);
  const float expected[] = {1.0f, -2.0f, -63.5f, 64.0f, 10 * 6553 / 65536.0f, -3 * 6553 / 65536.0f, 0, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(f->weights[i], expected[i]) << "weight " << i;
}

// A float forward pass over the converted weights (features / 4096, bias 1.0)
// gives what the fixed-point pass approximates, within a few log units x 1024,
// as long as the pre-activations stay inside the tables' range.
TEST(NnetToFloat, FloatForwardPassGivesWhatTheFixedPointScoresApproximate) {
  std::mt19937 rng(2107);
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(testing::Message() << "seed 2107 trial " << trial);
    NetPtr net = randomNet(rng, 6, 5, 4, 60, 300, 900);
    FloatPtr f(Nnet_toFloat(net.get()));
    ASSERT_NE(f, nullptr);
    const auto frame = randomFrame(rng, 6, 2048);
    const auto fixed = score(net.get(), frame);

    std::vector<double> in(frame.begin(), frame.end());
    for (auto& x : in) x /= 4096.0;
    in.push_back(1.0);
    std::vector<double> hidden(5);
    for (int j = 0; j < 5; ++j) {
      double z = 0;
      for (int i = 0; i < 6; ++i) z += f->weights[j * 6 + i] * in[i];
      ASSERT_LT(std::fabs(z), 4.0);  // inside the hidden table
      hidden[j] = sigmoid(z);
    }
    for (int k = 0; k < 4; ++k) {
      double z = 0;
      for (int j = 0; j < 5; ++j) z += f->weights[30 + k * 5 + j] * hidden[j];
      ASSERT_LT(std::fabs(z), 2.5);  // inside the output table
      EXPECT_NEAR(fixed[k], 1024.0 * std::log(sigmoid(z)), 6.0) << "output " << k;
    }
  }
}

TEST(NnetToFloat, RefusesWhatCannotBeRead) {
  EXPECT_EQ(Nnet_toFloat(nullptr), nullptr);
  NetPtr shortWeights = makeNet(2, 1, 1, {1, 2}, {1, 1});  // 4 weights needed
  EXPECT_EQ(Nnet_toFloat(shortWeights.get()), nullptr);
}

TEST(PearsonCorrelation, HandComputedValuesAndDegenerateInputs) {
  const float a[] = {1, 2, 3, 4}, b[] = {1, 3, 2, 4}, twice[] = {2, 4, 6, 8}, reversed[] = {4, 3, 2, 1};
  const float zeros[] = {0, 0, 0, 0}, ones[] = {1, 1, 1, 1};
  // n 4, sums 10 and 10, sum ab 29, squares 30: (116 - 100) / sqrt(20) / sqrt(20).
  EXPECT_DOUBLE_EQ(pearsonCorrelation(4, a, b), 0.8);
  EXPECT_DOUBLE_EQ(pearsonCorrelation(4, a, twice), 1.0);
  EXPECT_DOUBLE_EQ(pearsonCorrelation(4, a, reversed), -1.0);
  EXPECT_EQ(pearsonCorrelation(0, a, b), 0.0);
  EXPECT_EQ(pearsonCorrelation(4, a, zeros), 0.0);
  EXPECT_EQ(pearsonCorrelation(4, zeros, a), 0.0);
  // A constant array has no variance: 0, not a division by zero.
  EXPECT_EQ(pearsonCorrelation(4, ones, a), 0.0);
  EXPECT_EQ(pearsonCorrelation(4, a, ones), 0.0);
  EXPECT_EQ(pearsonCorrelation(1, a, b), 0.0);
}

// nIn 4, nHid 2, nOut 2; hidden scales 16384 make the float weights w / 4.
std::vector<std::int8_t> compareWeights() {
  return {4, 8, 12, 16, /* hidden 0 */ -4, 4, 8, 20, /* hidden 1 */ 1, 2, /* out */ 3, 4};
}

struct CompareResult {
  int result;
  std::uint32_t flag;
  float rows, lead;
};

CompareResult compare(const nn_cnnC* a, const nn_cnnC* b, bool wantLead = true) {
  CompareResult r{};
  r.result = Nnet_compare(a, b, &r.flag, &r.rows, wantLead ? &r.lead : nullptr);
  return r;
}

TEST(NnetCompare, ANetworkEqualsItself) {
  NetPtr a = makeNet(4, 2, 2, compareWeights(), {16384, 16384, 100, 100});
  const CompareResult r = compare(a.get(), a.get());
  EXPECT_EQ(r.result, kNnetEquivalent);
  EXPECT_EQ(r.rows, 1.0f);
  EXPECT_EQ(r.lead, 1.0f);
  EXPECT_EQ(r.flag, 0u);
}

TEST(NnetCompare, FindsThePlantedDifference) {
  NetPtr a = makeNet(4, 2, 2, compareWeights(), {16384, 16384, 100, 100});
  struct Case {
    const char* what;
    std::vector<std::int8_t> weights;
    std::vector<std::int16_t> scales;
    bool wantLead;
    int result;
    float rows, lead;
  };
  const std::vector<Case> cases = {
      // Row 0 from input 2 on: (12, 16) against (16, 12) has correlation -1.
      {"late weights of row 0 swapped", {4, 8, 16, 12, -4, 4, 8, 20, 1, 2, 3, 4}, {16384, 16384, 100, 100}, true,
       kNnetDifferentWeights, -1.0f, 1.0f},
      // Without the lead split the whole row is compared: (1,2,3,4) vs (1,3,2,4) is 0.8.
      {"middle weights of row 0 swapped", {4, 12, 8, 16, -4, 4, 8, 20, 1, 2, 3, 4}, {16384, 16384, 100, 100}, false,
       kNnetDifferentWeights, 0.8f, 0.0f},
      // The lead weights (1, 2, -1, 1) against (2, 1, -1, 1): sums 3 and 3,
      // products 6, squares 7 and 7: (24 - 9) / (28 - 9) = 15 / 19.
      {"lead weights of row 0 swapped", {8, 4, 12, 16, -4, 4, 8, 20, 1, 2, 3, 4}, {16384, 16384, 100, 100}, true,
       kNnetDifferentWeights, 1.0f, 15.0f / 19.0f},
      {"one output row changed", {4, 8, 12, 16, -4, 4, 8, 20, 1, 2, 100, -100}, {16384, 16384, 100, 7}, true,
       kNnetEquivalent, 1.0f, 1.0f},
      // Doubled weights under half the scale: the same float values.
      {"row 0 rescaled", {8, 16, 24, 32, -4, 4, 8, 20, 1, 2, 3, 4}, {8192, 16384, 100, 100}, true, kNnetEquivalent,
       1.0f, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NetPtr b = makeNet(4, 2, 2, c.weights, c.scales);
    const CompareResult r = compare(a.get(), b.get(), c.wantLead);
    EXPECT_EQ(r.result, c.result);
    EXPECT_FLOAT_EQ(r.rows, c.rows);
    if (c.wantLead) {
      EXPECT_FLOAT_EQ(r.lead, c.lead);
    }
    if (c.result != kNnetEquivalent) {
      EXPECT_EQ(r.flag, 2u);
    }
  }
}

TEST(NnetCompare, FlagSaysWhetherTheSecondNetsHiddenScalesSpanMoreBits) {
  // Hidden scales {16384, 16384}: ratio 1. {8192, 16384}: ratio 2. The
  // weights of the rescaled row are doubled so the float rows stay equal.
  NetPtr narrow = makeNet(4, 2, 2, compareWeights(), {16384, 16384, 100, 100});
  NetPtr wide = makeNet(4, 2, 2, {8, 16, 24, 32, -4, 4, 8, 20, 1, 2, 3, 4}, {8192, 16384, 100, 100});
  EXPECT_EQ(compare(narrow.get(), wide.get()).flag, 1u);
  EXPECT_EQ(compare(wide.get(), narrow.get()).flag, 0u);
  EXPECT_EQ(compare(wide.get(), wide.get()).flag, 0u);
  // A negative scale sign-extends: its highest set bit is bit 31.
  NetPtr negative = makeNet(4, 2, 2, {-4, -8, -12, -16, -4, 4, 8, 20, 1, 2, 3, 4}, {-16384, 16384, 100, 100});
  EXPECT_EQ(compare(narrow.get(), negative.get()).result, kNnetEquivalent);
  EXPECT_EQ(compare(narrow.get(), negative.get()).flag, 1u);
  // Without a flag output the result is the same.
  EXPECT_EQ(Nnet_compare(narrow.get(), wide.get(), nullptr, nullptr, nullptr), kNnetEquivalent);
}

TEST(NnetCompare, DifferentModelsAndShapes) {
  NetPtr a = makeNet(4, 2, 2, compareWeights(), {16384, 16384, 100, 100});
  NetPtr otherTable = makeNet(4, 2, 2, compareWeights(), {16384, 16384, 100, 100});
  otherTable->logSigmoidTable[40] += 1;
  NetPtr longerTable = makeNet(4, 2, 2, compareWeights(), {16384, 16384, 100, 100}, 65);
  NetPtr otherInputs = makeNet(3, 2, 2, {1, 2, 3, 4, 5, 6, 1, 2, 3, 4}, {1, 1, 1, 1});
  NetPtr otherHidden = makeNet(4, 1, 2, {1, 2, 3, 4, 5, 6}, {1, 1, 1});
  NetPtr otherOutputs = makeNet(4, 2, 1, {4, 8, 12, 16, -4, 4, 8, 20, 1, 2}, {16384, 16384, 100});
  EXPECT_EQ(compare(a.get(), otherTable.get()).result, kNnetDifferentModel);
  EXPECT_EQ(compare(a.get(), longerTable.get()).result, kNnetDifferentModel);
  EXPECT_EQ(compare(a.get(), otherInputs.get()).result, kNnetDifferentModel);
  const CompareResult hid = compare(a.get(), otherHidden.get());
  EXPECT_EQ(hid.result, kNnetDifferentWeights);
  EXPECT_EQ(hid.flag, 2u);
  EXPECT_EQ(hid.rows, 0.0f);
  EXPECT_EQ(compare(a.get(), otherOutputs.get()).result, kNnetEquivalent);  // nOut is not compared
  EXPECT_EQ(compare(a.get(), nullptr).result, kNnetDifferentModel);
  EXPECT_EQ(compare(nullptr, a.get()).result, kNnetDifferentModel);
}

// Stacking and sharing: on random frames each side's outputs score exactly as
// the network alone.
TEST(ConcatCnnC, StackedNetworkScoresBothSidesExactly) {
  std::mt19937 rng(1234);
  for (int trial = 0; trial < 10; ++trial) {
    SCOPED_TRACE(testing::Message() << "seed 1234 trial " << trial);
    NetPtr a = randomNet(rng, 7, 3, 4, 127, -4000, 4000);
    NetPtr b = randomNet(rng, 7, 5, 2, 127, -4000, 4000, 3);
    NetPtr ab(concatCnnC(a.get(), b.get(), kConcatStack));
    ASSERT_NE(ab, nullptr);
    EXPECT_EQ(ab->dims[0], 7);
    EXPECT_EQ(ab->dims[1], 8);
    EXPECT_EQ(ab->dims[2], 6);
    EXPECT_EQ(ab->numScales, 14);
    EXPECT_EQ(ab->numWeightBytes, (7u + 6u) * 8u + 3u);  // B's trailing bytes, A has none
    EXPECT_EQ(std::memcmp(ab->weights + 13 * 8, b->weights + 9 * 5, 3), 0);
    for (int f = 0; f < 5; ++f) {
      const auto frame = randomFrame(rng, 7, 8000);
      auto expected = score(a.get(), frame);
      const auto sb = score(b.get(), frame);
      expected.insert(expected.end(), sb.begin(), sb.end());
      EXPECT_EQ(score(ab.get(), frame), expected);
    }
  }
}

TEST(ConcatCnnC, StackedLayoutHasZerosAcrossTheSides) {
  // A: nIn 2, nHid 1, nOut 1; B: nIn 2, nHid 2, nOut 1.
  NetPtr a = makeNet(2, 1, 1, {1, 2, 3, 50, 51}, {11, 21});  // two trailing bytes
  NetPtr b = makeNet(2, 2, 1, {4, 5, 6, 7, 8, 9, 60}, {12, 13, 22});
  NetPtr ab(concatCnnC(a.get(), b.get(), kConcatStack));
  ASSERT_NE(ab, nullptr);
  const std::vector<std::int8_t> weights(ab->weights, ab->weights + ab->numWeightBytes);
  EXPECT_EQ(weights, (std::vector<std::int8_t>{1, 2, 4, 5, 6, 7, /* out A */ 3, 0, 0, /* out B */ 0, 8, 9, 50, 51}));
  const std::vector<std::int16_t> scales(ab->scales, ab->scales + ab->numScales);
  EXPECT_EQ(scales, (std::vector<std::int16_t>{11, 12, 13, 21, 22}));
}

TEST(ConcatCnnC, StackingANetWithItselfGivesEachScoreTwice) {
  std::mt19937 rng(77);
  NetPtr a = randomNet(rng, 5, 4, 3, 127, -3000, 3000);
  NetPtr aa(concatCnnC(a.get(), a.get(), kConcatStack));
  ASSERT_NE(aa, nullptr);
  EXPECT_EQ(aa->dims[1], 8);
  EXPECT_EQ(aa->dims[2], 6);
  const auto frame = randomFrame(rng, 5, 8000);
  auto expected = score(a.get(), frame);
  expected.insert(expected.end(), expected.begin(), expected.end());
  EXPECT_EQ(score(aa.get(), frame), expected);
}

TEST(ConcatCnnC, SharedHiddenLayerScoresBothSidesExactly) {
  std::mt19937 rng(99);
  NetPtr a = randomNet(rng, 6, 4, 3, 127, -3000, 3000, 2);
  // B: A's hidden layer with outputs of its own.
  NetPtr b = randomNet(rng, 6, 4, 2, 127, -3000, 3000);
  std::memcpy(b->weights, a->weights, 6 * 4);
  std::memcpy(b->scales, a->scales, 4 * 2);
  for (std::uint32_t mode : {kConcatShareHiddenA, kConcatShareHiddenB}) {
    SCOPED_TRACE(mode);
    NetPtr ab(concatCnnC(a.get(), b.get(), mode));
    ASSERT_NE(ab, nullptr);
    EXPECT_EQ(ab->dims[1], 4);
    EXPECT_EQ(ab->dims[2], 5);
    EXPECT_EQ(ab->numWeightBytes, (6u + 5u) * 4u + 2u);  // A's trailing bytes
    for (int f = 0; f < 5; ++f) {
      const auto frame = randomFrame(rng, 6, 8000);
      auto expected = score(a.get(), frame);
      const auto sb = score(b.get(), frame);
      expected.insert(expected.end(), sb.begin(), sb.end());
      EXPECT_EQ(score(ab.get(), frame), expected);
    }
  }
}

TEST(ConcatCnnC, SharingTakesTheHiddenLayerOfTheChosenSide) {
  NetPtr a = makeNet(2, 1, 1, {1, 2, 3}, {11, 21});
  NetPtr b = makeNet(2, 1, 2, {4, 5, 6, 7, 90, 91, 92}, {12, 22, 23});  // three trailing bytes
  struct Case {
    std::uint32_t mode;
    std::vector<std::int8_t> weights;
    std::vector<std::int16_t> scales;
  };
  const Case cases[] = {{kConcatShareHiddenA, {1, 2, 3, 6, 7, 90, 91, 92}, {11, 21, 22, 23}},
                        {kConcatShareHiddenB, {4, 5, 3, 6, 7, 90, 91, 92}, {12, 21, 22, 23}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    NetPtr ab(concatCnnC(a.get(), b.get(), c.mode));
    ASSERT_NE(ab, nullptr);
    EXPECT_EQ(std::vector<std::int8_t>(ab->weights, ab->weights + ab->numWeightBytes), c.weights);
    EXPECT_EQ(std::vector<std::int16_t>(ab->scales, ab->scales + ab->numScales), c.scales);
  }
}

TEST(ConcatCnnC, OneSideAloneIsADeepCopyInTheSharingModes) {
  NetPtr a = makeNet(2, 1, 2, {1, 2, 3, 4, 77}, {11, 21, 22});
  for (std::uint32_t mode : {kConcatShareHiddenA, kConcatShareHiddenB}) {
    for (int side = 0; side < 2; ++side) {
      NetPtr c(side == 0 ? concatCnnC(a.get(), nullptr, mode) : concatCnnC(nullptr, a.get(), mode));
      ASSERT_NE(c, nullptr);
      EXPECT_NE(c->weights, a->weights);
      EXPECT_EQ(c->numWeightBytes, 5u);
      EXPECT_EQ(std::memcmp(c->weights, a->weights, 5), 0);
      EXPECT_EQ(std::memcmp(c->scales, a->scales, 6), 0);
      EXPECT_EQ(std::memcmp(c->logSigmoidTable, a->logSigmoidTable, 128), 0);
    }
  }
}

TEST(ConcatCnnC, RefusesWhatDoesNotFit) {
  NetPtr a = makeNet(3, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 1, 1});
  NetPtr otherInputs = makeNet(2, 2, 1, {1, 2, 3, 4, 5, 6}, {1, 1, 1});
  NetPtr otherHidden = makeNet(3, 1, 1, {1, 2, 3, 4}, {1, 1});
  NetPtr otherTable = makeNet(3, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 1, 1});
  otherTable->sigmoidTable[0] += 1;
  NetPtr shortTable = makeNet(3, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 1, 1}, 63);
  struct Case {
    const char* what;
    const nn_cnnC *a, *b;
    std::uint32_t mode;
  };
  const Case cases[] = {
      {"both absent", nullptr, nullptr, kConcatShareHiddenA},
      {"mode above 2", a.get(), a.get(), 3},
      {"stack without a second net", a.get(), nullptr, kConcatStack},
      {"stack without a first net", nullptr, a.get(), kConcatStack},
      {"stack, other input count", a.get(), otherInputs.get(), kConcatStack},
      {"share, other input count", a.get(), otherInputs.get(), kConcatShareHiddenA},
      {"share, other hidden count", a.get(), otherHidden.get(), kConcatShareHiddenB},
      {"stack, other table", a.get(), otherTable.get(), kConcatStack},
      {"share, other table", a.get(), otherTable.get(), kConcatShareHiddenA},
      {"a table too short to score", a.get(), shortTable.get(), kConcatStack},
      {"copy of a net that cannot be scored", nullptr, shortTable.get(), kConcatShareHiddenA},
  };
  for (const Case& c : cases) EXPECT_EQ(concatCnnC(c.a, c.b, c.mode), nullptr) << c.what;
  // nHid 40000 twice passes the 16-bit hidden count.
  const std::vector<std::int8_t> wide(40000, 1);
  NetPtr big = makeNet(1, 40000, 0, wide, std::vector<std::int16_t>(40000, 1));
  EXPECT_EQ(concatCnnC(big.get(), big.get(), kConcatStack), nullptr);
  NetPtr ok(concatCnnC(big.get(), big.get(), kConcatShareHiddenA));
  EXPECT_NE(ok, nullptr);  // sharing keeps nHid: nothing to overflow
}

}  // namespace
