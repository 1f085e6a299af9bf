#include "udt/score_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "core/heap.h"
#include "platform/platform.h"

namespace kvr {
namespace {

// Phi from the library's erfc, the reference the approximation must meet.
double phi(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

struct Stats {
  ScoreStats* s;
  explicit Stats(std::uint16_t dim) : s(ScoreStats_create(dim)) {}
  ~Stats() { Tune_freeQuad(s); }
};

// One component, weight 1, bias -2: in-vocabulary N(3, 1) gives m = 1, s = 1,
// a miss rate of Phi(-1); out of vocabulary N(0, 4) gives m = -2, s = 2, a
// false-accept rate of Phi(-1).
TEST(ScoreStats, OneComponentRatesAreTheGaussianTails) {
  Stats st(1);
  st.s->inMean[0] = 3.0;
  st.s->inVar[0] = 1.0;
  st.s->outMean[0] = 0.0;
  st.s->outVar[0] = 4.0;
  const double w[1] = {1.0};
  double miss = -1.0, fa = -1.0, gm[2], gf[2];
  ASSERT_EQ(ScoreStats_errorRates(st.s, w, -2.0, &miss, &fa, gm, gf), 1);
  EXPECT_NEAR(miss, 0.15865525393145707, 1.5e-7);
  EXPECT_NEAR(fa, 0.15865525393145707, 1.5e-7);
  // d miss / d bias = -phi(1) / 1; d fa / d bias = phi(1) / 2, with phi(1) = 0.24197...
  EXPECT_NEAR(gm[1], -0.24197072451914337, 1e-12);
  EXPECT_NEAR(gf[1], 0.24197072451914337 / 2.0, 1e-12);
  // d z/d w for the misses: -(3/1 - 1 x 1 x 1 / 1) = -2; for false accepts 0/2 - (-2) x 1 x 4 / 8 = 1.
  EXPECT_NEAR(gm[0], -2.0 * 0.24197072451914337, 1e-12);
  EXPECT_NEAR(gf[0], 1.0 * 0.24197072451914337, 1e-12);
}

// Random models: the rates meet Phi within the approximation's error, and
// the gradients the central differences of the exact rates.
TEST(ScoreStats, RandomModelsMatchTheExactTailsAndTheirDerivatives) {
  const unsigned seed = 109;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> mean(-3.0, 3.0), var(0.1, 4.0), weight(-2.0, 2.0);
  for (int rep = 0; rep < 200; ++rep) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << " case " << rep);
    const std::uint16_t dim = static_cast<std::uint16_t>(1 + rep % 4);
    Stats st(dim);
    double w[4];
    for (std::uint16_t k = 0; k < dim; ++k) {
      st.s->inMean[k] = mean(rng);
      st.s->inVar[k] = var(rng);
      st.s->outMean[k] = mean(rng);
      st.s->outVar[k] = var(rng);
      w[k] = weight(rng);
    }
    const double bias = mean(rng);
    auto exact = [&](const double* ww, double b, double* miss, double* fa) {
      double mi = b, vi = 0.0, mo = b, vo = 0.0;
      for (std::uint16_t k = 0; k < dim; ++k) {
        mi += ww[k] * st.s->inMean[k];
        vi += ww[k] * ww[k] * st.s->inVar[k];
        mo += ww[k] * st.s->outMean[k];
        vo += ww[k] * ww[k] * st.s->outVar[k];
      }
      *miss = phi(-mi / std::sqrt(vi));
      *fa = phi(mo / std::sqrt(vo));
    };
    double miss, fa, gm[5], gf[5];
    ASSERT_EQ(ScoreStats_errorRates(st.s, w, bias, &miss, &fa, gm, gf), 1);
    double wantMiss, wantFa;
    exact(w, bias, &wantMiss, &wantFa);
    EXPECT_NEAR(miss, wantMiss, 1.5e-7);
    EXPECT_NEAR(fa, wantFa, 1.5e-7);
    const double h = 1e-5;
    for (std::uint16_t k = 0; k <= dim; ++k) {
      double up[4], down[4];
      for (std::uint16_t j = 0; j < dim; ++j) up[j] = down[j] = w[j];
      double bu = bias, bd = bias;
      if (k < dim) {
        up[k] += h;
        down[k] -= h;
      } else {
        bu += h;
        bd -= h;
      }
      double mu, fu, md, fd;
      exact(up, bu, &mu, &fu);
      exact(down, bd, &md, &fd);
      EXPECT_NEAR(gm[k], (mu - md) / (2 * h), 1e-6) << "component " << k;
      EXPECT_NEAR(gf[k], (fu - fd) / (2 * h), 1e-6) << "component " << k;
    }
  }
}

TEST(ScoreStats, ClampedTailsAndDegenerateClasses) {
  Stats st(2);
  st.s->inMean[0] = 100.0;   // far above: no misses
  st.s->inVar[0] = 1.0;
  st.s->outMean[0] = -100.0;  // far below: no false accepts
  st.s->outVar[0] = 1.0;
  const double w[2] = {1.0, 0.0};
  double miss = -1, fa = -1, gm[3], gf[3];
  ASSERT_EQ(ScoreStats_errorRates(st.s, w, 0.0, &miss, &fa, gm, gf), 1);
  EXPECT_EQ(miss, 0.0);
  EXPECT_EQ(fa, 0.0);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(gm[k], 0.0) << k;
  // No variance: every spot scores the mean; the rates are steps.
  const double none[2] = {0.0, 0.0};
  ASSERT_EQ(ScoreStats_errorRates(st.s, none, -1.0, &miss, &fa, nullptr, nullptr), 1);
  EXPECT_EQ(miss, 1.0);
  EXPECT_EQ(fa, 0.0);
  ASSERT_EQ(ScoreStats_errorRates(st.s, none, 0.0, &miss, &fa, gm, gf), 1);
  EXPECT_EQ(miss, 0.0);
  EXPECT_EQ(fa, 1.0);
  EXPECT_EQ(gf[2], 0.0);
}

TEST(ScoreStats, RefusalsWriteNothing) {
  Stats st(1);
  st.s->inVar[0] = st.s->outVar[0] = 1.0;
  const double w[1] = {1.0};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  double miss = 7.0, fa = 7.0;
  EXPECT_EQ(ScoreStats_errorRates(nullptr, w, 0.0, &miss, &fa, nullptr, nullptr), 0);
  EXPECT_EQ(ScoreStats_errorRates(st.s, nullptr, 0.0, &miss, &fa, nullptr, nullptr), 0);
  EXPECT_EQ(ScoreStats_errorRates(st.s, w, 0.0, nullptr, &fa, nullptr, nullptr), 0);
  EXPECT_EQ(ScoreStats_errorRates(st.s, w, nan, &miss, &fa, nullptr, nullptr), 0);
  const double bad[1] = {INFINITY};
  EXPECT_EQ(ScoreStats_errorRates(st.s, bad, 0.0, &miss, &fa, nullptr, nullptr), 0);
  st.s->outVar[0] = -1.0;
  EXPECT_EQ(ScoreStats_errorRates(st.s, w, 0.0, &miss, &fa, nullptr, nullptr), 0);
  st.s->outVar[0] = 1.0;
  st.s->inMean[0] = nan;
  EXPECT_EQ(ScoreStats_errorRates(st.s, w, 0.0, &miss, &fa, nullptr, nullptr), 0);
  st.s->inMean[0] = 0.0;
  double* kept = st.s->outMean;
  st.s->outMean = nullptr;
  EXPECT_EQ(ScoreStats_errorRates(st.s, w, 0.0, &miss, &fa, nullptr, nullptr), 0);
  st.s->outMean = kept;
  ScoreStats empty{};
  EXPECT_EQ(ScoreStats_errorRates(&empty, w, 0.0, &miss, &fa, nullptr, nullptr), 0);
  EXPECT_EQ(miss, 7.0);
  EXPECT_EQ(fa, 7.0);
  EXPECT_EQ(ScoreStats_create(0), nullptr);
}

// Both frees release every block they are given, and accept NULL.
TEST(ScoreStats, FreesReleaseRecordsListsAndTheirArrays) {
  const AllocStats before = plat_allocStats();
  Tune_freeQuad(ScoreStats_create(3));
  auto* list = DBNew<ScoreStatsList>();
  list->count = 3;
  list->items = DBAllocArray<ScoreStats*>(3);
  list->phrases = DBAllocArray<std::uint16_t>(3);
  list->items[0] = ScoreStats_create(2);
  list->items[2] = ScoreStats_create(5);  // a gap stays NULL
  Tune_freeList(list);
  Tune_freeList(nullptr);
  Tune_freeQuad(nullptr);
  EXPECT_EQ(plat_allocStats().liveBlocks, before.liveBlocks);
}

}  // namespace
}  // namespace kvr
