// Network copies for adaptation: the quantiser's tables and rows against
// hand values, float -> 8-bit -> float within one quantisation step, the
// quantised network scoring as the float one, and doubling and splitting as
// exact inverses that score like the source.
#include "speaker/netconvert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "acoustic/nnet.h"
#include "acoustic/nnet_convert.h"
#include "core/heap.h"
#include "support/trainer_support.h"

namespace {

using namespace kvr;
using kvrtest::CnnPtr;
using kvrtest::NnPtr;

std::vector<std::int8_t> weightsOf(const nn_cnnC* n) {
  return std::vector<std::int8_t>(n->weights, n->weights + n->numWeightBytes);
}
std::vector<std::int16_t> scalesOf(const nn_cnnC* n) {
  return std::vector<std::int16_t>(n->scales, n->scales + n->numScales);
}

// Every count and array of two networks, compared.
void expectSameNet(const nn_cnnC* a, const nn_cnnC* b) {
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::memcmp(a->dims, b->dims, sizeof a->dims), 0);
  EXPECT_EQ(a->tableLength, b->tableLength);
  EXPECT_EQ(a->numScales, b->numScales);
  EXPECT_EQ(a->numWeightBytes, b->numWeightBytes);
  EXPECT_EQ(weightsOf(a), weightsOf(b));
  EXPECT_EQ(scalesOf(a), scalesOf(b));
  EXPECT_EQ(std::vector<std::int16_t>(a->sigmoidTable, a->sigmoidTable + a->tableLength),
            std::vector<std::int16_t>(b->sigmoidTable, b->sigmoidTable + b->tableLength));
  EXPECT_EQ(std::vector<std::int16_t>(a->logSigmoidTable, a->logSigmoidTable + a->tableLength),
            std::vector<std::int16_t>(b->logSigmoidTable, b->logSigmoidTable + b->tableLength));
}

std::vector<std::int16_t> score(const nn_cnnC* net, const std::vector<std::int16_t>& features) {
  nn_cnn* rt = Nnet_createRuntime(net);
  EXPECT_NE(rt, nullptr);
  std::vector<std::int16_t> out(net->dims[2]);
  Nnet_forward(rt, features.data(), out.data(), nullptr);
  Nnet_destroyRuntime(rt);
  return out;
}

TEST(NetworkConversion, TablesHoldTheirTellingRows) {
  std::int16_t t[64], l[64];
  quantTables(t, l);
  const int rows[] = {0, 1, 32, 62, 63};
  const std::int16_t logistic[] = {355, 407, 14847, 29228, 29287};
  const std::int16_t logLogistic[] = {-8373, -8132, -2042, -209, -192};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(t[rows[i]], logistic[i]) << "T[" << rows[i] << "]";
    EXPECT_EQ(l[rows[i]], logLogistic[i]) << "L[" << rows[i] << "]";
  }
}

TEST(NetworkConversion, QuantisesEachRowUnderItsOwnScale) {
  // One input and the bias, three hidden units, two outputs.
  NnPtr f = kvrtest::floatNetOf(2, 3, 2,
                                {0.3f, -0.15f,             // largest 0.3: scale ceil(153.6) = 154
                                 0.0f, 0.0f,               // all zero: scale 0
                                 100.0f, 1.0f,             // past 64: the scale stops at 32767
                                 0.5f, -0.25f, 0.001f,     // scale 256
                                 -1.0f, 0.0f, 0.25f});     // scale 512
  CnnPtr n(quantizeNet(f.get()));
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->tableLength, 64);
  EXPECT_EQ(n->numScales, 5);
  EXPECT_EQ(n->numWeightBytes, 12u);
  EXPECT_EQ(scalesOf(n.get()), (std::vector<std::int16_t>{154, 0, 32767, 256, 512}));
  // 0.3 x 128 / (154 / 512) = 127.7 -> 128, clamped; -0.15 -> -63.8 -> -64;
  // 100 saturates at 127 (63.5 at scale 32767); 1.0 -> 2.0 -> 2.
  EXPECT_EQ(weightsOf(n.get()), (std::vector<std::int8_t>{127, -64, 0, 0, 127, 2, 127, -64, 0, -128, 0, 32}));
  // A saturated weight keeps its sign when read back.
  NnPtr back(Nnet_toFloat(n.get()));
  EXPECT_GT(back->weights[4], 63.0f);
}

