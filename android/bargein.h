// The barge-in phrase spotter: a recogniser on an acoustic-model file and a
// prebuilt phrase-spotting search, fed captured buffers in search-only mode,
// reporting each spotted phrase and, once per 1600 samples, the input level.
// The Java binding (android/jni/bargein_jni.cpp) is a thin shim over these
// calls; they know nothing of Java, so they run and are tested without a VM.
//
// Progress, result and failure lines go to the caller's printer (the binding
// hands them to `disp`). The handle and everything in it come from the system
// allocator and the public calls; the engine keeps no state of its own: the
// level meter is the caller's, shared by all engines it opens.
#pragma once

#include <cstdint>

#include "android/demoprint.h"
#include "kvr.h"

namespace kvr {

// Receives one finished line of text.
using BargeInPrinter = DemoPrinter;

// One open engine. It owns all three objects.
struct BargeInEngineHandle {
  kvrSession_t* session;
  kvrRecog_t* recog;
  kvrSearch_t* search;
};

// The input-level meter. One engine at a time owns it (the first opened while
// it is free); the others run without a meter.
struct BargeInLevelMeter {
  std::uint64_t owner;  // the owning handle's address; kBargeInMeterFree when free
  std::int32_t count;   // samples accumulated
  // Sum of those samples. 64 bits: up to 1599 + 65535 full-scale samples are
  // summed before a level line, which a 32-bit sum cannot hold.
  std::int64_t sum;
  float sumsq;          // sum of their squares
};
inline constexpr std::uint64_t kBargeInMeterFree = ~std::uint64_t{0};
// A meter that no engine owns.
inline constexpr BargeInLevelMeter kBargeInMeterInit = {kBargeInMeterFree, 0, 0, 0.0f};

// The engine's settings (the public calls it makes).
inline constexpr std::uint64_t kBargeInLargestBuffer = 65535;  // samples per pipe call
inline constexpr std::uint16_t kBargeInBackoffDefault = 65535;
inline constexpr float kBargeInDelayMs = 100.0f;
inline constexpr std::uint8_t kBargeInInitMode = 3;  // RECOG_KEEP_WAVE_WORD_PHONEME
inline constexpr std::uint8_t kBargeInPipeMode = 2;  // the search alone, no speech detector
// Samples per level line (a tenth of a second at 16 kHz).
inline constexpr std::int32_t kBargeInMeterSamples = 1600;
// Longest file path: the longest progress line ("Loading pre-built search: "
// and the path) must fit the 512-byte line buffer.
inline constexpr std::size_t kBargeInLongestPath = 485;

// Opens an engine: session, recogniser (model file), search (search file),
// spotting delay 100 ms, binding. Prints the progress lines; on failure the
// panic line with the failing call's label and the session's reason, and
// returns NULL with nothing left allocated (a failed session creation is only
// logged). A path longer than kBargeInLongestPath bytes, or a NULL path, is
// refused the same way. Claims `meter` when it is free (NULL: no meter).
BargeInEngineHandle* BargeIn_open(const BargeInPrinter& out, BargeInLevelMeter* meter, const char* modelPath,
                                  const char* searchPath);

// What BargeIn_pipe did.
enum BargeInPipeOutcome {
  kBargeInNothing = 0,  // no phrase spotted in this buffer
  kBargeInSpotted = 1,  // a phrase was spotted: `spot` was called, the recogniser reset
  kBargeInRefused = 2,  // the buffer was refused (panic line printed); the engine stays open
  kBargeInTornDown = 3  // a call failed: the engine is destroyed and *handle cleared
};

// Receives a spotted phrase's text (NULL when the result has none) and score.
// The text is the recogniser's and stays valid only during the call.
struct BargeInSpotSink {
  void (*spot)(void* user, const char* text, float score);
  void* user;
};

// Pipes n samples (at most kBargeInLargestBuffer; samples may be NULL only
// when n is 0) through the engine. The samples are copied once, and the level
// sums taken in the same pass; the meter line is printed when its owner has
// accumulated at least 1600 samples. A spot prints the result line, goes to
// `spot` and resets the recogniser so that spotting goes on. A failing pipe or
// result call prints its panic line and destroys the engine: *handle becomes
// NULL and the meter is released. A NULL *handle refuses the call.
BargeInPipeOutcome BargeIn_pipe(BargeInEngineHandle** handle, const BargeInPrinter& out, BargeInLevelMeter* meter,
                                const std::int16_t* samples, std::uint64_t n, const BargeInSpotSink& spot);

// Destroys the engine (NULL: nothing is done), releases the meter when the
// engine owns it, and prints "Done".
void BargeIn_close(BargeInEngineHandle* handle, const BargeInPrinter& out, BargeInLevelMeter* meter);

// The level of a meter's accumulated samples: 10 log10(variance) - 92, the
// variance of at most 0 counting as 1. count must be positive.
std::int32_t BargeIn_level(std::int32_t count, std::int64_t sum, float sumsq);

}  // namespace kvr
