// kvrRecogResult and the utterance queries; result and timing texts; the
// segment list handed to the speaker engine.
#include "recog/result.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "acoustic/detector.h"
#include "acoustic/mfcc.h"
#include "core/heap.h"
#include "core/session.h"
#include "recog/fastsearch.h"
#include "recog/generalsearch.h"
#include "recog/phrase.h"
#include "recog/pipe_messages.h"
#include "recog/pipeline.h"
#include "speaker/base/speaker_free.h"

namespace kvr {
namespace {

// Covers a missing text array, a missing text and an empty one, so callers may use the label as a
// string once this returns true.
bool hasText(const alignTrace* level, std::uint32_t i) {
  return level->labelText && level->labelText[i] && level->labelText[i][0] != '\0';
}

// Without feature constants the shift is 0, and every time computed from it becomes 0 ms.
float frameShiftMs(const RecogObject* r) {
  return r->modelInfo && r->modelInfo->featConst ? r->modelInfo->featConst->frameShiftMs : 0.0f;
}

// A frame count in milliseconds, converted to samples and rounded.
std::int64_t framesToSamples(double frames, double periodUs, double rate) {
  // Frames times microseconds / 1000 gives milliseconds, and times rate / 1000 gives samples: 10
  // frames of 10000 us at 16000 Hz are 100 ms, or 1600 samples.
  return static_cast<std::int64_t>(std::llround(frames * periodUs / 1000.0 * rate / 1000.0));
}

// The caller's output pointers, passed around as one value. Any of them may be NULL, so they are
// written through put or after a test.
struct ResultOutputs {
  float* score;
  char** text;
  char** wordTimes;
  char** secondTimes;
  std::int16_t** recording;
  std::uint64_t* recordingLength;
  std::int16_t** speech;
  std::uint64_t* speechLength;
};

// T is deduced from both arguments, which must agree. Calls that store nullptr or a literal 0
// therefore name the type explicitly.
template <class T>
void put(T* out, T value) {
  if (out) *out = value;
}

void clearAudio(const ResultOutputs& o) {
  put<std::int16_t*>(o.recording, nullptr);
  put<std::uint64_t>(o.recordingLength, 0);
  put<std::int16_t*>(o.speech, nullptr);
  put<std::uint64_t>(o.speechLength, 0);
}

// The phrase-spotting answer: the last accepted spot.
int spotResult(RecogObject* r, const ResultOutputs& o) {
  // When the speaker object wants the result, its segment list is rebuilt from the last spot's
  // alignment on every call.
  speaker_speaker6* spk = r->speaker;
  if (spk && spk->keepResult && r->lastAlignment && r->lastAlignment->count > 0)
    buildAlignmentRec(&spk->numModLists, &spk->modList, r->lastAlignment);
  clearAudio(o);
  put<char*>(o.wordTimes, nullptr);
  put<char*>(o.secondTimes, nullptr);
  // The returned texts stay owned by the recogniser. kvrRecogReset frees the phrase text, so the
  // caller must copy what it wants to keep and free nothing.
  char* text = r->numResults > 0 && r->resultTexts ? r->resultTexts[0] : nullptr;
  put(o.text, text);
  if (text) {
    put(o.wordTimes, r->wordTimes);
    const searchfC* s = r->boundFast->search;
    // Second-level times need a names checksum on the first network as well as a mode above 1.
    // boundFast is known to exist, because kvrRecogResult takes this route only after testing it.
    const bool signature = s && s->netCount > 0 && s->namesCrcs && s->namesCrcs[0] != kNoNamesCheck;
    if (r->secondTimes && signature && r->initMode > 1) put(o.secondTimes, r->secondTimes);
  }
  // This is the spot's own score, whereas listResult hands out a ratio through the same output.
  put(o.score, r->lastScore);
  // Mode 4 keeps alignments but no audio, so it is left out. The audio is given only when both
  // pointer and length are asked for. A spot length of 0 means the whole kept recording; a spot of
  // 20000 samples with 16000 kept gives 16000.
  if (r->initMode >= 1 && r->initMode <= 3 && o.recording && o.recordingLength) {
    *o.recording = keptAudioContiguous(r);
    // The spot's end never lies past what was kept.
    const std::uint64_t spot = std::min<std::uint64_t>(r->spotAudioLength, r->keptSampleCount);
    *o.recordingLength = spot > 0 ? spot : r->keptSampleCount;
  }
  return 1;
}

// The sample at which the decoded frames of the utterance begin: 0, or, when
// the detector stepped over the utterance and found speech (and so handed out
// the frames from its lead-in on), its speech start less the lead-in.
std::uint64_t decodedAudioStart(const RecogObject* r) {
  const ezvdet1* det = r->detector;
  if (!det || det->frameCounter == 0 || det->state < kDetSpeech || det->state > kDetMaxSpeech || !r->modelInfo)
    return 0;
  const std::int64_t S = det->speechStart;
  // Speech that starts within the lead-in was decoded from the first frame, and a subtraction
  // would go negative. Otherwise a start at frame 50 with a lead-in of 20 and 10 ms frames gives
  // 30 frames, or 4800 samples at 16000 Hz.
  if (S <= det->leadIn) return 0;
  const std::int64_t from = framesToSamples(static_cast<double>(S - det->leadIn), det->framePeriodUs,
                                            static_cast<double>(r->modelInfo->sampleRate));
  return from > 0 ? static_cast<std::uint64_t>(from) : 0;
}

// The audio outputs of a general result: the kept audio and the part of it
// that holds the detected speech.
void utteranceAudio(RecogObject* r, const ResultOutputs& o) {
  // Everything is cleared first, so mode 0 and an empty speech range both leave NULL and 0 behind.
  clearAudio(o);
  if (r->initMode == 0) return;
  std::int16_t* kept = keptAudioContiguous(r);
  put(o.recording, kept);
  put(o.recordingLength, kept ? r->keptSampleCount : 0);
  const ezvdet1* det = r->detector;
  // Speech is cut out only once the detector has ended it or hit its maximum length. In every
  // other state the speech output is the whole recording.
  if (det && (det->state == kDetEnd || det->state == kDetMaxSpeech)) {
    const double P = det->framePeriodUs;
    const double R = static_cast<double>(r->modelInfo->sampleRate);
    const std::int64_t S = det->speechStart, E = det->speechEnd;
    // Without an end after the start, the range runs to the last frame counted. With start 50, end
    // 120, lead-in 20 and trailing silence 30 it covers frames 30 to 150, which at 10 ms and 16000
    // Hz are samples 4800 to 24000.
    const std::int64_t F = S < E ? E + det->trailingSilence : det->frameCounter;
    const std::int64_t from = S <= det->leadIn ? 0 : framesToSamples(static_cast<double>(S - det->leadIn), P, R);
    // The kept audio has a cap and may be shorter than the utterance, so the end is limited to
    // what is there.
    const std::int64_t to = std::min<std::int64_t>(static_cast<std::int64_t>(r->keptSampleCount),
                                                   framesToSamples(static_cast<double>(F), P, R));
    if (kept && to > from) {
      // The speech pointer lies inside the kept recording. It is no separate allocation and
      // becomes invalid together with it.
      put<std::int16_t*>(o.speech, kept + from);
      put<std::uint64_t>(o.speechLength, static_cast<std::uint64_t>(to - from));
    }
  } else {
    put(o.speech, kept);
    put(o.speechLength, kept ? r->keptSampleCount : 0);
  }
}

// One fetch of the best remaining result: word and second levels, score s
// (1/32 log units) and ratio q (Q12). Returns the word level (NULL: none).
alignTrace* fetchResult(RecogObject* r, alignTrace** second, std::int32_t* s, std::int32_t* q) {
  // The caller owns both returned levels and must release them with freeAlignmentLevel, as
  // timingOutputs does.
  alignTrace* word = nullptr;
  *second = nullptr;
  *s = 0;
  *q = 0;
  int count = 0;
  // A result hook takes precedence over any bound decoder.
  if (r->resultHook) {
    std::int16_t* kept = keptAudioContiguous(r);
    std::uint64_t n = kept ? r->keptSampleCount : 0;
    // The phoneme result counts its frames from the first decoded one, so the
    // recording it is trimmed against starts there too: a lead-in before the
    // detected speech when the detector handed the frames out.
    const std::uint64_t from = std::min(decodedAudioStart(r), n);
    if (kept) kept += from;
    n -= from;
    count = r->resultHook(r, &word, second, s, q, kept, n);
  } else if (r->boundGeneral) {
    count = static_cast<int>(GeneralSearch_getResult(r->boundGeneral, &word, second, nullptr, s, q, 2));
  } else if (r->boundFast) {
    count = FastSearch_getResult(r->boundFast, &word, second, nullptr, s, q, 2);
  }
  // A count without a word level, or a level without a count, is treated as no result. Both levels
  // are released here so that the caller never gets half a result to clean up.
  if (count <= 0 || !word) {
    freeAlignmentLevel(word);
    freeAlignmentLevel(*second);
    *second = nullptr;
    return nullptr;
  }
  return word;
}

// Takes ownership of `text`, which may be NULL. A NULL entry still counts and makes resultTexts
// non-NULL, which tells listResult that the first result has been fetched. Growing the array moves
// only the pointers.
void appendResultText(RecogObject* r, char* text) {
  const std::int32_t n = r->numResults > 0 ? r->numResults : 0;
  char** grown = DBAllocArray<char*>(static_cast<std::uint64_t>(n) + 1);
  if (r->resultTexts && n > 0) std::memcpy(grown, r->resultTexts, static_cast<std::size_t>(n) * sizeof(char*));
  DBFree(r->resultTexts);
  grown[n] = text;
  r->resultTexts = grown;
  r->numResults = static_cast<std::int16_t>(n + 1);
}

bool decodedAnything(const RecogObject* r) {
  return (r->boundGeneral && r->boundGeneral->frame > 0) || (r->boundFast && r->boundFast->frame > 0);
}

// Finishes the utterance on the first result call: what the front end still
// holds is decoded (through the detector when the pipe used it).
bool finishUtterance(kvrSession_t* session, RecogObject* r) {
  // Any other state means there is nothing to flush, either because an earlier call did it or
  // because no audio reached these stages.
  if (r->resultState != kResultDetector && r->resultState != kResultSearch) return true;
  const ezvdet1* det = r->detector;
  bool ok = true;
  // Once the detector has gone past a possible end, what the front end still holds is not decoded.
  // A pipe that fed the search directly always has its rest decoded.
  if (r->resultState == kResultSearch || !det || det->state <= kDetPossibleEnd) {
    if (!r->skipFrontEndReset && r->frontEnd && r->frames) {
      const std::uint64_t maxFrames = r->maxFrames > 0 ? static_cast<std::uint64_t>(r->maxFrames) : 0;
      // The frames are counted before any are made, because they go into a buffer of maxFrames
      // entries. Too many is an error, and nothing of the rest is decoded.
      if (Mfcc_countFrames(r->frontEnd, 0, 1) > maxFrames) {
        reportFailure(session, {pipemsg::kResultMaxBuf});
        ok = false;
      } else {
        const std::int32_t made =
            Mfcc_processSamples(r->frontEnd, nullptr, 0, r->frames, static_cast<std::uint32_t>(maxFrames), r->levels, 1);
        const std::uint64_t F = made > 0 ? static_cast<std::uint64_t>(made) : 0;
        // The last frames take the same route as the earlier ones: through the detector if the
        // pipe used it, unless it reported no speech, and straight to the decoder otherwise.
        if (F > 0 && r->resultState == kResultDetector && det && det->state != kDetNoSpeech) {
          std::uint64_t done = 0;
          while (done < F) {
            // The detector takes a 16-bit frame count, so longer runs are split: 70000 frames go
            // in as 65535 and 4465.
            const std::uint16_t n = F - done > 65535 ? 65535 : static_cast<std::uint16_t>(F - done);
            const std::int16_t* const* blocks[3] = {nullptr, nullptr, nullptr};
            std::uint16_t counts[3] = {0, 0, 0};
            SpeechDetector_process(r->detector, r->levels + done, n, r->frames + done, blocks, counts);
            // Each step can release up to three blocks of frames, which are decoded in array order
            // to keep them in sequence.
            for (int i = 0; i < 3; ++i)
              if (counts[i] > 0 && blocks[i]) recogDecodeSpan(r, blocks[i], counts[i]);
            done += n;
          }
        } else if (F > 0) {
          recogDecodeSpan(r, r->frames, F);
        }
      }
    }
  }
  // Set after a failure too, so the front end is never flushed twice. A repeated result call then
  // answers from the frames decoded before the failure.
  r->resultState = kResultDecoded;
  return ok;
}

// Consumes both levels: they are freed here whether or not times were asked for, so this has to
// come after their last use. The texts are written into the recogniser's reusable buffers, and the
// next call may move or overwrite what an earlier one returned.
void timingOutputs(RecogObject* r, const ResultOutputs& o, alignTrace* word, alignTrace* second) {
  const float ms = frameShiftMs(r);
  if (o.wordTimes) {
    *o.wordTimes = nullptr;
    if (r->initMode >= 2 && word) {
      buildTimingText(&r->wordTimes, &r->wordTimesCap, word, ms, 0, true);
      *o.wordTimes = r->wordTimes;
    }
  }
  if (o.secondTimes) {
    *o.secondTimes = nullptr;
    if (r->initMode >= 3 && second) {
      buildTimingText(&r->secondTimes, &r->secondTimesCap, second, ms, 0, true);
      *o.secondTimes = r->secondTimes;
    }
  }
  freeAlignmentLevel(word);
  freeAlignmentLevel(second);
}

// The general answer: the first call finishes the utterance and gives the
// best hypothesis, each further call the next one with a new text.
int listResult(kvrSession_t* session, RecogObject* r, const ResultOutputs& o) {
  utteranceAudio(r, o);
  // With no search bound this is a successful call with an empty answer, not an error.
  if (!r->boundGeneral && !r->boundFast && !r->pipeHook) {
    put(o.score, 0.0f);
    put<char*>(o.text, nullptr);
    put<char*>(o.wordTimes, nullptr);
    put<char*>(o.secondTimes, nullptr);
    return 1;
  }
  alignTrace *word = nullptr, *second = nullptr;
  std::int32_t s = 0, q = 0;
  int result = 1;
  // A NULL resultTexts marks the first call of an utterance, and kvrRecogReset brings it back to
  // NULL. If finishing fails, the text and score outputs are not written.
  if (!r->resultTexts) {
    if (!finishUtterance(session, r)) {
      result = 0;
    } else {
      const bool none = (!decodedAnything(r) && !r->pipeHook) || r->resultState != kResultDecoded ||
                        (r->detector && r->detector->state >= kDetMaxSpeech);
      if (!none) word = fetchResult(r, &second, &s, &q);
      if (word) {
        // With s = -6400 and q = 3072 the score is -200 and the ratio 0.75, so 0.75 is handed out
        // and secondScore becomes -150. Later calls divide that by their own score: a next
        // hypothesis at -250 gives 0.6.
        r->lastScore = static_cast<float>(s) / 32.0f;
        char* text = joinLabelTexts(word, r->phonemeSearch != nullptr);
        appendResultText(r, text);
        put(o.text, text);
        const float ratio = static_cast<float>(q) / 4096.0f;
        put(o.score, ratio);
        r->secondScore = ratio * r->lastScore;
      } else {
        // Recording the empty result keeps the next call from finishing and fetching the utterance
        // again.
        appendResultText(r, nullptr);
        put<char*>(o.text, nullptr);
        put(o.score, 0.0f);
        r->secondScore = 0.0f;
      }
    }
  } else {
    if (r->numResults < 1) return reportFailure(session, {pipemsg::kResultNoMore}), 0;
    if (!r->boundGeneral && !r->boundFast && !r->pipeHook)
      return reportFailure(session, {pipemsg::kResultNoSearch}), 0;
    // Cleared before the search for a new text, so the end of the list shows as a NULL text with a
    // return value of 1.
    put<char*>(o.text, nullptr);
    put(o.score, 0.0f);
    // Every fetch marks the path it returns, so the walk ends; the bound
    // only guards against a decoder that keeps returning the same path.
    for (std::uint32_t tries = 0; tries < 65536; ++tries) {
      word = fetchResult(r, &second, &s, &q);
      if (!word) break;
      r->lastScore = static_cast<float>(s) / 32.0f;
      char* text = joinLabelTexts(word, false);
      // Different paths can spell the same words, so a hypothesis counts as new only when its text
      // differs from all those handed out so far. NULL entries are passed over.
      bool repeated = false;
      for (std::int32_t i = 0; i < r->numResults && !repeated; ++i)
        repeated = r->resultTexts[i] && std::strcmp(r->resultTexts[i], text) == 0;
      if (repeated) {
        DBFree(text);
        freeAlignmentLevel(word);
        freeAlignmentLevel(second);
        // Both pointers must be cleared after the release, or timingOutputs would free the levels
        // a second time if the loop ends here.
        word = second = nullptr;
        // A phoneme search has one sequence per utterance and gives it again
        // on every fetch: the list ends there.
        if (r->resultHook) break;
        continue;
      }
      appendResultText(r, text);
      // Both scores are held at -30000 or above before the division, and a score of 0 gives a
      // ratio of 0 instead of a division by zero.
      r->lastScore = std::max(r->lastScore, -30000.0f);
      r->secondScore = std::max(r->secondScore, -30000.0f);
      put(o.score, r->lastScore != 0.0f ? r->secondScore / r->lastScore : 0.0f);
      put(o.text, text);
      break;
    }
  }
  timingOutputs(r, o, word, second);
  return result;
}

}  // namespace

// Two passes, the first measuring and the second copying. Each piece is counted with one
// separator, so the buffer always suffices: "turn", "", "on" with pauses counts 5 + 5 + 3 for the
// 12 characters of "turn .pau on". The caller frees the text.
char* joinLabelTexts(const alignTrace* level, bool pauseForEmpty) {
  std::uint64_t length = 0;
  const std::uint32_t n = level ? level->count : 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (hasText(level, i)) length += std::strlen(level->labelText[i]) + 1;
    else if (pauseForEmpty) length += 5;
  }
  char* out = static_cast<char*>(DBCalloc(length + 1));
  char* at = out;
  for (std::uint32_t i = 0; i < n; ++i) {
    const char* piece = hasText(level, i) ? level->labelText[i] : (pauseForEmpty ? ".pau" : nullptr);
    if (!piece) continue;
    if (at != out) *at++ = ' ';
    const std::size_t k = std::strlen(piece);
    std::memcpy(at, piece, k);
    at += k;
  }
  *at = '\0';
  return out;
}

