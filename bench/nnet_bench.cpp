// Forward pass of 40 x 256 x 1000 and 40 x 128 x 300 acoustic networks, in
// multiply-accumulates per second, with all outputs and with an output mask
// that keeps 10 % of them (a spotting search needs few). Beside each, the same
// loop with every row of a layer pointing at the layer's first row (weights
// stay in the first-level cache: the loop's best case on this machine), the
// scalar reference, and the inner product alone on one cached row.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "acoustic/nnet.h"
#include "core/heap.h"

namespace {

using namespace kvr;

constexpr std::uint16_t kIn = 40;

struct Net {
  std::uint16_t hid, nOut;
  nn_cnnC* net = nullptr;
  nn_cnn* rt = nullptr;
  std::vector<std::int16_t> features, out;
  std::vector<std::uint8_t> mask;  // every tenth output on

  Net(std::int64_t hidden, std::int64_t outputs)
      : hid(static_cast<std::uint16_t>(hidden)), nOut(static_cast<std::uint16_t>(outputs)) {
    std::mt19937 rng(1);
    net = DBNew<nn_cnnC>();
    net->dims[0] = kIn;
    net->dims[1] = hid;
    net->dims[2] = nOut;
    net->tableLength = 64;
    net->numScales = hid + nOut;
    net->numWeightBytes = std::uint32_t{kIn} * hid + std::uint32_t{hid} * nOut;
    net->sigmoidTable = DBAllocArray<std::int16_t>(64);
    net->logSigmoidTable = DBAllocArray<std::int16_t>(64);
    net->scales = DBAllocArray<std::int16_t>(net->numScales);
    net->weights = DBAllocArray<std::int8_t>(net->numWeightBytes);
    for (int i = 0; i < 64; ++i) {
      net->sigmoidTable[i] = static_cast<std::int16_t>(i * 65);
      net->logSigmoidTable[i] = static_cast<std::int16_t>(-180 * (63 - i));
    }
    // Scales that keep most units inside the tables, as a trained net does.
    for (int i = 0; i < net->numScales; ++i) net->scales[i] = static_cast<std::int16_t>(200 + rng() % 600);
    for (std::uint32_t i = 0; i < net->numWeightBytes; ++i) net->weights[i] = static_cast<std::int8_t>(rng());
    rt = Nnet_createRuntime(net);
    features.resize(kIn - 1);
    for (auto& f : features) f = static_cast<std::int16_t>(static_cast<int>(rng() % 8000) - 4000);
    out.resize(nOut);
    mask.resize(nOut);
    for (std::uint16_t k = 0; k < nOut; ++k) mask[k] = k % 10 == 0 ? 1 : 0;
  }
  // Multiply-accumulates of one frame; masked-out outputs cost none.
  double macs(bool masked) const {
    const double used = masked ? static_cast<double>((nOut + 9) / 10) : nOut;
    return double{kIn} * hid + static_cast<double>(hid) * used;
  }
  const std::uint8_t* maskFor(bool masked) const { return masked ? mask.data() : nullptr; }
  ~Net() {
    Nnet_destroyRuntime(rt);
    Nnet_destroyConstants(net);
  }
  // Every row of a layer reads the layer's first row.
  void aliasRows() {
    for (int j = 0; j < hid; ++j) rt->rowPointers[j] = rt->rowPointers[0];
    for (int k = 0; k < nOut; ++k) rt->outputRows[k] = rt->outputRows[0];
  }
};

void report(benchmark::State& state, double macsPerIteration) {
  state.counters["MAC/s"] = benchmark::Counter(macsPerIteration, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(Nnet_bestKernel().name);
}

// Arguments: hidden units, outputs, masked (0/1).
void BM_NnetForward(benchmark::State& state) {
  Net n(state.range(0), state.range(1));
  const bool masked = state.range(2) != 0;
  for (auto _ : state) {
    Nnet_forward(n.rt, n.features.data(), n.out.data(), n.maskFor(masked));
    benchmark::DoNotOptimize(n.out.data());
    benchmark::ClobberMemory();
  }
  report(state, n.macs(masked));
}

void BM_NnetForwardCachedRows(benchmark::State& state) {
  Net n(state.range(0), state.range(1));
  const bool masked = state.range(2) != 0;
  n.aliasRows();
  for (auto _ : state) {
    Nnet_forward(n.rt, n.features.data(), n.out.data(), n.maskFor(masked));
    benchmark::DoNotOptimize(n.out.data());
    benchmark::ClobberMemory();
  }
  report(state, n.macs(masked));
}

void BM_NnetForwardScalar(benchmark::State& state) {
  const NnetKernel* kernels = nullptr;
  Nnet_kernels(&kernels);
  const NnetKernel& reference = kernels[0];
  Net n(state.range(0), state.range(1));
  const bool masked = state.range(2) != 0;
  for (auto _ : state) {
    Nnet_forwardWith(n.rt, n.features.data(), n.out.data(), n.maskFor(masked), reference);
    benchmark::DoNotOptimize(n.out.data());
    benchmark::ClobberMemory();
  }
  state.counters["MAC/s"] = benchmark::Counter(n.macs(masked), benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel("c");
}

void sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"hid", "out", "masked"});
  for (int masked : {0, 1}) {
    b->Args({256, 1000, masked});
    b->Args({128, 300, masked});
  }
}
BENCHMARK(BM_NnetForward)->Apply(sizes);
BENCHMARK(BM_NnetForwardCachedRows)->Apply(sizes);
BENCHMARK(BM_NnetForwardScalar)->Apply(sizes);

// The inner product on one row of 4096 that stays in the first-level cache.
void BM_NnetDotCachedRow(benchmark::State& state) {
  constexpr std::uint32_t kLen = 4096;
  std::vector<std::int8_t> w(kLen);
  std::vector<std::int16_t> x(kLen);
  std::mt19937 rng(2);
  for (auto& v : w) v = static_cast<std::int8_t>(rng());
  for (auto& v : x) v = static_cast<std::int16_t>(rng());
  for (auto _ : state) {
    std::int32_t s = Nnet_bestKernel().dot(w.data(), x.data(), kLen);
    benchmark::DoNotOptimize(s);
  }
  report(state, kLen);
}
BENCHMARK(BM_NnetDotCachedRow);

// The in-run peak of the multiply-add instruction the forward pass uses:
// independent multiply-adds and accumulates on registers, no loads.
void BM_NnetPeak(benchmark::State& state) {
  const NnetKernel& k = Nnet_bestKernel();
  if (!k.peak) {
    state.SkipWithError("no vector form");
    return;
  }
  constexpr std::uint64_t kRounds = 1000;
  for (auto _ : state) {
    std::int32_t s = k.peak(kRounds);
    benchmark::DoNotOptimize(s);
  }
  report(state, static_cast<double>(kRounds) * k.peakMacs);
}
BENCHMARK(BM_NnetPeak);

}  // namespace

BENCHMARK_MAIN();
