#include "speaker/enroll_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "acoustic/endpoint.h"
#include "acoustic/mfcc.h"
#include "core/heap.h"
#include "core/owned.h"
#include "platform/platform.h"
#include "speaker/base/checkparams.h"
#include "speaker/pronun_quality.h"

namespace kvr {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kEnergyScale = 280.0f;    // zeroth cepstral value per unit of frame energy
constexpr float kNoEnergy = -10000.0f;    // peak energy of a span without frames
constexpr float kFlatTopRatio = 0.88f;    // of the peak: samples this loud may be flat-topped
constexpr float kFlatTopSlope = 0.02f;    // of |x|: largest step to the three samples before
constexpr const char* kFillerPrefixes[] = {".pau", ".garbage", ".any", ".nota"};

// Parameter and value slots.
enum Slot : std::uint32_t {
  kSlotClipLevel = 0,
  kSlotClipPercent = 1,
  kSlotClipMsec = 2,
  kSlotEnergyMin = 3,
  kSlotEnergyStdDev = 4,
  kSlotSilBeg = 5,
  kSlotSilEnd = 6,
  kSlotSnr = 7,
  kSlotScoreDiff = 8,
  kSlotPoor = 9,
  kSlotVowelDur = 11,
};

struct CheckSlot {
  std::uint32_t bit;
  Slot slot;
};
constexpr CheckSlot kValueSlots[] = {{kCheckClipPercent, kSlotClipPercent}, {kCheckClipMsec, kSlotClipMsec},
                                     {kCheckEnergyMin, kSlotEnergyMin},     {kCheckEnergyStdDev, kSlotEnergyStdDev},
                                     {kCheckSilBeg, kSlotSilBeg},           {kCheckSilEnd, kSlotSilEnd},
                                     {kCheckSnr, kSlotSnr},                 {kCheckScoreDiff, kSlotScoreDiff},
                                     {kCheckPoorRecordings, kSlotPoor},     {kCheckVowelDur, kSlotVowelDur}};

void logInfo(const char* text) { plat_logPrint(kLogInfo, kLogTag, "%s", text); }

// What the checks need of one recording, from its waveform or its cache.
struct Recording {
  float* energy = nullptr;  // owned: frame energies
  std::uint32_t frames = 0;
  bool haveClip = false;
  float clipFraction = kNaN;
  float clipMs = kNaN;
  std::int64_t endpointStart = 0;  // frames: the endpointer's speech span, used without alignments
  std::int64_t endpointEnd = 0;
  std::uint64_t samples = 0;
};

// What the caller of a check passes through to the checks.
struct CheckCall {
  const float* params;
  float* values;
  std::uint32_t mask;
  std::int16_t numAligns;
  const alignTrace* const* aligns;  // NULL without alignments
  std::int32_t firstSegOffset;
  std::int32_t scoreOffset;
  std::uint32_t* summary;
  std::int16_t capacity;
  std::uint32_t* results;
};

struct CheckRun : CheckCall {
  Recording* recs;
  std::int32_t count;       // recordings
  bool analysed;            // frame energies present
  bool clipGiven;           // clipping values present (waveforms or cache)
  float framePeriod;
  float sampleRate;
};

const char* segmentName(const alignTrace* a, std::uint32_t k) { return a->labelText ? a->labelText[k] : nullptr; }

// First and last speech segment: the last is searched from the end down to
// segment 1, falling back to segment 0. False when no segment is speech.
bool speechSegments(const alignTrace* a, std::uint32_t* first, std::uint32_t* last) {
  std::uint32_t f = 0;
  while (f < a->count && isFillerSegmentName(segmentName(a, f))) ++f;
  if (f >= a->count) {
    *first = f;
    return false;
  }
  std::uint32_t l = 0;
  for (std::uint32_t k = a->count - 1; k >= 1; --k) {
    if (!isFillerSegmentName(segmentName(a, k))) {
      l = k;
      break;
    }
  }
  *first = f;
  *last = l;
  return true;
}

void logNoWordInfo(const alignTrace* a, std::uint32_t first) {
  plat_logPrint(kLogInfo, kLogTag, "Error: no word info in model alignment list: %d >= widx=%d,N=%d\n",
                static_cast<int>(first), static_cast<int>(first), static_cast<int>(a->count));
  for (std::uint32_t k = 0; k < a->count; ++k) {
    const char* name = segmentName(a, k);
    plat_logPrint(kLogInfo, kLogTag, "%d %d %s\n", a->startFrame[k], a->endFrame[k], name ? name : "");
  }
}

bool beyondCapacity(const CheckRun& run, std::int32_t i) { return run.capacity > 0 && i >= run.capacity; }

bool capacityError(const char* format, int count, int capacity) {
  plat_logPrint(kLogInfo, kLogTag, format, count, capacity);
  return false;
}

// Mean over the segments from the first to the last speech segment (fillers
// between them included) of score / duration + offset; kNoAlignmentScore
// without such a segment.
float alignmentScore(const CheckRun& run, const alignTrace* a) {
  std::uint32_t first = 0, last = 0;
  if (!a || !speechSegments(a, &first, &last)) return kNoAlignmentScore;
  const double r = std::floor(32.0 * run.scoreOffset * std::log(1e-5) / 100.0 + 0.5);
  const double offset = std::floor(r / 32.0);
  double sum = 0.0;
  std::uint32_t used = 0;
  for (std::uint32_t k = first; k <= last; ++k) {
    const std::int32_t duration = static_cast<std::int32_t>(a->endFrame[k]) - a->startFrame[k];
    if (duration == 0) continue;
    double score = a->scores ? a->scores[k] : 0;
    if (k == 0) score -= run.firstSegOffset;
    sum += score / duration + offset;
    ++used;
  }
  return used ? static_cast<float>(sum / used) : kNoAlignmentScore;
}

// The values and flags one evaluation measures, and the speech spans (in
// frames) that the checks share.
struct Evaluation {
  explicit Evaluation(const CheckRun& r)
      : run(r),
        n(r.count),
        values(ownArray<float>(static_cast<std::uint64_t>(n) * kCheckParamCount)),
        flags(ownArray<std::uint32_t>(static_cast<std::uint64_t>(n))),
        spanStart(ownArray<std::int64_t>(static_cast<std::uint64_t>(n))),
        spanEnd(ownArray<std::int64_t>(static_cast<std::uint64_t>(n))) {
    for (std::int32_t i = 0; i < n; ++i) checkParams_clear(values.get() + i * kCheckParamCount);
  }
  const CheckRun& run;
  std::int32_t n;
  Owned<float[]> values;  // n blocks laid out like the parameter block
  Owned<std::uint32_t[]> flags;
  Owned<std::int64_t[]> spanStart, spanEnd;

