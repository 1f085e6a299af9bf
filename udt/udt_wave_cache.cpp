// Analysing one enrollment recording into its cache record: the phone string
// (from the phoneme recogniser, or the caller's), its sanitised form, the
// speech span, the cut segment's clean and noise-mixed features and its
// clipping measures. A recording already cached under its signature is not
// analysed again.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "acoustic/endpoint.h"
#include "acoustic/highpass.h"
#include "acoustic/mfcc.h"
#include "acoustic/noise_mix.h"
#include "core/heap.h"
#include "core/owned.h"
#include "core/session.h"
#include "recog/phonemerec1.h"
#include "recog/phonemerec2.h"
#include "recog/search.h"
#include "speaker/base/random.h"
#include "speaker/base/userrecords.h"
#include "speaker/features.h"
#include "speaker/pronun_quality.h"
#include "udt/udt_object.h"
#include "udt/udt_wave_cache.h"

using namespace kvr;

namespace {

constexpr const char* kCaller = "kvrCacheWaveAndPronun";
// Endpointer and phoneme-recogniser settings of the trigger's analysis:
// shortest span (ms), ratio (dB), and the version 1 lattice's noise SNR (dB).
constexpr float kMinSpanMs = 500.0f;
constexpr float kRatioDb = 18.0f;
constexpr float kLatticeSnrDb = 25.0f;
constexpr double kMarginSeconds = 0.2;  // kept around the speech span
constexpr std::int32_t kClipLevel = 32000;
constexpr double kFlatTopShare = 0.88;  // of the peak, where flat tops are looked for
constexpr double kFlatTopStep = 0.02;   // largest change, relative, along a flat top
constexpr std::uint32_t kNoiseSeed = 1867;

int fail(kvrSession_t* session, const char* reason) {
  reportFailure(session, {kCaller, " failed: ", reason});
  return 0;
}

// Settings of the user record against the object's, in the order they are reported.
const char* differingSetting(const speaker_userCache1& c, const UdtObject& u) {
  if (c.requireSilence != u.requireSilence) return "requireSilence";
  if (std::uint64_t{c.samplerate} != u.samplerate) return "samplerate";
  if (c.paramE != u.paramE) return "paramE";
  if (c.paramF != u.paramF) return "paramF";
  if (c.paramG != u.paramG) return "paramG";
  if (c.phonemeRecSearchType != static_cast<std::uint16_t>(u.phonemeRecSearchType)) return "phonemeRecSearchType";
  if (c.sanitize != static_cast<std::uint16_t>(u.sanitize)) return "sanitize";
  if (c.popThresh != u.popThresh) return "popThresh";
  if (c.dbaFilter != static_cast<std::uint16_t>(u.dbaFilter)) return "dbaFilter";
  if (c.targetSNR != u.targetSNR) return "targetSNR";
  return nullptr;
}

int compareSettings(kvrSession_t* session, const speaker_userCache1& c, const UdtObject& u) {
  const char* field = differingSetting(c, u);
  if (!field) return 1;
  reportFailure(session, {kCaller, " failed: ", "Cached parameter differs: ", field});
  return 0;
}

void recordSettings(speaker_userCache1& c, const UdtObject& u) {
  c.settingsValid = 1;
  c.requireSilence = u.requireSilence;
  c.samplerate = static_cast<std::uint32_t>(u.samplerate);
  c.paramE = u.paramE;
  c.paramF = u.paramF;
  c.paramG = u.paramG;
  c.phonemeRecSearchType = static_cast<std::uint16_t>(u.phonemeRecSearchType);
  c.sanitize = static_cast<std::uint16_t>(u.sanitize);
  c.popThresh = u.popThresh;
  c.dbaFilter = static_cast<std::uint16_t>(u.dbaFilter);
  c.targetSNR = u.targetSNR;
}

// A heap copy of a text with its length (NUL included) for a u16 field; false
// when the text is too long for it.
bool storeText(const char* text, char** out, std::uint16_t* length) {
  const std::size_t n = std::strlen(text) + 1;
  if (n > 65535) return false;
  *out = DBDupArray(text, n);
  *length = static_cast<std::uint16_t>(n);
  return true;
}

// The phone names of a result level joined by single blanks.
Owned<char[]> joinPhones(const RecogResult* result) {
  auto nameOf = [&](std::uint32_t i) {
    return result->labelText && result->labelText[i] ? result->labelText[i] : "";
  };
  std::uint64_t length = 0;
  for (std::uint32_t i = 0; i < result->count; ++i) length += (i > 0) + std::strlen(nameOf(i));
  Owned<char[]> phones = ownArray<char>(length + 1);
  char* at = phones.get();
  for (std::uint32_t i = 0; i < result->count; ++i) {
    if (i > 0) *at++ = ' ';
    const std::size_t n = std::strlen(nameOf(i));
    std::memcpy(at, nameOf(i), n);
    at += n;
  }
  return phones;
}

// The feature rows taken into a cache block (values as u16, one row per frame).
void takeFeatures(speaker_featCache1& f, std::int16_t** rows, std::uint32_t frames, std::uint16_t dim,
                  std::uint16_t* frameInfo) {
  f.numFrames = frames;
  f.featDim = dim;
  f.numValues = frames * dim;
  f.shape[0] = frames;
  f.shape[1] = dim;
  f.values = f.numValues ? DBAllocArray<std::uint16_t>(f.numValues) : nullptr;
  if (f.numValues) std::memcpy(f.values, rows[0], std::size_t{f.numValues} * sizeof(std::uint16_t));
  f.rows = frames ? DBAllocArray<std::uint16_t*>(frames) : nullptr;
  for (std::uint32_t v = 0; v < frames; ++v) f.rows[v] = f.values + std::size_t{v} * dim;
  f.numFrameInfo = frameInfo ? frames : 0;
  f.frameInfo = frameInfo;
  Mfcc_freeVectors(rows);
}

// The phone string and speech span of the recording: from the phoneme
// recogniser (no caller's phone string), or the caller's string with the
// endpointer's span. 1 done, 0 the phoneme recogniser failed.
int transcribe(UdtObject* udt, const udtEnrollment_t& e, const std::int16_t* raw,
               const std::int16_t* filtered, std::uint32_t n, Owned<char[]>* phones, std::int64_t* start,
               std::int64_t* end) {
  RecogObject* r = udt->phonemeRecog;
  const mfccdd_iconstant5* constants = r->modelInfo->featConst;
  if (e.pronun) {
    // The caller's phone string: only the span is measured.
    float params[2] = {static_cast<float>(constants->sampleRate), 0.0f};
    wave w{};
    w.numSamples = n;
    w.samples = const_cast<std::int16_t*>(udt->dbaFilter != 0 ? filtered : raw);
    w.numParams = 2;
    w.params = params;
    std::uint32_t s = 0, t = 0;
    energyEndpoint(&w, &s, &t, kMinSpanMs, kRatioDb, udt->popThresh);
    *start = s;
    *end = t;
    phones->reset(dupText(e.pronun));
    return 1;
  }
  const std::int16_t* audio = udt->dbaFilter == 1 ? filtered : raw;
  const bool filterFlag = udt->dbaFilter == 2;
  RecogResult* result = nullptr;
  std::int32_t best = 0, norm = 0, s = 0, t = 0;
  const PhonemeSearch* ps = udt->phonemeSearch;
  int rc;
  if (ps->runtime1)
    rc = PhonemeRec1_recognizeWave(udt->phonemeRecSearchType, ps->runtime1, udt->featureObject, constants, r->runtime,
                                   r->modelInfo->net, static_cast<std::int32_t>(n), audio, filterFlag, &result, &best,
                                   &norm, &s, &t, kMinSpanMs, kRatioDb, udt->popThresh, kLatticeSnrDb);
  else
    // Version 2 gives every extra model the search's own default value.
    rc = PhonemeRec2_recognizeWave(ps->runtime2, udt->featureObject, constants, r->runtime, r->modelInfo->net,
                                   static_cast<std::int32_t>(n), audio, filterFlag, ps->extraDefaults, &result, &best,
                                   &norm, &s, &t, kMinSpanMs, kRatioDb, udt->popThresh);
  if (rc != 0 || !result) {
    freeResultRec(result);
    return 0;
  }
  *phones = joinPhones(result);
  freeResultRec(result);
  *start = s;
  *end = t;
  return 1;
}

void measureClipping(const std::int16_t* x, std::uint32_t n, std::uint32_t rate, float* ratio, float* msec) {
  std::uint32_t clipped = 0, flat = 0;
  std::int32_t peak = 0;
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::int32_t a = std::abs(std::int32_t{x[k]});
    if (a > kClipLevel) ++clipped;
    peak = std::max(peak, a);
  }
  for (std::uint32_t k = 3; k < n; ++k) {
    const std::int32_t a = std::abs(std::int32_t{x[k]});
    if (!(kFlatTopShare * peak <= a && a < kClipLevel)) continue;
    bool level = true;
    for (std::uint32_t j = 1; j <= 3 && level; ++j)
      level = std::abs(std::int32_t{x[k]} - x[k - j]) <= kFlatTopStep * a;
    if (level) ++flat;
  }
  *ratio = static_cast<float>(static_cast<double>(clipped) / n + static_cast<double>(flat) / n);
  *msec = static_cast<float>(clipped * 1000.0 / rate + flat * 1000.0 / rate);
}

