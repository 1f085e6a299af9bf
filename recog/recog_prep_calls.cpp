// Starting a recogniser on audio that did not go through its own pipeline:
// priming the cepstral mean (kvrRecogPrep) and taking over the stream and
// buffers of a phrase-spotting recogniser after its spot (kvrRecogPrepSeq).
#include <cmath>
#include <cstring>

#include "acoustic/detector.h"
#include "acoustic/mfcc.h"
#include "core/bytes.h"
#include "core/heap.h"
#include "core/objects.h"
#include "core/owned.h"
#include "core/registry.h"
#include "core/ring.h"
#include "core/session.h"
#include "recog/pipeline.h"
#include "recog/recog.h"

namespace kvr {
namespace {

constexpr const char* kPrep = "kvrkvrRecogPrep failed: ";
constexpr const char* kPrepSeq = "kvrRecogPrepSeq failed: ";
constexpr double kPrepSeconds = 0.16;

int prepFailure(kvrSession_t* session, const char* call, const char* reason) {
  reportFailure(session, {call, reason});
  return 0;
}

// Runs n samples through the front end into frame buffers that are thrown away.
void runDiscarded(mfccdd_ivariable2* fe, const std::int16_t* samples, std::uint32_t n, int flush) {
  const std::uint32_t frames = Mfcc_countFrames(fe, n, flush);
  const std::uint64_t dim = 3u * std::uint64_t{fe->constants->numCep};
  auto* block = DBAllocArray<std::int16_t>(frames ? frames * dim : 1);
  auto** rows = DBAllocArray<std::int16_t*>(frames ? frames : 1);
  for (std::uint32_t i = 0; i < frames; ++i) rows[i] = block + i * dim;
  Mfcc_processSamples(fe, samples, n, rows, frames, nullptr, flush);
  DBFree(rows);
  DBFree(block);
}

// The front-end constants in their serialised form, for a byte comparison.
// An empty vector-like block (NULL, 0) with the reason in the session when a
// registry call fails.
struct Serialised {
  Owned<std::uint8_t[]> bytes;
  std::uint64_t size = 0;
};

bool serialise(kvrSession_t* session, const TypeEntry* type, const mfccdd_iconstant5* c, Serialised& out) {
  if (Obj_size(session, type, c, &out.size) != 0) return false;
  out.bytes = ownArray<std::uint8_t>(out.size ? out.size : 1);
  ByteWriter w{out.bytes.get(), static_cast<std::size_t>(out.size), 0};
  return Obj_write(session, type, c, w) == 0;
}

// 1 same features, 0 different (text written), -1 a registry call failed.
int sameFeatures(kvrSession_t* session, const RecogObject* d, const RecogObject* s) {
  const mfccdd_iconstant5* dc = d->modelInfo ? d->modelInfo->featConst : nullptr;
  const mfccdd_iconstant5* sc = s->modelInfo ? s->modelInfo->featConst : nullptr;
  if (!dc || !sc || !d->frontEnd || !s->frontEnd || d->modelInfo->featDim != s->modelInfo->featDim) return 0;
  const TypeEntry* type = nullptr;
  if (Obj_findType(session, "mfccdd/iconstant5", &type) != 0 || !type) return -1;
  Serialised a, b;
  if (!serialise(session, type, dc, a) || !serialise(session, type, sc, b)) return -1;
  return a.size == b.size && std::memcmp(a.bytes.get(), b.bytes.get(), a.size) == 0 ? 1 : 0;
}

// The destination continues the source's stream exactly: the two states run
// over byte-identical constants, so every buffer has the same length.
void copyStreamState(mfccdd_ivariable2* d, const mfccdd_ivariable2* s) {
  const mfccdd_iconstant5* c = s->constants;
  d->frames = s->frames;
  d->buffered = s->buffered;
  d->lastSample = s->lastSample;
  std::memcpy(d->sampleBuffer, s->sampleBuffer, sizeof(std::int16_t) * c->windowLength);
  std::memcpy(d->fftBuffer, s->fftBuffer, sizeof(std::int16_t) * c->fftSize);
  std::memcpy(d->logEnergies, s->logEnergies, sizeof(std::int16_t) * (c->lastFilter ? c->lastFilter : 1u));
  std::memcpy(d->mean, s->mean, sizeof(std::int16_t) * c->numCep);
  std::memcpy(d->ring[0], s->ring[0], sizeof(std::int16_t) * c->deltaWindow * c->numCep);
}

// The samples the source's audio ring holds after the spot: those from
// trunc(offset frames x samples per frame) on.
int takeAudio(kvrSession_t* session, RecogObject* d, const RecogObject* s, std::uint64_t offset) {
  const RingBuffer* audio = s->audioRing;
  const double perFrame = static_cast<double>(s->modelInfo->featConst->frameShiftMs) *
                          static_cast<double>(s->modelInfo->sampleRate) / 1000.0;
  const double skipped = std::trunc(static_cast<double>(offset) * perFrame);
  const std::uint64_t held = ringCount(audio);
  const std::uint64_t a = skipped < static_cast<double>(held) ? static_cast<std::uint64_t>(skipped) : held;
  const std::uint64_t m = held - a;
  if (m == 0) return 1;
  auto* samples = DBAllocArray<std::int16_t>(m);
  const std::uint64_t copied = ringPeekAt(samples, m * sizeof(std::int16_t), audio, a, m);
  if (copied < m) {
    DBFree(samples);
    return prepFailure(session, kPrepSeq, "failed to copy audio buffers");
  }
  keptAudioAppend(d, samples, m, 0);
  DBFree(samples);
  d->pushKeptAudio = m;
  return 1;
}

}  // namespace
}  // namespace kvr