  float& value(std::int32_t i, Slot s) { return values[i * kCheckParamCount + s]; }
  float threshold(Slot s) const { return run.params[s]; }
  // Sets `bit` of recording i when `when` holds.
  void flag(std::int32_t i, std::uint32_t bit, bool when) {
    if (when) flags[i] |= bit;
  }
};

// Speech spans: from the first to the last speech segment of the alignment
// (a missing alignment gives an empty span at the recording's end), or the
// endpointer's span without alignments. False (logged) for an alignment
// without speech.
bool findSpans(Evaluation& e) {
  const CheckRun& run = e.run;
  for (std::int32_t i = 0; i < e.n; ++i) {
    if (run.aligns) {
      const alignTrace* a = run.aligns[i];
      if (!a) {
        const double f = static_cast<double>(run.recs[i].samples) / (run.sampleRate * 0.001) / run.framePeriod;
        e.spanStart[i] = e.spanEnd[i] = std::isfinite(f) ? static_cast<std::int64_t>(f) : 0;
        continue;
      }
      std::uint32_t first = 0, last = 0;
      if (!speechSegments(a, &first, &last)) {
        logNoWordInfo(a, first);
        return false;
      }
      e.spanStart[i] = a->startFrame[first];
      e.spanEnd[i] = a->endFrame[last];
    } else {
      e.spanStart[i] = run.recs[i].endpointStart;
      e.spanEnd[i] = run.recs[i].endpointEnd;
    }
  }
  return true;
}

// The input a check needs.
bool withAlignments(const CheckRun& run) { return run.aligns != nullptr; }
bool withClipping(const CheckRun& run) { return run.clipGiven; }
bool withEnergies(const CheckRun& run) { return run.analysed; }

void measureVowels(Evaluation& e, std::int32_t i) {
  const alignTrace* a = e.run.aligns[i];
  double total = 0.0;
  for (std::uint32_t k = 0; a && k < a->count; ++k)
    if (beginsWithVowelName(segmentName(a, k)))
      total += (static_cast<double>(a->endFrame[k]) - a->startFrame[k]) * e.run.framePeriod;
  e.value(i, kSlotVowelDur) = static_cast<float>(total);
  e.flag(i, kCheckVowelDur, e.value(i, kSlotVowelDur) < e.threshold(kSlotVowelDur));
}

void measureClip(Evaluation& e, std::int32_t i) {
  const Recording& r = e.run.recs[i];
  if (!r.haveClip) return;
  e.value(i, kSlotClipPercent) = r.clipFraction;
  e.value(i, kSlotClipMsec) = r.clipMs;
  e.flag(i, kCheckClipPercent, r.clipFraction > e.threshold(kSlotClipPercent));
  e.flag(i, kCheckClipMsec, r.clipMs > e.threshold(kSlotClipMsec));
}

// Energy peak and spread inside the span.
void measureEnergy(Evaluation& e, std::int32_t i) {
  const Recording& r = e.run.recs[i];
  float peak = kNoEnergy;
  double sum = 0.0, squares = 0.0;
  std::int64_t used = 0;
  for (std::int64_t k = e.spanStart[i] < 0 ? 0 : e.spanStart[i]; k < e.spanEnd[i] && k < r.frames; ++k) {
    const float x = r.energy[k];
    if (x > peak) peak = x;
    sum += x;
    squares += static_cast<double>(x) * x;
    ++used;
  }
  double deviation = 1.0;
  if (used > 3) {
    const double variance = (squares - sum * sum / used) / (used - 1);
    deviation = variance > 0.0 ? std::sqrt(variance) : 0.0;
  }
  e.value(i, kSlotEnergyMin) = peak;
  e.value(i, kSlotEnergyStdDev) = static_cast<float>(deviation);
  e.flag(i, kCheckEnergyMin, peak < e.threshold(kSlotEnergyMin));
  e.flag(i, kCheckEnergyStdDev, e.value(i, kSlotEnergyStdDev) < e.threshold(kSlotEnergyStdDev));
}

// Silence before and after the span.
void measureSilence(Evaluation& e, std::int32_t i) {
  const double fp = e.run.framePeriod;
  e.value(i, kSlotSilBeg) = static_cast<float>(e.spanStart[i] * fp);
  e.value(i, kSlotSilEnd) = static_cast<float>((e.run.recs[i].frames - e.spanEnd[i]) * fp);
  e.flag(i, kCheckSilBeg, e.value(i, kSlotSilBeg) < e.threshold(kSlotSilBeg));
  e.flag(i, kCheckSilEnd, e.value(i, kSlotSilEnd) < e.threshold(kSlotSilEnd));
}

// Speech energy (span ends included) over background energy.
void measureSnr(Evaluation& e, std::int32_t i) {
  const Recording& r = e.run.recs[i];
  double speech = 0.0, background = 0.0;
  std::uint32_t speechFrames = 0, backgroundFrames = 0;
  for (std::uint32_t k = 0; k < r.frames; ++k) {
    if (k >= e.spanStart[i] && k <= e.spanEnd[i]) {
      speech += r.energy[k];
      ++speechFrames;
    } else {
      background += r.energy[k];
      ++backgroundFrames;
    }
  }
  const double meanSpeech = speechFrames ? speech / speechFrames : 0.0;
  const double meanBackground = backgroundFrames ? background / backgroundFrames : 0.0;
  e.value(i, kSlotSnr) = static_cast<float>(meanSpeech - meanBackground);
  e.flag(i, kCheckSnr, e.value(i, kSlotSnr) < e.threshold(kSlotSnr));
}

// A check that measures each recording on its own: the mask bits it serves,
// the input it needs, and the text logged (with the recording count and the
// results' capacity) for a recording past the capacity; NULL checks none.
struct RecordingCheck {
  std::uint32_t bits;
  bool (*applies)(const CheckRun& run);
  const char* capacityText;
  void (*measure)(Evaluation& e, std::int32_t i);
};

// In the order they run; a capacity failure stops the evaluation.
constexpr RecordingCheck kRecordingChecks[] = {
    {kCheckVowelDur, withAlignments, nullptr, measureVowels},
    {kCheckClipPercent | kCheckClipMsec, withClipping, "Error: %d wavs and only space allocated for %d results\n",
     measureClip},
    {kCheckEnergyMin | kCheckEnergyStdDev, withEnergies, "Error: %d wavs and only space allocated for %d results\n",
     measureEnergy},
    {kCheckSilBeg | kCheckSilEnd, withEnergies, "Error: %d alignments and only space allocated for %d results\n",
     measureSilence},
    {kCheckSnr, withEnergies, "Error: %d wav/alignments and only space allocated for %d results\n", measureSnr},
};

// Alignment scores across the recordings: poor recordings, and the spread
// between the best and the worst (flagged on the worst).
bool compareScores(Evaluation& e) {
  const CheckRun& run = e.run;
  float best = -std::numeric_limits<float>::infinity();
  float worstScore = std::numeric_limits<float>::infinity();
  std::int32_t worst = 0;
  for (std::int32_t i = 0; i < e.n; ++i) {
    const float mean = alignmentScore(run, run.aligns[i]);
    e.value(i, kSlotPoor) = mean;
    if (mean > best) best = mean;
    if (mean < worstScore) {
      worstScore = mean;
      worst = i;
    }
  }
  if (run.mask & kCheckPoorRecordings)
    for (std::int32_t i = 0; i < e.n; ++i)
      e.flag(i, kCheckPoorRecordings, e.value(i, kSlotPoor) < e.threshold(kSlotPoor));
  if (run.mask & kCheckScoreDiff) {
    for (std::int32_t i = 0; i < e.n; ++i) e.value(i, kSlotScoreDiff) = best - e.value(i, kSlotPoor);
    if (best - worstScore > e.threshold(kSlotScoreDiff)) {
      if (beyondCapacity(run, worst))
        return capacityError("Error: %d alignments and only space allocated for %d results\n", e.n, run.capacity);
      e.flags[worst] |= kCheckScoreDiff;
    }
  }
  return true;
}

// The values of the masked checks, each recording's flags and their summary.
void report(const Evaluation& e) {
  const CheckRun& run = e.run;
  for (std::int32_t i = 0; i < e.n; ++i) {
    if (run.values)
      for (const CheckSlot& c : kValueSlots)
        if (run.mask & c.bit) run.values[i * kCheckParamCount + c.slot] = e.values[i * kCheckParamCount + c.slot];
    const std::uint32_t f = e.flags[i] & run.mask;
    if (run.results && i < run.capacity) run.results[i] = f;
    if (run.summary) *run.summary |= f;
  }
}

// Runs every check of the mask that its input allows; nothing is reported
// when one fails.
bool evaluate(const CheckRun& run) {
  Evaluation e(run);
  if (!findSpans(e)) return false;
  for (const RecordingCheck& c : kRecordingChecks) {
    if (!(run.mask & c.bits) || !c.applies(run)) continue;
    for (std::int32_t i = 0; i < e.n; ++i) {
      if (c.capacityText && beyondCapacity(run, i)) return capacityError(c.capacityText, e.n, run.capacity);
      c.measure(e, i);
    }
  }
  if (run.aligns && (run.mask & (kCheckPoorRecordings | kCheckScoreDiff)) && !compareScores(e)) return false;
  report(e);
  return true;
}

// Clipped samples (beyond the clip level) and flat-topped ones (near the
// peak, below the clip level, with the three samples before within 2 %).
void measureClipping(const std::int16_t* x, std::uint32_t n, float clipLevel, float sampleRate, Recording* r) {
  if (!x || n == 0) return;
  std::uint64_t clipped = 0, flat = 0;
  std::int32_t peak = 0;
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::int32_t a = std::abs(static_cast<std::int32_t>(x[k]));
    if (x[k] > clipLevel || x[k] < -clipLevel) ++clipped;
    if (a > peak) peak = a;
  }
  const float nearPeak = kFlatTopRatio * static_cast<float>(peak);
  for (std::uint32_t k = 3; k < n; ++k) {
    const float a = static_cast<float>(std::abs(static_cast<std::int32_t>(x[k])));
    if (!(nearPeak <= a && a < clipLevel)) continue;
    const float slope = kFlatTopSlope * a;
    bool level = true;
    for (std::uint32_t d = 1; d <= 3 && level; ++d)
      level = static_cast<float>(std::abs(static_cast<std::int32_t>(x[k]) - x[k - d])) <= slope;
    if (level) ++flat;
  }
  r->haveClip = true;
  r->clipFraction = static_cast<float>(static_cast<double>(clipped) / n + static_cast<double>(flat) / n);
  r->clipMs = static_cast<float>(static_cast<double>(clipped + flat) * 1000.0 / sampleRate);
}

