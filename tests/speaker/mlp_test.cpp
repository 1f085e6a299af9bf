// The float network and its trainer: the forward pass against hand-computed
// one-unit networks, class weights, every weight step of one epoch against
// finite differences of the cross-entropy (computed by a double-precision
// reference that shares no code with the runner), the callback protocol, and
// a separable task that training learns, repeating bit for bit.
#include "speaker/mlp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/heap.h"
#include "support/trainer_support.h"

namespace {

using namespace kvr;
using kvrtest::NnPtr;
using kvrtest::SetPtr;

std::vector<float> weightsOf(const nn_nnC* n) { return std::vector<float>(n->weights, n->weights + n->numWeights); }

struct ForwardCase {
  const char* what;
  std::uint16_t nIn, nHid, nOut;
  std::vector<float> weights;
  std::vector<float> input;
  std::vector<std::uint8_t> mask;  // empty: no mask
  std::vector<float> expected;
};

TEST(FloatNetwork, ForwardPassMatchesHandComputedUnits) {
  const float s15 = static_cast<float>(1.0 / (1.0 + std::exp(-1.5)));
  const float sm100 = static_cast<float>(1.0 / (1.0 + std::exp(100.0)));
  const float biased = static_cast<float>(1.0 / (1.0 + std::exp(-3.0 / (1.0 + std::exp(-1.5)))));
  const ForwardCase cases[] = {
      // hidden: sigma(2 x 0.5 - 1) = 0.5; output: sigma(3 x 0.5)
      {"one unit each", 2, 1, 1, {2.0f, -1.0f, 3.0f}, {0.5f}, {}, {s15}},
      // the bias input is 1.0: hidden sigma(0 x 7 + 1.5), output sigma(3 x that)
      {"bias input", 2, 1, 1, {0.0f, 1.5f, 3.0f}, {7.0f}, {}, {biased}},
      // no inputs but the bias, no hidden units: every output sigma(0)
      {"empty layers", 1, 0, 2, {}, {}, {}, {0.5f, 0.5f}},
      // a masked output is not computed and reads 0.5
      {"masked output", 2, 1, 2, {2.0f, -1.0f, 3.0f, -3.0f}, {0.5f}, {0, 1}, {0.5f, 1.0f - s15}},
      // sums beyond +-100 are clipped: -300 x 0.5 = -150 scores as -100
      {"clipped sum", 2, 1, 1, {0.0f, 0.0f, -300.0f}, {1.0f}, {}, {sm100}},
  };
  for (const ForwardCase& c : cases) {
    SCOPED_TRACE(c.what);
    NnPtr net = kvrtest::floatNetOf(c.nIn, c.nHid, c.nOut, c.weights);
    nn_nn* r = mlpRunner_create(net.get());
    ASSERT_NE(r, nullptr);
    std::vector<float> out(c.nOut, -1.0f);
    mlpForward(r, c.input.empty() ? nullptr : c.input.data(), out.data(), c.mask.empty() ? nullptr : c.mask.data());
    for (std::size_t k = 0; k < out.size(); ++k) {
      EXPECT_FLOAT_EQ(out[k], c.expected[k]) << "output " << k;
      EXPECT_EQ(r->buffer[k], out[k]);  // the outputs stay in the runner too
    }
    mlpRunner_destroy(r);
  }
  EXPECT_GT(sm100, 0.0f);  // sigma(-150) would be 0 in single precision
  EXPECT_EQ(mlpSigmoid(-150.0), sm100);
  EXPECT_EQ(mlpSigmoid(150.0), mlpSigmoid(100.0));
}

TEST(FloatNetwork, ClassWeightsFavourNegativesOfFrequentClasses) {
  std::vector<std::vector<double>> x(40, std::vector<double>{0.0});
  std::vector<std::int16_t> labels;
  for (int j = 0; j < 40; ++j) labels.push_back(j < 30 ? 0 : 1);
  labels[0] = 7;  // outside the outputs: not counted
  labels[1] = -1;
  SetPtr set = kvrtest::setOf(x, labels);
  NnPtr net = kvrtest::floatNetOf(2, 1, 3, std::vector<float>(5, 0.0f));
  histogramToWeights(set.get(), net.get());
  ASSERT_NE(set->classWeights, nullptr);
  // counts {28, 10, 0}: 2 x 28 / 10, 2 x 10 / 28, 1.0
  EXPECT_FLOAT_EQ(set->classWeights[0], 5.6f);
  EXPECT_FLOAT_EQ(set->classWeights[1], 20.0f / 28.0f);
  EXPECT_FLOAT_EQ(set->classWeights[2], 1.0f);

  labels[0] = labels[1] = 0;  // {30, 10, 0}
  SetPtr again = kvrtest::setOf(x, labels);
  histogramToWeights(again.get(), net.get());
  EXPECT_FLOAT_EQ(again->classWeights[0], 6.0f);
  EXPECT_FLOAT_EQ(again->classWeights[1], 2.0f * 10.0f / 30.0f);
  EXPECT_FLOAT_EQ(again->classWeights[2], 1.0f);
}

// Central differences of the reference cost over every weight.
std::vector<double> numericGradient(nn_nnC* net, const TrainingSet* set, const std::uint8_t* mask,
                                    std::uint16_t pairOffset, const float* classWeights) {
  std::vector<double> g(net->numWeights);
  const float eps = 1.0f / 512.0f;  // exact steps in single precision
  for (std::uint32_t i = 0; i < net->numWeights; ++i) {
    const float w = net->weights[i];
    net->weights[i] = w + eps;
    const double up = kvrtest::referenceCost(net, set, mask, pairOffset, classWeights);
    net->weights[i] = w - eps;
    const double down = kvrtest::referenceCost(net, set, mask, pairOffset, classWeights);
    net->weights[i] = w;
    g[i] = (up - down) / (2.0 * eps);
  }
  return g;
}

struct GradientCase {
  const char* what;
  std::uint16_t trainHidden;
  std::uint32_t unweighted;
  std::uint16_t pairOffset;
  std::vector<std::uint8_t> mask;  // empty: all outputs
  std::vector<std::int16_t> labels;
};

TEST(FloatTrainer, OneEpochStepsDownTheCrossEntropyGradient) {
  // The epoch is replayed sample by sample with finite-difference gradients
  // of each sample's cost (the reference shares no code with the trainer).
  const GradientCase cases[] = {
      {"output layer", 0, 1, 0, {}, {1}},
      {"both layers", 1, 1, 0, {}, {2}},
      {"output mask", 1, 1, 0, {1, 0, 1, 1}, {0}},
      {"pair mode", 1, 1, 2, {}, {3}},  // trains outputs 3 (target 1) and 1 (target 0) only
      {"several samples", 1, 1, 0, {}, {1, 1, 1, 0, 2}},
      {"class weights", 1, 0, 0, {}, {1, 1, 1, 0, 2}},
  };
  const std::vector<std::vector<double>> inputs = {
      {0.6, -1.2}, {-0.3, 0.9}, {1.1, 0.4}, {-0.8, -0.5}, {0.2, 1.7}};
  const float rate = 0.25f;
  for (const GradientCase& c : cases) {
    SCOPED_TRACE(c.what);
    NnPtr net = kvrtest::makeFloatNet(3, 3, 4, 5, 1.5f, 1.5f);
    NnPtr replay = kvrtest::makeFloatNet(3, 3, 4, 5, 1.5f, 1.5f);
    std::vector<std::vector<double>> x(inputs.begin(), inputs.begin() + c.labels.size());
    SetPtr set = kvrtest::setOf(x, c.labels);
    const std::uint8_t* mask = c.mask.empty() ? nullptr : c.mask.data();
    std::vector<float> classWeights;
    if (!c.unweighted) {
      histogramToWeights(set.get(), net.get());
      classWeights.assign(set->classWeights, set->classWeights + 4);
      EXPECT_NE(classWeights[1], 1.0f);  // the weights do make a difference
    }
    for (std::size_t j = 0; j < x.size(); ++j) {
      SetPtr one = kvrtest::setOf({x[j]}, {c.labels[j]});
      const std::vector<double> grad = numericGradient(replay.get(), one.get(), mask, c.pairOffset,
                                                       classWeights.empty() ? nullptr : classWeights.data());
      for (std::uint32_t i = c.trainHidden ? 0 : 3 * 3; i < replay->numWeights; ++i)
        replay->weights[i] = static_cast<float>(replay->weights[i] - rate * grad[i]);
    }
    const std::vector<float> before = weightsOf(net.get());
    ASSERT_EQ(mlpTrainFloat(net.get(), 1, set.get(), 0, nullptr, mask, c.pairOffset, c.trainHidden, c.unweighted,
                            rate, 0.95f, 0.0f),
              1u);
    bool moved = false;
    for (std::uint32_t i = 0; i < net->numWeights; ++i) {
      EXPECT_NEAR(net->weights[i], replay->weights[i], 2e-5) << "weight " << i;
      moved = moved || net->weights[i] != before[i];
    }
    EXPECT_TRUE(moved);
  }
}

struct Recorder {
  std::vector<std::uint32_t> codes, counts;
  std::vector<float> costs;
  std::uint16_t stopAtCode3 = 0xFFFF;  // epoch after which code 3 answers 0
  std::uint64_t user = 0;
};

std::uint16_t record(TrainContext* ctx, std::uint32_t code, std::uint32_t count) {
  Recorder* r = nullptr;
  std::memcpy(&r, &ctx->userValue, sizeof r);
  r->codes.push_back(code);
  r->counts.push_back(count);
  r->costs.push_back(ctx->cost);
  EXPECT_EQ(ctx->one, 1u);
  EXPECT_EQ(ctx->numSamples, ctx->set->numSamples);
  return code == 3 && ctx->epoch + 1 >= r->stopAtCode3 ? 0 : 1;
}

std::uint64_t userValueOf(Recorder* r) {
  std::uint64_t v = 0;
  std::memcpy(&v, &r, sizeof r);
  return v;
}

TEST(FloatTrainer, ReportsProgressAndStopsWhenAsked) {
  SetPtr set = kvrtest::separableSet(3, 4, 1400, 3);  // 4200 samples
  NnPtr net = kvrtest::makeFloatNet(5, 6, 3, 9, 1.0f, 0.5f);
  Recorder rec;
  const double costBefore = kvrtest::referenceCost(net.get(), set.get());
  EXPECT_EQ(mlpTrainFloat(net.get(), 2, set.get(), userValueOf(&rec), record, nullptr, 0, 0, 1, 0.1f, 0.5f, 0.0f),
            2u);
  const std::vector<std::uint32_t> codes = {0, 0, 0, 1, 3, 0, 0, 0, 1, 3};
  const std::vector<std::uint32_t> counts = {0, 2000, 4000, 4200, 4200, 0, 2000, 4000, 4200, 4200};
  EXPECT_EQ(rec.codes, codes);
  EXPECT_EQ(rec.counts, counts);
  // The epoch's cost, as the reference computes it for the weights of the
  // time, falls from the first epoch to the second.
  EXPECT_LT(rec.costs[3], costBefore);
  EXPECT_LT(rec.costs[8], rec.costs[3]);

  // Code 3 answering 0 after the first epoch: result 0, that epoch's steps kept.
  NnPtr stopped = kvrtest::makeFloatNet(5, 6, 3, 9, 1.0f, 0.5f);
  NnPtr oneEpoch = kvrtest::makeFloatNet(5, 6, 3, 9, 1.0f, 0.5f);
  Recorder stop;
  stop.stopAtCode3 = 1;
  EXPECT_EQ(mlpTrainFloat(stopped.get(), 5, set.get(), userValueOf(&stop), record, nullptr, 0, 0, 1, 0.1f, 0.5f, 0.0f),
            0u);
  EXPECT_EQ(mlpTrainFloat(oneEpoch.get(), 1, set.get(), 0, nullptr, nullptr, 0, 0, 1, 0.1f, 0.5f, 0.0f), 1u);
  EXPECT_EQ(weightsOf(stopped.get()), weightsOf(oneEpoch.get()));
}

TEST(FloatTrainer, LearnsASeparableTaskAndRepeatsBitForBit) {
  SetPtr set = kvrtest::separableSet(3, 4, 40, 11);
  for (float dropout : {0.0f, 0.1f}) {
    for (std::uint16_t trainHidden : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "dropout " << dropout << " trainHidden " << trainHidden);
      NnPtr net = kvrtest::makeFloatNet(5, 8, 3, 4, 1.0f, 0.1f);
      NnPtr twin = kvrtest::makeFloatNet(5, 8, 3, 4, 1.0f, 0.1f);
      const double before = kvrtest::referenceCost(net.get(), set.get());
      ASSERT_EQ(mlpTrainFloat(net.get(), 20, set.get(), 0, nullptr, nullptr, 0, trainHidden, 1, 0.5f, 0.95f, dropout),
                20u);
      ASSERT_EQ(mlpTrainFloat(twin.get(), 20, set.get(), 0, nullptr, nullptr, 0, trainHidden, 1, 0.5f, 0.95f, dropout),
                20u);
      EXPECT_LT(kvrtest::referenceCost(net.get(), set.get()), 0.25 * before);
      EXPECT_EQ(kvrtest::referenceCorrect(net.get(), set.get()), set->numSamples);
      EXPECT_EQ(std::memcmp(net->weights, twin->weights, net->numWeights * sizeof(float)), 0);
    }
  }
}

