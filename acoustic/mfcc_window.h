// The front end's first pass over a frame: pre-emphasis y[n] = x[n] -
// 0.97 x[n-1] (Q15), clamped to the symmetric 16-bit range, times the window
// (Q0 x Q15 >> 16 keeps half the amplitude), read mirrored about its middle;
// then the block normalisation's shift. Vector forms (arch/) give the same
// values bit for bit; MfccWindow_pick chooses the best one the processor runs.
#pragma once

#include <cstdint>

namespace kvr {

inline constexpr std::int32_t kPreEmphasisQ15 = 31785;  // 0.97

// One sample: x[n], x[n-1] and its window value.
inline std::int32_t MfccWindow_one(std::int32_t sample, std::int32_t before, std::int32_t w) {
  std::int32_t y = sample - ((before * kPreEmphasisQ15) >> 15);
  y = y < -32767 ? -32767 : y > 32767 ? 32767 : y;
  return (y * w) >> 16;
}

// z[n] for n < L from the samples x[0 .. L-1] and the sample before x[0];
// window[n] for n < L/2 and window[L-1-n] after (window[L-1] alone when L is 1).
// Returns the largest magnitude written.
using MfccEmphasiseFn = std::int32_t (*)(const std::int16_t* x, std::int32_t before, const std::uint16_t* window,
                                         std::uint32_t L, std::int16_t* z);
// z[n] for n < L times 2^e (e > 0, wrapping to 16 bits) or shifted right by -e
// (e < 0), as int16 arithmetic does.
using MfccScaleFn = void (*)(std::int16_t* z, std::uint32_t L, int e);

struct MfccWindowKernel {
  const char* name;  // "c", "sse41", "neon"
  MfccEmphasiseFn emphasise;
  MfccScaleFn scale;
};

// The portable reference, and the scalar pieces the vector forms finish with.
std::int32_t MfccWindow_emphasise_c(const std::int16_t* x, std::int32_t before, const std::uint16_t* window,
                                    std::uint32_t L, std::int16_t* z);
void MfccWindow_scale_c(std::int16_t* z, std::uint32_t L, int e);
// The same as MfccWindow_emphasise_c for n in [from, to), with the peak so far.
std::int32_t MfccWindow_emphasiseRange(const std::int16_t* x, const std::uint16_t* window, std::uint32_t L,
                                       std::uint32_t from, std::uint32_t to, std::int16_t* z, std::int32_t peak);
void MfccWindow_scaleRange(std::int16_t* z, std::uint32_t from, std::uint32_t to, int e);
#if defined(__x86_64__)
std::int32_t MfccWindow_emphasise_sse41(const std::int16_t* x, std::int32_t before, const std::uint16_t* window,
                                        std::uint32_t L, std::int16_t* z);
void MfccWindow_scale_sse41(std::int16_t* z, std::uint32_t L, int e);
#elif defined(__aarch64__)
std::int32_t MfccWindow_emphasise_neon(const std::int16_t* x, std::int32_t before, const std::uint16_t* window,
                                       std::uint32_t L, std::int16_t* z);
void MfccWindow_scale_neon(std::int16_t* z, std::uint32_t L, int e);
#endif

// Every form this processor runs, the reference first and the best last;
// *list points at a constant table.
std::uint32_t MfccWindow_kernels(const MfccWindowKernel** list);
const MfccWindowKernel* MfccWindow_pick();

}  // namespace kvr