void releaseRecordings(Recording* recs, std::int32_t n) {
  for (std::int32_t i = 0; recs && i < n; ++i) DBFree(recs[i].energy);
  DBFree(recs);
}

// Argument checks shared by both entry points; clears the outputs.
bool checkArguments(const float* params, std::int16_t numRecordings, bool recordingsGiven, std::int16_t numAligns,
                    bool alignsGiven, std::uint32_t* summary, std::int16_t capacity, std::uint32_t* results) {
  if (!params) {
    logInfo("Error: checkRecording called with NULL parameter block\n");
    return false;
  }
  if (recordingsGiven && alignsGiven && numRecordings != numAligns) {
    logInfo("Error: must pass in same number of waveforms and alignments\n");
    plat_logPrint(kLogInfo, kLogTag, "to checkRecording; got %d wavs and %d alignments\n", numRecordings, numAligns);
    return false;
  }
  if (capacity > 0 && !results) {
    plat_logPrint(kLogInfo, kLogTag, "Error: numResult = %d, but result array is NULL. ", capacity);
    logInfo("Please allocate and pass in.\n");
    return false;
  }
  if (summary) *summary = 0;
  for (std::int16_t i = 0; i < capacity; ++i) results[i] = 0;
  return true;
}

bool analysisNeeded(std::uint32_t mask, bool alignsGiven) {
  return (mask & (kCheckEnergyMin | kCheckEnergyStdDev | kCheckSnr)) ||
         (!alignsGiven && (mask & (kCheckSilBeg | kCheckSilEnd)));
}

