/*
 * Turns per-class component means and variances into a miss rate and a false-accept rate, with
 * optional gradients for a weight search. ScoreStats_errorRates checks its input first, then runs
 * classRate once per class; that collapses the components to one mean and variance and passes the
 * normalised score to normalCdf. Nothing is kept between calls, and the records stay owned by the
 * caller until they are freed.
 */
#include "udt/score_stats.h"

#include <cmath>

#include "core/heap.h"

namespace kvr {
namespace {

constexpr double kErfClamp = 20.0;

// erf(x) by Abramowitz and Stegun 7.1.26, odd in x.
double erfApprox(double x) {
  constexpr double p = 0.3275911;
  constexpr double a1 = 0.254829592, a2 = -0.284496736, a3 = 1.421413741, a4 = -1.453152027, a5 = 1.061405429;
  // The polynomial holds for x >= 0 only; with a negative x the denominator of t would reach zero
  // near x = -3.05.
  const double ax = std::fabs(x);
  const double t = 1.0 / (1.0 + p * ax);
  const double y = 1.0 - ((((a5 * t + a4) * t + a3) * t + a2) * t + a1) * t * std::exp(-ax * ax);
  return x < 0.0 ? -y : y;
}

// Phi(z) and its derivative, the argument of erf clamped.
void normalCdf(double z, double* cdf, double* density) {
  double x = z / std::sqrt(2.0);
  // Recorded before x is overwritten, since the density depends on it. The limit of 20 on x
  // corresponds to |z| of about 28.28.
  const bool clamped = x < -kErfClamp || x > kErfClamp;
  if (x < -kErfClamp) x = -kErfClamp;
  if (x > kErfClamp) x = kErfClamp;
  *cdf = 0.5 * (1.0 + erfApprox(x));
  *density = clamped ? 0.0 : std::exp(-0.5 * z * z) / std::sqrt(2.0 * 3.14159265358979323846);
}

// One class: the rate of Phi(sign x m / s) and its gradient (dim + 1 values)
// where sign is -1 for misses and +1 for false accepts.
void classRate(std::uint16_t dim, const double* mean, const double* var, const double* w, double bias, double sign,
               double* rate, double* gradient) {
  double m = bias, v = 0.0;
  for (std::uint16_t k = 0; k < dim; ++k) {
    m += w[k] * mean[k];
    v += w[k] * w[k] * var[k];
  }
  // Also reached with positive variances when all weights are 0. With bias 0 as well, m is 0, so
  // the miss rate is 0 and the false-accept rate 1.
  if (!(v > 0.0)) {
    // Every spot scores m: accepted exactly when m >= 0.
    *rate = sign < 0.0 ? (m < 0.0 ? 1.0 : 0.0) : (m >= 0.0 ? 1.0 : 0.0);
    // The counter is wider than dim because k <= dim would never end in 16 bits at dim 65535.
    if (gradient)
      for (std::uint32_t k = 0; k <= dim; ++k) gradient[k] = 0.0;
    return;
  }
  const double s = std::sqrt(v);
  double density = 0.0;
  // For m = 1 and v = 4, a miss gives z = -0.5 and a rate near 0.309, a false accept z = 0.5 and
  // near 0.691.
  normalCdf(sign * m / s, rate, &density);
  if (!gradient) return;
  // z = sign m / s: dz/dw[k] = sign (mean[k] / s - m w[k] var[k] / s^3), dz/dbias = sign / s.
  for (std::uint16_t k = 0; k < dim; ++k)
    gradient[k] = density * sign * (mean[k] / s - m * w[k] * var[k] / (v * s));
  gradient[dim] = density * sign / s;
}

bool finite(const double* values, std::uint16_t n) {
  for (std::uint16_t k = 0; k < n; ++k)
    if (!std::isfinite(values[k])) return false;
  return true;
}

// NaN passes this test, as NaN < 0.0 is false, so finite has to be applied to the same values.
bool nonNegative(const double* values, std::uint16_t n) {
  for (std::uint16_t k = 0; k < n; ++k)
    if (values[k] < 0.0) return false;
  return true;
}

}  // namespace

ScoreStats* ScoreStats_create(std::uint16_t dim) {
  if (dim == 0) return nullptr;
  auto* s = DBNew<ScoreStats>();
  s->dim = dim;
  s->inMean = DBAllocArray<double>(dim);
  s->inVar = DBAllocArray<double>(dim);
  s->outMean = DBAllocArray<double>(dim);
  s->outVar = DBAllocArray<double>(dim);
  return s;
}

void Tune_freeQuad(ScoreStats* stats) {
  if (!stats) return;
  DBFree(stats->inMean);
  DBFree(stats->inVar);
  DBFree(stats->outMean);
  DBFree(stats->outVar);
  DBFree(stats);
}

void Tune_freeList(ScoreStatsList* list) {
  if (!list) return;
  for (std::uint32_t i = 0; i < list->count && list->items; ++i) Tune_freeQuad(list->items[i]);
  DBFree(list->items);
  DBFree(list->phrases);
  DBFree(list);
}

int ScoreStats_errorRates(const ScoreStats* stats, const double* weights, double bias, double* missRate,
                          double* faRate, double* missGradient, double* faGradient) {
  if (!stats || !weights || !missRate || !faRate || stats->dim == 0) return 0;
  const std::uint16_t n = stats->dim;
  if (!stats->inMean || !stats->inVar || !stats->outMean || !stats->outVar) return 0;
  // Done for both classes before either classRate call, so a bad out-of-vocabulary record leaves
  // the miss outputs untouched too.
  if (!finite(weights, n) || !std::isfinite(bias) || !finite(stats->inMean, n) || !finite(stats->inVar, n) ||
      !finite(stats->outMean, n) || !finite(stats->outVar, n) || !nonNegative(stats->inVar, n) ||
      !nonNegative(stats->outVar, n))
    return 0;
  classRate(n, stats->inMean, stats->inVar, weights, bias, -1.0, missRate, missGradient);
  classRate(n, stats->outMean, stats->outVar, weights, bias, 1.0, faRate, faGradient);
  return 1;
}

}  // namespace kvr
