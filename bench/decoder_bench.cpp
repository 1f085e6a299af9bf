// One frame step of each decoder, in nanoseconds per state per frame, on
// searches of about 50, 500 and 5000 states shaped like real ones (phrases of
// a few phones with pauses and loops; bench/speech_shapes.h) over a
// 1000-output network, fed model scores of a stream that now and then says
// one of the search's phrases. The decoders run with the search loader's
// settings except the beam: with an active target of 1.0 the beam against
// the frame best does all the pruning, so the scores decide how many states
// stay live. The phrase-spotting decoder also runs as the pipeline runs it
// (live:1): the loader's beam, which prunes nothing, and every traceback
// level, so that nearly every state moves on and records a node every
// frame. Beside each figure, "active/states" is the share of states live
// after a step (active, or opened for the next frame), averaged over frames.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "acoustic/names.h"
#include "core/heap.h"
#include "recog/csearch.h"
#include "recog/fastsearch.h"
#include "recog/generalsearch.h"
#include "speech_shapes.h"
#include "support/names_builder.h"

namespace {

using namespace kvr;

constexpr std::uint16_t kNetModels = 1000;
constexpr double kGarbageNats = -1.5;  // the reference a spotting path is scored against
constexpr std::uint32_t kStreamFrames = 1000;
constexpr float kBeam = 12.0f;                            // nats
constexpr float kLoaderBeam = 1000.0f;                    // nats, the search loader's beam
constexpr std::uint16_t kAllLevels = kLevelPhones | kLevelModelNodes | kLevelModels | kLevelStates;
constexpr float kEarlyLeave = 0.5f, kOverstay = 0.05f;   // factors, as model files give them
constexpr std::uint32_t kUtteranceFrames = 600;          // general searches: one reset per 6 s
constexpr std::uint32_t kShareFrames = 2000;             // frames over which the live share is taken

struct SearchDeleter {
  void operator()(searchfC* s) const { destroyCompiledSearch(s); }
};
using SearchPtr = std::unique_ptr<searchfC, SearchDeleter>;

SearchPtr build(const kvrtest::SearchBuilder& b) {
  SearchPtr s(b.build());
  char reason[160] = "";
  if (!validateCompiledSearch(s.get(), reason, sizeof reason)) DBPanic("benchmark search refused: %s", reason);
  return s;
}

// The decoder reads the scores where modelScores points; pointing it at the
// stream's row keeps the copy of a 1003-entry row out of the measured step.
// The decoder's own array is put back before it is destroyed.
template <class Decoder>
class ScoreFeed {
 public:
  ScoreFeed(Decoder* d, const kvrbench::ScoreStream& s) : d_(d), stream_(s), own_(d->modelScores) {}
  ~ScoreFeed() { d_->modelScores = own_; }
  void next() { d_->modelScores = const_cast<std::int16_t*>(stream_.row(frame_++)); }

 private:
  Decoder* d_;
  const kvrbench::ScoreStream& stream_;
  std::int16_t* own_;
  std::uint32_t frame_ = 0;
};

void report(benchmark::State& st, std::int32_t states, double liveShare) {
  st.counters["ns/state/frame"] =
      benchmark::Counter(1e-9 * states, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  st.counters["active/states"] = liveShare;
  st.SetLabel(std::to_string(states) + " states");
}

std::uint32_t liveStates(const FastSearch* d) {
  std::uint32_t n = 0;
  for (std::uint32_t s = 0; s < d->search->stateCount; ++s) n += d->entryFrames[s] != kStateInactive;
  return n;
}

std::uint32_t liveStates(const GeneralSearch* d) {
  std::uint32_t n = 0;
  for (std::uint32_t s = 0; s < d->search->stateCount; ++s) n += d->copies[0].entryFrames[s] != kEntryEmpty;
  return n;
}

// Arguments: the least number of states, live (0 pruned, 1 as the pipeline).
void BM_FastSearchStep(benchmark::State& st) {
  const kvrbench::Shape shape =
      kvrbench::spottingShape(kNetModels, static_cast<std::uint32_t>(st.range(0)), 0, 11);
  SearchPtr s = build(shape.builder);
  const kvrbench::ScoreStream stream(shape.phrases, kNetModels, kStreamFrames, kGarbageNats, 5);
  const bool live = st.range(1) != 0;
  FastSearch* d = initFastSearch(s.get(), nullptr, live ? kAllLevels : 0, 0, 200, 1.0f, live ? kLoaderBeam : kBeam,
                                 1000.0f, kEarlyLeave, kOverstay);
  double share = 0.0;
  {
    ScoreFeed<FastSearch> feed(d, stream);
    std::uint64_t live = 0;
    for (std::uint32_t f = 0; f < kShareFrames; ++f) {
      feed.next();
      FastSearch_step(d);
      live += liveStates(d);
    }
    share = static_cast<double>(live) / (double{kShareFrames} * s->stateCount);
    for (auto _ : st) {
      feed.next();
      FastSearch_step(d);
      benchmark::ClobberMemory();
    }
  }
  report(st, s->stateCount, share);
  destroyFastSearch(d);
}
BENCHMARK(BM_FastSearchStep)->ArgNames({"states", "live"})->ArgsProduct({{50, 500, 5000}, {0, 1}});

// Arguments: the least number of states, nbest.
void BM_GeneralSearchStep(benchmark::State& st) {
  std::unique_ptr<nn_descript3, void (*)(nn_descript3*)> names(kvrtest::makeSampleNames(), Descript3_destroy);
  const kvrbench::Shape shape = kvrbench::generalShape(kNetModels, static_cast<std::uint32_t>(st.range(0)),
                                                       Descript3_crc(names.get()), 13);
  SearchPtr s = build(shape.builder);
  const kvrbench::ScoreStream stream(shape.phrases, kNetModels, kStreamFrames, kGarbageNats, 7);
  const nn_descript3* slots[1] = {names.get()};
  GeneralSearch* d = initGeneralSearch(s.get(), slots, 0, static_cast<std::uint16_t>(st.range(1)), 0, 1.0f, kBeam,
                                       kEarlyLeave, kOverstay);
  if (!d) DBPanic("general decoder refused the benchmark search");
  double share = 0.0;
  {
    ScoreFeed<GeneralSearch> feed(d, stream);
    std::uint64_t live = 0;
    for (std::uint32_t f = 0; f < kShareFrames; ++f) {
      if (f % kUtteranceFrames == 0) GeneralSearch_reset(d, 0);
      feed.next();
      GeneralSearch_step(d);
      live += liveStates(d);
    }
    share = static_cast<double>(live) / (double{kShareFrames} * s->stateCount);
    std::uint32_t frame = 0;
    for (auto _ : st) {
      if (++frame % kUtteranceFrames == 0) {
        st.PauseTiming();
        GeneralSearch_reset(d, 0);
        st.ResumeTiming();
      }
      feed.next();
      GeneralSearch_step(d);
      benchmark::ClobberMemory();
    }
  }
  report(st, s->stateCount, share);
  destroyGeneralSearch(d);
}
BENCHMARK(BM_GeneralSearchStep)
    ->ArgNames({"states", "nbest"})
    ->ArgsProduct({{50, 500, 5000}, {1, 5}});

}  // namespace

BENCHMARK_MAIN();