// Recomputes record q of user record c from enrollment e (the checks of
// kvrCacheWaveAndPronun passed).
int recompute(kvrSession_t* session, UdtObject* udt, udtEnrollment_t& e, speaker_userCache1& c,
              speaker_enrollCache1& q, std::uint32_t signature, std::uint16_t u, std::uint16_t k) {
  // Refused before anything is stored, so the record keeps what it held.
  if (e.reserved1) return fail(session, "reserved1 parameter not NULL; Did you forget to initialize udtEnrollment_t struct?");
  const auto n = static_cast<std::uint32_t>(e.numSamples);
  const Owned<std::int16_t[]> filtered(highPassFilter(e.samples, n, static_cast<std::uint32_t>(udt->samplerate)));
  if (!filtered) return fail(session, "no high-pass filter for the sample rate");
  udtCacheFreeEnrollment(udt, u, k);
  q.audioSignature = signature;
  e.audioSignature = signature;
  recordSettings(c, *udt);
  q.filteredSamples = DBAllocArray<std::uint16_t>(n);
  std::memcpy(q.filteredSamples, filtered.get(), std::size_t{n} * sizeof(std::int16_t));
  q.numFiltered = n;

  Owned<char[]> phones;
  std::int64_t start = 0, end = 0;
  const int got = transcribe(udt, e, e.samples, filtered.get(), n, &phones, &start, &end);
  if (got <= 0) return 0;
  end = std::min<std::int64_t>(end, n);
  // No speech inside the recording: the record stays without a phone string,
  // which the check reports as a poor recording.
  if (start < 0 || start >= end) return 1;
  char* sanitized = sanitizePronun(phones.get(), udt->requireSilence, &q.vowelCount, udt->sanitize);
  const bool stored = storeText(phones.get(), &q.pronun, &q.pronunLen) &&
                      storeText(sanitized, &q.sanitizedPronun, &q.sanitizedLen);
  DBFree(sanitized);
  if (!stored) {
    udtCacheFreeEnrollment(udt, u, k);
    q.audioSignature = signature;
    return fail(session, "pronunciation too long");
  }

  const mfccdd_iconstant5* constants = udt->phonemeRecog->modelInfo->featConst;
  const double rate = constants->sampleRate;
  const double period = constants->frameShiftMs;
  const auto margin = static_cast<std::int64_t>(static_cast<double>(udt->samplerate) * kMarginSeconds);
  const std::int64_t s0 = start < margin ? 0 : start - margin;
  const std::int64_t s1 = std::min<std::int64_t>(end + margin, n);
  auto toFrames = [&](std::int64_t samples) {
    return rate > 0 && period > 0 ? static_cast<std::int32_t>(samples / rate * 1000.0 / period) : 0;
  };
  q.speechStart = static_cast<std::int32_t>(start - s0);
  q.speechEnd = static_cast<std::int32_t>(end - s0);
  q.segmentStart = 0;
  q.segmentLength = static_cast<std::int32_t>(s1 - s0);
  q.speechStartFrame = toFrames(q.speechStart);
  q.speechEndFrame = toFrames(q.speechEnd);
  q.segmentStartFrame = 0;
  q.segmentFrames = toFrames(q.segmentLength);

  const std::int16_t* segment = e.samples + s0;
  const auto length = static_cast<std::uint32_t>(q.segmentLength);
  std::int16_t** rows = nullptr;
  std::uint32_t frames = 0;
  std::uint16_t dim = 0;
  std::uint16_t* info = nullptr;
  computeWaveFeaturesAndFrameInfo(udt->featureObject, segment, length, &rows, &frames, &dim, &info);
  takeFeatures(q.cleanFeats, rows, frames, dim, info);
  const auto limit = static_cast<std::int32_t>(std::min<std::uint32_t>(frames, INT32_MAX));
  q.segmentFrames = std::min(q.segmentFrames, limit);
  q.speechEndFrame = std::min(q.speechEndFrame, limit);
  q.speechStartFrame = std::min(q.speechStartFrame, q.speechEndFrame);

  const Owned<std::int16_t[]> noise(builtinNoiseA());
  const Owned<std::int16_t[]> mixed(measureSnrAndMixNoise(
      segment, length, noise.get(), kBuiltinNoiseASamples, constants->sampleRate, nullptr, nullptr, udt->targetSNR,
      static_cast<float>(q.speechStartFrame * period), static_cast<float>(q.speechEndFrame * period)));
  rows = nullptr;
  frames = 0;
  computeWaveFeatures(udt->featureObject, constants, mixed.get(), mixed ? length : 0, &rows, &frames, &dim);
  takeFeatures(q.noisyFeats, rows, frames, dim, nullptr);

  measureClipping(segment, length, constants->sampleRate, &q.clipRatio, &q.clipMsec);
  return 1;
}

}  // namespace