// Frame energies of one waveform through the state; false (logged) when the
// waveform gives no frame.
bool analyseWaveform(mfccdd_ivariable2* state, const mfccdd_iconstant5* constants, std::int32_t index,
                     const std::int16_t* samples, std::uint32_t n, Recording* r) {
  if (!samples) n = 0;
  const std::uint32_t count = Mfcc_countFrames(state, n, 1);
  if (count == 0) {
    plat_logPrint(kLogInfo, kLogTag, "Warning: no frames in waveform %d\n", index);
    Mfcc_resetState(state, 1);
    return false;
  }
  const std::uint32_t dim = 3u * constants->numCep;
  std::int16_t* block = DBAllocArray<std::int16_t>(static_cast<std::uint64_t>(count) * dim);
  std::int16_t** rows = DBAllocArray<std::int16_t*>(count);
  std::int16_t* levels = DBAllocArray<std::int16_t>(count);
  for (std::uint32_t k = 0; k < count; ++k) rows[k] = block + static_cast<std::uint64_t>(k) * dim;
  const std::int32_t made = Mfcc_processSamples(state, samples, n, rows, count, levels, 1);
  r->frames = made > 0 ? static_cast<std::uint32_t>(made) : 0;
  r->energy = DBAllocArray<float>(r->frames + 1);
  for (std::uint32_t k = 0; k < r->frames; ++k) r->energy[k] = levels[k] / kEnergyScale;
  DBFree(levels);
  DBFree(rows);
  DBFree(block);
  Mfcc_resetState(state, 1);
  return true;
}

