// The fixed-point trainer: its table logistic, guarded products and write-back
// against hand-computed values, one epoch of a one-unit network worked out by
// hand, the learning-rate schedule, untouched rows surviving the write-back,
// agreement of its steps with the float trainer's, and a separable task that
// it learns, repeating bit for bit.
#include "speaker/mlp_fixed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "acoustic/nnet.h"
#include "acoustic/nnet_convert.h"
#include "core/heap.h"
#include "speaker/netconvert.h"
#include "support/log_capture.h"
#include "support/trainer_support.h"

namespace {

using namespace kvr;
using kvrtest::CnnPtr;
using kvrtest::NnPtr;
using kvrtest::SetPtr;

std::vector<std::int32_t> widenedTable() {
  std::int16_t t[64], l[64];
  quantTables(t, l);
  return std::vector<std::int32_t>(t, t + 64);
}

// A network with the quantiser's tables and these 8-bit weights and scales.
CnnPtr netOf(std::uint16_t nIn, std::uint16_t nHid, std::uint16_t nOut, const std::vector<std::int8_t>& weights,
             const std::vector<std::int16_t>& scales) {
  NnPtr f = kvrtest::floatNetOf(nIn, nHid, nOut, std::vector<float>(weights.size(), 0.0f));
  CnnPtr n(quantizeNet(f.get()));
  std::memcpy(n->weights, weights.data(), weights.size());
  std::memcpy(n->scales, scales.data(), scales.size() * sizeof(std::int16_t));
  return n;
}

std::vector<std::int8_t> weightsOf(const nn_cnnC* n) {
  return std::vector<std::int8_t>(n->weights, n->weights + n->numWeightBytes);
}
std::vector<std::int16_t> scalesOf(const nn_cnnC* n) { return std::vector<std::int16_t>(n->scales, n->scales + n->numScales); }

TEST(FixedTrainerArithmetic, TableLogisticAtItsEdgesAndCentre) {
  const std::vector<std::int32_t> t = widenedTable();
  struct Case {
    std::int32_t z;
    bool output;
    std::int32_t expected;
  } cases[] = {
      {0, true, 565 * 14847},           // centre entry, Q24: 8388555
      {0, false, 565 * 14847 >> 12},    // Q12: 2047
      {-18079, false, 0},               // k = -1
      {-18078, false, (563 * 355 + 2 * 407) >> 12},  // k = 0, f = 2
      {17513, false, (2 * 29228 + 563 * 29287) >> 12},  // k = 62, f = 563
      {17514, false, 4096},             // k = 63
      {17514, true, 1 << 24},
      {1023, true, (565 - 458) * 15869 + 458 * 16882},  // k = 33, f = 458
      {-1024, true, (565 - 106) * 12812 + 106 * 13825}, // k = 30, f = 106
  };
  for (const Case& c : cases)
    EXPECT_EQ(fixedLogistic(t.data(), c.z, c.output), c.expected) << "z " << c.z << (c.output ? " output" : " hidden");
}

TEST(FixedTrainerArithmetic, GuardedProductsRecomputeOnlyWhatOverflows) {
  struct StepCase {
    std::int32_t g, a, expected;
  } steps[] = {
      {1000, 4096, 1000},                 // (g x a) >> 12
      {-1000, 4096, -1000},
      {4194304, 2047, 1024 * 2047},        // g x a wraps: (g >> 12) x a
      {-4194304, 2047, -1024 * 2047},
      {1 << 20, 4096, 256 * 4096},         // g x a is exactly 2^32: wraps to 0, still an overflow
      {INT32_MAX, 4096, 524287 * 4096},
      {INT32_MAX, 8192, INT32_MAX},        // (g >> 12) x a does not fit either: saturated
  };
  for (const StepCase& c : steps) EXPECT_EQ(fixedWeightStep(c.g, c.a), c.expected) << c.g << " x " << c.a;

  struct TermCase {
    std::int32_t delta, weight, expected;
  } terms[] = {
      {1 << 24, 1 << 24, 1 << 24},                      // 1.0 x 1.0
      {-(1 << 24), 1 << 23, -(4096 * 2048)},            // -1.0 x 0.5
      {163840000, 219914240, 40000 * 1677 * 32},        // 40000 x 53690 overflows; 40000 x (w >> 17) x 32 fits
      {219914240, 163840000, 40000 * 1677 * 32},        // the larger operand is shifted, whichever it is
      {3 << 26, 1 << 29, INT32_MAX},                    // 3 x 2^31 in every form: saturated
      {-(3 << 26), 1 << 29, INT32_MIN},
  };
  for (const TermCase& c : terms)
    EXPECT_EQ(fixedErrorTerm(c.delta, c.weight), c.expected) << c.delta << " x " << c.weight;
}

TEST(FixedTrainerArithmetic, WriteBackRoundsHalvesAwayFromZeroUnderTheRowsScale) {
  struct Case {
    const char* what;
    std::vector<std::int32_t> q24;
    std::vector<std::int8_t> expected;
    std::int16_t scale;
  } cases[] = {
      // all within (-1, 1): scale 512, weights nearest w x 128
      {"unit row", {4194304, 196608, -196608, -16609444, 0}, {32, 2, -2, -127, 0}, 512},
      // 3.2 needs d = 4: 3.2 x 32 = 102.4, -0.15 x 32 = -4.8
      {"row past 3", {53687091, -2516582}, {102, -5}, 2048},
      // a negative top weight: -3.2 also gives d = 4
      {"negative top", {-53687091, 2516582}, {-102, 5}, 2048},
      // 1.0 exactly: d = 1 and 128 is clamped to 127
      {"one", {1 << 24, -(1 << 23)}, {127, -64}, 512},
      // d is held at 63 so that the scale stays a positive 16-bit value
      {"largest", {INT32_MAX, INT32_MIN, 1 << 24}, {127, -128, 2}, 512 * 63},
      {"empty", {}, {}, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::int8_t> out(c.q24.size(), 99);
    EXPECT_EQ(fixedWriteRow(c.q24.data(), static_cast<std::uint32_t>(c.q24.size()), out.data()), c.scale);
    EXPECT_EQ(out, c.expected);
  }
}

struct Seen {
  std::vector<std::uint32_t> codes, counts;
  std::vector<std::int32_t> rates;
  std::vector<std::int32_t> firstOutputs;  // outputs and hidden activation after sample 0
  std::vector<std::int32_t> epochEndWeights;  // Q24 weights at the end of the first epoch
};

std::uint16_t watch(TrainContext* ctx, std::uint32_t code, std::uint32_t count) {
  Seen* s = nullptr;
  std::memcpy(&s, &ctx->userValue, sizeof s);
  const auto* c = static_cast<const FixedTrainNet*>(ctx->runner);
  s->codes.push_back(code);
  s->counts.push_back(count);
  s->rates.push_back(ctx->learningRateQ7);
  if (code == 0 && count == 0 && s->firstOutputs.empty())
    s->firstOutputs = {c->activations[0], c->activations[1], c->hidden[0]};
  if (code == 1 && s->epochEndWeights.empty()) s->epochEndWeights.assign(c->weights, c->weights + c->numWeights);
  return 1;
}

std::uint64_t userValueOf(Seen* s) {
  std::uint64_t v = 0;
  std::memcpy(&v, &s, sizeof s);
  return v;
}

TEST(FixedTrainer, OneEpochOfAOneUnitNetworkAsWorkedByHand) {
  // Hidden row {1.0, -0.5} (64 and -32 at scale 1024), output rows 0.5 and
  // -0.5 (64 and -64 at 512); one sample x = 0.5 of class 0; rate 0.5 (Q7 64).
  //   hidden sum 1.0 x 0.5 - 0.5 = 0: a = 565 x T[32] >> 12 = 2047
  //   output sums (2048 x 2047) >> 12 = 1023 and -1024: y = 9429939, 7346158 (Q24)
  //   deltas -7347277 and 7346158; steps g = (-delta >> 7) x 64 = 3673600, -3673088
  //   output weights += (g >> 12) x 2047 (g x a overflows): 10222720, -10224767
  // With the hidden layer trained: e = sum of (delta >> 12)(W >> 12) = -7346176;
  //   (e >> 12) x ((a (4096 - a)) >> 12) = -1835262; step -(64 x (that >> 12)) >> 7
  //   = 224 (Q12), times x: hidden weights 16777216 + 224 x 2048, -8388608 + 224 x 4096.
  struct Case {
    std::uint16_t trainHidden;
    std::vector<std::int32_t> q24;
    std::vector<std::int8_t> weights;
    std::vector<std::int16_t> scales;
  } cases[] = {
      {0, {16777216, -8388608, 10222720, -10224767}, {127, -64, 78, -78}, {512, 512, 512}},
      {1, {17235968, -7471104, 10222720, -10224767}, {66, -29, 78, -78}, {1024, 512, 512}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "trainHidden " << c.trainHidden);
    CnnPtr net = netOf(2, 1, 2, {64, -32, 64, -64}, {1024, 512, 512});
    SetPtr set = kvrtest::setOf({{0.5}}, {0});
    Seen seen;
    EXPECT_EQ(mlpTrainFixed(net.get(), 1, set.get(), userValueOf(&seen), watch, nullptr, 0, c.trainHidden, 1, 0.5f,
                            0.95f, 0.0f),
              1u);
    EXPECT_EQ(seen.firstOutputs, (std::vector<std::int32_t>{9429939, 7346158, 2047}));
    EXPECT_EQ(seen.epochEndWeights, c.q24);
    EXPECT_EQ(weightsOf(net.get()), c.weights);
    EXPECT_EQ(scalesOf(net.get()), c.scales);
    EXPECT_EQ(seen.codes, (std::vector<std::uint32_t>{0, 1}));  // no stop request in this trainer
  }
}

TEST(FixedTrainer, LearningRateDecaysInQ7AndProgressComesEvery1000Samples) {
  SetPtr set = kvrtest::separableSet(3, 4, 700, 8);  // 2100 samples
  NnPtr f = kvrtest::makeFloatNet(5, 4, 3, 1, 1.0f, 0.2f);
  CnnPtr net(quantizeNet(f.get()));
  Seen seen;
  EXPECT_EQ(mlpTrainFixed(net.get(), 3, set.get(), userValueOf(&seen), watch, nullptr, 0, 0, 1, 0.166667f, 0.95f,
                          0.0f),
            3u);
  // 0.166667 x 128 -> 21, 0.95 x 128 -> 121: 21, (121 x 21) >> 7 = 19, then 17
  EXPECT_EQ(seen.codes, (std::vector<std::uint32_t>{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(seen.counts, (std::vector<std::uint32_t>{0, 1000, 2000, 2100, 0, 1000, 2000, 2100, 0, 1000, 2000, 2100}));
  EXPECT_EQ(seen.rates, (std::vector<std::int32_t>{21, 21, 21, 21, 19, 19, 19, 19, 17, 17, 17, 17}));
}

TEST(FixedTrainer, RowsItDoesNotTrainComeBackUnchanged) {
  // Scales that are whole multiples of 512 under weights reaching past the
  // multiple below survive the write-back exactly. Hidden rows are not
  // trained; output 1 is masked out. A hidden row up to 1.5 would come back
  // clipped to 0.99 if the row's scale were taken from the rounded-down
  // top weight.
  CnnPtr net = netOf(3, 2, 2, {96, -20, 7, -120, 33, 0, 5, -9, 90, -100}, {1024, 1536, 512, 1024});
  const std::vector<std::int8_t> before = weightsOf(net.get());
  const std::vector<std::int16_t> scalesBefore = scalesOf(net.get());
  SetPtr set = kvrtest::separableSet(2, 2, 10, 4);
  const std::uint8_t mask[] = {1, 0};
  EXPECT_EQ(mlpTrainFixed(net.get(), 2, set.get(), 0, nullptr, mask, 0, 0, 1, 0.5f, 0.95f, 0.0f), 2u);
  const std::vector<std::int8_t> after = weightsOf(net.get());
  EXPECT_EQ(std::vector<std::int8_t>(after.begin(), after.begin() + 6),
            std::vector<std::int8_t>(before.begin(), before.begin() + 6));  // hidden rows
  EXPECT_EQ(std::vector<std::int8_t>(after.begin() + 8, after.end()),
            std::vector<std::int8_t>(before.begin() + 8, before.end()));  // masked-out output
  EXPECT_EQ(net->scales[0], scalesBefore[0]);
  EXPECT_EQ(net->scales[1], scalesBefore[1]);
  EXPECT_EQ(net->scales[3], scalesBefore[3]);
  EXPECT_NE(std::vector<std::int8_t>(after.begin() + 6, after.begin() + 8),
            std::vector<std::int8_t>(before.begin() + 6, before.begin() + 8));  // output 0 learned
}

TEST(FixedTrainer, StepsFollowTheFloatTrainer) {
  // The same network and samples through both trainers: the fixed trainer's
  // Q24 weights at the end of the epoch move as the float trainer's weights
  // do, to within the table logistic's error, in both layers.
  NnPtr start = kvrtest::makeFloatNet(3, 3, 3, 21, 1.0f, 1.0f);
  CnnPtr fixedNet(quantizeNet(start.get()));
  NnPtr floatNet(Nnet_toFloat(fixedNet.get()));  // the same weights as the fixed net holds
  NnPtr initial(Nnet_toFloat(fixedNet.get()));
  SetPtr set = kvrtest::setOf({{0.4, -0.7}, {-1.0, 0.3}, {0.8, 0.9}}, {0, 2, 1});
  Seen seen;
  ASSERT_EQ(mlpTrainFixed(fixedNet.get(), 1, set.get(), userValueOf(&seen), watch, nullptr, 0, 1, 1, 0.5f, 0.95f, 0.0f),
            1u);
  ASSERT_EQ(mlpTrainFloat(floatNet.get(), 1, set.get(), 0, nullptr, nullptr, 0, 1, 1, 0.5f, 0.95f, 0.0f), 1u);
  ASSERT_EQ(seen.epochEndWeights.size(), floatNet->numWeights);
  double largestHiddenStep = 0;
  for (std::uint32_t i = 0; i < floatNet->numWeights; ++i) {
    const double floatStep = double{floatNet->weights[i]} - initial->weights[i];
    const double fixedStep = seen.epochEndWeights[i] / 16777216.0 - initial->weights[i];
    EXPECT_NEAR(fixedStep, floatStep, 0.01 * std::fabs(floatStep) + 0.002) << "weight " << i;
    if (i < 9) largestHiddenStep = std::max(largestHiddenStep, std::fabs(floatStep));
  }
  EXPECT_GT(largestHiddenStep, 0.01);  // the hidden layer did move
}

TEST(FixedTrainer, LearnsASeparableTaskAndRepeatsBitForBit) {
  SetPtr set = kvrtest::separableSet(3, 4, 40, 11);
  NnPtr start = kvrtest::makeFloatNet(5, 8, 3, 4, 1.0f, 0.1f);
  for (float dropout : {0.0f, 0.1f}) {
    SCOPED_TRACE(testing::Message() << "dropout " << dropout);
    CnnPtr net(quantizeNet(start.get()));
    CnnPtr twin(quantizeNet(start.get()));
    NnPtr before(Nnet_toFloat(net.get()));
    ASSERT_EQ(mlpTrainFixed(net.get(), 20, set.get(), 0, nullptr, nullptr, 0, 0, 1, 0.5f, 0.95f, dropout), 20u);
    ASSERT_EQ(mlpTrainFixed(twin.get(), 20, set.get(), 0, nullptr, nullptr, 0, 0, 1, 0.5f, 0.95f, dropout), 20u);
    EXPECT_EQ(weightsOf(net.get()), weightsOf(twin.get()));
    EXPECT_EQ(scalesOf(net.get()), scalesOf(twin.get()));
    NnPtr after(Nnet_toFloat(net.get()));
    EXPECT_LT(kvrtest::referenceCost(after.get(), set.get()), 0.25 * kvrtest::referenceCost(before.get(), set.get()));
    EXPECT_EQ(kvrtest::referenceCorrect(after.get(), set.get()), set->numSamples);

    // The recogniser's own scorer agrees: the label's output scores highest.
    nn_cnn* rt = Nnet_createRuntime(net.get());
    std::uint32_t correct = 0;
    for (std::uint32_t j = 0; j < set->numSamples; ++j) {
      std::int16_t features[4], out[3];
      for (int i = 0; i < 4; ++i) features[i] = static_cast<std::int16_t>(set->sampleRows[j][i]);
      Nnet_forward(rt, features, out, nullptr);
      const int best = out[0] >= out[1] && out[0] >= out[2] ? 0 : out[1] >= out[2] ? 1 : 2;
      correct += best == set->labels[j];
    }
    Nnet_destroyRuntime(rt);
    EXPECT_EQ(correct, set->numSamples);
  }
}

TEST(FixedTrainer, PairModeTrainsOnlyTheLabelAndItsPartner) {
  // Four outputs, pair offset 2: a sample of class 1 trains outputs 1 and 3;
  // outputs 0 and 2 keep their rows.
  NnPtr start = kvrtest::makeFloatNet(3, 2, 4, 6, 1.0f, 0.5f);
  CnnPtr net(quantizeNet(start.get()));
  NnPtr initial(Nnet_toFloat(net.get()));
  NnPtr floatNet(Nnet_toFloat(net.get()));
  Seen seen;
  SetPtr set = kvrtest::setOf({{0.5, -0.5}, {0.1, 0.9}}, {1, 3});
  mlpTrainFixed(net.get(), 1, set.get(), userValueOf(&seen), watch, nullptr, 2, 0, 1, 0.5f, 0.95f, 0.0f);
  mlpTrainFloat(floatNet.get(), 1, set.get(), 0, nullptr, nullptr, 2, 0, 1, 0.5f, 0.95f, 0.0f);
  for (std::uint32_t k = 0; k < 4; ++k) {
    const std::uint32_t at = 3 * 2 + 2 * k;
    const bool trained = k == 1 || k == 3;
    for (std::uint32_t h = 0; h < 2; ++h) {
      const double was = initial->weights[at + h];
      EXPECT_EQ(seen.epochEndWeights[at + h] != static_cast<std::int32_t>(was * 16777216.0), trained) << "output " << k;
      EXPECT_EQ(floatNet->weights[at + h] != was, trained) << "output " << k;
    }
  }
}

}  // namespace
