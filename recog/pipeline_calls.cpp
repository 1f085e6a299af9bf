// kvrRecogPipe, kvrRecogPipeFlush and kvrRecogPipeForce, and the kept audio.
#include "recog/pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "acoustic/detector.h"
#include "acoustic/mfcc.h"
#include "core/fixed.h"
#include "core/heap.h"
#include "core/ring.h"
#include "core/session.h"
#include "recog/fastsearch.h"
#include "recog/generalsearch.h"
#include "recog/pipe_messages.h"
#include "recog/result.h"
#include "speaker/base/random.h"
#include "speaker/base/recordings.h"
#include "speaker/base/speaker_free.h"

namespace kvr {
namespace {

// Each buffer passes through argument checks, the front end, the sequential rings and the
// kept-audio ring before the detector or decoder sees its frames, and the outcome is written as a
// state code. pipeImpl runs that path and settles what a spot leaves behind: the length of its
// audio and a pending phrase recording. Flushing sends noise padding down the same path, or, in
// the paramA-off decision mode, drains the front end straight into the decoder. The state lives in
// the RecogObject, so calls on one recogniser build on each other. The order inside a call
// matters, because the rings must be filled before the kept audio grows, and the kept audio must
// be complete before a spot's end is placed in it.
constexpr std::int16_t kClipLevel = 32000;  // |sample| above this counts as clipped

// Needs modelInfo and featConst; callers test both first.
float frameShiftMs(const RecogObject* r) { return r->modelInfo->featConst->frameShiftMs; }

// The capacity comes from the size of the memory block, so no separate field has to be kept in
// step. The ring wraps at this number, not at keptAudioCap.
std::uint64_t keptSlots(const RecogObject* r) {
  return r->keptAudio ? DBMemSize(r->keptAudio) / sizeof(std::int16_t) : 0;
}

// Room for at least `needed` samples, the kept ones moved to slot 0.
void keptAudioReserve(RecogObject* r, std::uint64_t needed, bool capped) {
  const std::uint64_t slots = keptSlots(r);
  // When the block is large enough nothing moves, so the head may be anywhere and the caller still
  // has to wrap.
  if (needed <= slots) return;
  // The limit is a quarter of the 64-bit range because growth can double the slots and each sample
  // takes two bytes. Past this test slots is below `needed`, so neither product can overflow.
  if (needed > UINT64_MAX / (2 * sizeof(std::int16_t))) {
    std::fputs(capped ? pipemsg::kPipeNullRealloc2 : pipemsg::kPipeNullRealloc1, stderr);
    std::exit(0);
  }
  // Straighten the ring before resizing: the wrap point moves with the block size, and a wrapped
  // ring would end up with a gap between its two parts.
  keptAudioContiguous(r);
  // Uncapped audio grows geometrically; a capped ring is sized once.
  const std::uint64_t grown = capped ? needed : std::max(needed, slots * 2);
  r->keptAudio = static_cast<std::int16_t*>(DBRealloc(r->keptAudio, grown * sizeof(std::int16_t)));
  r->keptAudioHead = 0;
}

bool detectorFinal(std::uint8_t state) { return state >= kDetEnd; }

// Writes the F frames (and their levels) of this call into the sequential
// rings when they exist. Returns the failure text, or NULL.
const char* fillSequentialRings(RecogObject* r, const std::int16_t* samples, std::uint64_t count,
                                std::uint64_t frames) {
  if (r->audioRing) {
    if (r->pushKeptAudio) {
      // Takes the newest kept samples, and no more than exist: a request for 800 with 500 kept
      // sends 500. They go in ahead of this call's samples so that the ring stays in time order.
      const std::uint64_t n = std::min(r->pushKeptAudio, r->keptSampleCount);
      const std::int16_t* kept = keptAudioContiguous(r);
      const std::uint64_t written = kept ? ringWrite(r->audioRing, kept + (r->keptSampleCount - n), n) : 0;
      // Cleared before the result is tested, so a short write is reported once and not tried
      // again.
      r->pushKeptAudio = 0;
      if (written < n) return pipemsg::kPipeSeqKept;
    }
    if (ringWrite(r->audioRing, samples, count) < count) return pipemsg::kPipeSeqAudio;
  }
  if (frames > 0) {
    if (r->levelRing && ringWrite(r->levelRing, r->levels, frames) < frames) return pipemsg::kPipeSeqLevels;
    if (r->featureRing) {
      std::uint64_t written = 0;
      // Frames are reached through separate pointers, so they are written one by one and the total
      // is compared afterwards.
      for (std::uint64_t i = 0; i < frames; ++i) written += ringWrite(r->featureRing, r->frames[i], 1);
      if (written < frames) return pipemsg::kPipeSeqFrames;
    }
  }
  return nullptr;
}

// The detector path: the detector steps over the frames (in pieces that its
// 16-bit count can carry); in mode 3 each span it hands out is decoded.
// Returns the pipe state; *spanFrames receives the frame count of the span
// that produced a spot.
std::uint16_t runDetectorPath(RecogObject* r, std::uint64_t frames, std::uint8_t mode, bool* spot,
                              std::uint64_t* spanFrames) {
  std::uint16_t state = kPipeNoSpeech;
  std::uint64_t done = 0;
  // The body runs once even with no frames, so the state still comes from the detector. 70000
  // frames go as 65535 and then 4465, and the state of the last piece is the one returned.
  do {
    const std::uint16_t n = frames - done > 65535 ? 65535 : static_cast<std::uint16_t>(frames - done);
    const std::int16_t* const* outBlocks[3] = {nullptr, nullptr, nullptr};
    std::uint16_t outCounts[3] = {0, 0, 0};
    const std::uint8_t det = SpeechDetector_process(r->detector, r->levels + done, n, r->frames + done,
                                                    outBlocks, outCounts);
    state = pipeStateOfDetector(det);
    if (mode == kPipeModeBoth) {
      for (int i = 0; i < 3; ++i) {
        if (outCounts[i] == 0 || !outBlocks[i]) continue;
        // Decoding goes on after a spot. The flag stays set, and with several spots spanFrames
        // holds the span of the last one.
        if (recogDecodeSpan(r, outBlocks[i], outCounts[i]) == 1) {
          *spot = true;
          if (r->speaker) *spanFrames = outCounts[i];
        }
      }
    }
    done += n;
  } while (done < frames);
  return state;
}

// Returns 0 with a reported failure, else 1. Refusals before the clipping loop leave the
// recogniser as it was; later ones come after the counters, and some after the front end, have
// taken the samples, so passing the same buffer again would count it twice.
int pipeImpl(kvrSession_t* session, RecogObject* r, std::uint64_t count, const std::int16_t* samples,
             std::uint8_t mode, std::uint16_t* state) {
  if (!r) return reportFailure(session, {pipemsg::kPipeNoRecog}), 0;
  if (!state) return reportFailure(session, {pipemsg::kPipeNoState}), 0;
  if (mode > kPipeModeBoth) return reportFailure(session, {pipemsg::kPipeBadMode}), 0;
  // Empty input is a success, and it is answered before the decoder and detector are looked for.
  if (!samples || count == 0) {
    *state = kPipeNoInput;
    return 1;
  }
  const bool decoder = r->boundGeneral || r->boundFast;
  if (!decoder && mode != kPipeModeDetector && !r->pipeHook) return reportFailure(session, {pipemsg::kPipeNoSearch}), 0;
  const bool useDetector = mode == kPipeModeDetector || mode == kPipeModeBoth;
  if (useDetector) {
    if (!r->detector) return reportFailure(session, {pipemsg::kPipeNoDetector}), 0;
    // Once the detector has reached an end state, further samples are neither counted nor kept,
    // and each call repeats that end state.
    if (detectorFinal(r->detector->state)) {
      *state = pipeStateOfDetector(r->detector->state);
      return 1;
    }
  }
  // A recogniser without front end (the stub) has nothing to turn samples into.
  if (!r->modelInfo || !r->modelInfo->featConst || !r->frontEnd || !r->frames || !r->levels)
    return reportFailure(session, {pipemsg::kPipeNotInitialized}), 0;
  if (r->boundFast && r->speaker && r->speaker->bufferFrames &&
      (r->delayMs == 0 || r->delayMs == kPhrasespotDelayAsap))
    return reportFailure(session, {pipemsg::kPipeSvDelay}), 0;

  // A sample of exactly 32000 does not count; 32001 and -32001 do.
  for (std::uint64_t i = 0; i < count; ++i)
    if (samples[i] > kClipLevel || samples[i] < -kClipLevel) ++r->clippedSamples;
  // The flush starts its padding from this value, so the noise joins the signal without a jump.
  r->lastSample = samples[count - 1];
  r->sampleCount += count;

  const std::uint64_t maxFrames = r->maxFrames > 0 ? static_cast<std::uint64_t>(r->maxFrames) : 0;
  if (count > UINT32_MAX || Mfcc_countFrames(r->frontEnd, static_cast<std::uint32_t>(count), 0) > maxFrames)
    return reportFailure(session, {pipemsg::kPipeMaxBuf}), 0;
  // Frames already waiting at the front of the buffers stay there and the new ones go behind them:
  // 2 pending and 8 made give 10 to process.
  const std::uint64_t pending = r->pendingFrames;
  const std::int32_t made = Mfcc_processSamples(r->frontEnd, samples, static_cast<std::uint32_t>(count),
                                                r->frames + pending, static_cast<std::uint32_t>(maxFrames),
                                                r->levels + pending, 0);
  r->pendingFrames = 0;
  const std::uint64_t F = pending + static_cast<std::uint64_t>(made > 0 ? made : 0);

  // Must run before the kept audio takes this buffer. Otherwise a pushKeptAudio request would send
  // the new samples to the ring once as kept audio and again as fresh input.
  if (const char* failure = fillSequentialRings(r, samples, count, F))
    return reportFailure(session, {failure}), 0;

  if (r->initMode >= 1 && r->initMode <= 3) {
    const bool uncapped = !r->boundFast && !r->speaker &&
                          (useDetector || (mode == kPipeModeSearch && r->detector && r->detector->frameCounter == 0));
    if (uncapped) {
      // Here a cap of 0 means unlimited growth.
      keptAudioAppend(r, samples, count, 0);
    } else if (r->keptAudioCap != 0) {
      // A keptAudioCap of 0 means keep nothing on this branch, so it must not reach
      // keptAudioAppend, which reads 0 as no cap.
      keptAudioAppend(r, samples, count, r->keptAudioCap);
    }
  }

  if (r->boundFast && r->boundFast->frame == 0 && r->boundFast->entryScores && r->boundFast->search) {
    const FastSearch* d = r->boundFast;
    for (std::uint32_t i = 0; i < d->search->entryCount; ++i)
      if (d->entryScores[i] <= d->absFloor) return reportFailure(session, {pipemsg::kPipeAbsbeam}), 0;
  }
  const std::uint32_t nP = r->modelInfo->numPhrases;
  for (std::uint32_t i = 0; i < nP; ++i)
    if (!r->phraseSpeakers || !r->phraseSpeakers[i]) return reportFailure(session, {pipemsg::kPipeRtaIncomplete}), 0;

  bool spot = false;
  std::uint64_t spanFrames = 0;
  if (useDetector) {
    if (mode == kPipeModeBoth && !r->runtime) {
      // The detector has stepped over the frames before the refusal.
      runDetectorPath(r, F, kPipeModeDetector, &spot, &spanFrames);
      return reportFailure(session, {pipemsg::kPipeNoNetwork}), 0;
    }
    *state = runDetectorPath(r, F, mode, &spot, &spanFrames);
    // A spot overrides the detector's own state, even while speech is still going on.
    if (spot) *state = kPipeResult;
    if (mode == kPipeModeDetector) {
      r->spotAudioLength = 0;
      return 1;
    }
    r->resultState = kResultDetector;
  } else if (mode == kPipeModeSearch) {
    spot = recogDecodeSpan(r, r->frames, F) == 1;
    *state = spot ? kPipeResult : kPipeSpeech;
    // All frames of the call form the span in this mode, whereas mode 3 uses the span the detector
    // handed out.
    spanFrames = spot && r->speaker ? F : 0;
    r->resultState = kResultSearch;
  }
  // The general decoder stops at its last frame: the utterance has ended
  // there, and later frames are not decoded until the reset.
  if (mode != kPipeModeFeatures && r->boundGeneral && r->boundGeneral->frame == kGeneralLastFrame)
    *state = kPipeResult;

  // Cleared on each call that gets this far, so the length from an earlier spot does not linger.
  r->spotAudioLength = 0;
  if (spot && r->boundFast && r->speaker) {
    const double perFrame = std::round(static_cast<double>(r->modelInfo->sampleRate) * frameShiftMs(r) / 1000.0);
    // Counts back from the end of the kept audio, which already includes this buffer. At 16000 Hz
    // and a 10 ms shift a frame is 160 samples; with 48000 kept, spot index 12, a span of 20 and a
    // delay of 30, the end is 48000 - 38 x 160 = 41920.
    const double end = static_cast<double>(r->keptSampleCount) +
                       (static_cast<double>(r->svSpotFrameIndex) - static_cast<double>(spanFrames) -
                        static_cast<double>(r->svDelayFrames)) *
                           perFrame;
    // The phrase's end inside what was kept: never past it, never before it.
    r->spotAudioLength = static_cast<std::uint32_t>(std::clamp(end, 0.0, static_cast<double>(std::min<std::uint64_t>(
                                                                             r->keptSampleCount, UINT32_MAX))));
  }

  if (nP > 0 && r->rtaPendingPhrase != kNoPhrase && r->rtaPendingPhrase < nP) {
    const std::uint16_t k = r->rtaPendingPhrase;
    speaker_speaker6* spk = r->phraseSpeakers[k];
    // The segment list has to be in the speaker object before the recording is stored.
    if (r->lastAlignment) buildAlignmentRec(&spk->numModLists, &spk->modList, r->lastAlignment);
    // Subject 0 holds the phrase's recordings; the score is the alignment's, in 16 bits.
    const std::int16_t score = r->lastAlignment ? static_cast<std::int16_t>(r->lastAlignment->score) : 0;
    // On failure the phrase stays pending and its count is unchanged, so a later call that gets
    // this far tries the store again.
    if (!Speaker_storeLastRecording(spk, 0, score, 0)) return reportFailure(session, {pipemsg::kPipeStoreRecording}), 0;
    // The segment list is offered once; the next spot brings its own.
    Speaker_resetBuffers(spk);
    if (r->phraseRecordingCounts) ++r->phraseRecordingCounts[k];
    r->rtaPendingPhrase = kNoPhrase;
  }
  return 1;
}

}  // namespace

std::uint16_t pipeStateOfDetector(std::uint8_t s) {
  switch (s) {
    case 0:
    case 1:
      return kPipeNoSpeech;
    case 2:
    case 3:
      return kPipeSpeech;
    case 4:
      return kPipeResult;
    case 5:
      return kPipeTooMuchSpeech;
    case 6:
      return kPipeNonSpeech;
    case 7:
      return kPipeTimeout;
    default:
      return kPipeNoSpeech;
  }
}

void keptAudioDropOldest(RecogObject* r, std::uint64_t count) {
  if (count >= r->keptSampleCount) {
    r->keptSampleCount = 0;
    r->keptAudioHead = 0;
    return;
  }
  const std::uint64_t slots = keptSlots(r);
  // Only the head moves; the samples stay in memory until overwritten. With 1000 slots and the
  // head at 900, dropping 300 puts it at 200.
  r->keptAudioHead = slots ? (r->keptAudioHead + count) % slots : 0;
  r->keptSampleCount -= count;
}

// `samples` must not point into the kept audio, since making room can rotate or move that block.
void keptAudioAppend(RecogObject* r, const std::int16_t* samples, std::uint64_t count, std::uint64_t cap) {
  if (!samples || count == 0) return;
  if (!r->keptAudio || r->keptSampleCount == 0) r->keptAudioHead = 0;
  // With a cap of 1000, 900 kept and 300 new, 200 are dropped and the total lands on 1000.
  if (cap != 0 && r->keptSampleCount + count > cap)
    keptAudioDropOldest(r, r->keptSampleCount + count - std::min(cap, r->keptSampleCount + count));
  if (cap != 0 && count > cap) keptAudioDropOldest(r, r->keptSampleCount);
  // Comes after the dropping, so a capped ring asks for more than its cap only when one buffer
  // alone is larger.
  keptAudioReserve(r, r->keptSampleCount + count, cap != 0);
  const std::uint64_t slots = keptSlots(r);
  // The modulo relies on the reserve above having left at least one slot; `count` is at least 1
  // here.
  std::uint64_t at = (r->keptAudioHead + r->keptSampleCount) % slots;
  // The copy splits at the end of the block: with 1000 slots, 120 samples starting at slot 950 go
  // as 50 there and 70 from slot 0.
  const std::uint64_t first = std::min(count, slots - at);
  std::memcpy(r->keptAudio + at, samples, first * sizeof(std::int16_t));
  if (count > first) std::memcpy(r->keptAudio, samples + first, (count - first) * sizeof(std::int16_t));
  r->keptSampleCount += count;
}

std::int16_t* keptAudioContiguous(RecogObject* r) {
  if (!r->keptAudio || r->keptSampleCount == 0) {
    r->keptAudioHead = 0;
    return r->keptSampleCount ? r->keptAudio : nullptr;
  }
  const std::uint64_t slots = keptSlots(r);
  if (r->keptAudioHead != 0 && slots > 0) {
    // Rotates the whole block, unused slots included, so the cost follows its size, not the number
    // kept. With 5 slots and the head at 3, samples in slots 3, 4 and 0 move to 0, 1 and 2. The
    // returned pointer holds only until the next append.
    std::rotate(r->keptAudio, r->keptAudio + r->keptAudioHead % slots, r->keptAudio + slots);
    r->keptAudioHead = 0;
  }
  return r->keptAudio;
}

}  // namespace kvr