// The endpointer's speech span of a waveform in frames; the whole waveform
// when the endpointer refuses it.
void endpointSpan(const std::int16_t* samples, std::uint32_t n, float sampleRate, std::uint16_t frameShift,
                  Recording* r) {
  r->endpointStart = 0;
  r->endpointEnd = r->frames;
  float params[2] = {sampleRate, 0.0f};
  wave w{};
  w.numSamples = n;
  w.samples = const_cast<std::int16_t*>(samples);
  w.numParams = 2;
  w.params = params;
  std::uint32_t start = 0, end = 0;
  if (!samples || !energyEndpoint(&w, &start, &end, 500.0f, 18.0f, 10.0f)) return;
  r->endpointStart = frameShift ? start / frameShift : 0;
  r->endpointEnd = frameShift ? end / frameShift : 0;
}

// Checks the arguments, gives `fill` one empty Recording per recording (and
// the run to complete: analysed, clipGiven, framePeriod, sampleRate), then
// runs the checks. `fill` returns false after logging a failure.
template <class Fill>
int runChecks(const CheckCall& call, std::int16_t numRecordings, bool recordingsGiven, Fill fill) {
  const bool alignsGiven = call.numAligns > 0 && call.aligns;
  if (!checkArguments(call.params, numRecordings, recordingsGiven, call.numAligns, alignsGiven, call.summary,
                      call.capacity, call.results))
    return 0;
  const std::int32_t n = recordingsGiven ? numRecordings : alignsGiven ? call.numAligns : 0;
  if (n == 0) return 1;
  CheckRun run{};
  static_cast<CheckCall&>(run) = call;
  if (!alignsGiven) run.aligns = nullptr;
  run.count = n;
  run.recs = DBAllocArray<Recording>(static_cast<std::uint64_t>(n));
  for (std::int32_t i = 0; i < n; ++i) run.recs[i] = Recording{};
  const bool ok = fill(run) && evaluate(run);
  releaseRecordings(run.recs, n);
  return ok ? 1 : 0;
}

}  // namespace

