// Cost of the front end per frame: streaming 10 ms buffers through
// Mfcc_processSamples (analysis, mean and deltas), and one frame's analysis alone.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "acoustic/mfcc.h"

namespace {

using namespace kvr;

MfccParams paramsFor(std::int64_t rate) {
  return {10.0f, 25.0f, static_cast<std::uint32_t>(rate), rate == 8000 ? 20u : 26u, 13, 9};
}

// The fixed seed makes each call return the same sequence, so runs compare like with like. The
// range of 12000 either way fits in 16 bits.
std::vector<std::int16_t> noise(std::size_t n) {
  std::mt19937 rng(1234);
  std::uniform_int_distribution<int> d(-12000, 12000);
  std::vector<std::int16_t> x(n);
  for (auto& v : x) v = static_cast<std::int16_t>(d(rng));
  return x;
}

// One frame per iteration: nanoseconds of CPU per frame.
void reportPerFrame(benchmark::State& st) {
  // The rate is 1e-9 times iterations over seconds, and kInvert turns it into nanoseconds per
  // iteration: 2000 iterations in 0.01 s give 2e-4, inverted 5000 ns.
  st.counters["ns/frame"] =
      benchmark::Counter(1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_MfccStreamPerFrame(benchmark::State& st) {
  const MfccParams p = paramsFor(st.range(0));
  mfccdd_iconstant5* c = Mfcc_buildConstants(&p);
  mfccdd_ivariable2* s = Mfcc_createState(c);
  const std::uint32_t shift = c->frameShift;
  const auto x = noise(shift * 1000u);
  std::vector<std::int16_t> out(3u * c->numCep);
  std::int16_t* vec = out.data();
  std::int16_t level = 0;
  std::size_t at = 0;
  for (auto _ : st) {
    // The noise is a whole number of shifts long, so the wrap comes after exactly 1000 buffers and
    // no call gets a short one. The state is not reset there: the stream simply goes on.
    if (at + shift > x.size()) at = 0;
    benchmark::DoNotOptimize(Mfcc_processSamples(s, x.data() + at, shift, &vec, 1, &level, 0));
    at += shift;
    benchmark::ClobberMemory();
  }
  reportPerFrame(st);
  Mfcc_destroyState(s);
  Mfcc_destroyConstants(c);
}
BENCHMARK(BM_MfccStreamPerFrame)->Arg(8000)->Arg(16000);

void BM_MfccAnalyseFrame(benchmark::State& st) {
  const MfccParams p = paramsFor(st.range(0));
  mfccdd_iconstant5* c = Mfcc_buildConstants(&p);
  mfccdd_ivariable2* s = Mfcc_createState(c);
  const auto x = noise(c->windowLength);
  // The window is written straight into the state, once and before timing starts, so the loop
  // measures the analysis without any sample intake.
  for (std::uint32_t i = 0; i < c->windowLength; ++i) s->sampleBuffer[i] = x[i];
  for (auto _ : st) {
    Mfcc_analyseFrame(s);
    benchmark::ClobberMemory();
  }
  reportPerFrame(st);
  Mfcc_destroyState(s);
  Mfcc_destroyConstants(c);
}
BENCHMARK(BM_MfccAnalyseFrame)->Arg(8000)->Arg(16000);

}  // namespace

BENCHMARK_MAIN();