using namespace kvr;

extern "C" {

KVR_API int kvrRecogPipe(kvrSession_t* session, kvrRecog_t* recog, uint64_t count, const int16_t* samples,
                         uint8_t mode, uint16_t* state) {
  if (!session) return 0;
  return pipeImpl(session, recog, count, samples, mode, state);
}

// Drains the front end and decodes directly, so the detector, sequential rings and kept audio are
// not touched. `mode` has no effect.
KVR_API int kvrRecogPipeForce(kvrSession_t* session, kvrRecog_t* recog, uint8_t mode, uint16_t* state) {
  (void)mode;
  if (!session) return 0;
  RecogObject* r = recog;
  if (!r || !r->modelInfo || !r->modelInfo->featConst || !r->frontEnd || !r->frames)
    return reportFailure(session, {pipemsg::kForceNoRecog}), 0;
  if (!state) return reportFailure(session, {pipemsg::kForceNoState}), 0;
  const std::uint64_t maxFrames = r->maxFrames > 0 ? static_cast<std::uint64_t>(r->maxFrames) : 0;
  if (Mfcc_countFrames(r->frontEnd, 0, 1) > maxFrames) return reportFailure(session, {pipemsg::kForceMaxBuf}), 0;
  const std::int32_t made = Mfcc_processSamples(r->frontEnd, nullptr, 0, r->frames,
                                                static_cast<std::uint32_t>(maxFrames), r->levels, 1);
  const std::uint64_t F = made > 0 ? static_cast<std::uint64_t>(made) : 0;
  *state = kPipeNoSpeech;
  if (F > 0) {
    // The earlier frames are decoded under the current decision mode, and only the last one is
    // handed over as the end of input. In one span the forced decision would apply to each frame.
    if (F > 1) recogDecodeSpan(r, r->frames, F - 1);
    r->spotDecisionMode = kSpotDecideForcedEnd;
    if (recogDecodeSpan(r, r->frames + (F - 1), 1) == 1) {
      *state = kPipeResult;
      // The delay is the distance in frames from the spot's end to the decoder's present frame,
      // both counted with frameOffset: frame 500, offset 1000 and an end at 1470 give 30.
      if (r->speaker && r->lastSpotEnd >= 0 && r->boundFast)
        r->speaker->delay = static_cast<std::uint16_t>(r->boundFast->frame + r->boundFast->frameOffset -
                                                       static_cast<std::uint32_t>(r->lastSpotEnd));
    }
  }
  // Set even when no frame came out, so a later flush takes this forced route again while the mode
  // stands.
  r->spotDecisionMode = kSpotDecideParamAOff;
  Mfcc_resetState(r->frontEnd, 1);
  return 1;
}

KVR_API int kvrRecogPipeFlush(kvrSession_t* session, kvrRecog_t* recog, uint8_t mode, uint16_t* state) {
  if (!session) return 0;
  // The fixed seed makes the padding repeatable: the same last sample and length give the same
  // noise. Every path below runs on to the matching destroy.
  srandom_srandom* random = srandom_create(2);
  RecogObject* r = recog;
  int result = 0;
  if (!r || !r->modelInfo || !r->modelInfo->featConst) {
    reportFailure(session, {pipemsg::kFlushNoRecog});
  } else if (mode > kPipeModeBoth) {
    reportFailure(session, {pipemsg::kFlushBadMode});
  } else if (r->spotDecisionMode == kSpotDecideParamAOff) {
    result = kvrRecogPipeForce(session, r, mode, state);
  } else {
    const float ms = frameShiftMs(r);
    const std::uint64_t rate = r->modelInfo->sampleRate;
    // Four frame shifts, plus the decision delay for the fast decoder, with 300 ms standing in for
    // the special delay codes. At 16000 Hz and a 10 ms shift that is 640 samples, and 5440 with
    // the 300 ms added.
    std::uint64_t n = satTrunc<std::uint64_t>(4.0f * ms) * rate / 1000;
    if (r->boundFast) n += (r->delayMs >= kPhrasespotDelayAsap ? 300 : r->delayMs) * rate / 1000;
    std::int16_t* padding = n ? DBAllocArray<std::int16_t>(n) : nullptr;
    std::int32_t x = r->lastSample;
    for (std::uint64_t i = 0; i < n; ++i) {
      // A random walk in steps of at most 15 keeps the padding near the last real sample instead
      // of dropping to digital silence.
      x += static_cast<std::int32_t>(srandom_next(random) % 31) - 15;
      // Held to the clipping level itself, which is not above it, so padding never adds to
      // clippedSamples.
      x = std::clamp(x, -32000, 32000);
      padding[i] = static_cast<std::int16_t>(x);
    }
    // The padding must carry a pending phrase through the decision delay and
    // the front end's lag, often more than the frame buffers hold: it goes in
    // pieces of the buffer size the recogniser was made for, and the piece
    // that reports a result ends it. (Cut to fit one call, it would drop the
    // last phrase of a recogniser made for buffers shorter than that.)
    const std::uint64_t piece = r->bufferSamples > 0 ? r->bufferSamples : n;
    result = pipeImpl(session, r, std::min(piece, n), padding, mode, state);
    // With 5440 samples and pieces of 1600 the calls carry 1600, 1600, 1600 and 640. `result` is
    // tested before `*state` because a NULL state makes the first call fail, and the pointer must
    // then not be read.
    for (std::uint64_t at = piece; result == 1 && *state != kPipeResult && at < n; at += piece)
      result = pipeImpl(session, r, std::min(piece, n - at), padding + at, mode, state);
    DBFree(padding);
  }
  srandom_destroy(random);
  return result;
}

}  // extern "C"