bool isFillerSegmentName(const char* name) {
  if (!name) return false;
  for (const char* prefix : kFillerPrefixes)
    if (std::strncmp(name, prefix, std::strlen(prefix)) == 0) return true;
  return false;
}

int checkRecording(const float* params, float* values, std::uint32_t mask, mfccdd_ivariable2* state,
                   const mfccdd_iconstant5* constants, std::int16_t numWaves, const std::int16_t* const* samples,
                   const std::uint32_t* counts, std::int16_t numAligns, const alignTrace* const* aligns,
                   std::int32_t firstSegOffset, std::int32_t scoreOffset, std::uint32_t* summary,
                   std::int16_t capacity, std::uint32_t* results, float framePeriod, float sampleRate) {
  const CheckCall call{params,      values,  mask,     numAligns, aligns, firstSegOffset,
                       scoreOffset, summary, capacity, results};
  const bool wavesGiven = numWaves > 0 && samples && counts;
  return runChecks(call, numWaves, wavesGiven, [&](CheckRun& run) {
    const std::int32_t n = run.count;
    Recording* recs = run.recs;
    run.clipGiven = wavesGiven;
    run.framePeriod = framePeriod;
    run.sampleRate = sampleRate;
    if (wavesGiven)
      for (std::int32_t i = 0; i < n; ++i) {
        recs[i].samples = samples[i] ? counts[i] : 0;
        measureClipping(samples[i], counts[i], params[kSlotClipLevel], sampleRate, &recs[i]);
      }
    const bool alignsGiven = run.aligns != nullptr;
    run.analysed = analysisNeeded(mask, alignsGiven) && wavesGiven && constants;
    if (!run.analysed) return true;
    mfccdd_ivariable2* made = nullptr;
    mfccdd_ivariable2* st = state ? state : (made = Mfcc_createState(constants));
    bool ok = st != nullptr;
    if (!ok) plat_logPrint(kLogInfo, kLogTag, "Error in imfccddInit(%p)\n", static_cast<const void*>(constants));
    for (std::int32_t i = 0; i < n && ok; ++i) {
      ok = analyseWaveform(st, constants, i, samples[i], counts[i], &recs[i]);
      if (ok && !alignsGiven) endpointSpan(samples[i], counts[i], sampleRate, constants->frameShift, &recs[i]);
    }
    Mfcc_destroyState(made);
    return ok;
  });
}

