#include "tone_net.h"

#include <cmath>
#include <cstdio>

#include "acoustic/nnet.h"
#include "core/fixed.h"
#include "core/heap.h"

namespace tonetrain {

using namespace kvr;

namespace {

constexpr double kInputScale = 1.0 / 4096.0;  // the runtime's inputs are features in Q12

double logistic(double z) { return 1.0 / (1.0 + std::exp(-z)); }

// ln(logistic(z)) without overflow for large |z|.
double logLogistic(double z) { return z >= 0.0 ? -std::log1p(std::exp(-z)) : z - std::log1p(std::exp(z)); }

// Adam over one flat parameter vector.
struct Adam {
  std::vector<double> m, v;
  double beta1 = 0.9, beta2 = 0.999, eps = 1e-8;
  std::uint64_t t = 0;
  explicit Adam(std::size_t n) : m(n, 0.0), v(n, 0.0) {}
  void step(std::vector<double>& p, const std::vector<double>& g, double rate) {
    ++t;
    const double c1 = 1.0 - std::pow(beta1, static_cast<double>(t));
    const double c2 = 1.0 - std::pow(beta2, static_cast<double>(t));
    for (std::size_t i = 0; i < p.size(); ++i) {
      m[i] = beta1 * m[i] + (1.0 - beta1) * g[i];
      v[i] = beta2 * v[i] + (1.0 - beta2) * g[i] * g[i];
      p[i] -= rate * (m[i] / c1) / (std::sqrt(v[i] / c2) + eps);
    }
  }
};

// Row quantisation: scale = ceil(max |w| x 65536 / 127), so that every
// w x 65536 / scale rounds into -127..127; the runtime's weight is then
// q x scale / 65536. False when the scale would not fit in 16 bits.
bool quantiseRow(const double* w, std::uint32_t n, std::int16_t* scale, std::int8_t* out) {
  double m = 0.0;
  for (std::uint32_t i = 0; i < n; ++i) m = std::fabs(w[i]) > m ? std::fabs(w[i]) : m;
  const double s = std::ceil(m * 65536.0 / 127.0);
  if (s > 32767.0) return false;
  *scale = s < 1.0 ? std::int16_t{1} : satTrunc<std::int16_t>(s);
  for (std::uint32_t i = 0; i < n; ++i)
    out[i] = clampTo<std::int8_t>(satRound<std::int8_t>(w[i] * 65536.0 / *scale), -127, 127);
  return true;
}

}  // namespace

FloatNet trainNet(const kvrtest::tone::FrameSet& train, std::uint32_t classes, const TrainOptions& opt) {
  const std::uint32_t d = train.dim, H = opt.hidden, K = classes;
  const std::size_t n = train.frames();

  // Standardised inputs for training; the statistics are folded back at the end.
  std::vector<double> mean(d, 0.0), sd(d, 0.0);
  for (std::size_t f = 0; f < n; ++f)
    for (std::uint32_t i = 0; i < d; ++i) mean[i] += train.features[f * d + i] * kInputScale;
  for (std::uint32_t i = 0; i < d; ++i) mean[i] /= n ? static_cast<double>(n) : 1.0;
  for (std::size_t f = 0; f < n; ++f)
    for (std::uint32_t i = 0; i < d; ++i) {
      const double e = train.features[f * d + i] * kInputScale - mean[i];
      sd[i] += e * e;
    }
  for (std::uint32_t i = 0; i < d; ++i) {
    sd[i] = n ? std::sqrt(sd[i] / static_cast<double>(n)) : 1.0;
    if (sd[i] < 1e-6) sd[i] = 1.0;  // a constant input: left as it is
  }
  std::vector<float> x(n * d);
  for (std::size_t f = 0; f < n; ++f)
    for (std::uint32_t i = 0; i < d; ++i)
      x[f * d + i] = static_cast<float>((train.features[f * d + i] * kInputScale - mean[i]) / sd[i]);

  // Parameters: w1 (H x (d + 1)) then w2 (K x (H + 1)), one flat vector for Adam.
  const std::size_t n1 = std::size_t{H} * (d + 1), n2 = std::size_t{K} * (H + 1);
  std::vector<double> p(n1 + n2, 0.0), g(n1 + n2, 0.0);
  kvrtest::tone::Random rng(opt.seed);
  const double lim1 = std::sqrt(6.0 / (d + H)), lim2 = std::sqrt(6.0 / (H + K));
  for (std::uint32_t j = 0; j < H; ++j)
    for (std::uint32_t i = 0; i < d; ++i) p[j * (d + 1) + i] = rng.uniform(-lim1, lim1);
  for (std::uint32_t k = 0; k < K; ++k)
    for (std::uint32_t j = 0; j < H; ++j) p[n1 + k * (H + 1) + j] = rng.uniform(-lim2, lim2);

  std::vector<std::size_t> order(n);
  for (std::size_t f = 0; f < n; ++f) order[f] = f;
  std::vector<double> h(H), dpre(H), z(K), dz(K);
  Adam adam(p.size());
  const std::size_t batches = (n + opt.batch - 1) / opt.batch;
  const double totalSteps = static_cast<double>(batches) * opt.epochs;
  double step = 0.0;
  for (std::uint32_t epoch = 0; epoch < opt.epochs; ++epoch) {
    for (std::size_t f = n; f > 1; --f) {  // Fisher-Yates
      const std::size_t r = rng.below(static_cast<std::uint32_t>(f));
      const std::size_t t = order[f - 1];
      order[f - 1] = order[r];
      order[r] = t;
    }
    double loss = 0.0;
    std::size_t right = 0;
    for (std::size_t b = 0; b < batches; ++b) {
      const std::size_t lo = b * opt.batch, hi = lo + opt.batch < n ? lo + opt.batch : n;
      std::fill(g.begin(), g.end(), 0.0);
      for (std::size_t s = lo; s < hi; ++s) {
        const float* xf = &x[order[s] * d];
        const std::uint8_t label = train.labels[order[s]];
        for (std::uint32_t j = 0; j < H; ++j) {
          const double* w = &p[j * (d + 1)];
          double a = w[d];
          for (std::uint32_t i = 0; i < d; ++i) a += w[i] * xf[i];
          h[j] = logistic(a);
        }
        std::uint32_t best = 0;
        for (std::uint32_t k = 0; k < K; ++k) {
          const double* w = &p[n1 + k * (H + 1)];
          double a = w[H];
          for (std::uint32_t j = 0; j < H; ++j) a += w[j] * h[j];
          z[k] = a;
          if (a > z[best]) best = k;
          const double t = k == label ? 1.0 : 0.0;
          // Cross-entropy of each logistic output against its 0/1 target.
          loss -= t > 0.0 ? logLogistic(a) : logLogistic(-a);
          dz[k] = logistic(a) - t;
        }
        right += best == label;
        std::fill(dpre.begin(), dpre.end(), 0.0);
        for (std::uint32_t k = 0; k < K; ++k) {
          double* gw = &g[n1 + k * (H + 1)];
          const double* w = &p[n1 + k * (H + 1)];
          for (std::uint32_t j = 0; j < H; ++j) {
            gw[j] += dz[k] * h[j];
            dpre[j] += dz[k] * w[j];
          }
          gw[H] += dz[k];
        }
        for (std::uint32_t j = 0; j < H; ++j) {
          const double dj = dpre[j] * h[j] * (1.0 - h[j]);
          double* gw = &g[j * (d + 1)];
          for (std::uint32_t i = 0; i < d; ++i) gw[i] += dj * xf[i];
          gw[d] += dj;
        }
      }
      const double inv = 1.0 / static_cast<double>(hi - lo);
      for (std::size_t i = 0; i < g.size(); ++i) g[i] *= inv;
      for (std::uint32_t j = 0; j < H; ++j)
        for (std::uint32_t i = 0; i < d; ++i) g[j * (d + 1) + i] += opt.decay * p[j * (d + 1) + i];
      for (std::uint32_t k = 0; k < K; ++k)
        for (std::uint32_t j = 0; j < H; ++j) g[n1 + k * (H + 1) + j] += opt.decay * p[n1 + k * (H + 1) + j];
      adam.step(p, g, opt.rate * (1.0 - 0.95 * step / totalSteps));
      step += 1.0;
    }
    if (opt.verbose)
      std::printf("epoch %2u: loss %.4f per frame, training frames right %.2f %%\n", epoch + 1,
                  n ? loss / static_cast<double>(n) : 0.0, n ? 100.0 * right / static_cast<double>(n) : 0.0);
  }

  // Fold the standardisation into the first layer: w (x / 4096 - mean) / sd.
  FloatNet net;
  net.nIn = d;
  net.nHid = H;
  net.nOut = K;
  net.w1.assign(n1, 0.0);
  net.w2.assign(p.begin() + static_cast<std::ptrdiff_t>(n1), p.end());
  for (std::uint32_t j = 0; j < H; ++j) {
    double bias = p[j * (d + 1) + d];
    for (std::uint32_t i = 0; i < d; ++i) {
      const double w = p[j * (d + 1) + i] / sd[i];
      net.w1[j * (d + 1) + i] = w;
      bias -= w * mean[i];
    }
    net.w1[j * (d + 1) + d] = bias;
  }
  return net;
}

void floatForward(const FloatNet& net, const std::int16_t* features, double* out) {
  const std::uint32_t d = net.nIn, H = net.nHid;
  std::vector<double> h(H);
  for (std::uint32_t j = 0; j < H; ++j) {
    const double* w = &net.w1[j * (d + 1)];
    double a = w[d];
    for (std::uint32_t i = 0; i < d; ++i) a += w[i] * features[i] * kInputScale;
    h[j] = logistic(a);
  }
  for (std::uint32_t k = 0; k < net.nOut; ++k) {
    const double* w = &net.w2[k * (H + 1)];
    double a = w[H];
    for (std::uint32_t j = 0; j < H; ++j) a += w[j] * h[j];
    out[k] = a;
  }
}

nn_cnnC* quantiseNet(const FloatNet& f) {
  const std::uint32_t nIn = f.nIn + 1, nHid = f.nHid + 1, nOut = f.nOut;
  auto* net = DBNew<nn_cnnC>();
  net->dims[0] = static_cast<std::uint16_t>(nIn);
  net->dims[1] = static_cast<std::uint16_t>(nHid);
  net->dims[2] = static_cast<std::uint16_t>(nOut);
  net->tableLength = kNnetTableMin;
  net->numScales = static_cast<std::uint16_t>(nHid + nOut);
  net->numWeightBytes = nHid * nIn + nOut * nHid;
  net->sigmoidTable = DBAllocArray<std::int16_t>(net->tableLength);
  net->logSigmoidTable = DBAllocArray<std::int16_t>(net->tableLength);
  net->scales = DBAllocArray<std::int16_t>(net->numScales);
  net->weights = DBAllocArray<std::int8_t>(net->numWeightBytes);

  // Tables on the runtime's grid: hidden entry i at a pre-activation of
  // (i - 32) x 565 / 4096, output entry i at (i - 32) x 356 / 4096. The runtime
  // interpolates ((step - r) T[i] + r T[i + 1]) >> 12 (hidden, step 565) and
  // >> 10 (output, step 356), so an entry holds its value times 4096 / 565
  // (hidden, Q12) or 1024 / 356 (output, log units x 1024).
  for (std::int32_t i = 0; i < net->tableLength; ++i) {
    const double zh = (i - 32) * 565.0 / 4096.0, zo = (i - 32) * 356.0 / 4096.0;
    net->sigmoidTable[i] = satRound<std::int16_t>(logistic(zh) * 4096.0 * 4096.0 / 565.0);
    net->logSigmoidTable[i] = satRound<std::int16_t>(logLogistic(zo) * 1024.0 * 1024.0 / 356.0);
  }

  bool ok = true;
  std::vector<double> row(nIn);
  for (std::uint32_t j = 0; j < f.nHid && ok; ++j) {
    // Feature weights act on feature / 4096 and the bias weight on 1.0: in the
    // runtime the features are Q12 values and the bias input is 4096, so the
    // float weights carry over unchanged.
    for (std::uint32_t i = 0; i < nIn; ++i) row[i] = f.w1[j * nIn + i];
    ok = quantiseRow(row.data(), nIn, &net->scales[j], net->weights + std::size_t{j} * nIn);
  }
  // The constant unit: only its bias weight, at the largest value, so its
  // pre-activation (about 63.5) lies far above the table and it is exactly 4096.
  net->scales[f.nHid] = 32767;
  net->weights[std::size_t{f.nHid} * nIn + (nIn - 1)] = 127;

  std::vector<double> outRow(nHid);
  std::int8_t* outWeights = net->weights + std::size_t{nHid} * nIn;
  for (std::uint32_t k = 0; k < nOut && ok; ++k) {
    for (std::uint32_t j = 0; j < nHid; ++j) outRow[j] = f.w2[k * nHid + j];  // bias last = the constant unit
    ok = quantiseRow(outRow.data(), nHid, &net->scales[nHid + k], outWeights + std::size_t{k} * nHid);
  }
  if (!ok) {
    Nnet_destroyConstants(net);
    return nullptr;
  }
  return net;
}

kvrtest::tone::Accuracy floatAccuracy(const FloatNet& net, const kvrtest::tone::FrameSet& set, bool skipNearBoundary) {
  kvrtest::tone::Accuracy acc;
  std::vector<double> out(net.nOut);
  for (std::size_t f = 0; f < set.frames(); ++f) {
    if (skipNearBoundary && set.nearBoundary[f]) continue;
    floatForward(net, &set.features[f * set.dim], out.data());
    acc.add(out.data(), net.nOut, set.labels[f]);
  }
  return acc;
}

}  // namespace tonetrain
