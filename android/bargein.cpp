/*
 * Opens, feeds and closes a phrase-spotting engine made of a session, a recogniser and a search.
 * BargeIn_open builds the three in that order and, as its last step, claims the caller's level
 * meter if it is free. BargeIn_pipe first adds a buffer to the meter, then pipes it, and on a spot
 * fetches the result, reports it and resets the recogniser for the next one. A failed engine call
 * ends the engine on the spot, so a caller must look at its handle again after each pipe call.
 */
#include "android/bargein.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "android/demolog.h"
#include "core/fixed.h"
#include "platform/platform.h"

namespace kvr {

namespace {

constexpr const char* kVersionText = "RiduzirAdazuZoDedavo_v0.5 RMS";

std::uint64_t handleValue(const BargeInEngineHandle* h) { return reinterpret_cast<std::uintptr_t>(h); }

// Resets the meter only for the engine that owns it; sums of a part-filled tenth of a second are
// dropped. It has to run before the handle's memory can be reused: a new engine at the same
// address would otherwise pass for the old owner.
void releaseMeter(BargeInLevelMeter* meter, const BargeInEngineHandle* h) {
  if (meter && meter->owner == handleValue(h)) *meter = kBargeInMeterInit;
}

// A failed step of BargeIn_open: everything goes, then the panic line.
BargeInEngineHandle* failOpen(const BargeInPrinter& out, BargeInEngineHandle* h, const char* label) {
  char reason[256];
  // The reason is copied out while the session still exists. An object that was not reached yet is
  // still null from the clearing in BargeIn_open.
  demoTakeError(h->session, reason);
  kvrSearchDestroy(h->search);
  kvrRecogDestroy(h->recog);
  // Kept in a local because h is freed before the session is destroyed.
  kvrSession_t* session = h->session;
  plat_sysFree(h);
  demoPrintf(out, "Panic - %s: %s\n\n", label, reason);
  kvrSessionDestroy(session);
  return nullptr;
}

// A failed pipe or result call: the engine is gone afterwards.
BargeInPipeOutcome tearDown(BargeInEngineHandle** handle, const BargeInPrinter& out, BargeInLevelMeter* meter,
                            const char* label) {
  BargeInEngineHandle* h = *handle;
  char reason[256];
  demoTakeError(h->session, reason);
  kvrSearchDestroy(h->search);
  kvrRecogDestroy(h->recog);
  demoPrintf(out, "Panic - %s: %s", label, reason);
  kvrSessionDestroy(h->session);
  releaseMeter(meter, h);
  plat_sysFree(h);
  *handle = nullptr;
  return kBargeInTornDown;
}

// Adds a buffer's sums to the meter it owns and prints the level line once
// 1600 samples are in.
void meterAdd(const BargeInPrinter& out, BargeInLevelMeter* meter, std::int32_t n, std::int32_t sum, float sumsq) {
  meter->count += n;
  meter->sum += sum;
  meter->sumsq += sumsq;
  // A buffer is added whole, so one call prints at most one line: 4000 samples give one level over
  // all 4000, not two lines and a rest.
  if (meter->count < kBargeInMeterSamples) return;
  demoPrintf(out, "Quorvel Aduio Input RMS : %d", static_cast<int>(BargeIn_level(meter->count, meter->sum, meter->sumsq)));
  meter->count = 0;
  meter->sum = 0;
  meter->sumsq = 0.0f;
}

}  // namespace

// Two samples 1000 and -1000 give sum 0 and sumsq 2000000: mean square 1000000, variance 1000000,
// 60 - 92 = -32. Silence has variance 0, counted as 1, and gives -92.
std::int32_t BargeIn_level(std::int32_t count, std::int64_t sum, float sumsq) {
  const std::int64_t mean = sum / count;
  const std::int64_t meanSquare = satTrunc<std::int32_t>(sumsq / static_cast<float>(count));
  // Float rounding in sumsq can put the mean square below the squared mean, so the difference may
  // be negative; the logarithm needs at least 1.
  std::int64_t variance = meanSquare - mean * mean;
  if (variance <= 0) variance = 1;
  return satTrunc<std::int32_t>(10.0 * std::log10(static_cast<double>(variance))) - 92;
}

BargeInEngineHandle* BargeIn_open(const BargeInPrinter& out, BargeInLevelMeter* meter, const char* modelPath,
                                  const char* searchPath) {
  demoPrintf(out, "QuorvelWakeUpEngine version : %s", kVersionText);
  const char* paths[] = {modelPath, searchPath};
  // Both paths are checked before anything is allocated, so these returns have nothing to give
  // back.
  for (const char* p : paths) {
    if (!p) {
      demoPrintf(out, "Panic - phrasespotInit: missing file path\n\n");
      return nullptr;
    }
    // The longer progress prefix has 26 characters: 26 + 485 + the terminator = 512.
    if (std::strlen(p) > kBargeInLongestPath) {
      demoPrintf(out, "Panic - phrasespotInit: file path longer than %zu bytes\n\n", kBargeInLongestPath);
      return nullptr;
    }
  }

  auto* h = static_cast<BargeInEngineHandle*>(plat_sysMalloc(sizeof(BargeInEngineHandle)));
  if (!h) {
    demoPrintf(out, "Panic - phrasespotInit: out of memory\n\n");
    return nullptr;
  }
  *h = {};
  h->session = kvrSessionCreate();
  if (!h->session) {
    plat_logPrint(kLogInfo, kDemoLogTag, "%s - %s", "kvrSessionCreate", kvrGetLastError(nullptr));
    plat_sysFree(h);
    return nullptr;
  }

  demoPrintf(out, "Loading recognizer: %s", modelPath);
  h->recog = kvrRecogCreateFromFile(h->session, modelPath, kBargeInLargestBuffer, kBargeInBackoffDefault, 1);
  if (!h->recog) return failOpen(out, h, "kvrRecogCreateFromFile");

  demoPrintf(out, "Loading pre-built search: %s", searchPath);
  h->search = kvrSearchCreateFromFile(h->session, h->recog, searchPath, 1);
  if (!h->search) return failOpen(out, h, "kvrSearchCreateFromFile");

  demoPrintf(out, "Setting parameters...");
  if (!kvrPhrasespotConfigSet(h->session, h->recog, h->search, PS_DELAY, kBargeInDelayMs))
    return failOpen(out, h, "kvrPhrasespotConfigSet: delay");

  demoPrintf(out, "Initializing recognizer...");
  if (!kvrRecogInit(h->session, h->recog, h->search, kBargeInInitMode)) return failOpen(out, h, "kvrRecogInit");

  // Claimed after the last step that can fail, which is why failOpen has no meter to release.
  if (meter && meter->owner == kBargeInMeterFree) {
    *meter = kBargeInMeterInit;
    meter->owner = handleValue(h);
  }
  return h;
}

BargeInPipeOutcome BargeIn_pipe(BargeInEngineHandle** handle, const BargeInPrinter& out, BargeInLevelMeter* meter,
                                const std::int16_t* samples, std::uint64_t n, const BargeInSpotSink& spot) {
  if (!handle || !*handle) {
    demoPrintf(out, "Panic - phrasespotPipe: no engine");
    return kBargeInRefused;
  }
  if (n > kBargeInLargestBuffer) {
    demoPrintf(out, "Panic - phrasespotPipe: more than %llu samples in one buffer",
            static_cast<unsigned long long>(kBargeInLargestBuffer));
    return kBargeInRefused;
  }
  if (n > 0 && !samples) {
    demoPrintf(out, "Panic - phrasespotPipe: no samples");
    return kBargeInRefused;
  }
  BargeInEngineHandle* h = *handle;

  if (meter && meter->owner == handleValue(h)) {
    // At most 65535 samples: the sum stays within 32 bits, each square too.
    std::int32_t sum = 0;
    float sumsq = 0.0f;
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::int32_t s = samples[i];
      // The extreme is 65535 * -32768 = -2147450880, just inside the 32-bit range.
      sum += s;
      sumsq += static_cast<float>(s * s);
    }
    meterAdd(out, meter, static_cast<std::int32_t>(n), sum, sumsq);
  }