void buildTimingText(char** text, std::uint64_t* capacity, const alignTrace* level, float frameMs,
                     std::uint32_t frameOffset, bool withScores) {
  std::uint64_t used = 0;
  // The capacity counts only while there is a buffer. Growth at least doubles it, so many short
  // lines cause few reallocations: needing 65 bytes with 64 at hand gives 192.
  auto ensure = [&](std::uint64_t need) {
    if (*text && *capacity >= need) return;
    const std::uint64_t grown = std::max<std::uint64_t>(need, *capacity * 2 + 64);
    *text = static_cast<char*>(DBRealloc(*text, grown));
    *capacity = grown;
  };
  ensure(1);
  (*text)[0] = '\0';
  const std::uint32_t n = level ? level->count : 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!hasText(level, i)) continue;
    const auto ms = [&](std::uint32_t frame) {
      // The sum is made in double, so adding the offset cannot wrap, and halves round up: frame 3
      // at 12.5 ms is 37.5 and becomes 38.
      return static_cast<int>(std::floor((static_cast<double>(frame) + frameOffset) * frameMs + 0.5));
    };
    const double value = withScores ? level->scores[i] / 4096.0 : 0.0;
    const int start = ms(level->startFrame[i]), end = ms(level->endFrame[i]);
    // The line is measured first with an empty buffer, since a label can have any length. `used`
    // leaves out the NUL, so each line overwrites the terminator of the one before.
    const int len = std::snprintf(nullptr, 0, "%i %i %s %.2f\n", start, end, level->labelText[i], value);
    if (len < 0) continue;
    ensure(used + static_cast<std::uint64_t>(len) + 1);
    std::snprintf(*text + used, static_cast<std::size_t>(len) + 1, "%i %i %s %.2f\n", start, end,
                  level->labelText[i], value);
    used += static_cast<std::uint64_t>(len);
  }
}

