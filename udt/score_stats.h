// Expected error rates of a linear score model over tuning spots, with their
// gradients, for choosing the model's weights by descent.
//
// A spot carries dim score components x[0..dim-1] (the acoustic score, the
// duration score, ...); the model scores it s = bias + sum of w[k] x[k] and
// accepts it when s >= 0. Per class, in-vocabulary spots (which should be
// accepted) and out-of-vocabulary ones (which should not), each component
// is taken as an independent Gaussian with the class's mean and variance, so
// that s is Gaussian with mean m = bias + sum w[k] mean[k] and variance
// v = sum w[k]^2 var[k]. The miss rate is P(s < 0) over in-vocabulary spots,
// Phi(-m / sqrt(v)); the false-accept rate P(s >= 0) over out-of-vocabulary
// ones, Phi(m / sqrt(v)). Phi comes from the error-function approximation of
// Abramowitz and Stegun, formula 7.1.26 (absolute error below 1.5e-7), its
// argument clamped to -20..20; the gradients use the exact Gaussian density
// there and are 0 where the argument was clamped. A class whose variance is
// 0 scores every spot m: its rate is 0 or 1 and its gradient 0.
#pragma once

#include <cstdint>

namespace kvr {

// The two classes' component statistics: four arrays of dim values.
struct ScoreStats {
  std::uint16_t dim;
  double* inMean;   // [dim] in-vocabulary means
  double* inVar;    // [dim] in-vocabulary variances (>= 0)
  double* outMean;  // [dim] out-of-vocabulary means
  double* outVar;   // [dim] out-of-vocabulary variances (>= 0)
};

// A new record of dim components, every value 0; NULL for dim 0.
ScoreStats* ScoreStats_create(std::uint16_t dim);
// Frees the record's four arrays and the record; NULL is ignored.
void Tune_freeQuad(ScoreStats* stats);

// Statistics of several phrases: count owned records (freed with
// Tune_freeQuad) and the phrase index each describes.
struct ScoreStatsList {
  std::uint32_t count;
  ScoreStats** items;      // [count], entries may be NULL
  std::uint16_t* phrases;  // [count]
};
// Frees every item, both arrays and the list; NULL is ignored.
void Tune_freeList(ScoreStatsList* list);

// The rates for weights[0..dim-1] and bias, and (when the gradient arrays
// are given) their derivatives: dim + 1 values each, by weight, the bias's
// last. 1 on success; 0, with nothing written, for a missing record, weights
// or rate, a record of no components or with a missing array, a negative
// variance or a value that is not finite.
int ScoreStats_errorRates(const ScoreStats* stats, const double* weights, double bias, double* missRate,
                          double* faRate, double* missGradient, double* faGradient);

}  // namespace kvr