using namespace kvr;

extern "C" {

KVR_API int kvrRecogPrep(kvrSession_t* session, kvrRecog_t* recog, uint64_t count, const int16_t* samples) {
  if (!session) return 0;
  if (!recog || !recog->frontEnd || !recog->modelInfo) return prepFailure(session, kPrep, "recog object not found");
  mfccdd_ivariable2* fe = recog->frontEnd;
  Mfcc_resetState(fe, 1);
  if (recog->detector) SpeechDetector_reset(recog->detector, 0, 0);
  if (count == 0) return 1;
  if (!samples) return prepFailure(session, kPrep, "invalid input buffer");
  const double limit = std::trunc(static_cast<double>(recog->modelInfo->sampleRate) * kPrepSeconds);
  const auto n = static_cast<std::uint32_t>(static_cast<double>(count) < limit ? static_cast<double>(count) : limit);
  if (Mfcc_countFrames(fe, n, 0) == 0) return prepFailure(session, kPrep, "Need at least 160ms of audio to prep");
  runDiscarded(fe, samples, n, 0);
  runDiscarded(fe, samples, n, 1);
  runDiscarded(fe, samples, n, 1);
  Mfcc_resetState(fe, 0);
  return 1;
}

KVR_API int kvrRecogPrepSeq(kvrSession_t* session, kvrRecog_t* dst, const kvrRecog_t* src) {
  if (!session) return 0;
  if (!dst || !src) return prepFailure(session, kPrepSeq, "recog object not found");
  if (!src->levelRing || !src->featureRing)
    return prepFailure(session, kPrepSeq,
                       "src recognizer is not configured for sequential recognition (set PS_SEQ_BUFFER > 0)");
  const RingBuffer* features = src->featureRing;
  const std::int64_t t = src->countFromSpotStart ? src->lastSpotStart : src->lastSpotEnd;
  const std::uint64_t readPos = ringReadPos(features), writePos = ringWritePos(features);
  const bool available = t >= 0 && readPos <= static_cast<std::uint64_t>(t) && static_cast<std::uint64_t>(t) <= writePos;
  if (!available && !src->tolerateMissing)
    return prepFailure(session, kPrepSeq,
                       "data for the last spot in src are not available in the buffer (increase PS_SEQ_BUFFER size?)");

  const int same = sameFeatures(session, dst, src);
  if (same < 0) {
    // The registry's own text follows the call's name.
    char reason[kSessionTextSize];
    std::memcpy(reason, session->lastError, sizeof reason);
    return prepFailure(session, kPrepSeq, reason);
  }
  if (same == 0) return prepFailure(session, kPrepSeq, "src and dst recognizers use incompatible features");

  copyStreamState(dst->frontEnd, src->frontEnd);

  const std::uint64_t n = available ? writePos - static_cast<std::uint64_t>(t) : 0;
  const std::uint64_t offset = available ? static_cast<std::uint64_t>(t) - readPos : writePos;
  dst->pendingFrames = n;
  const std::int32_t maxFrames = dst->maxFrames > 0 ? dst->maxFrames : 0;
  allocFrameBuffers(dst, static_cast<std::int32_t>(n) + maxFrames);
  const std::uint64_t dim = dst->modelInfo->featDim;
  if (n > 0) {
    const std::uint64_t levels = ringPeekAt(dst->levels, n * sizeof(std::int16_t), src->levelRing, offset, n);
    const std::uint64_t frames = ringPeekAt(dst->frameBlock, n * dim * sizeof(std::int16_t), features, offset, n);
    if (levels < n || frames < n) return prepFailure(session, kPrepSeq, "failed to copy feature buffers");
  }
  if (src->audioRing && dst->initMode >= 1 && dst->initMode <= 3 && !takeAudio(session, dst, src, offset)) return 0;
  return 1;
}

}  // extern "C"