void buildAlignmentRec(std::uint16_t* segmentCount, speaker_modlist1** slot, const alignTrace* alignment) {
  // The old list is destroyed before the new one is built, so *slot must hold a valid list or
  // NULL. With no entries the new list has a count of 0 and no arrays, yet *segmentCount still
  // becomes 1.
  modlist_destroy(*slot);
  *slot = nullptr;
  auto* list = DBNew<speaker_modlist1>();
  const std::uint32_t n = alignment ? alignment->count : 0;
  list->numSegments = n;
  if (n > 0) {
    list->segBegin = DBAllocArray<std::uint16_t>(n);
    list->segEnd = DBAllocArray<std::uint16_t>(n);
    list->segCat = DBAllocArray<std::uint16_t>(n);
    list->segScore = DBAllocArray<float>(n);
    const std::uint16_t origin = alignment->startFrame[0];
    for (std::uint32_t i = 0; i < n; ++i) {
      // The comparison keeps the unsigned 16-bit subtraction from wrapping. With a first start at
      // frame 120, an entry from 120 to 135 becomes 0 to 15, and anything earlier becomes 0.
      list->segBegin[i] = alignment->startFrame[i] > origin ? alignment->startFrame[i] - origin : 0;
      list->segEnd[i] = alignment->endFrame[i] > origin ? alignment->endFrame[i] - origin : 0;
      list->segCat[i] = alignment->labelIndex[i];
      list->segScore[i] = static_cast<float>(alignment->scores[i]) / 32.0f;
    }
  }
  *slot = list;
  *segmentCount = 1;
}

