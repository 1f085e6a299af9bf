/*
 * Standardises the frames, trains a network with one hidden layer on them and returns weights that
 * take the inputs before standardisation. The workers run the same epoch and batch loops in step
 * and meet at one barrier, so that shared data is written in full before another thread reads it.
 * For a batch, a worker fills its own gradient vector from its slice of frames, updates its own
 * range of the flat parameter vector from all the gradient vectors, then refreshes its rows of the
 * transposed output weights. Thread 0, which is the calling thread, does the shuffling and
 * printing.
 */
#include "en_train.h"

#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "support/tone_task.h"

namespace entrain {

namespace {

constexpr double kInputScale = 1.0 / 4096.0;  // the runtime's inputs are features in Q12
constexpr float kDecay = 1e-6f;               // L2 on the weights (not the biases), per frame

inline float logistic(float z) { return 1.0f / (1.0f + std::exp(-z)); }

// y[0 .. n) += a x[0 .. n): the loop every layer is built from, written so
// that the compiler vectorises it without reordering any sum.
inline void axpy(float* y, float a, const float* x, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i) y[i] += a * x[i];
}

}  // namespace

tonetrain::FloatNet trainEnNet(const Frames& tr, std::uint32_t K, const NetOptions& o) {
  const std::uint32_t d = tr.dim, H = o.hidden, T = o.threads ? o.threads : 1;
  const std::size_t n = tr.count();

  // Standardised inputs; the statistics are folded back into the first layer.
  std::vector<double> mean(d, 0.0), sd(d, 0.0);
  for (std::size_t f = 0; f < n; ++f)
    for (std::uint32_t i = 0; i < d; ++i) mean[i] += tr.features[f * d + i] * kInputScale;
  for (std::uint32_t i = 0; i < d; ++i) mean[i] /= n ? static_cast<double>(n) : 1.0;
  for (std::size_t f = 0; f < n; ++f)
    for (std::uint32_t i = 0; i < d; ++i) {
      const double e = tr.features[f * d + i] * kInputScale - mean[i];
      sd[i] += e * e;
    }
  for (std::uint32_t i = 0; i < d; ++i) {
    sd[i] = n ? std::sqrt(sd[i] / static_cast<double>(n)) : 1.0;
    // An input that hardly varies would be divided by nearly nothing; with a deviation of 1 it
    // just becomes about 0 once its mean is taken off.
    if (sd[i] < 1e-6) sd[i] = 1.0;
  }
  std::vector<float> x(n * d);
  for (std::size_t f = 0; f < n; ++f)
    for (std::uint32_t i = 0; i < d; ++i)
      x[f * d + i] = static_cast<float>((tr.features[f * d + i] * kInputScale - mean[i]) / sd[i]);

  // Parameters in one flat vector: W1T (d x H: input i's weights to every
  // hidden unit), b1 (H), W2 (K x H: output k's weights), b2 (K).
  const std::size_t oW1 = 0, oB1 = oW1 + std::size_t{d} * H, oW2 = oB1 + H, oB2 = oW2 + std::size_t{K} * H;
  // With d = 2, H = 3 and K = 2 the blocks start at 0, 6, 9 and 15, and P is 17. The decay test in
  // the update relies on this order.
  const std::size_t P = oB2 + K;
  std::vector<float> p(P, 0.0f), m(P, 0.0f), v(P, 0.0f);
  kvrtest::tone::Random rng(o.seed);
  const double lim1 = std::sqrt(6.0 / (d + H)), lim2 = std::sqrt(6.0 / (H + K));
  for (std::uint32_t j = 0; j < H; ++j)
    for (std::uint32_t i = 0; i < d; ++i) p[oW1 + std::size_t{i} * H + j] = static_cast<float>(rng.uniform(-lim1, lim1));
  for (std::uint32_t k = 0; k < K; ++k)
    for (std::uint32_t j = 0; j < H; ++j) p[oW2 + std::size_t{k} * H + j] = static_cast<float>(rng.uniform(-lim2, lim2));
  // Each output starts at its class's share of the frames.
  {
    // Counts start at 1 so that a class without frames still has a finite bias. With 98 frames all
    // of class 0 and K = 2, the shares are 99/100 and 1/100 and the biases about +4.6 and -4.6.
    std::vector<double> count(K, 1.0);
    for (std::size_t f = 0; f < n; ++f)
      if (tr.outputs[f] < K) count[tr.outputs[f]] += 1.0;
    for (std::uint32_t k = 0; k < K; ++k) {
      const double share = count[k] / (static_cast<double>(n) + K);
      p[oB2 + k] = static_cast<float>(std::log(share / (1.0 - share)));
    }
  }
  std::vector<float> w2t(std::size_t{H} * K);  // W2 transposed (H x K), for the forward pass

  std::vector<std::size_t> order(n);
  for (std::size_t f = 0; f < n; ++f) order[f] = f;
  const std::uint32_t B = o.batch;
  // Rounded up: 2500 frames in batches of 1024 make 3 batches, the last of 452 frames.
  const std::size_t batches = (n + B - 1) / B;
  const double totalSteps = static_cast<double>(batches) * o.epochs;
  const double beta1 = 0.9, beta2 = 0.999, eps = 1e-8;

  std::vector<std::vector<float>> grads(T, std::vector<float>(P));
  std::vector<double> lossOf(T, 0.0);
  std::vector<std::size_t> rightOf(T, 0);
  std::barrier sync(static_cast<std::ptrdiff_t>(T));
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };

  const auto transposeW2 = [&](std::uint32_t t) {
    // Thread t takes rows t, t + T, t + 2T and so on, so no two threads write the same row and no
    // lock is needed.
    for (std::uint32_t j = t; j < H; j += T)
      for (std::uint32_t k = 0; k < K; ++k) w2t[std::size_t{j} * K + k] = p[oW2 + std::size_t{k} * H + j];
  };

  const auto worker = [&](std::uint32_t t) {
    std::vector<float> h(H), z(K), dz(K), dh(H);
    std::vector<float>& g = grads[t];
    const std::size_t lo = P * t / T, hi = P * (t + 1) / T;  // this thread's share of the update
    double adamT = 0.0;
    transposeW2(t);
    for (std::uint32_t epoch = 0; epoch < o.epochs; ++epoch) {
      // Holds the other workers until thread 0 has printed the last epoch's line, since they clear
      // the loss and hit counts it reads. Past this point only thread 0 touches the frame order.
      sync.arrive_and_wait();
      if (t == 0)
        for (std::size_t f = n; f > 1; --f) {  // Fisher-Yates
          const std::size_t r = rng.below(static_cast<std::uint32_t>(f));
          std::swap(order[f - 1], order[r]);
        }
      lossOf[t] = 0.0;
      rightOf[t] = 0;
      // The shuffle must be finished before any worker looks up a frame through it.
      sync.arrive_and_wait();
      for (std::size_t b = 0; b < batches; ++b) {
        const std::size_t bLo = b * B, bHi = bLo + B < n ? bLo + B : n;
        const std::size_t span = bHi - bLo;
        // The integer bounds tile the batch without gap or overlap: 452 frames on 8 threads give
        // slices of 56 or 57.
        const std::size_t sLo = bLo + span * t / T, sHi = bLo + span * (t + 1) / T;
        std::fill(g.begin(), g.end(), 0.0f);
        for (std::size_t s = sLo; s < sHi; ++s) {
          const float* xf = &x[order[s] * d];
          const std::uint32_t label = tr.outputs[order[s]];
          for (std::uint32_t j = 0; j < H; ++j) h[j] = p[oB1 + j];
          for (std::uint32_t i = 0; i < d; ++i) axpy(h.data(), xf[i], &p[oW1 + std::size_t{i} * H], H);
          for (std::uint32_t j = 0; j < H; ++j) h[j] = logistic(h[j]);
          for (std::uint32_t k = 0; k < K; ++k) z[k] = p[oB2 + k];
          // Going through the transposed weights one hidden unit at a time keeps the inner loop on
          // K adjacent floats.
          for (std::uint32_t j = 0; j < H; ++j) axpy(z.data(), h[j], &w2t[std::size_t{j} * K], K);
          std::uint32_t best = 0;
          double loss = 0.0;
          for (std::uint32_t k = 0; k < K; ++k) {
            const float s2 = logistic(z[k]);
            const bool on = k == label;
            // Cross-entropy of each logistic output against its 0/1 target.
            const float q = on ? s2 : 1.0f - s2;
            // The floor keeps the logarithm finite and affects the reported loss only; the
            // gradient below does not use it.
            loss -= std::log(q > 1e-12f ? q : 1e-12f);
            // For a logistic output with cross-entropy, the derivative with respect to z is simply
            // output minus target.
            dz[k] = s2 - (on ? 1.0f : 0.0f);
            if (z[k] > z[best]) best = k;
          }
          lossOf[t] += loss;
          rightOf[t] += best == label;
          std::fill(dh.begin(), dh.end(), 0.0f);
          for (std::uint32_t k = 0; k < K; ++k) {
            axpy(&g[oW2 + std::size_t{k} * H], dz[k], h.data(), H);
            g[oB2 + k] += dz[k];
            axpy(dh.data(), dz[k], &p[oW2 + std::size_t{k} * H], H);
          }
          for (std::uint32_t j = 0; j < H; ++j) dh[j] *= h[j] * (1.0f - h[j]);
          for (std::uint32_t i = 0; i < d; ++i) axpy(&g[oW1 + std::size_t{i} * H], xf[i], dh.data(), H);
          axpy(&g[oB1], 1.0f, dh.data(), H);
        }
        // No parameter may change while another worker still reads it for its gradients, and no
        // slice may be summed before it is complete.
        sync.arrive_and_wait();
        // Sum the slices in thread order, then Adam on this thread's share.
        adamT += 1.0;
        // With 60 steps in all and a starting rate of 0.002, step 30 runs at 0.002 * (1 - 0.95 *
        // 0.5) = 0.00105.
        const double rate = o.rate * (1.0 - 0.95 * (static_cast<double>(epoch) * batches + b) / totalSteps);
        const double c1 = 1.0 - std::pow(beta1, adamT), c2 = 1.0 - std::pow(beta2, adamT);
        // Dividing by the real batch size gives the shorter last batch a mean gradient on the same
        // scale as the others.
        const float inv = 1.0f / static_cast<float>(span);
        for (std::size_t i = lo; i < hi; ++i) {
          float gi = 0.0f;
          for (std::uint32_t u = 0; u < T; ++u) gi += grads[u][i];
          gi *= inv;
          // The two index ranges are W1 and W2, so biases are left out. The decay joins the
          // gradient and thus passes through Adam's moments.
          if (i < oB1 || (i >= oW2 && i < oB2)) gi += kDecay * p[i];
          m[i] = static_cast<float>(beta1 * m[i] + (1.0 - beta1) * gi);
          v[i] = static_cast<float>(beta2 * v[i] + (1.0 - beta2) * gi * gi);
          p[i] -= static_cast<float>(rate * (m[i] / c1) / (std::sqrt(v[i] / c2) + eps));
        }
        // Two waits are needed: W2 must be fully updated before it is transposed, and the
        // transposed copy must be complete before the next batch reads it.
        sync.arrive_and_wait();
        transposeW2(t);
        sync.arrive_and_wait();
        if (t == 0 && o.verbose && batches >= 20 && (b + 1) % (batches / 10) == 0 && b + 1 < batches) {
          const double done = (static_cast<double>(epoch) * batches + b + 1) / totalSteps;
          std::printf("  epoch %u/%u: %zu/%zu batches, %.0f s, about %.0f s left\n", epoch + 1, o.epochs, b + 1,
                      batches, elapsed(), elapsed() * (1.0 - done) / done);
          std::fflush(stdout);
        }
      }
      sync.arrive_and_wait();
      if (t == 0 && o.verbose) {
        double loss = 0.0;
        std::size_t right = 0;
        for (std::uint32_t u = 0; u < T; ++u) {
          loss += lossOf[u];
          right += rightOf[u];
        }
        std::printf("epoch %u/%u: loss %.4f per frame, training frames right %.2f %%, %.0f s\n", epoch + 1,
                    o.epochs, n ? loss / static_cast<double>(n) : 0.0,
                    n ? 100.0 * static_cast<double>(right) / static_cast<double>(n) : 0.0, elapsed());
        std::fflush(stdout);
      }
    }
  };
  std::vector<std::thread> pool;
  for (std::uint32_t t = 1; t < T; ++t) pool.emplace_back(worker, t);
  worker(0);
  for (std::thread& th : pool) th.join();

  // Fold the standardisation into the first layer: w (x / 4096 - mean) / sd.
  tonetrain::FloatNet net;
  net.nIn = d;
  net.nHid = H;
  net.nOut = K;
  net.w1.assign(std::size_t{H} * (d + 1), 0.0);
  net.w2.assign(std::size_t{K} * (H + 1), 0.0);
  for (std::uint32_t j = 0; j < H; ++j) {
    // Example for one input: weight 2, sd 4 and mean 3 turn 2 * (x - 3) / 4 into 0.5 x - 1.5, so
    // the bias drops by 1.5. The bias is stored as the last column of its row.
    double bias = p[oB1 + j];
    for (std::uint32_t i = 0; i < d; ++i) {
      const double w = p[oW1 + std::size_t{i} * H + j] / sd[i];
      net.w1[std::size_t{j} * (d + 1) + i] = w;
      bias -= w * mean[i];
    }
    net.w1[std::size_t{j} * (d + 1) + d] = bias;
  }
  for (std::uint32_t k = 0; k < K; ++k) {
    for (std::uint32_t j = 0; j < H; ++j) net.w2[std::size_t{k} * (H + 1) + j] = p[oW2 + std::size_t{k} * H + j];
    net.w2[std::size_t{k} * (H + 1) + H] = p[oB2 + k];
  }
  return net;
}

}  // namespace entrain
