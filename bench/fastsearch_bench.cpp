// One frame of the phrase-spotting decoder on a spotting search of 200
// phrases of 30 states each (6000 states, a command list's size), in
// nanoseconds per state per frame. Model scores are random rows over 300
// models; the wide beam keeps most states active, the narrow one lets the
// adaptive beam prune.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "core/heap.h"
#include "recog/csearch.h"
#include "recog/fastsearch.h"

namespace {

using namespace kvr;

constexpr std::uint32_t kPhrases = 200, kLength = 30, kModels = 300;

// Chains with implicit links: phrase k holds states k*L .. k*L + L - 1, its
// first state (entry) the highest index, its last (exit, leading to word k)
// the lowest.
searchfC* makeSpottingSearch() {
  std::mt19937 rng(7);
  const std::uint32_t S = kPhrases * kLength;
  auto* s = DBNew<searchfC>();
  s->amodelCount = kModels;
  s->amodels = DBAllocArray<usearch_amodel>(kModels);
  for (std::uint32_t m = 0; m < kModels; ++m) {
    s->amodels[m].minDur = static_cast<std::uint8_t>(1 + rng() % 3);
    s->amodels[m].maxDur = static_cast<std::uint8_t>(s->amodels[m].minDur + 4 + rng() % 8);
    s->amodels[m].model = static_cast<std::uint16_t>(m);
    s->amodels[m].score = 0;
  }
  s->modelCount = kModels + 3;
  s->netCount = 1;
  s->netModelOffsets = DBAllocArray<std::uint16_t>(1);
  s->namesCrcs = DBAllocArray<std::uint32_t>(1);
  s->namesCrcs[0] = kNoNamesCheck;
  s->framePeriod = 10.0f;
  s->stateCount = S;
  s->stateAmodel = DBAllocArray<std::uint16_t>(S);
  s->stateSuccCount = DBAllocArray<std::uint16_t>(S);
  s->statePredCount = DBAllocArray<std::uint16_t>(S);
  s->stateLinks = DBAllocArray<std::uint32_t>(S);
  s->linkCount = kPhrases;
  s->links = DBAllocArray<std::uint32_t>(kPhrases);
  s->entryCount = s->entryScoreCount = kPhrases;
  s->exitCount = kPhrases;
  s->entryStates = DBAllocArray<std::uint32_t>(kPhrases);
  s->entryScores = DBAllocArray<std::int16_t>(kPhrases);
  s->exitStates = DBAllocArray<std::uint32_t>(kPhrases);
  s->wordCount = s->nameCount = s->notaMapCount = kPhrases;
  s->nameOffsets = DBAllocArray<std::uint32_t>(kPhrases);
  s->namePoolSize = kPhrases * 2;
  s->namePool = DBAllocArray<char>(s->namePoolSize);
  s->notaMap = DBAllocArray<std::uint16_t>(kPhrases);
  for (std::uint32_t k = 0; k < kPhrases; ++k) {
    const std::uint32_t base = k * kLength;
    for (std::uint32_t i = base; i < base + kLength; ++i) {
      s->stateAmodel[i] = static_cast<std::uint16_t>(rng() % kModels);
      s->stateSuccCount[i] = kImplicitNeighbour;
      s->statePredCount[i] = kImplicitNeighbour;
    }
    s->statePredCount[base + kLength - 1] = 0;
    s->stateSuccCount[base] = 1;
    s->stateLinks[base] = k;
    s->links[k] = S + k;
    const std::uint32_t slot = kPhrases - 1 - k;  // entries in decreasing index order
    s->entryStates[slot] = base + kLength - 1;
    s->entryScores[slot] = -200;
    s->exitStates[k] = base;
    s->nameOffsets[k] = 2 * k;
    s->namePool[2 * k] = static_cast<char>('A' + k % 26);
    s->notaMap[k] = static_cast<std::uint16_t>(k);
  }
  char reason[128];
  if (!validateCompiledSearch(s, reason, sizeof reason)) DBPanic("bench search invalid: %s", reason);
  return s;
}

void BM_FastSearchStep(benchmark::State& state) {
  searchfC* s = makeSpottingSearch();
  const float beam = static_cast<float>(state.range(0));
  FastSearch* d = initFastSearch(s, nullptr, 0, 0, 200, 0.25f, beam, 1000.0f, 0.5f, 0.05f);
  std::mt19937 rng(3);
  std::vector<std::vector<std::int16_t>> rows(64, std::vector<std::int16_t>(s->modelCount));
  for (auto& row : rows)
    for (auto& v : row) v = static_cast<std::int16_t>(-static_cast<int>(rng() % 6000));
  std::size_t r = 0;
  std::uint64_t states = 0;
  for (auto _ : state) {
    const auto& row = rows[r++ % rows.size()];
    for (std::uint32_t m = 0; m < s->modelCount; ++m) d->modelScores[m] = row[m];
    FastSearch_step(d);
    states += s->stateCount;
    benchmark::ClobberMemory();
  }
  state.counters["ns/state/frame"] =
      benchmark::Counter(static_cast<double>(states), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["active"] = static_cast<double>(d->activeStateFrames) / static_cast<double>(d->frame + d->frameOffset);
  destroyFastSearch(d);
  destroyCompiledSearch(s);
}
BENCHMARK(BM_FastSearchStep)->Arg(1000)->Arg(20);

}  // namespace

BENCHMARK_MAIN();