TEST(FloatTrainer, DropoutChangesTheRunButNoDropoutDoesNot) {
  SetPtr set = kvrtest::separableSet(3, 4, 20, 2);
  NnPtr plain = kvrtest::makeFloatNet(5, 8, 3, 4, 1.0f, 0.1f);
  NnPtr tiny = kvrtest::makeFloatNet(5, 8, 3, 4, 1.0f, 0.1f);
  NnPtr dropped = kvrtest::makeFloatNet(5, 8, 3, 4, 1.0f, 0.1f);
  mlpTrainFloat(plain.get(), 3, set.get(), 0, nullptr, nullptr, 0, 1, 1, 0.5f, 0.95f, 0.0f);
  // Below 0.00001 a generator exists but no unit is ever dropped.
  mlpTrainFloat(tiny.get(), 3, set.get(), 0, nullptr, nullptr, 0, 1, 1, 0.5f, 0.95f, 0.000001f);
  mlpTrainFloat(dropped.get(), 3, set.get(), 0, nullptr, nullptr, 0, 1, 1, 0.5f, 0.95f, 0.3f);
  EXPECT_EQ(weightsOf(plain.get()), weightsOf(tiny.get()));
  EXPECT_NE(weightsOf(plain.get()), weightsOf(dropped.get()));
}

}  // namespace