alignTrace* copyAlignmentForSpot(const alignTrace* level) {
  // Unlike the text builders above, this needs a non-NULL level.
  alignTrace* copy = alignTrace_create(level->count, false);
  copy->score = level->score;
  for (std::uint32_t i = 0; i < level->count; ++i) {
    copy->startFrame[i] = level->startFrame[i];
    copy->endFrame[i] = level->endFrame[i];
    copy->scores[i] = level->scores[i];
    copy->labelIndex[i] = level->labelIndex[i];
    if (level->labelText && level->labelText[i]) alignTrace_setLabelText(copy, i, level->labelText[i]);
  }
  return copy;
}

}  // namespace kvr

using namespace kvr;

extern "C" {

KVR_API int kvrRecogResult(kvrSession_t* session, kvrRecog_t* recog, float* score, char** text, char** wordTimes,
                           char** secondTimes, int16_t** recording, uint64_t* recordingLength, int16_t** speech,
                           uint64_t* speechLength) {
  if (!session) return 0;
  RecogObject* r = recog;
  if (!r) return reportFailure(session, {pipemsg::kResultNoRecog}), 0;
  if (!r->runtime && !r->rtaSearchRuntime && !r->detector)
    return reportFailure(session, {pipemsg::kResultNotInitialized}), 0;
  const ResultOutputs o{score, text, wordTimes, secondTimes, recording, recordingLength, speech, speechLength};
  // A decoder with entry scores takes the phrase-spotting route, which repeats the last spot on
  // every call. All others take the list route, where each call moves on to the next hypothesis.
  if (r->boundFast && r->boundFast->entryScores) return spotResult(r, o);
  return listResult(session, r, o);
}

KVR_API int kvrRecogGetSpeechRange(kvrSession_t* session, kvrRecog_t* recog, float* start, float* end) {
  if (!session) return 0;
  const ezvdet1* det = recog ? recog->detector : nullptr;
  if (!det) return reportFailure(session, {pipemsg::kRangeNoDetector}), 0;
  float s = 0.0f, e = 0.0f;
  // Start and end both 0 mean that no speech was found, and the range is 0 to 0. Otherwise start
  // 50, end 120, lead-in 20 and trailing silence 30 at 10 ms give 300 to 1500 ms, or 1400 if only
  // 140 frames were counted.
  if (det->speechStart != 0 || det->speechEnd != 0) {
    const double P = det->framePeriodUs;
    const double S = det->speechStart, E = det->speechEnd;
    s = static_cast<float>(std::max(0.0, (S - det->leadIn) * P / 1000.0));
    const double F = S < E ? std::min(E + det->trailingSilence, static_cast<double>(det->frameCounter))
                           : static_cast<double>(det->frameCounter);
    e = static_cast<float>(F * P / 1000.0);
  }
  put(start, s);
  put(end, e);
  return 1;
}

KVR_API int kvrRecogGetClipping(kvrSession_t* session, kvrRecog_t* recog, float* percent) {
  if (!session) return 0;
  if (!recog || !recog->detector) return reportFailure(session, {pipemsg::kClippingNoDetector}), 0;
  // Before any sample has arrived the answer is 0 rather than a division by zero. 80 clipped
  // samples of 16000 give 0.5.
  const float value = recog->sampleCount == 0 ? 0.0f
                                              : static_cast<float>(recog->clippedSamples) * 100.0f /
                                                    static_cast<float>(recog->sampleCount);
  put(percent, value);
  return 1;
}

// A return of 0 stands for failure, with or without a session to hold the reason.
KVR_API uint64_t kvrRecogGetSampleRate(kvrSession_t* session, kvrRecog_t* recog) {
  if (!session) return 0;
  if (!recog || !recog->modelInfo) return reportFailure(session, {pipemsg::kRateNoRecog}), 0;
  return recog->modelInfo->sampleRate;
}

KVR_API float kvrRecogSVscore(kvrSession_t* session, kvrRecog_t* recog) {
  // Lies far below the range of 0 to 1 that adjusted scores are clamped to, so callers can tell a
  // failure from a low score.
  constexpr float kFailed = -1000.0f;
  if (!session) return kFailed;
  if (!recog) return reportFailure(session, {pipemsg::kSvNoRecog}), kFailed;
  if (!recog->boundFast) return reportFailure(session, {pipemsg::kSvNoSearch}), kFailed;
  if (!(recog->boundFast->modeFlags & kModeTracking)) return reportFailure(session, {pipemsg::kSvNotDeep}), kFailed;
  const float v = recog->svScore;
  // Without a measured SNR, or with another method, the score is returned as it is, without
  // clamping.
  if (recog->lastSnr == recog->snrUnknown || recog->svAdjustMethod != 1) return v;
  const float s = std::clamp(recog->lastSnr, 0.0f, 40.0f);
  const float* a = recog->svAdjust;
  // Low SNR side: with a[0] = 10 and a[1] = 0.01, an SNR of 5 adds 0.05. The minimum limits only
  // what is added, at 0.25; a negative slope can lower the score down to 0. A threshold of -1024
  // or less, or a slope of 0, turns this side off.
  if (a[0] > -1024.0f && a[1] != 0.0f && s <= a[0]) return std::clamp(v + std::min(a[1] * (a[0] - s), 0.25f), 0.0f, 1.0f);
  // The mirror case for high SNR, reached only when the low side did not apply. A threshold of
  // 1024 or more, or a slope of 0, turns it off.
  if (a[2] < 1024.0f && a[3] != 0.0f && s >= a[2]) return std::clamp(v + std::min((s - a[2]) * a[3], 0.25f), 0.0f, 1.0f);
  return v;
}

KVR_API int kvrRecogSdetForceDone(kvrSession_t* session, kvrRecog_t* recog) {
  if (!session) return 0;
  if (!recog) return reportFailure(session, {pipemsg::kForceDoneNoRecog}), 0;
  ezvdet1* det = recog->detector;
  if (!det) return reportFailure(session, {pipemsg::kForceDoneNoDetector}), 0;
  det->state = kDetEnd;
  // The end is set back by the trailing silence because utteranceAudio adds it again: 200 frames
  // less 30 gives 170, and the speech output then runs to frame 200. With too few frames the end
  // is 0, and the frame counter is used there instead.
  det->speechEnd = det->frameCounter > det->trailingSilence ? det->frameCounter - det->trailingSilence : 0;
  return 1;
}

KVR_API int kvrRecogResetLevel(kvrSession_t* session, kvrRecog_t* recog) {
  (void)session;
  // Changes nothing; the result only tells whether the recogniser has a detector.
  return recog && recog->detector ? 1 : 0;
}

KVR_API int kvrRecogCalibrateLevel(kvrSession_t* session, kvrRecog_t* recog) {
  (void)session;
  return recog && recog->detector ? 1 : 0;
}

// Fails on every call, and the variable arguments are never read.
KVR_API int kvrAudioGain(kvrSession_t* session, ...) {
  reportFailure(session, {pipemsg::kAudioGainNoAudio});
  return 0;
}

KVR_API int kvrRecogLive(kvrSession_t* session, ...) {
  reportFailure(session, {pipemsg::kRecogLiveNoAudio});
  return 0;
}

}  // extern "C"