namespace kvr {

std::int16_t* builtinNoiseA() {
  auto* noise = DBAllocArray<std::int16_t>(kBuiltinNoiseASamples);
  srandom_srandom* gen = srandom_create(kNoiseSeed);
  // The sum of two uniform draws: noise that peaks at 0, within -1000 .. 1000.
  for (std::uint32_t i = 0; i < kBuiltinNoiseASamples; ++i) {
    const std::int32_t a = static_cast<std::int32_t>(srandom_next(gen) % 1001);
    const std::int32_t b = static_cast<std::int32_t>(srandom_next(gen) % 1001);
    noise[i] = static_cast<std::int16_t>(a + b - 1000);
  }
  srandom_destroy(gen);
  return noise;
}

int kvrCacheWaveAndPronun(kvrSession_t* session, UdtObject* udt, kvrUser_t* users, std::uint16_t u,
                          std::uint16_t k) {
  if (!users) return fail(session, "invalid user");
  kvrUser_t& user = users[u];
  if (!user.enrollments) return fail(session, "invalid enrollment index");
  if (!udt) return fail(session, "udt object not found");
  if (user.numEnrollments == 0) return fail(session, "udt enrollment not found");
  if (k >= user.numEnrollments) return fail(session, "invalid enrollment index");
  if (!udt->phonemeSearch) return fail(session, "udt search object not found");
  if (!udt->phonemeSearch->runtime1 && !udt->phonemeSearch->runtime2)
    return fail(session, "udt phn search object not found");
  RecogObject* r = udt->phonemeRecog;
  if (!r) return fail(session, "udt recog object not found");
  if (!r->modelInfo) return fail(session, "udt recog ROM object not found");
  if (!r->modelInfo->featConst) return fail(session, "udt recog feature object not found");
  if (!r->runtime) return fail(session, "udt nnet object not found");
  if (!r->modelInfo->net) return fail(session, "udt nnet ROM object not found");
  if (!udt->featureObject) {
    udt->featureObject = Mfcc_createState(r->modelInfo->featConst);
    if (!udt->featureObject) return fail(session, "Failed to create feature object");
  }
  if (!udt->userCache || u >= udt->numCachedUsers || !udt->userCache[u] ||
      k >= udt->userCache[u]->numEnrollments)
    return fail(session, "invalid enrollment index");
  speaker_userCache1& c = *udt->userCache[u];
  speaker_enrollCache1& q = c.enrollments[k];
  udtEnrollment_t& e = user.enrollments[k];

  if (!e.samples || e.numSamples == 0) {
    // No audio: the record must be the recording's, by its signature.
    if (q.audioSignature == 0 || e.audioSignature != q.audioSignature)
      return fail(session, "No audio provided and audioSignature does not match cached data");
    return c.settingsValid ? compareSettings(session, c, *udt) : 1;
  }
  // Lengths of the cut segment are kept in signed 32 bits.
  if (e.numSamples > INT32_MAX) return fail(session, "recording too long");
  const auto signature = static_cast<std::uint32_t>(audioSignature(e.samples, e.numSamples));
  // Signature 0 marks an empty record, so only a nonzero one can match.
  if (signature != 0 && signature == q.audioSignature) {
    e.audioSignature = signature;
    return c.settingsValid ? compareSettings(session, c, *udt) : 1;
  }
  if (c.settingsValid && !compareSettings(session, c, *udt)) return 0;
  return recompute(session, udt, e, c, q, signature, u, k);
}

}  // namespace kvr
