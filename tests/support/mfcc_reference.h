// A second, deliberately plain implementation of the integer MFCC front end,
// for tests only. It shares no code with acoustic/: its own constants, its own
// tables, std::vector storage, 64-bit arithmetic with explicit clamps, and a
// closed-form view of the frame ring (padded frame indices instead of ring
// slots). The engine must agree with it bit for bit.
#pragma once

#include <cstdint>
#include <vector>

namespace kvrtest::mfccref {

struct Params {
  float shiftMs;
  float windowMs;
  std::uint32_t rate;
  std::uint32_t numFilters;
  std::uint32_t numCep;
  std::uint32_t deltaWindow;
};

struct Constants {
  long S = 0, L = 0, N = 0;        // shift, window, FFT size in samples
  long numFilters = 0, first = 0, last = 0, numCep = 0, D = 0, W = 0;
  std::vector<long> window;        // Q15, L entries
  std::vector<long> dct;           // Q8, numCep rows of K
  std::vector<long> logValues;     // Q10, 180
  std::vector<long> logThresholds; // 180
  std::vector<long> lifter;        // Q8, numCep
  std::vector<long> twiddles;      // Q8, N/4 + 1
  std::vector<long> firstBin;      // per channel k in [first, last): first FFT bin
  std::vector<long> rangeStart;    // per channel k in [first, last]: first weight index
  std::vector<long> rangeEnd;      //   and last (inclusive)
  std::vector<long> weights;       // Q15
  std::vector<long> expCorrections;  // 24
  long K() const { return last - first; }
};

Constants build(const Params& p);

struct FrameOut {
  std::vector<long> logEnergies;  // K values, channels first .. last-1
  std::vector<long> cepstra;      // numCep values
};

// One frame of L samples with the sample before it (0 for a stream's first frame).
FrameOut analyse(const Constants& c, const std::int16_t* x, long before);

struct Result {
  std::vector<std::vector<std::int16_t>> vectors;  // 3 x numCep each
  std::vector<std::int16_t> levels;
  std::vector<FrameOut> frames;
};

// A whole recording from a fresh stream (mean zero), ended with a flush.
Result run(const Constants& c, const std::vector<std::int16_t>& samples);

}  // namespace kvrtest::mfccref
