// Sample-rate conversion: a polyphase windowed-sinc filter in fixed point
// that turns a stream of 16-bit samples at one rate into another, buffer by
// buffer.
//
// The output rate is L/M times the input rate (both divided by their common
// divisor). Output k is the dot product of phase k mod L of the kernel (Q14,
// gain 0.8) with T input samples starting at floor(k M / L); the stream is
// preceded by T/2 zeros so that the kernel's delay is compensated, and a flush
// pads it with zeros at the end. Phase 0 is symmetric about its centre
// (T - 1) / 2, so the filter has linear phase.
//
// Which outputs a call produces depends only on how much input the stream has
// received in all, never on how that input was split into calls: after a
// flush a stream of N samples has given exactly floor(N L / M) outputs.
// Outputs beyond the 16-bit range saturate.
#pragma once

#include <cstdint>

namespace kvr {

// Most taps per phase; a rate pair needing more (a ratio above about 9.48) is refused.
inline constexpr std::uint32_t kMaxTapsPerPhase = 1536;
// Most kernel coefficients (L x T) a converter may hold: what a 65535 Hz model
// (the front end's highest rate) can need. Refused beyond it, so that rates no
// model has cannot size an impossible table.
inline constexpr std::uint64_t kMaxRateCoefficients = std::uint64_t{65535} * kMaxTapsPerPhase;

struct SampleRateConverter {
  std::uint32_t inputRate;      // Hz, the rate it was made for
  std::uint32_t up;             // L: output rate / gcd
  std::uint32_t down;           // M: input rate / gcd
  std::uint32_t tapsPerPhase;   // T, 1 .. kMaxTapsPerPhase
  std::uint32_t buffered;       // b: samples held in history
  std::uint32_t historyLength;  // H = T + 2 + max(M - L, 0)
  std::uint64_t outputCount;    // outputs since the stream started or was flushed
  std::uint64_t inputBase;      // floor(outputCount M / L): stream index of history[0]
  std::uint32_t phase;          // outputCount mod L
  std::int16_t* coefficients;   // Q14, L x T; phase p at p x T
  std::int16_t* history;        // H samples; the first `buffered` are live
};

// A converter from inputRate to outputRate (Hz), or NULL when either rate is
// 0, outputRate does not fit 32 bits, or the pair needs more than
// kMaxTapsPerPhase taps per phase or kMaxRateCoefficients coefficients.
// Free it with freeRateConverter.
SampleRateConverter* createRateConverter(std::uint64_t outputRate, std::uint32_t inputRate);

// Frees *slot (NULL is ignored) and clears it.
void freeRateConverter(SampleRateConverter** slot);

// Starts a new stream: history zeroed, T/2 leading zeros held, counters 0.
// The coefficients are kept.
void rateConverterRestart(SampleRateConverter* c);

// What a recogniser's reset does to its converter: the held samples are
// dropped (the first T history values zeroed, T/2 leading zeros held again);
// the output and input counters and the coefficients are kept.
void rateConverterRewind(SampleRateConverter* c);

// Converts n > 0 more samples of the stream. Returns a new heap array of
// *outCount samples (free with DBFree), or NULL with *outCount 0 when no
// output is ready yet.
std::int16_t* rateConverterProcess(SampleRateConverter* c, const std::int16_t* in, std::uint64_t n,
                                   std::uint64_t* outCount);

// Ends the stream: the outputs still due, computed with zeros after the held
// samples (NULL with *outCount 0 when none), then rateConverterRestart.
std::int16_t* rateConverterFlush(SampleRateConverter* c, std::uint64_t* outCount);

}  // namespace kvr