int checkRecordingResults(const speaker_enrollCache1* enrollments, std::uint16_t numEnrollments,
                          const float* params, float* values, std::uint32_t mask, const mfccdd_ivariable2* state,
                          std::int16_t numAligns, const alignTrace* const* aligns, std::int32_t firstSegOffset,
                          std::int32_t scoreOffset, std::uint32_t* summary, std::int16_t capacity,
                          std::uint32_t* results) {
  if (!state || !state->constants) return logInfo("No feature object\n"), 0;
  const CheckCall call{params,      values,  mask,     numAligns, aligns, firstSegOffset,
                       scoreOffset, summary, capacity, results};
  const auto numCached =
      static_cast<std::int16_t>(enrollments ? std::min<std::uint16_t>(numEnrollments, INT16_MAX) : 0);
  const mfccdd_iconstant5* constants = state->constants;
  return runChecks(call, numCached, numCached > 0, [&](CheckRun& run) {
    // Cached enrollments carry their frame energies and clipping values.
    run.analysed = run.clipGiven = numCached > 0;
    run.framePeriod = constants->frameShiftMs;
    run.sampleRate = static_cast<float>(constants->sampleRate);
    for (std::int32_t i = 0; i < run.count && numCached > 0; ++i) {
      const speaker_enrollCache1& e = enrollments[i];
      const speaker_featCache1& f = e.cleanFeats;
      const std::uint32_t frames = f.frameInfo ? std::min(f.numFrames, f.numFrameInfo) : 0;
      if (frames == 0) {
        plat_logPrint(kLogInfo, kLogTag, "Warning: no frames in waveform %d\n", i);
        return false;
      }
      Recording& r = run.recs[i];
      r.frames = frames;
      r.energy = DBAllocArray<float>(frames);
      for (std::uint32_t k = 0; k < frames; ++k)
        r.energy[k] = static_cast<std::int16_t>(f.frameInfo[k]) / kEnergyScale;
      r.haveClip = true;
      r.clipFraction = e.clipRatio;
      r.clipMs = e.clipMsec;
      r.samples = e.segmentLength > 0 ? static_cast<std::uint64_t>(e.segmentLength) : 0;
      const std::uint16_t shift = constants->frameShift;
      r.endpointStart = shift ? e.speechStart / shift : 0;
      r.endpointEnd = shift ? e.speechEnd / shift : 0;
    }
    return true;
  });
}

}  // namespace kvr