TEST(NetworkConversion, FloatToFixedToFloatStaysWithinOneStep) {
  for (std::uint32_t seed = 1; seed <= 5; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    NnPtr f = kvrtest::makeFloatNet(14, 9, 6, seed, 0.8f * seed, 2.0f);
    CnnPtr n(quantizeNet(f.get()));
    NnPtr back(Nnet_toFloat(n.get()));
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->numWeights, f->numWeights);
    const std::uint32_t nIn = 14, nHid = 9;
    for (std::uint32_t i = 0; i < f->numWeights; ++i) {
      const std::uint32_t unit = i < nHid * nIn ? i / nIn : nHid + (i - nHid * nIn) / nHid;
      const double step = n->scales[unit] / 65536.0;  // one 8-bit step of this row
      EXPECT_LE(std::fabs(double{back->weights[i]} - f->weights[i]), step) << "weight " << i;
    }
  }
}

TEST(NetworkConversion, QuantisedNetworkScoresAsTheFloatNetwork) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> feature(-2.0, 2.0);
  NnPtr f = kvrtest::makeFloatNet(13, 16, 8, 3, 0.6f, 1.2f);
  CnnPtr n(quantizeNet(f.get()));
  nn_nn* runner = mlpRunner_create(f.get());
  int worst = 0;
  double total = 0;
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<std::int16_t> q(12);
    std::vector<float> x(12);
    for (int i = 0; i < 12; ++i) {
      q[i] = static_cast<std::int16_t>(std::lround(feature(rng) * 4096.0));
      x[i] = q[i] / 4096.0f;
    }
    std::vector<float> y(8);
    mlpForward(runner, x.data(), y.data(), nullptr);
    const std::vector<std::int16_t> s = score(n.get(), q);
    for (int k = 0; k < 8; ++k) {
      const double expected = std::max(1024.0 * std::log(double{y[k]}), -11789.0);
      worst = std::max(worst, static_cast<int>(std::lround(std::fabs(s[k] - expected))));
      total += std::fabs(s[k] - expected);
    }
  }
  mlpRunner_destroy(runner);
  // The scorer's table ends at a sum of 32 x 356 / 4096 = 2.78, above which it
  // scores 0 where ln sigma(2.78) is -0.06 (-62); 8-bit weights add the rest.
  EXPECT_LE(worst, 72) << "largest difference in log units x 1024";
  EXPECT_LE(total / (200 * 8), 8.0) << "mean difference in log units x 1024";
}

TEST(NetworkConversion, CloneDoubleAndSplitCopyRowsExactly) {
  NnPtr f = kvrtest::makeFloatNet(6, 4, 5, 2, 1.0f, 1.0f);
  CnnPtr src(quantizeNet(f.get()));
  CnnPtr clone(Speaker_cloneCnn(src.get()));
  expectSameNet(clone.get(), src.get());
  EXPECT_NE(clone->weights, src->weights);

  CnnPtr doubled(Speaker_doubleCnn(src.get()));
  ASSERT_NE(doubled, nullptr);
  EXPECT_EQ(doubled->dims[2], 10);
  EXPECT_EQ(doubled->numScales, 4 + 10);
  EXPECT_EQ(doubled->numWeightBytes, (6u + 10u) * 4u);
  // Both halves score exactly as the source.
  const std::vector<std::int16_t> x = {4096, -2048, 1000, 0, -7000};
  const std::vector<std::int16_t> one = score(src.get(), x), two = score(doubled.get(), x);
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(two[k], one[k]);
    EXPECT_EQ(two[5 + k], one[k]);
  }
  CnnPtr target(Speaker_splitCnnTarget(doubled.get()));
  CnnPtr others(Speaker_splitCnnOthers(doubled.get()));
  expectSameNet(target.get(), src.get());
  expectSameNet(others.get(), src.get());

  // Halves that differ come apart as they went in; an odd output count
  // drops the last row.
  const std::uint32_t outputs = 6 * 4;       // output rows start after the hidden rows
  doubled->weights[outputs + 6 * 4 + 1] ^= 0x55;  // output 6 (the others' row 1), hidden unit 1
  doubled->scales[4 + 7] = 999;
  CnnPtr changed(Speaker_splitCnnOthers(doubled.get()));
  EXPECT_EQ(changed->weights[outputs + 4 + 1], static_cast<std::int8_t>(src->weights[outputs + 4 + 1] ^ 0x55));
  EXPECT_EQ(changed->scales[4 + 2], 999);
  expectSameNet(CnnPtr(Speaker_splitCnnTarget(doubled.get())).get(), src.get());
  doubled->dims[2] = 9;
  doubled->numScales = 13;
  CnnPtr odd(Speaker_splitCnnTarget(doubled.get()));
  EXPECT_EQ(odd->dims[2], 4);
  CnnPtr oddOthers(Speaker_splitCnnOthers(doubled.get()));
  EXPECT_EQ(oddOthers->dims[2], 4);  // rows 4 .. 7 of the nine
  EXPECT_EQ(oddOthers->scales[4 + 0], src->scales[4 + 4]);
  EXPECT_EQ(oddOthers->scales[4 + 3], 999);
}

}  // namespace