  std::uint16_t state = 0;
  if (!kvrRecogPipe(h->session, h->recog, n, samples, kBargeInPipeMode, &state))
    return tearDown(handle, out, meter, "recogPipe");
  if (state != KVR_PIPE_RESULT) return kBargeInNothing;

  float score = 0.0f;
  char* text = nullptr;
  char* wordTimes = nullptr;
  char* secondTimes = nullptr;
  if (!kvrRecogResult(h->session, h->recog, &score, &text, &wordTimes, &secondTimes, nullptr, nullptr, nullptr,
                      nullptr))
    return tearDown(handle, out, meter, "kvrRecogResult");
  // The sink and the result line both use text that belongs to the recogniser, so the reset comes
  // after them.
  if (spot.spot) spot.spot(spot.user, text, score);
  demoPrintf(out, "***RESULT=%s score=%f", text ? text : "(null)", static_cast<double>(score));
  kvrRecogReset(h->session, h->recog);
  return kBargeInSpotted;
}

// The handle comes by value: unlike after a failed BargeIn_pipe, the caller's own pointer is not
// cleared here.
void BargeIn_close(BargeInEngineHandle* handle, const BargeInPrinter& out, BargeInLevelMeter* meter) {
  if (!handle) return;
  kvrRecogDestroy(handle->recog);
  kvrSearchDestroy(handle->search);
  kvrSessionDestroy(handle->session);
  releaseMeter(meter, handle);
  plat_sysFree(handle);
  demoPrintf(out, "Done");
}

}  // namespace kvr
