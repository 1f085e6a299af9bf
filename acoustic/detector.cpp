#include "acoustic/detector.h"

#include <cmath>
#include <cstring>

#include "core/fixed.h"
#include "core/heap.h"

namespace kvr {

namespace {

constexpr std::uint16_t kOnlyRead = 65535;  // a config duration that only reads

// round(ms x 1000 / P) frames, exact in integers; false when it passes 65535 or P is 0.
bool msToFrames(std::uint32_t ms, std::uint32_t periodUs, std::uint16_t* frames) {
  if (periodUs == 0) return false;
  const std::uint64_t f = (std::uint64_t{ms} * 2000 + periodUs) / (std::uint64_t{2} * periodUs);
  if (f > 65535) return false;
  *frames = static_cast<std::uint16_t>(f);
  return true;
}

// trunc(frames x P / 1000) ms, saturated to 16 bits.
std::uint16_t framesToMs(std::uint64_t frames, std::uint32_t periodUs) {
  return satNarrow<std::uint16_t>(frames * periodUs / 1000);
}

// floor(x x 1000 + 0.5) with the product in single precision, as a 64-bit value
// for range checks (NaN gives 0; callers refuse NaN before).
std::int64_t thresholdX1000(float x) {
  const float scaled = x * 1000.0f;
  return satRound<std::int64_t>(static_cast<double>(scaled));
}

bool startThresholdFits(float x, std::uint16_t* stored) {
  if (!(x >= 0.0f)) return false;
  const std::int64_t v = thresholdX1000(x);
  if (v > 65535) return false;
  *stored = static_cast<std::uint16_t>(v);
  return true;
}

bool speechThresholdFits(float x, std::int16_t* stored) {
  if (!(x >= -2.0f)) return false;
  const std::int64_t v = thresholdX1000(x);
  if (v > 32767) return false;
  *stored = static_cast<std::int16_t>(v);
  return true;
}

// Frees the ring and builds it empty for ringLength blocks of blockSize values
// (none when either is 0). Pointers first, then the blocks, in one allocation.
void rebuildRing(ezvdet1* d) {
  DBFreeAndNull(d->ring);
  d->ringSlots = 0;
  d->ringFill = 0;
  d->ringIndex = 0;  // the old position may lie beyond a shorter ring
  if (d->ringLength == 0 || d->blockSize == 0) return;
  const std::uint64_t slots = d->ringLength;
  const std::uint64_t bytes = slots * sizeof(std::int16_t*) + slots * d->blockSize * sizeof(std::int16_t);
  auto* block = static_cast<unsigned char*>(DBCalloc(bytes));
  d->ring = reinterpret_cast<std::int16_t**>(block);
  auto* data = reinterpret_cast<std::int16_t*>(block + slots * sizeof(std::int16_t*));
  for (std::uint64_t i = 0; i < slots; ++i) d->ring[i] = data + i * d->blockSize;
  d->ringSlots = d->ringLength;
}

// Running average (v + n x avg + (n + 1) / 2) / (n + 1), truncating, clamped to 16 bits.
std::int16_t runningAverage(std::int32_t v, std::int32_t avg, std::uint32_t n) {
  const std::int64_t num = std::int64_t{v} + std::int64_t{n} * avg + (std::int64_t{n} + 1) / 2;
  return sat16(num / (std::int64_t{n} + 1));
}

// Grows an average's count toward its cap: by one while count x P (before the
// increment) is below limitUs, else straight to the cap.
void growCount(std::uint16_t* count, std::uint16_t cap, std::uint32_t periodUs, std::uint32_t limitUs) {
  if (*count >= cap) return;
  if (std::uint64_t{*count} * periodUs < limitUs)
    *count = static_cast<std::uint16_t>(*count + 1);
  else
    *count = cap;
}

void updateFast(ezvdet1* d, std::int32_t v) {
  if (d->fastCount == 12)
    d->fastLevel = sat16(asr32(20 * v + 236 * std::int32_t{d->fastLevel} + 128, 8));
  else
    d->fastLevel = runningAverage(v, d->fastLevel, d->fastCount);
  growCount(&d->fastCount, d->fastLength, d->framePeriodUs, 100001);
}

void updateBackground(ezvdet1* d, std::int32_t v) {
  if (d->backgroundCount == 29)
    d->backgroundLevel = sat16(asr32(v + 31 * std::int32_t{d->backgroundLevel} + 16, 5));
  else
    d->backgroundLevel = runningAverage(v, d->backgroundLevel, d->backgroundCount);
  growCount(&d->backgroundCount, d->backgroundLength, d->framePeriodUs, 80001);
}

// The value compared with the thresholds: the levels' difference, or 1000 x
// their ratio (0 without background), clamped to 16 bits.
std::int32_t comparison(const ezvdet1* d) {
  if (d->useDifference) return sat16(std::int32_t{d->fastLevel} - d->backgroundLevel);
  if (d->backgroundLevel == 0) return 0;
  return sat16(std::int32_t{1000} * d->fastLevel / d->backgroundLevel);
}

bool isBelow(const ezvdet1* d, std::int32_t c) {
  switch (d->state) {
    case kDetSpeech: return c < d->speechThreshold;
    case kDetNoSpeech:
    case kDetCandidate:
    case kDetPossibleEnd: return c < d->startThreshold;
    default: return true;
  }
}

// One frame F of the state machine. Frame numbers are compared in 64 bits so
// sums such as S + maxSpeech cannot wrap.
void stepState(ezvdet1* d, std::uint64_t F, bool below) {
  const std::uint64_t S = d->speechStart, E = d->speechEnd;
  switch (d->state) {
    case kDetNoSpeech:
      if (!below) {
        d->speechStart = static_cast<std::uint32_t>(F);
        d->state = kDetCandidate;
      } else if (F >= std::uint64_t{d->timeoutStart} + d->noSpeechTimeout) {
        d->state = kDetTimeout;
        d->speechStart = d->speechEnd = d->timeoutStart;
      }
      break;
    case kDetCandidate:
      if (below) {
        d->speechStart = 0;
        d->state = kDetNoSpeech;
      } else if (F >= S + d->onset) {
        d->state = kDetSpeech;
      }
      break;
    case kDetSpeech:
      if (below) {
        d->speechEnd = static_cast<std::uint32_t>(F);
        d->state = kDetPossibleEnd;
      }
      break;
    case kDetPossibleEnd:
      if (!below) {
        d->state = kDetSpeech;
        d->speechEnd = 0;
      } else if (F >= E + d->trailingSilence) {
        if (E < S + d->minSpeech) {  // too short: forgotten
          d->speechStart = 0;
          d->state = kDetNoSpeech;
        } else {
          d->state = kDetEnd;
        }
      }
      break;
    default:
      break;  // final states
  }
  if ((d->state == kDetCandidate || d->state == kDetSpeech || d->state == kDetPossibleEnd) &&
      std::uint64_t{d->speechStart} + d->maxSpeech <= F + 1) {
    d->state = kDetMaxSpeech;
    d->speechEnd = static_cast<std::uint32_t>(F + 1);
  }
}

// Copies the call's blocks into the ring (nothing without a ring).
void bufferBlocks(ezvdet1* d, const std::int16_t* const* blocks, std::uint16_t n) {
  if (!d->ring || d->ringSlots == 0) return;
  if (d->ringIndex >= d->ringSlots) d->ringIndex = 0;
  const std::size_t bytes = std::size_t{d->blockSize} * sizeof(std::int16_t);
  for (std::uint16_t i = 0; i < n; ++i) {
    std::int16_t* slot = d->ring[d->ringIndex];
    if (blocks[i])
      std::memcpy(slot, blocks[i], bytes);
    else
      std::memset(slot, 0, bytes);
    d->ringIndex = static_cast<std::uint16_t>(d->ringIndex + 1 == d->ringSlots ? 0 : d->ringIndex + 1);
    if (d->ringFill < d->ringSlots) ++d->ringFill;
  }
}

void handOut(ezvdet1* d, std::uint64_t Fc, std::uint16_t n, const std::int16_t* const* blocks,
             const std::int16_t* const** outBlocks, std::uint16_t* outCounts) {
  const std::uint64_t S = d->speechStart, E = d->speechEnd;
  const std::uint64_t endOfTrail = E + d->trailingSilence;
  // Frames past E + trailingSilence are never handed out.
  const std::uint64_t trim = (S < E && endOfTrail < Fc) ? Fc - endOfTrail : 0;
  const auto own = static_cast<std::uint16_t>(n - (trim < n ? trim : n));

  if (d->delivered) {
    outBlocks[0] = blocks;
    outCounts[0] = own;
  } else if (d->state == kDetSpeech || d->state == kDetPossibleEnd || d->state == kDetEnd ||
             d->state == kDetMaxSpeech) {
    // The utterance starts a lead-in before S (less at the start of the stream).
    const std::uint64_t start = S - (d->leadIn < S ? d->leadIn : S);
    const std::int64_t before = static_cast<std::int64_t>(Fc - n) - static_cast<std::int64_t>(start);
    if (before < 0) {
      const std::uint64_t skip = static_cast<std::uint64_t>(-before);
      if (trim + skip < n) {
        outBlocks[0] = blocks + skip;
        outCounts[0] = static_cast<std::uint16_t>(n - skip - trim);
      }
    } else {
      if (d->ringIndex >= d->ringSlots) d->ringIndex = 0;
      // Only blocks the ring really holds: the newest ringFill slots.
      const std::uint64_t fromRing = static_cast<std::uint64_t>(before) < d->ringFill
                                         ? static_cast<std::uint64_t>(before) : d->ringFill;
      const std::uint16_t idx = d->ringIndex;
      if (fromRing < idx) {
        outBlocks[0] = d->ring + (idx - fromRing);
        outCounts[0] = static_cast<std::uint16_t>(fromRing);
        outBlocks[1] = blocks;
        outCounts[1] = own;
      } else {
        const auto older = static_cast<std::uint16_t>(fromRing - idx);
        if (older) {
          outBlocks[0] = d->ring + (d->ringSlots - older);
          outCounts[0] = older;
        }
        if (idx) {
          outBlocks[1] = d->ring;
          outCounts[1] = idx;
        }
        outBlocks[2] = blocks;
        outCounts[2] = own;
      }
    }
    d->delivered = 1;
  } else {
    bufferBlocks(d, blocks, n);
  }
  for (int i = 0; i < 3; ++i)
    if (outCounts[i] == 0) outBlocks[i] = nullptr;
}

}  // namespace

ezvdet1* SpeechDetector_create(std::uint16_t noSpeechTimeoutMs, std::uint16_t trailingSilenceMs,
                               std::uint16_t leadInMs, std::uint16_t maxSpeechMs, std::uint16_t onsetMs,
                               std::uint16_t minSpeechMs, std::uint16_t blockSize, std::uint16_t fastLengthMs,
                               std::uint16_t backgroundLengthMs, std::uint32_t* error, float framePeriodMs,
                               float startThreshold, float speechThreshold) {
  ezvdet1 p{};
  bool ok = minSpeechMs <= maxSpeechMs && fastLengthMs != 0 && backgroundLengthMs > fastLengthMs;
  ok = startThresholdFits(startThreshold, &p.startThreshold) && ok;
  ok = speechThresholdFits(speechThreshold, &p.speechThreshold) && ok;
  // framePeriodUs = round(ms x 1000), the product in single precision.
  const float periodUs = framePeriodMs * 1000.0f;
  if (!(periodUs >= 0.5f && periodUs < 65535.5f)) {
    ok = false;
  } else {
    p.framePeriodUs = satRound<std::uint16_t>(periodUs);
    const std::uint32_t P = p.framePeriodUs;
    ok = msToFrames(noSpeechTimeoutMs, P, &p.noSpeechTimeout) && ok;
    ok = msToFrames(trailingSilenceMs, P, &p.trailingSilence) && ok;
    ok = msToFrames(leadInMs, P, &p.leadIn) && ok;
    ok = msToFrames(maxSpeechMs, P, &p.maxSpeech) && ok;
    ok = msToFrames(onsetMs, P, &p.onset) && ok;
    ok = msToFrames(minSpeechMs, P, &p.minSpeech) && ok;
    ok = msToFrames(fastLengthMs, P, &p.fastLength) && ok;
    ok = msToFrames(backgroundLengthMs, P, &p.backgroundLength) && ok;
    ok = std::uint32_t{p.leadIn} + p.onset + 1 <= 65535 && ok;
  }
  if (!ok) {
    if (error) *error = kDetErrorParams;
    return nullptr;
  }
  auto* d = DBNew<ezvdet1>();
  *d = p;
  d->ringLength = static_cast<std::uint16_t>(p.leadIn + p.onset + 1);
  d->blockSize = blockSize;
  d->useDifference = 1;
  rebuildRing(d);
  SpeechDetector_reset(d, 0, 0);
  if (error) *error = 0;
  return d;
}

void SpeechDetector_reset(ezvdet1* d, int keepFrameCount, int keepAverages) {
  if (!d) return;
  if (keepFrameCount) {
    d->timeoutStart = d->frameCounter;
  } else {
    d->frameCounter = 0;
    d->timeoutStart = 0;
  }
  if (!keepAverages) {
    d->backgroundLevel = d->fastLevel = 0;
    d->backgroundCount = d->fastCount = 0;
  }
  d->speechStart = d->speechEnd = 0;
  d->state = kDetNoSpeech;
  d->delivered = 0;
  d->ringIndex = 0;
  d->ringFill = 0;
  d->holdOff = 0;
}

void SpeechDetector_destroy(ezvdet1* d) {
  if (!d) return;
  DBFree(d->ring);
  DBFree(d);
}

int SpeechDetector_getParam(const ezvdet1* d, int which, float* out) {
  if (!d || !out) return 0;
  switch (which) {
    case 0: *out = static_cast<float>(std::uint64_t{d->holdOff} * d->framePeriodUs / 1000); break;
    case 1: *out = d->backgroundLevel; break;
    case 2: *out = d->fastLevel; break;
    default: break;
  }
  return 0;
}

int SpeechDetector_setParam(ezvdet1* d, int which, float value) {
  if (!d) return 0;
  switch (which) {
    case 0:
      if (d->framePeriodUs != 0)
        d->holdOff = satRound<std::uint32_t>(static_cast<double>(value) * 1000.0 / d->framePeriodUs);
      return 0;
    case 1:
    case 2:
      // Levels the 16-bit field holds; negative levels are refused as well.
      if (!(value >= 0.0f && value <= 32767.0f)) return 1;
      if (which == 1) {
        d->backgroundLevel = satTrunc<std::int16_t>(value);
        d->backgroundCount = d->backgroundLength;
      } else {
        d->fastLevel = satTrunc<std::int16_t>(value);
        d->fastCount = d->fastLength;
      }
      return 0;
    default:
      return 0;
  }
}

void SpeechDetector_config(ezvdet1* d, std::uint16_t* noSpeechTimeout, std::uint16_t* trailingSilence,
                           std::uint16_t* leadIn, std::uint16_t* maxSpeech, std::uint16_t* onset,
                           std::uint16_t* minSpeech, float* startThreshold, float* speechThreshold,
                           std::uint16_t* fastLength, std::uint16_t* backgroundLength) {
  if (!d) return;
  const std::uint32_t P = d->framePeriodUs;
  auto store = [P](const std::uint16_t* ms, std::uint16_t* field) {
    std::uint16_t frames;
    if (ms && *ms != kOnlyRead && msToFrames(*ms, P, &frames)) *field = frames;
  };
  store(noSpeechTimeout, &d->noSpeechTimeout);
  store(trailingSilence, &d->trailingSilence);
  store(maxSpeech, &d->maxSpeech);
  store(minSpeech, &d->minSpeech);
  store(fastLength, &d->fastLength);
  store(backgroundLength, &d->backgroundLength);
  // Lead-in and onset only while the ring length leadIn + onset + 1 fits 16 bits.
  std::uint16_t frames;
  if (leadIn && *leadIn != kOnlyRead && msToFrames(*leadIn, P, &frames) &&
      std::uint32_t{frames} + d->onset + 1 <= 65535)
    d->leadIn = frames;
  if (onset && *onset != kOnlyRead && msToFrames(*onset, P, &frames) &&
      std::uint32_t{d->leadIn} + frames + 1 <= 65535)
    d->onset = frames;
  if (startThreshold) startThresholdFits(*startThreshold, &d->startThreshold);
  if (speechThreshold) speechThresholdFits(*speechThreshold, &d->speechThreshold);

  d->ringLength = static_cast<std::uint16_t>(d->leadIn + d->onset + 1);
  rebuildRing(d);

  if (noSpeechTimeout) *noSpeechTimeout = framesToMs(d->noSpeechTimeout, P);
  if (trailingSilence) *trailingSilence = framesToMs(d->trailingSilence, P);
  if (leadIn) *leadIn = framesToMs(d->leadIn, P);
  if (maxSpeech) *maxSpeech = framesToMs(d->maxSpeech, P);
  if (onset) *onset = framesToMs(d->onset, P);
  if (minSpeech) *minSpeech = framesToMs(d->minSpeech, P);
  if (startThreshold) *startThreshold = static_cast<float>(d->startThreshold) / 1000.0f;
  if (speechThreshold) *speechThreshold = static_cast<float>(d->speechThreshold) / 1000.0f;
  if (fastLength) *fastLength = framesToMs(d->fastLength, P);
  if (backgroundLength) *backgroundLength = framesToMs(d->backgroundLength, P);
}

std::uint8_t SpeechDetector_process(ezvdet1* d, const std::int16_t* levels, std::uint16_t n,
                                    const std::int16_t* const* blocks, const std::int16_t* const** outBlocks,
                                    std::uint16_t* outCounts) {
  const bool give = blocks && outBlocks && outCounts;
  if (give)
    for (int i = 0; i < 3; ++i) {
      outBlocks[i] = nullptr;
      outCounts[i] = 0;
    }
  if (!d) return kDetNoSpeech;
  if (n > 0 && !levels) return d->state;

  if (n > 0 && d->backgroundCount == 0 && d->fastCount == 0) {  // fresh detector
    d->backgroundLevel = levels[0];
    d->fastLevel = 0;
    d->frameCounter = d->timeoutStart = 0;
  }
  const std::uint64_t first = d->frameCounter;
  for (std::uint16_t i = 0; i < n; ++i) {
    const std::int32_t v = levels[i];
    bool heldOff = false;
    if (d->holdOff > 0) {
      --d->holdOff;
      heldOff = d->holdOff > 0;
    }
    if (!heldOff) updateFast(d, v);
    const bool below = isBelow(d, comparison(d));
    if (!heldOff) updateBackground(d, v);
    stepState(d, first + i, below);
  }
  const std::uint64_t Fc = first + n;
  d->frameCounter = static_cast<std::uint32_t>(Fc);  // wraps after 2^32 frames (over a year at 10 ms)

  if (give) handOut(d, Fc, n, blocks, outBlocks, outCounts);
  return d->state;
}

}  // namespace kvr
