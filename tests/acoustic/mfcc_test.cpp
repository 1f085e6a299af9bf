/*
 * Exercises the fixed-point MFCC front end from table construction through framing, energies,
 * cepstra, mean removal and deltas to whole recordings and serialised constants. A typical test
 * builds constants, makes a state over them and feeds it with stream(), which checks the vector
 * count announced by Mfcc_countFrames against the one Mfcc_processSamples returns. Expected values
 * come from a separate reference, from another run of the engine or from hand arithmetic. A state
 * points at its constants, so these must stay alive as long as it is used. Several tests choose a
 * signal by index, so the order in signalsFor is part of the contract.
 */
#include "acoustic/mfcc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "acoustic/mfcc_fft.h"
#include "core/bytes.h"
#include "core/fixed.h"
#include "core/heap.h"
#include "core/objects.h"
#include "core/registry.h"
#include "platform/platform.h"
#include "support/log_capture.h"
#include "support/mfcc_reference.h"

namespace kvr {
namespace {

namespace ref = kvrtest::mfccref;
using Samples = std::vector<std::int16_t>;
using Vectors = std::vector<std::vector<std::int16_t>>;

constexpr double kPi = 3.14159265358979323846;

// A parameter set with the label that failure traces print. The values run in the order shift,
// window, sample rate, filters, cepstra, delta window. One streaming test takes entry 4 (16k_D3)
// by index, so new entries belong at the end.
struct Config {
  const char* name;
  MfccParams params;
};

// 8 and 16 kHz with every delta window, plus an odd shift/window pair.
const Config kConfigs[] = {
    {"8k_D3", {10.0f, 25.0f, 8000, 20, 13, 3}},   {"8k_D5", {10.0f, 25.0f, 8000, 24, 13, 5}},
    {"8k_D7", {10.0f, 25.0f, 8000, 20, 12, 7}},   {"8k_D9", {10.0f, 25.0f, 8000, 24, 13, 9}},
    {"16k_D3", {10.0f, 25.0f, 16000, 26, 13, 3}}, {"16k_D5", {10.0f, 25.0f, 16000, 30, 13, 5}},
    {"16k_D7", {10.0f, 25.0f, 16000, 26, 13, 7}}, {"16k_D9", {10.0f, 25.0f, 16000, 26, 13, 9}},
    {"16k_odd", {12.5f, 30.0f, 16000, 40, 20, 9}},
};

// Copies by position into the reference's own struct, so the order here has to follow the fields
// of ref::Params.
ref::Params refParams(const MfccParams& p) {
  return {p.frameShiftMs, p.windowMs, p.sampleRate, p.numFilters, p.numCep, p.deltaWindow};
}

// Sole owner of a set of constants. Copying is deleted because two owners would destroy the same
// object twice. A failed build may be held as null, since Mfcc_destroyConstants accepts null.
struct ConstantsPtr {
  mfccdd_iconstant5* c = nullptr;
  explicit ConstantsPtr(mfccdd_iconstant5* p) : c(p) {}
  ~ConstantsPtr() { Mfcc_destroyConstants(c); }
  ConstantsPtr(const ConstantsPtr&) = delete;
  ConstantsPtr& operator=(const ConstantsPtr&) = delete;
};

// The same ownership for a state. Declare it after the ConstantsPtr it depends on: locals are
// destroyed in reverse order, so the state then goes before the constants it points at.
struct StatePtr {
  mfccdd_ivariable2* s = nullptr;
  explicit StatePtr(mfccdd_ivariable2* p) : s(p) {}
  ~StatePtr() { Mfcc_destroyState(s); }
  StatePtr(const StatePtr&) = delete;
  StatePtr& operator=(const StatePtr&) = delete;
};

// ---------------------------------------------------------------- test signals

struct Signal {
  // The split test selects signals by this name, so renaming "chirp" or "noise_seed7001" would
  // silently leave it with nothing to check.
  std::string name;
  Samples samples;
};

// The positions are 0 silence, 1 dc, 2 to 4 sines, 5 chirp, 6 noise, 7 and 8 square waves, 9 quiet
// then full scale. Tests rely on 5, 6 and 8 and on silence being first, so a new signal has to be
// appended.
std::vector<Signal> signalsFor(std::uint32_t rate, std::uint32_t fftSize) {
  // At 8 kHz this is 4837 samples. With a window of 200 and a shift of 80 that makes (4837 - 200)
  // / 80 + 1 = 58 frames, with 77 samples left over that complete no frame.
  const std::size_t n = rate * 6 / 10 + 37;  // 0.6 s and a partial frame
  std::vector<Signal> out;
  out.push_back({"silence", Samples(n, 0)});
  out.push_back({"dc", Samples(n, 1200)});
  // The frequency follows from the bin: bin 5 of a 256-point FFT at 8 kHz is 5 x 8000 / 256 =
  // 156.25 Hz, and fftSize / 4 lands on a quarter of the sample rate.
  for (std::uint32_t bin : {5u, 17u, fftSize / 4}) {
    Samples s(n);
    const double hz = double(bin) * rate / fftSize;
    for (std::size_t i = 0; i < n; ++i) s[i] = satRound<std::int16_t>(9000.0 * std::sin(2.0 * kPi * hz * i / rate));
    out.push_back({"sine_bin" + std::to_string(bin), s});
  }
  {
    Samples s(n);
    const double f0 = 100.0, f1 = rate / 2.0 - 100.0, dur = double(n) / rate;
    for (std::size_t i = 0; i < n; ++i) {
      const double t = double(i) / rate;
      // The phase is the integral of a frequency rising linearly from f0 to f1, hence the t
      // squared over 2 dur. Multiplying the momentary frequency by t instead would sweep twice as
      // far and pass the Nyquist frequency.
      s[i] = satRound<std::int16_t>(12000.0 * std::sin(2.0 * kPi * (f0 * t + (f1 - f0) * t * t / (2.0 * dur))));
    }
    out.push_back({"chirp", s});
  }
  {
    const unsigned seed = 7001;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-20000, 20000);
    Samples s(n);
    for (auto& v : s) v = static_cast<std::int16_t>(d(rng));
    out.push_back({"noise_seed7001", s});
  }
  for (std::size_t period : {std::size_t{2}, std::size_t{40}}) {
    Samples s(n);
    // The sign flips every period / 2 samples: period 2 alternates sample by sample, at the
    // Nyquist frequency, and period 40 holds each level for 20 samples.
    for (std::size_t i = 0; i < n; ++i) s[i] = (i / (period / 2)) % 2 ? -32767 : 32767;
    out.push_back({"square_p" + std::to_string(period), s});
  }
  {
    // Quiet, then full scale: the block exponent moves across its whole range.
    Samples s(n);
    // The first third cycles through -1, 0, 1. There (i % 3) - 1 is unsigned and wraps for 0, and
    // the narrowing cast turns it back into -1. The middle third is a square wave of 7 and -7, and
    // the last one reaches both ends of the 16-bit range.
    for (std::size_t i = 0; i < n; ++i)
      s[i] = static_cast<std::int16_t>(i < n / 3 ? (i % 3) - 1 : i < 2 * n / 3 ? (i % 50 < 25 ? 7 : -7)
                                                                                : (i % 16 < 8 ? 32767 : -32768));
    out.push_back({"tiny_then_full", s});
  }
  return out;
}

// ---------------------------------------------------------------- driving the engine

struct StreamOut {
  // Entry i here and entry i of levels belong to the same output vector.
  Vectors vectors;
  Samples levels;
};

// Feeds the samples in pieces of `piece` (0: all at once), then flushes. Every
// call's count is checked against Mfcc_countFrames beforehand.
StreamOut stream(mfccdd_ivariable2* s, const Samples& x, std::size_t piece) {
  StreamOut run;
  // A vector is three blocks of numCep values: static, delta and acceleration. With 13 cepstra
  // that is 39, the number the tests below write out.
  const std::uint32_t dim = 3u * s->constants->numCep;
  auto call = [&](const std::int16_t* p, std::uint32_t n, int flush) {
    // Has to be asked before the samples go in, because the answer depends on the frames and
    // leftover samples the state holds at that moment.
    const std::uint32_t expect = Mfcc_countFrames(s, n, flush);
    // One row more than announced, so an engine that produces too many vectors returns a higher
    // count and fails the check, instead of being cut off at the expected number.
    Vectors buf(expect + 1, std::vector<std::int16_t>(dim));
    std::vector<std::int16_t*> ptrs;
    for (auto& v : buf) ptrs.push_back(v.data());
    Samples lv(expect + 1);
    const std::int32_t got = Mfcc_processSamples(s, p, n, ptrs.data(), expect + 1, lv.data(), flush);
    EXPECT_EQ(static_cast<std::uint32_t>(got), expect) << "n " << n << " flush " << flush;
    for (std::int32_t i = 0; i < got; ++i) {
      run.vectors.push_back(buf[i]);
      run.levels.push_back(lv[i]);
    }
  };
  // Zero means the whole input in one piece. For an empty input the step becomes 1, the loop body
  // never runs and only the flush below is made.
  if (piece == 0) piece = x.size() ? x.size() : 1;
  for (std::size_t at = 0; at < x.size(); at += piece)
    call(x.data() + at, static_cast<std::uint32_t>(std::min(piece, x.size() - at)), 0);
  // The flush is a call of its own without samples. It brings out the last deltaWindow / 2
  // vectors, which were waiting for frames after them.
  call(nullptr, 0, 1);
  return run;
}

StreamOut streamFresh(const mfccdd_iconstant5* c, const Samples& x, std::size_t piece) {
  StatePtr s(Mfcc_createState(c));
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void. The early return then keeps a null state from being dereferenced.
  EXPECT_NE(s.s, nullptr);
  if (!s.s) return {};
  return stream(s.s, x, piece);
}

// Widens to long, the element type of the reference tables, so that whole tables compare with one
// ==.
std::vector<long> u16s(const std::uint16_t* p, std::size_t n) { return std::vector<long>(p, p + n); }
std::vector<long> s16s(const std::int16_t* p, std::size_t n) { return std::vector<long>(p, p + n); }

// ---------------------------------------------------------------- constants

TEST(MfccConstants, BuiltTablesMatchAnIndependentBuild) {
  for (const Config& cfg : kConfigs) {
    SCOPED_TRACE(cfg.name);
    ConstantsPtr e(Mfcc_buildConstants(&cfg.params));
    ASSERT_NE(e.c, nullptr);
    const ref::Constants r = ref::build(refParams(cfg.params));
    const mfccdd_iconstant5* c = e.c;
    EXPECT_EQ(c->frameShift, r.S);
    EXPECT_EQ(c->windowLength, r.L);
    EXPECT_EQ(c->fftSize, r.N);
    EXPECT_EQ(c->firstFilter, r.first);
    EXPECT_EQ(c->lastFilter, r.last);
    EXPECT_EQ(c->meanWindow, r.W);
    EXPECT_EQ(c->formatCode, 7);
    EXPECT_EQ(c->numEdges, cfg.params.numFilters + 1);
    EXPECT_EQ(c->numPairs, 2 * cfg.params.numFilters);
    EXPECT_EQ(c->dctSize, c->numCep * (c->lastFilter - c->firstFilter));
    EXPECT_EQ(c->numTwiddles, c->fftSize / 4 + 1);
    EXPECT_EQ(u16s(c->window, c->windowLength), r.window);
    EXPECT_EQ(s16s(c->dct, c->dctSize), r.dct);
    EXPECT_EQ(s16s(c->logValues, 180), r.logValues);
    EXPECT_EQ(std::vector<long>(c->logThresholds, c->logThresholds + 180), r.logThresholds);
    EXPECT_EQ(s16s(c->lifter, c->numCep), r.lifter);
    EXPECT_EQ(s16s(c->twiddles, c->numTwiddles), r.twiddles);
    EXPECT_EQ(u16s(c->weights, c->numWeights), r.weights);
    EXPECT_EQ(s16s(c->expCorrections, 24), r.expCorrections);
    for (long k = r.first; k < r.last; ++k) {
      // edges is indexed by the absolute channel number, while weightRanges and the reference
      // arrays count from the first channel in use. Mixing the two goes unnoticed only when
      // firstFilter is 0.
      EXPECT_EQ(c->edges[k], r.firstBin[k - r.first]) << "channel " << k;
      EXPECT_EQ(c->weightRanges[2 * (k - r.first)], r.rangeStart[k - r.first]) << "channel " << k;
      EXPECT_EQ(c->weightRanges[2 * (k - r.first) + 1], r.rangeEnd[k - r.first]) << "channel " << k;
    }
    EXPECT_EQ(Mfcc_checkConstants(c, nullptr), 1);
  }
}

TEST(MfccConstants, HandComputedValues) {
  const MfccParams p{10.0f, 25.0f, 8000, 24, 13, 9};
  ConstantsPtr e(Mfcc_buildConstants(&p));
  ASSERT_NE(e.c, nullptr);
  const mfccdd_iconstant5* c = e.c;
  // 10 ms at 8000 Hz is 80 samples and 25 ms is 200. The FFT size is the next power of two that
  // holds the window, 256.
  EXPECT_EQ(c->frameShift, 80);
  EXPECT_EQ(c->windowLength, 200);
  EXPECT_EQ(c->fftSize, 256);
  EXPECT_EQ(c->meanWindow, 49);  // half a second of frames, less one
  EXPECT_EQ(c->logTableLength, 180);
  EXPECT_EQ(c->expTableLength, 24);
  // round(i ln2 1024)
  const std::int16_t corr[] = {0, 710, 1420, 2129, 2839};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(c->expCorrections[i], corr[i]);
  EXPECT_EQ(c->expCorrections[23], 16325);
  // A threshold is the exponential of its log value, rounded. Entry 4 has the value 486, in Q10
  // 0.475, and exp(0.475) = 1.61 gives 2. Near the start neighbours round to the same integer, so
  // repeated thresholds are normal and only a decrease is an error.
  const std::int32_t thr[] = {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 4};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(c->logThresholds[i], thr[i]) << i;
  EXPECT_EQ(c->logThresholds[179], 1706647168);
  const std::int16_t lv[] = {0, 121, 243, 364, 486, 608};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(c->logValues[i], lv[i]) << i;
  EXPECT_EQ(c->logValues[179], 21767);
  EXPECT_EQ(c->window[0], 2621);  // floor(round(65536 x 0.08) / 2)
  EXPECT_EQ(c->window[99], 32766);
  // Cosines in Q8 over a quarter turn: entry 16 of 256 is the angle 22.5 degrees, 256 x 0.924 =
  // 236.5, stored as 237. The last entry, 64, is cos 90 degrees = 0.
  const std::int16_t tw[] = {256, 256, 237, 181, 98, 0};
  const int at[] = {0, 1, 16, 32, 48, 64};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(c->twiddles[at[i]], tw[i]) << at[i];
  // Every channel's peak weight is exactly 1.0.
  for (std::uint32_t k = c->firstFilter; k < c->lastFilter; ++k) {
    const std::uint32_t lo = c->weightRanges[2 * (k - c->firstFilter)], hi = c->weightRanges[2 * (k - c->firstFilter) + 1];
    // The end of a weight range is inclusive, hence the + 1. The value 32768 is 1.0 in Q15 and
    // needs the unsigned 16-bit type.
    EXPECT_EQ(*std::max_element(c->weights + lo, c->weights + hi + 1), 32768) << k;
  }
}

TEST(MfccConstants, UnusableParametersBuildNothing) {
  // The NaN row needs care in the validation: an ordered comparison with NaN is false, so a check
  // written only as "shift <= 0" would let it through.
  const MfccParams bad[] = {
      {0.0f, 25.0f, 16000, 26, 13, 9},   // no shift
      {10.0f, 0.0f, 16000, 26, 13, 9},   // no window
      {30.0f, 25.0f, 16000, 26, 13, 9},  // shift longer than the window
      {10.0f, 25.0f, 0, 26, 13, 9},      // no rate
      {10.0f, 25.0f, 16000, 1, 13, 9},   // no channel
      {10.0f, 25.0f, 16000, 26, 0, 9},   // no cepstra
      {10.0f, 25.0f, 16000, 26, 13, 4},  // even delta window
      {10.0f, 25.0f, 16000, 26, 13, 11},
      {10.0f, 0.2f, 16000, 26, 13, 9},   // window too short for the FFT
      {std::nanf(""), 25.0f, 16000, 26, 13, 9},
  };
  for (const MfccParams& p : bad) {
    mfccdd_iconstant5* c = Mfcc_buildConstants(&p);
    EXPECT_EQ(c, nullptr) << p.frameShiftMs << " " << p.windowMs << " " << p.sampleRate << " " << p.numFilters
                          << " " << p.numCep << " " << p.deltaWindow;
    // Does nothing for the expected null, and releases the object if a bad set was built after
    // all.
    Mfcc_destroyConstants(c);
  }
  EXPECT_EQ(Mfcc_buildConstants(nullptr), nullptr);
}

// ---------------------------------------------------------------- agreement with the reference

TEST(MfccFrontEnd, MatchesTheIndependentReferenceBitForBit) {
  for (const Config& cfg : kConfigs) {
    ConstantsPtr e(Mfcc_buildConstants(&cfg.params));
    ASSERT_NE(e.c, nullptr);
    const ref::Constants r = ref::build(refParams(cfg.params));
    for (const Signal& sig : signalsFor(cfg.params.sampleRate, e.c->fftSize)) {
      SCOPED_TRACE(std::string(cfg.name) + " " + sig.name);
      const ref::Result want = ref::run(r, sig.samples);
      const StreamOut got = streamFresh(e.c, sig.samples, 0);
      // Asserted before the loop, which indexes the engine's vectors by the reference's count.
      ASSERT_EQ(got.vectors.size(), want.vectors.size());
      EXPECT_EQ(got.levels, want.levels);
      for (std::size_t i = 0; i < want.vectors.size(); ++i) ASSERT_EQ(got.vectors[i], want.vectors[i]) << "vector " << i;
    }
  }
}

// Frame by frame: the channel energies and cepstra of the engine's constants
// c against the reference's r, on every test signal.
void expectFramesMatch(const mfccdd_iconstant5* c, const ref::Constants& r, std::uint32_t rate) {
  // Works by feeding exactly one frame per call and then reading the state's internals before the
  // next call overwrites them. No output buffers are passed: with a maximum of zero vectors the
  // frames are still analysed.
  for (const Signal& sig : signalsFor(rate, c->fftSize)) {
    SCOPED_TRACE(sig.name);
    const ref::Result want = ref::run(r, sig.samples);
    StatePtr s(Mfcc_createState(c));
    ASSERT_NE(s.s, nullptr);
    std::size_t at = 0, frame = 0;
    // The first frame needs a full window. After it the state keeps the overlap, so a further
    // frame takes only frameShift new samples.
    std::uint32_t piece = c->windowLength;
    while (at + piece <= sig.samples.size()) {
      Mfcc_processSamples(s.s, sig.samples.data() + at, piece, nullptr, 0, nullptr, 0);
      at += piece;
      piece = c->frameShift;
      ASSERT_LT(frame, want.frames.size());
      const ref::FrameOut& f = want.frames[frame];
      for (long k = r.first; k < r.last; ++k)
        ASSERT_EQ(s.s->logEnergies[k], f.logEnergies[k - r.first]) << "frame " << frame << " channel " << k;
      // The ring holds the cepstra of the last deltaWindow frames, with frame f in slot f mod
      // deltaWindow. With a window of 3, frame 4 is in slot 1, where it has replaced frame 1.
      const std::int16_t* cep = s.s->ring[frame % c->deltaWindow];
      for (long q = 0; q < r.numCep; ++q) ASSERT_EQ(cep[q], f.cepstra[q]) << "frame " << frame << " cep " << q;
      ++frame;
    }
    // The engine must have reached the reference's last frame. Without this a loop that ended
    // early would pass.
    EXPECT_EQ(frame, want.frames.size());
  }
}

// Frame by frame: the channel energies and cepstra themselves, not only what
// survives into the vectors.
TEST(MfccFrontEnd, FrameEnergiesAndCepstraMatchTheReference) {
  for (const Config& cfg : kConfigs) {
    SCOPED_TRACE(cfg.name);
    ConstantsPtr e(Mfcc_buildConstants(&cfg.params));
    ASSERT_NE(e.c, nullptr);
    expectFramesMatch(e.c, ref::build(refParams(cfg.params)), cfg.params.sampleRate);
  }
}

// Weights up to 65535 (a file may hold any): the filter-bank sums of loud
// frames pass 2^31, so the accumulator halves partway through a channel and
// takes the later weights' halves shifted, the unit weight among them.
TEST(MfccFrontEnd, HeavyWeightsHalveTheSumsAsTheReferenceDoes) {
  const std::uint16_t pattern[] = {65535, 32768, 61000, 65535, 50001, 32768, 65535};
  for (const Config& cfg : kConfigs) {
    SCOPED_TRACE(cfg.name);
    ConstantsPtr e(Mfcc_buildConstants(&cfg.params));
    ASSERT_NE(e.c, nullptr);
    ref::Constants r = ref::build(refParams(cfg.params));
    // The loop writes both tables by the same index, so their lengths must agree first.
    ASSERT_EQ(r.weights.size(), std::size_t{e.c->numWeights});
    for (std::size_t i = 0; i < r.weights.size(); ++i) {
      // Overwrites the built table in place. The reference gets the same values, so a difference
      // can only come from the arithmetic, not from the weights.
      e.c->weights[i] = pattern[i % (sizeof(pattern) / sizeof(pattern[0]))];
      r.weights[i] = e.c->weights[i];
    }
    expectFramesMatch(e.c, r, cfg.params.sampleRate);
  }
}

// ---------------------------------------------------------------- streaming

TEST(MfccFrontEnd, FeaturesDoNotDependOnHowTheInputIsSplit) {
  for (const Config& cfg : kConfigs) {
    ConstantsPtr e(Mfcc_buildConstants(&cfg.params));
    ASSERT_NE(e.c, nullptr);
    const auto sigs = signalsFor(cfg.params.sampleRate, e.c->fftSize);
    for (const Signal& sig : sigs) {
      if (sig.name != "chirp" && sig.name != "noise_seed7001") continue;
      const StreamOut whole = streamFresh(e.c, sig.samples, 0);
      // An empty run would make the comparisons below pass without comparing anything.
      ASSERT_FALSE(whole.vectors.empty());
      // The sizes cover single samples, a length that does not divide the frame shift, 160, which
      // is exactly one shift at 16 kHz with a 10 ms shift, and 4000, which completes many frames
      // in one call.
      for (std::size_t piece : {1, 7, 160, 4000}) {
        SCOPED_TRACE(std::string(cfg.name) + " " + sig.name + " pieces of " + std::to_string(piece));
        const StreamOut parts = streamFresh(e.c, sig.samples, piece);
        EXPECT_EQ(parts.levels, whole.levels);
        ASSERT_EQ(parts.vectors.size(), whole.vectors.size());
        for (std::size_t i = 0; i < whole.vectors.size(); ++i) ASSERT_EQ(parts.vectors[i], whole.vectors[i]) << i;
      }
    }
  }
}

// A state decides once, when it is made, which FFT form its constants'
// twiddle table allows; a state made over a table holding -32768 keeps to
// the reference form, and both analyse the same frames.
TEST(MfccFrontEnd, StateChoosesItsFftFormOnceFromTheTwiddleTable) {
  const MfccFftKernel* forms = nullptr;
  const std::uint32_t formCount = MfccFft_kernels(&forms);
  ConstantsPtr e(Mfcc_buildConstants(&kConfigs[4].params));
  ASSERT_NE(e.c, nullptr);
  StatePtr best(Mfcc_createState(e.c));
  ASSERT_NE(best.s, nullptr);
  // The list starts with the reference form and ends with the preferred one. If it has a single
  // entry, both expectations name the same form.
  EXPECT_EQ(best.s->fft, &forms[formCount - 1]);
  const std::int16_t kept = e.c->twiddles[1];
  e.c->twiddles[1] = -32768;
  StatePtr wide(Mfcc_createState(e.c));
  // Restored before any samples are analysed. Both states point at the same constants, so they now
  // read an identical table and differ only in the form chosen when they were made.
  e.c->twiddles[1] = kept;
  ASSERT_NE(wide.s, nullptr);
  EXPECT_EQ(wide.s->fft, &forms[0]);
  const Samples x = signalsFor(e.c->sampleRate, e.c->fftSize).front().samples;
  const StreamOut a = stream(best.s, x, 0), b = stream(wide.s, x, 0);
  EXPECT_EQ(a.vectors, b.vectors);
  EXPECT_EQ(a.levels, b.levels);
}

// Streaming, flush and Mfcc_countFrames agree, for every length around the
// window and lag boundaries; a stream of T frames yields T vectors.
TEST(MfccFrontEnd, FrameCountsOfStreamingFlushAndCountFramesAgree) {
  for (std::uint32_t D : {3u, 5u, 7u, 9u}) {
    const MfccParams p{10.0f, 25.0f, 8000, 20, 13, D};
    ConstantsPtr e(Mfcc_buildConstants(&p));
    ASSERT_NE(e.c, nullptr);
    const std::uint32_t L = e.c->windowLength, S = e.c->frameShift, h = D / 2;
    std::mt19937 rng(D);
    for (std::uint32_t T = 0; T <= 2 * D + 2; ++T) {
      // Around the exact length for T frames: one sample short gives T - 1 frames, while 0, 1 and
      // S - 1 extra samples still give T, because the next frame needs S more.
      for (std::int32_t extra : {-1, 0, 1, static_cast<std::int32_t>(S) - 1}) {
        const std::int64_t n64 = T == 0 ? std::int64_t{L} + extra - 1 : std::int64_t{L} + (T - 1) * S + extra;
        if (n64 < 0) continue;
        const std::uint32_t n = static_cast<std::uint32_t>(n64);
        // The comparison comes first because n - L is unsigned and would wrap for input shorter
        // than a window. With L = 200 and S = 80, n = 279 gives 1 frame and n = 280 gives 2.
        const std::uint32_t frames = n >= L ? (n - L) / S + 1 : 0;
        SCOPED_TRACE("D (and seed) " + std::to_string(D) + " n " + std::to_string(n) + " frames " + std::to_string(frames));
        Samples x(n);
        for (auto& v : x) v = static_cast<std::int16_t>(rng() % 2001) - 1000;
        StatePtr s(Mfcc_createState(e.c));
        const std::uint32_t noFlush = Mfcc_countFrames(s.s, n, 0);
        const std::uint32_t withFlush = Mfcc_countFrames(s.s, n, 1);
        // A vector needs h frames after its centre, so without a flush the last h are held back.
        // With D = 9 and 10 frames, 6 vectors come out at once and 10 with the flush.
        EXPECT_EQ(noFlush, frames > h ? frames - h : 0);
        EXPECT_EQ(withFlush, frames);
        // The same in one call with flush, and in two calls.
        const StreamOut one = streamFresh(e.c, x, 0);  // checks each call against Mfcc_countFrames
        EXPECT_EQ(one.vectors.size(), frames);
        {
          StatePtr t(Mfcc_createState(e.c));
          Vectors buf(frames + 1, std::vector<std::int16_t>(39));
          std::vector<std::int16_t*> ptrs;
          for (auto& v : buf) ptrs.push_back(v.data());
          EXPECT_EQ(Mfcc_processSamples(t.s, x.data(), n, ptrs.data(), frames + 1, nullptr, 1),
                    static_cast<std::int32_t>(withFlush));
          // The flush advances the frame counter by h beyond the real frames. With no frame
          // analysed there is nothing to flush and the counter stays at 0.
          EXPECT_EQ(t.s->frames, frames ? frames + h : 0);
        }
        if (T > 0) {
          // A second flush still produces what it announces.
          StatePtr t(Mfcc_createState(e.c));
          stream(t.s, x, 0);
          EXPECT_EQ(Mfcc_countFrames(t.s, 0, 0), 0u);
          // After the end of a stream no particular number is required here, only that the count
          // announced and the count produced are the same.
          const std::uint32_t again = Mfcc_countFrames(t.s, 0, 1);
          Vectors buf(again + 1, std::vector<std::int16_t>(39));
          std::vector<std::int16_t*> ptrs;
          for (auto& v : buf) ptrs.push_back(v.data());
          EXPECT_EQ(Mfcc_processSamples(t.s, nullptr, 0, ptrs.data(), again + 1, nullptr, 1),
                    static_cast<std::int32_t>(again));
        }
      }
    }
  }
}

TEST(MfccFrontEnd, ShortInputAnalysesNoFrameAndNeverCountsNegative) {
  const MfccParams p{10.0f, 25.0f, 16000, 26, 13, 9};
  ConstantsPtr e(Mfcc_buildConstants(&p));
  StatePtr s(Mfcc_createState(e.c));
  // One sample short of the 400 in a 25 ms window at 16 kHz. Even with the flush no frame is made
  // up from it, and the samples stay buffered.
  const Samples x(399, 1000);
  EXPECT_EQ(Mfcc_countFrames(s.s, 0, 0), 0u);
  EXPECT_EQ(Mfcc_countFrames(s.s, 0, 1), 0u);
  EXPECT_EQ(Mfcc_countFrames(s.s, 100, 1), 0u);
  EXPECT_EQ(Mfcc_processSamples(s.s, x.data(), 399, nullptr, 0, nullptr, 1), 0);
  EXPECT_EQ(s.s->frames, 0u);
  EXPECT_EQ(s.s->buffered, 399u);
  // One more sample completes the first frame.
  EXPECT_EQ(Mfcc_countFrames(s.s, 1, 0), 0u);
  // The flush makes the difference: the 400th sample completes a frame, but its vector would
  // otherwise wait for four more frames.
  EXPECT_EQ(Mfcc_countFrames(s.s, 1, 1), 1u);
  EXPECT_EQ(Mfcc_processSamples(s.s, x.data(), 1, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(s.s->frames, 1u);
  // The window moves on by one shift, which leaves the overlap of 400 - 160 = 240 samples for the
  // next frame.
  EXPECT_EQ(s.s->buffered, 240u);
}

TEST(MfccFrontEnd, FirstVectorComesAfterLagPlusOneFrames) {
  const MfccParams p{10.0f, 25.0f, 16000, 26, 13, 9};
  ConstantsPtr e(Mfcc_buildConstants(&p));
  StatePtr s(Mfcc_createState(e.c));
  const Samples x(16000, 500);
  std::vector<std::int16_t> v(39);
  std::int16_t* ptr = v.data();
  std::size_t at = 0;
  // First frame needs 400 samples, each further one 160.
  for (std::uint32_t frame = 0; frame < 6; ++frame) {
    const std::uint32_t n = frame == 0 ? 400 : 160;
    const std::int32_t got = Mfcc_processSamples(s.s, x.data() + at, n, &ptr, 1, nullptr, 0);
    at += n;
    // The lag is 9 / 2 = 4 frames, so the fifth frame, number 4, brings the first vector. From
    // then on one vector comes out per frame.
    EXPECT_EQ(got, frame >= 4 ? 1 : 0) << "frame " << frame;
  }
}

TEST(MfccFrontEnd, FramesBeyondMaxVectorsAreAnalysedButNotWritten) {
  const MfccParams p{10.0f, 25.0f, 8000, 20, 13, 5};
  ConstantsPtr e(Mfcc_buildConstants(&p));
  StatePtr s(Mfcc_createState(e.c));
  const auto sigs = signalsFor(8000, e.c->fftSize);
  const Samples& x = sigs[5].samples;  // chirp
  const std::uint32_t n = 200 + 9 * 80;  // 10 frames, 8 vectors before the flush
  ASSERT_EQ(Mfcc_countFrames(s.s, n, 0), 8u);
  // The third row and level are guards: the call is told it may write two vectors, so their
  // pattern has to survive.
  Vectors buf(3, std::vector<std::int16_t>(39, 0x5555));
  std::int16_t* ptrs[3] = {buf[0].data(), buf[1].data(), buf[2].data()};
  Samples lv(3, 0x5555);
  // The result is the number of vectors written, not the 8 that Mfcc_countFrames announced.
  EXPECT_EQ(Mfcc_processSamples(s.s, x.data(), n, ptrs, 2, lv.data(), 0), 2);
  EXPECT_EQ(s.s->frames, 10u);
  EXPECT_EQ(buf[2], std::vector<std::int16_t>(39, 0x5555));
  EXPECT_EQ(lv[2], 0x5555);
  // The first two vectors are those of an unlimited run.
  const StreamOut full = streamFresh(e.c, Samples(x.begin(), x.begin() + n), 0);
  EXPECT_EQ(buf[0], full.vectors[0]);
  EXPECT_EQ(buf[1], full.vectors[1]);
  EXPECT_EQ(lv[0], full.levels[0]);
}

TEST(MfccFrontEnd, SilenceGivesZeroEnergiesAndCepstra) {
  const MfccParams p{10.0f, 25.0f, 16000, 26, 13, 9};
  ConstantsPtr e(Mfcc_buildConstants(&p));
  StatePtr s(Mfcc_createState(e.c));
  const Samples x(400, 0);
  Mfcc_processSamples(s.s, x.data(), 400, nullptr, 0, nullptr, 0);
  ASSERT_EQ(s.s->frames, 1u);
  // Zero power has no logarithm. The engine gives it the value 0, and the cosine transform of
  // zeros is zero as well.
  for (std::uint32_t k = e.c->firstFilter; k < e.c->lastFilter; ++k) EXPECT_EQ(s.s->logEnergies[k], 0) << k;
  for (std::uint32_t q = 0; q < 13; ++q) EXPECT_EQ(s.s->ring[0][q], 0);
}

// A sine at the centre of bin m puts the spectrum's peak at bin m.
TEST(MfccFrontEnd, SineAtABinCentrePeaksInThatBin) {
  const MfccParams p{10.0f, 25.0f, 16000, 26, 13, 9};
  ConstantsPtr e(Mfcc_buildConstants(&p));
  const std::uint32_t N = e.c->fftSize, M = N / 2;
  for (std::uint32_t bin : {3u, 20u, 64u, 127u, 200u}) {
    StatePtr s(Mfcc_createState(e.c));
    Samples x(400);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = satRound<std::int16_t>(8000.0 * std::cos(2.0 * kPi * bin * i / N));
    Mfcc_processSamples(s.s, x.data(), 400, nullptr, 0, nullptr, 0);
    // The power spectrum of the last frame stays in the state after the call. It has N / 2 + 1
    // entries, bins 0 to 256 for the 512-point FFT used here, so the search range ends at M + 1.
    const std::uint32_t* pw = s.s->power;
    EXPECT_EQ(std::max_element(pw, pw + M + 1) - pw, static_cast<long>(bin)) << "bin " << bin;
  }
}

// The filter bank sums power: twice the amplitude is four times the energy,
// 2 ln 2 x 1024 = 1419.6 more in every channel's log energy. The input is
// noise shaped by the inverse of the pre-emphasis, so that every channel,
// the lowest too, carries energy well above the fixed-point noise floor;
// nothing clips.
TEST(MfccFrontEnd, DoublingTheAmplitudeRaisesEveryChannelBy2Ln2) {
  for (std::uint32_t rate : {8000u, 16000u}) {
    const MfccParams p{10.0f, 25.0f, rate, 24, 13, 9};
    ConstantsPtr e(Mfcc_buildConstants(&p));
    const unsigned seed = 99;
    std::mt19937 rng(seed);
    std::normal_distribution<double> d(0.0, 1.0);
    const std::size_t n = e.c->windowLength + 30 * e.c->frameShift;
    std::vector<double> base(n);
    double level = 0.0;
    // Each value keeps 0.97 of the one before, which gives a deviation of 1 / sqrt(1 - 0.97 x
    // 0.97), about 4.1. The loudest input, 2 x 400 times that, is around 3300, so full scale is
    // some ten deviations away.
    for (auto& v : base) v = level = 0.97 * level + d(rng);
    for (double amp : {150.0, 400.0}) {
      SCOPED_TRACE("rate " + std::to_string(rate) + " amplitude " + std::to_string(amp) + " seed " + std::to_string(seed));
      Samples a(n), b(n);
      for (std::size_t i = 0; i < n; ++i) {
        a[i] = satRound<std::int16_t>(amp * base[i]);
        b[i] = satRound<std::int16_t>(2.0 * amp * base[i]);
      }
      StatePtr sa(Mfcc_createState(e.c)), sb(Mfcc_createState(e.c));
      std::vector<double> sum(e.c->lastFilter, 0.0);
      int frames = 0;
      std::size_t at = 0;
      std::uint32_t piece = e.c->windowLength;
      while (at + piece <= n) {
        Mfcc_processSamples(sa.s, a.data() + at, piece, nullptr, 0, nullptr, 0);
        Mfcc_processSamples(sb.s, b.data() + at, piece, nullptr, 0, nullptr, 0);
        at += piece;
        piece = e.c->frameShift;
        ++frames;
        for (std::uint32_t k = e.c->firstFilter; k < e.c->lastFilter; ++k) {
          const int rise = sb.s->logEnergies[k] - sa.s->logEnergies[k];
          // A single frame may be off by 60, about 6 % in energy, because of fixed-point rounding.
          // The average over the 31 frames, checked below, has to be within 10.
          EXPECT_NEAR(rise, 1420, 60) << "frame " << sa.s->frames << " channel " << k;
          sum[k] += rise;
        }
      }
      for (std::uint32_t k = e.c->firstFilter; k < e.c->lastFilter; ++k)
        EXPECT_NEAR(sum[k] / frames, 1419.6, 10.0) << "channel " << k;
    }
  }
}

// The correction for the block exponent, FFT halvings and accumulator shifts:
// the table inside its range (whatever it holds), its formula outside, odd in t.
TEST(MfccFrontEnd, Ln2CorrectionUsesTheTableThenItsFormula) {
  const MfccParams p{10.0f, 25.0f, 16000, 26, 13, 9};
  ConstantsPtr e(Mfcc_buildConstants(&p));
  for (std::int32_t t = -60; t <= 60; ++t) {
    const std::int64_t a = t < 0 ? -t : t;
    // Going from Q15 to Q10 is a shift by 5, and adding 16 first rounds to nearest. For t = 1 this
    // is 22729 >> 5 = 710. The sign is applied afterwards, so t and -t give exactly opposite
    // values.
    const std::int64_t want = (22713 * a + 16) >> 5;  // ln 2 in Q15, to Q10 rounded
    EXPECT_EQ(Mfcc_ln2Correction(e.c, t), t < 0 ? -want : want) << t;
    EXPECT_NEAR(double(want), double(a) * std::log(2.0) * 1024.0, 1.0) << t;
  }
  // A value the formula would never give (it yields 3549 for 5) shows whether the table is really
  // consulted. The table has 24 entries, so 24 is the first argument that falls to the formula.
  e.c->expCorrections[5] = 1234;
  EXPECT_EQ(Mfcc_ln2Correction(e.c, 5), 1234);
  EXPECT_EQ(Mfcc_ln2Correction(e.c, -5), -1234);
  EXPECT_EQ(Mfcc_ln2Correction(e.c, 24), (22713 * 24 + 16) >> 5);
  EXPECT_EQ(Mfcc_ln2Correction(e.c, -40000), -((22713LL * 40000 + 16) >> 5));
}

// ---------------------------------------------------------------- mean and deltas by hand

// A state whose ring holds frame f's cepstra as cep(f, q) for frames F-D+1 .. F.
struct HandState {
  // Declared before the state, so that it is destroyed after it.
  ConstantsPtr c;
  StatePtr s;
  explicit HandState(std::uint32_t D) : c(nullptr), s(nullptr) {
    // Only two cepstra, which keeps the output at six values that can be worked out by hand.
    const MfccParams p{10.0f, 25.0f, 8000, 20, 2, D};
    c.c = Mfcc_buildConstants(&p);
    s.s = Mfcc_createState(c.c);
  }
  void fill(std::uint32_t F, const std::function<std::int16_t(std::int64_t, std::uint32_t)>& cep) {
    const std::uint32_t D = c.c->deltaWindow;
    // F is the number of the newest frame, so the vector being computed is centred on frame F - h.
    s.s->frames = F;
    for (std::int64_t f = std::int64_t{F} - D + 1; f <= F; ++f)
      for (std::uint32_t q = 0; q < 2; ++q) s.s->ring[((f % D) + D) % D][q] = cep(f, q);
  }
};

TEST(MfccDeltas, HandComputedVectorsForEveryWindow) {
  // Frame j relative to the centre holds cepstra values[j + h] (q = 0) and their negation (q = 1).
  struct Case {
    std::uint32_t D;
    std::vector<std::int16_t> values;  // c_-h .. c_h
    std::int16_t mean;
    std::int16_t st, de, ac;
  };
  // The last case also fixes the lower limit of the clamp: -30000 - 30000 - 60000 = -120000
  // becomes -32767, not -32768. Its static value, 30000 + 30000 = 60000, becomes 32767.
  const Case cases[] = {
      // static c0 - m; delta c1 - c-1; acc c1 + c-1 - 2 c0
      {3, {100, 250, 330}, 50, 200, 230, -70},
      // 2(c0 - m); c1 + c2 - c-1 - c-2; c2 + c-2 - 2 c0
      {5, {10, 20, 40, 70, 110}, 5, 70, 150, 40},
      // acc (2c-3 + c-2 - c-1 - 4c0 - c1 + c2 + 2c3) >> 1 = (2 + 2 - 4 - 32 - 16 + 32 + 128) >> 1 = 56
      {7, {1, 2, 4, 8, 16, 32, 64}, 3, 10, 42, 56},
      // static ((1000 - 7) >> 5) x 128 = 31 x 128 = 3968
      // delta ((1200>>5) + (1500>>4) - (900>>5) - (800>>4)) x 128 / 10 = (37 + 93 - 28 - 50) x 12.8 = 665
      // acc ((600>>3) + (700>>3) + (800>>5) - (900>>3) - 5(1000>>4) - (1200>>3) + (1500>>5) + (1600>>3) + (2000>>3))
      //     x 128 / 100 = (75 + 87 + 25 - 112 - 310 - 150 + 46 + 200 + 250) x 1.28 = 111 x 1.28 = 142
      {9, {600, 700, 800, 900, 1000, 1200, 1500, 1600, 2000}, 7, 3968, 665, 142},
      // saturation: D = 3 with c1 + c-1 - 2 c0 far below the range
      {3, {-30000, 30000, -30000}, -30000, 32767, 0, -32767},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("D " + std::to_string(k.D));
    HandState hs(k.D);
    ASSERT_NE(hs.s.s, nullptr);
    const std::uint32_t h = k.D / 2, F = 20;
    hs.fill(F, [&](std::int64_t f, std::uint32_t q) {
      // Maps the frame number to its place in values: with D = 3 and F = 20, frames 18, 19 and 20
      // read entries 0, 1 and 2, and the centre is frame 19.
      const std::int16_t v = k.values[static_cast<std::size_t>(f - (F - h) + h)];
      return static_cast<std::int16_t>(q == 0 ? v : -v);
    });
    hs.s.s->mean[0] = k.mean;
    hs.s.s->mean[1] = static_cast<std::int16_t>(-k.mean);
    // With two cepstra the statics are at 0 and 1, the deltas at 2 and 3, the accelerations at 4
    // and 5. The even places belong to q = 0, the sequence the cases are written for.
    std::int16_t out[6];
    Mfcc_computeDeltas(hs.s.s, out);
    EXPECT_EQ(out[0], k.st);
    EXPECT_EQ(out[2], k.de);
    EXPECT_EQ(out[4], k.ac);
  }
  // Negative values: arithmetic shifts and truncating divisions (D = 9).
  HandState hs(9);
  hs.fill(20, [](std::int64_t f, std::uint32_t q) { return static_cast<std::int16_t>(q == 0 ? -(f - 15) * 37 : 0); });
  // centre frame 16: c_j = -(j + 1) x 37 for j = -4 .. 4: -(-111), -(-74), ..., i.e. 111, 74, 37, 0, -37, -74, -111, -148, -185
  // static ((-37 - 0) >> 5) x 128 = -2 x 128 = -256
  // delta ((-74>>5) + (-111>>4) - (0>>5) - (37>>4)) x 128 / 10 = (-3 - 7 - 0 - 2) x 128 / 10 = -1536 / 10 = -153
  std::int16_t out[6];
  Mfcc_computeDeltas(hs.s.s, out);
  EXPECT_EQ(out[0], -256);
  EXPECT_EQ(out[2], -153);
}

// The new mean is (slot + (k - 1) x old mean) / k. Here u = F + 1 - D in unsigned arithmetic, the
// slot is u mod D, and k is u + 1 but at most W + 1. The steps below walk through the wrapped,
// restarting, growing and capped ranges of F.
TEST(MfccMean, WrapsUntilTheRingFillsThenRestartsFromTheFirstFrame) {
  HandState hs(5);  // D = 5, W = 49
  mfccdd_ivariable2* s = hs.s.s;
  ASSERT_NE(s, nullptr);
  for (std::uint32_t i = 0; i < 5; ++i) {
    // The slots hold different values, so the resulting mean tells which slot was read.
    s->ring[i][0] = static_cast<std::int16_t>(1000 * (i + 1));
    s->ring[i][1] = static_cast<std::int16_t>(-1000 * (i + 1));
  }
  // F = 2: u = 2 + 1 - 5 wraps to 2^32 - 2, slot (2^32 - 2) mod 5 = 4, k = W + 1 = 50.
  s->frames = 2;
  s->mean[0] = 100;
  s->mean[1] = -100;
  Mfcc_updateMean(s);
  EXPECT_EQ(s->mean[0], (5000 + 100 * 49) / 50);    // 198
  EXPECT_EQ(s->mean[1], (-5000 - 100 * 49) / 50);   // -198, truncated toward zero
  // F = D - 1 = 4: u = 0, k = 1: the mean restarts from slot 0.
  s->frames = 4;
  Mfcc_updateMean(s);
  // With k = 1 the old mean of 198 has weight 0 and drops out. This is why a mean kept from an
  // earlier stream loses its influence at this point.
  EXPECT_EQ(s->mean[0], 1000);
  // F = 5: u = 1, k = 2: the average of slot 1 and the mean.
  s->frames = 5;
  Mfcc_updateMean(s);
  EXPECT_EQ(s->mean[0], (2000 + 1000) / 2);
  // Far on, k is capped at W + 1.
  s->frames = 1000;
  s->mean[0] = 0;
  Mfcc_updateMean(s);  // u = 996, slot 1
  // k would be 997 but is held at 50, so the one new frame contributes 2000 / 50 = 40.
  EXPECT_EQ(s->mean[0], 2000 / 50);
}

TEST(MfccMean, AKeptMeanOnlyAffectsVectorsBeforeTheRingFills) {
  for (std::uint32_t D : {3u, 5u, 9u}) {
    SCOPED_TRACE("D " + std::to_string(D));
    const MfccParams p{10.0f, 25.0f, 8000, 20, 13, D};
    ConstantsPtr e(Mfcc_buildConstants(&p));
    const auto sigs = signalsFor(8000, e.c->fftSize);
    const Samples& first = sigs[6].samples;  // noise
    const Samples& second = sigs[5].samples;  // chirp
    const StreamOut fresh = streamFresh(e.c, second, 0);
    StatePtr s(Mfcc_createState(e.c));
    stream(s.s, first, 0);
    // Zero as the second argument clears the counters and buffered samples but leaves the mean
    // from the first signal in place, and that mean is what this test is about.
    Mfcc_resetState(s.s, 0);
    EXPECT_EQ(s.s->frames, 0u);
    EXPECT_EQ(s.s->buffered, 0u);
    EXPECT_EQ(s.s->lastSample, 0);
    const StreamOut kept = stream(s.s, second, 0);
    ASSERT_EQ(kept.vectors.size(), fresh.vectors.size());
    const std::uint32_t h = D / 2;
    // Vector i is produced at F = i + h; from F = D - 1 on the mean has restarted.
    bool anyDiffers = false;
    for (std::size_t i = 0; i < fresh.vectors.size(); ++i) {
      // For D = 9 the lag is 4 and the mean restarts at F = 8, so vectors 0 to 3 may differ and
      // vector 4 is the first that must match.
      if (i + h >= D - 1)
        EXPECT_EQ(kept.vectors[i], fresh.vectors[i]) << i;
      else
        anyDiffers |= kept.vectors[i] != fresh.vectors[i];
    }
    // Shows that the old mean really was kept. Without it, a reset that always cleared the mean
    // would pass the loop above.
    EXPECT_TRUE(anyDiffers);
    EXPECT_EQ(kept.levels, fresh.levels);
    // Cleared, everything is as fresh.
    Mfcc_resetState(s.s, 1);
    const StreamOut cleared = stream(s.s, second, 0);
    EXPECT_EQ(cleared.vectors, fresh.vectors);
  }
}

// ---------------------------------------------------------------- no allocation per frame

TEST(MfccFrontEnd, StreamingAllocatesNothing) {
  const MfccParams p{10.0f, 25.0f, 16000, 26, 13, 9};
  ConstantsPtr e(Mfcc_buildConstants(&p));
  StatePtr s(Mfcc_createState(e.c));
  const auto sigs = signalsFor(16000, e.c->fftSize);
  const Samples& x = sigs[6].samples;
  std::vector<std::vector<std::int16_t>> buf(64, std::vector<std::int16_t>(39));
  std::vector<std::int16_t*> ptrs;
  for (auto& v : buf) ptrs.push_back(v.data());
  Samples lv(64);
  // Taken after the constants, state and buffers exist, so only the streaming calls, the flush and
  // the reset lie between the two readings.
  const AllocStats before = plat_allocStats();
  for (std::size_t at = 0; at + 160 <= x.size(); at += 160)
    Mfcc_processSamples(s.s, x.data() + at, 160, ptrs.data(), 64, lv.data(), 0);
  Mfcc_processSamples(s.s, nullptr, 0, ptrs.data(), 64, lv.data(), 1);
  Mfcc_resetState(s.s, 0);
  const AllocStats after = plat_allocStats();
  EXPECT_EQ(after.mallocs, before.mallocs);
  EXPECT_EQ(after.reallocs, before.reallocs);
  EXPECT_EQ(after.frees, before.frees);
}

// ---------------------------------------------------------------- constants as records

std::vector<std::uint8_t> serialiseConstants(const mfccdd_iconstant5* c) {
  const TypeEntry* t = &typeEntryOf<mfccdd_iconstant5>();
  std::uint64_t size = 0;
  EXPECT_EQ(Obj_size(nullptr, t, c, &size), 0);
  std::vector<std::uint8_t> bytes(size);
  ByteWriter w{bytes.data(), bytes.size(), 0};
  EXPECT_EQ(Obj_write(nullptr, t, c, w), 0);
  // The size is computed by one function and the bytes are written by another. Ending exactly at
  // the end of the buffer proves that the two agree.
  EXPECT_EQ(w.pos, bytes.size());
  return bytes;
}

mfccdd_iconstant5* parseConstants(const std::vector<std::uint8_t>& bytes) {
  ByteReader r{bytes.data(), bytes.size(), 0};
  // The caller owns the result. Null means the reader refused the bytes.
  return static_cast<mfccdd_iconstant5*>(Obj_read(nullptr, &typeEntryOf<mfccdd_iconstant5>(), nullptr, r));
}

TEST(MfccConstants, RoundTripThroughTheRecordFormat) {
  for (const Config& cfg : kConfigs) {
    SCOPED_TRACE(cfg.name);
    ConstantsPtr e(Mfcc_buildConstants(&cfg.params));
    const auto bytes = serialiseConstants(e.c);
    ConstantsPtr back(parseConstants(bytes));
    ASSERT_NE(back.c, nullptr);
    // Writing the copy again and comparing bytes covers the whole record without listing fields,
    // so a field added to the record later is covered too.
    EXPECT_EQ(serialiseConstants(back.c), bytes);
    EXPECT_EQ(Mfcc_checkConstants(back.c, nullptr), 1);
    const Samples x = signalsFor(cfg.params.sampleRate, e.c->fftSize)[5].samples;
    const StreamOut a = streamFresh(e.c, x, 0), b = streamFresh(back.c, x, 0);
    EXPECT_EQ(a.vectors, b.vectors);
    EXPECT_EQ(a.levels, b.levels);
    // Every truncation is refused by the reader.
    for (std::size_t len : {std::size_t{0}, std::size_t{3}, bytes.size() / 2, bytes.size() - 1}) {
      const std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(len));
      mfccdd_iconstant5* bad = parseConstants(cut);
      EXPECT_EQ(bad, nullptr) << len;
      Mfcc_destroyConstants(bad);
    }
  }
}

TEST(MfccConstants, CorruptedConstantsAreRefused) {
  const MfccParams p{10.0f, 25.0f, 16000, 26, 13, 9};
  ConstantsPtr good(Mfcc_buildConstants(&p));
  const auto bytes = serialiseConstants(good.c);
  // One damage to apply, with the text that names it in a failure. Each is applied to its own
  // fresh copy, so that one refusal cannot hide another.
  struct Corruption {
    const char* what;
    std::function<void(mfccdd_iconstant5*)> apply;
  };
  const Corruption cases[] = {
      {"zero rate", [](mfccdd_iconstant5* c) { c->sampleRate = 0; }},
      {"zero shift", [](mfccdd_iconstant5* c) { c->frameShift = 0; }},
      {"shift over window", [](mfccdd_iconstant5* c) { c->frameShift = c->windowLength + 1; }},
      {"fft not a power of two", [](mfccdd_iconstant5* c) { c->fftSize = 500; }},
      {"fft below the window", [](mfccdd_iconstant5* c) { c->fftSize = 256; }},
      {"twiddle count", [](mfccdd_iconstant5* c) { c->numTwiddles = 64; }},
      {"no cepstra", [](mfccdd_iconstant5* c) { c->numCep = 0; }},
      {"cepstra count vs lifter and dct", [](mfccdd_iconstant5* c) { c->numCep = 14; }},
      {"delta window 4", [](mfccdd_iconstant5* c) { c->deltaWindow = 4; }},
      {"delta window 11", [](mfccdd_iconstant5* c) { c->deltaWindow = 11; }},
      {"last channel past the filters", [](mfccdd_iconstant5* c) { c->lastFilter = c->numFilters + 1; }},
      {"first after last", [](mfccdd_iconstant5* c) { c->firstFilter = c->lastFilter + 1; }},
      {"dct size", [](mfccdd_iconstant5* c) { c->dctSize = c->dctSize - 1; }},
      {"edge count", [](mfccdd_iconstant5* c) { c->numEdges = c->numFilters; }},
      {"pair count", [](mfccdd_iconstant5* c) { c->numPairs = c->numFilters; }},
      {"log table length", [](mfccdd_iconstant5* c) { c->logTableLength = 179; }},
      {"ln2 table length", [](mfccdd_iconstant5* c) { c->expTableLength = 23; }},
      {"thresholds out of order", [](mfccdd_iconstant5* c) { c->logThresholds[100] = c->logThresholds[99] - 1; }},
      {"first threshold", [](mfccdd_iconstant5* c) { c->logThresholds[0] = 3; }},
      {"log values out of order", [](mfccdd_iconstant5* c) { c->logValues[50] = -1; }},
      {"weight range past the weights", [](mfccdd_iconstant5* c) { c->weightRanges[3] = c->numWeights; }},
      {"fewer weights than ranges", [](mfccdd_iconstant5* c) { c->numWeights = c->numWeights - 1; }},
      {"channel past the spectrum", [](mfccdd_iconstant5* c) { c->edges[c->lastFilter - 1] = c->fftSize / 2; }},
      {"missing table", [](mfccdd_iconstant5* c) { DBFreeAndNull(c->twiddles); }},
  };
  kvrtest::LogCapture log;
  for (const Corruption& k : cases) {
    SCOPED_TRACE(k.what);
    ConstantsPtr c(parseConstants(bytes));
    ASSERT_NE(c.c, nullptr);
    // Confirms that the copy is valid before the damage, so the refusal that follows can only be
    // due to the change.
    ASSERT_EQ(Mfcc_checkConstants(c.c, nullptr), 1);
    k.apply(c.c);
    const char* why = nullptr;
    EXPECT_EQ(Mfcc_checkConstants(c.c, &why), 0);
    EXPECT_NE(why, nullptr);
    EXPECT_EQ(Mfcc_createState(c.c), nullptr);
    log.clear();
    const Samples x(8000, 100);
    std::int16_t** v = reinterpret_cast<std::int16_t**>(1);
    std::uint32_t count = 7;
    std::uint16_t dim = 7;
    EXPECT_EQ(Mfcc_computeFeatures(nullptr, c.c, 0, x.data(), 8000, &v, &count, &dim), 0);
    // No state was passed, so one has to be made from the constants. That fails for the damaged
    // set, and the failure is reported through the log as a missing state.
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Error: featOb is NULL\n"});
  }
  EXPECT_EQ(Mfcc_checkConstants(nullptr, nullptr), 0);
}

// Corrupt bytes in a serialised record: whatever reads back is either refused
// by the validator or safe to run.
TEST(MfccConstants, RandomByteCorruptionIsRefusedOrHarmless) {
  const MfccParams p{10.0f, 25.0f, 8000, 20, 13, 7};
  ConstantsPtr good(Mfcc_buildConstants(&p));
  const auto bytes = serialiseConstants(good.c);
  const unsigned seed = 4242;
  std::mt19937 rng(seed);
  const auto sigs = signalsFor(8000, 256);
  int refused = 0;
  for (int rep = 0; rep < 300; ++rep) {
    auto b = bytes;
    const int flips = 1 + static_cast<int>(rng() % 4);
    // Flips one bit in a byte chosen at random. One to four such flips keep most of the record
    // plausible, so that damage gets past the reader to the validator.
    for (int f = 0; f < flips; ++f) b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    ConstantsPtr c(parseConstants(b));
    // The null test has to come first: a record the reader refused gives no object to check.
    if (!c.c || !Mfcc_checkConstants(c.c, nullptr)) {
      ++refused;
      continue;
    }
    SCOPED_TRACE("seed " + std::to_string(seed) + " rep " + std::to_string(rep));
    StatePtr s(Mfcc_createState(c.c));
    ASSERT_NE(s.s, nullptr);
    stream(s.s, sigs[8].samples, 1000);  // full-scale square wave
  }
  // Guards against a test that proves nothing because no damage was ever noticed.
  EXPECT_GT(refused, 0);
}

// ---------------------------------------------------------------- whole recordings

TEST(MfccFeatures, MatchStreamingAndHandBackOneBlock) {
  const MfccParams p{10.0f, 25.0f, 16000, 26, 13, 9};
  ConstantsPtr e(Mfcc_buildConstants(&p));
  const Samples x = signalsFor(16000, 512)[5].samples;
  const StreamOut want = streamFresh(e.c, x, 0);
  for (bool withState : {false, true}) {
    SCOPED_TRACE(withState ? "given state" : "temporary state");
    StatePtr s(withState ? Mfcc_createState(e.c) : nullptr);
    // Leaves the given state used. Since the result still has to equal that of a fresh state, the
    // old mean and frame count must not leak into the recording.
    if (s.s) stream(s.s, Samples(x.begin(), x.begin() + 5000), 0);  // leaves a mean and a count behind
    std::int16_t** v = nullptr;
    std::uint32_t count = 0;
    std::uint16_t dim = 0;
    ASSERT_EQ(Mfcc_computeFeatures(s.s, e.c, 0, x.data(), static_cast<std::uint32_t>(x.size()), &v, &count, &dim), 1);
    EXPECT_EQ(dim, 39);
    ASSERT_EQ(count, want.vectors.size());
    for (std::uint32_t i = 0; i < count; ++i) {
      // The vectors lie one after another in a single block, dim values apart, and v is a separate
      // array of pointers into it. Two frees therefore release everything.
      EXPECT_EQ(v[i], v[0] + std::size_t{i} * dim);
      EXPECT_EQ(std::vector<std::int16_t>(v[i], v[i] + dim), want.vectors[i]) << i;
    }
    EXPECT_GE(DBMemSize(v[0]), std::uint64_t{count} * dim * 2);
    // v[0] is the start of the block, so it has to be freed while v can still be read.
    DBFree(v[0]);
    DBFree(v);
    if (s.s) {
      EXPECT_EQ(s.s->frames, 0u);
      for (int q = 0; q < 13; ++q) EXPECT_EQ(s.s->mean[q], 0);
    }
  }
}

TEST(MfccFeatures, PrimingAdaptsTheMeanToTheRecording) {
  const MfccParams p{10.0f, 25.0f, 8000, 20, 13, 5};
  ConstantsPtr e(Mfcc_buildConstants(&p));
  const Samples x = signalsFor(8000, 256)[5].samples;
  const std::uint32_t n = static_cast<std::uint32_t>(x.size());
  std::int16_t** v = nullptr;
  std::uint32_t count = 0;
  std::uint16_t dim = 0;
  // The third argument, 1, asks for priming: the recording is first run through to settle the
  // mean, and only then analysed for output.
  ASSERT_EQ(Mfcc_computeFeatures(nullptr, e.c, 1, x.data(), n, &v, &count, &dim), 1);
  // The same by hand: twice through (without, then with flush), reset keeping the mean, once more.
  StatePtr s(Mfcc_createState(e.c));
  std::vector<std::vector<std::int16_t>> scratch(200, std::vector<std::int16_t>(39));
  std::vector<std::int16_t*> ptrs;
  for (auto& r : scratch) ptrs.push_back(r.data());
  // The two passes form one continuous stream: the second starts from the samples the first left
  // buffered, and only the second flushes. Their vectors are thrown away, and what counts is the
  // mean they leave in the state.
  Mfcc_processSamples(s.s, x.data(), n, ptrs.data(), 200, nullptr, 0);
  Mfcc_processSamples(s.s, x.data(), n, ptrs.data(), 200, nullptr, 1);
  Mfcc_resetState(s.s, 0);
  const StreamOut want = stream(s.s, x, 0);
  ASSERT_EQ(count, want.vectors.size());
  for (std::uint32_t i = 0; i < count; ++i) EXPECT_EQ(std::vector<std::int16_t>(v[i], v[i] + dim), want.vectors[i]) << i;
  // Priming changed the early vectors (the mean did not start at zero).
  const StreamOut plain = streamFresh(e.c, x, 0);
  EXPECT_NE(std::vector<std::int16_t>(v[0], v[0] + dim), plain.vectors[0]);
  DBFree(v[0]);
  DBFree(v);
}

TEST(MfccFeatures, FailuresAndEmptyResultsAreReported) {
  const MfccParams p{10.0f, 25.0f, 16000, 26, 13, 9};
  ConstantsPtr e(Mfcc_buildConstants(&p));
  // 450 samples hold one 400-sample frame. Its vector needs four later frames or a flush, so the
  // first priming pass, which does not flush, produces none and the primed call below fails.
  const Samples x(450, 300);  // one frame: none before the flush
  std::int16_t** v = nullptr;
  std::uint32_t count = 9;
  std::uint16_t dim = 0;
  kvrtest::LogCapture log;
  EXPECT_EQ(Mfcc_computeFeatures(nullptr, nullptr, 0, x.data(), 450, &v, &count, &dim), 0);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"Error: featObC is NULL\n"});
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].priority, kLogInfo);
  EXPECT_EQ(log.lines()[0].tag, "ZUZER");
  log.clear();
  EXPECT_EQ(Mfcc_computeFeatures(nullptr, e.c, 1, x.data(), 450, &v, &count, &dim), 0);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"Error: no frames of data were generated\n"});
  log.clear();
  // Without priming the one frame gives one vector; shorter than a window gives none, successfully.
  ASSERT_EQ(Mfcc_computeFeatures(nullptr, e.c, 0, x.data(), 450, &v, &count, &dim), 1);
  EXPECT_EQ(count, 1u);
  DBFree(v[0]);
  DBFree(v);
  // Too little input is not an error: the call succeeds with no vectors, a null pointer and the
  // dimension still filled in, so there is nothing to free.
  ASSERT_EQ(Mfcc_computeFeatures(nullptr, e.c, 0, x.data(), 399, &v, &count, &dim), 1);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(dim, 39);
  EXPECT_TRUE(log.texts().empty());
  // The calls from here on pass null as the object. The void ones must simply return, and the
  // others must answer null or 0.
  Mfcc_destroyState(nullptr);
  Mfcc_destroyConstants(nullptr);
  Mfcc_resetState(nullptr, 1);
  EXPECT_EQ(Mfcc_createState(nullptr), nullptr);
  EXPECT_EQ(Mfcc_countFrames(nullptr, 100, 1), 0u);
  EXPECT_EQ(Mfcc_processSamples(nullptr, x.data(), 450, nullptr, 0, nullptr, 1), 0);
}

}  // namespace
}  // namespace kvr
