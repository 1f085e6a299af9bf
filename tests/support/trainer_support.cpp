/*
 * Builds small float networks and labelled training sets, and recomputes outputs, cost and
 * accuracy in double precision as a yardstick for a trainer. Weights lie in one flat array, nHid
 * rows of nIn and then nOut rows of nHid, which the builders fill and referenceForward reads.
 * setOf stores features as integers in steps of 1/4096 and sampleValues undoes the scaling. The
 * cost and the accuracy both go through these two functions for each sample.
 */
#include "support/trainer_support.h"

#include <cmath>
#include <random>

#include "core/heap.h"

namespace kvrtest {

// weights must hold nHid * nIn + nOut * nHid values, as referenceForward indexes them by the
// dimensions and not by numWeights.
NnPtr floatNetOf(std::uint16_t nIn, std::uint16_t nHid, std::uint16_t nOut, const std::vector<float>& weights) {
  auto* n = kvr::DBNew<kvr::nn_nnC>();
  n->dims[0] = nIn;
  n->dims[1] = nHid;
  n->dims[2] = nOut;
  n->numWeights = static_cast<std::uint32_t>(weights.size());
  n->weights = kvr::DBDupArray(weights.data(), weights.size());
  return NnPtr(n);
}

NnPtr makeFloatNet(std::uint16_t nIn, std::uint16_t nHid, std::uint16_t nOut, std::uint32_t seed, float hiddenRange,
                   float outputRange) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> hidden(-hiddenRange, hiddenRange), output(-outputRange, outputRange);
  std::vector<float> w(std::size_t{nHid} * nIn + std::size_t{nOut} * nHid);
  // With nIn 3, nHid 2 and nOut 2, weights 0 to 5 come from the hidden range and 6 to 9 from the
  // output range.
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = i < std::size_t{nHid} * nIn ? hidden(rng) : output(rng);
  return floatNetOf(nIn, nHid, nOut, w);
}

SetPtr setOf(const std::vector<std::vector<double>>& features, const std::vector<std::int16_t>& labels) {
  // The first row sets the dimension, so later rows need at least as many values, and labels one
  // entry per row.
  const auto dim = static_cast<std::uint32_t>(features.empty() ? 0 : features[0].size());
  SetPtr set(kvr::TrainingSet_create(static_cast<std::uint32_t>(features.size()), dim));
  for (std::uint32_t j = 0; j < set->numSamples; ++j) {
    for (std::uint32_t i = 0; i < dim; ++i) set->sampleRows[j][i] = static_cast<std::int32_t>(features[j][i] * 4096.0);
    set->labels[j] = labels[j];
  }
  return set;
}

SetPtr separableSet(std::uint32_t classes, std::uint32_t dim, std::uint32_t perClass, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> noise(-0.3, 0.3);
  std::vector<std::vector<double>> features;
  std::vector<std::int16_t> labels;
  for (std::uint32_t j = 0; j < classes * perClass; ++j) {
    const std::uint32_t c = j % classes;
    std::vector<double> x(dim);
    // The raised dimension stays within 1.2 to 1.8, the others within -0.8 to -0.2. Classes c and
    // c + dim would share a cluster, so keep classes at or below dim.
    for (std::uint32_t i = 0; i < dim; ++i) x[i] = (i == c % dim ? 1.5 : -0.5) + noise(rng);
    features.push_back(x);
    labels.push_back(static_cast<std::int16_t>(c));
  }
  return setOf(features, labels);
}

std::vector<double> referenceForward(const kvr::nn_nnC* net, const std::vector<double>& x,
                                     std::vector<double>* hidden) {
  const std::uint32_t nIn = net->dims[0], nHid = net->dims[1], nOut = net->dims[2];
  auto sigma = [](double z) { return 1.0 / (1.0 + std::exp(-z)); };
  std::vector<double> a(nHid), y(nOut);
  for (std::uint32_t h = 0; h < nHid; ++h) {
    // x needs nIn - 1 values. With nIn 3, row 1 uses weights 3 and 4 for features and 5 as bias;
    // output rows have no bias.
    double s = net->weights[std::size_t{h} * nIn + nIn - 1];  // bias input 1.0
    for (std::uint32_t i = 0; i + 1 < nIn; ++i) s += double{net->weights[std::size_t{h} * nIn + i]} * x[i];
    a[h] = sigma(s);
  }
  for (std::uint32_t k = 0; k < nOut; ++k) {
    double s = 0;
    for (std::uint32_t h = 0; h < nHid; ++h)
      s += double{net->weights[std::size_t{nHid} * nIn + std::size_t{k} * nHid + h]} * a[h];
    y[k] = sigma(s);
  }
  if (hidden) *hidden = a;
  return y;
}

std::vector<double> sampleValues(const kvr::TrainingSet* set, std::uint32_t j) {
  std::vector<double> x(set->sampleDim);
  for (std::uint32_t i = 0; i < set->sampleDim; ++i) x[i] = set->sampleRows[j][i] / 4096.0;
  return x;
}

double referenceCost(const kvr::nn_nnC* net, const kvr::TrainingSet* set, const std::uint8_t* mask,
                     std::uint16_t pairOffset, const float* classWeights) {
  double cost = 0;
  for (std::uint32_t j = 0; j < set->numSamples; ++j) {
    const std::vector<double> y = referenceForward(net, sampleValues(set, j));
    const auto t = static_cast<std::uint32_t>(set->labels[j]);
    // With pairOffset 2, labels 0 and 2 are partners, as are 1 and 3. A nonzero offset also makes
    // the mask unused.
    const std::uint32_t partner = t >= pairOffset ? t - pairOffset : t + pairOffset;
    for (std::uint32_t k = 0; k < y.size(); ++k) {
      const bool trained = pairOffset ? (k == t || k == partner) : (!mask || mask[k]);
      if (!trained) continue;
      if (k == t)
        cost -= std::log(y[k]);
      else
        cost -= (classWeights ? classWeights[k] : 1.0) * std::log(1.0 - y[k]);
    }
  }
  return cost;
}

std::uint32_t referenceCorrect(const kvr::nn_nnC* net, const kvr::TrainingSet* set) {
  std::uint32_t correct = 0;
  for (std::uint32_t j = 0; j < set->numSamples; ++j) {
    const std::vector<double> y = referenceForward(net, sampleValues(set, j));
    // The strict comparison below keeps the lowest index on a tie, so if all outputs are equal
    // only label 0 counts as right.
    std::size_t best = 0;
    for (std::size_t k = 1; k < y.size(); ++k)
      if (y[k] > y[best]) best = k;
    if (best == static_cast<std::size_t>(set->labels[j])) ++correct;
  }
  return correct;
}

}  // namespace kvrtest
