// Tune objects of one user-defined trigger: from a user's cached enrollments
// (kvrtuneCreateUDTInternalFromCache) or from recordings and candidate
// pronunciations (kvrTuneCreateUDT).
#include <cstdio>
#include <cstring>

#include "core/fixed.h"
#include "core/heap.h"
#include "core/owned.h"
#include "core/session.h"
#include "recog/recog.h"
#include "recog/search.h"
#include "speaker/base/speaker_free.h"
#include "speaker/enroll_store.h"
#include "speaker/speaker_object.h"
#include "udt/tune_object.h"
#include "udt/udt_object.h"
#include "udt/udt_tune.h"

using namespace kvr;

namespace {

constexpr const char* kFromCache = "kvrtuneCreateUDTInternalFromCache failed: ";
constexpr const char* kFromAudio = "kvrTuneCreateUDT failed: ";

kvrTune_t* fail(kvrSession_t* session, const char* prefix, const char* reason) {
  reportFailure(session, {prefix, reason});
  return nullptr;
}

// The model parts both builders need, checked in the builders' order after
// the speaker object and the model record. NULL, or the reason.
const char* modelPartsMissing(const RecogObject* recog) {
  const RecogModelInfo* info = recog->modelInfo;
  if (!info->featConst) return "internal error: recognizer has no feature object";
  if (!info->names) return "internal error: recognizer has no names object";
  if (!info->net) return "internal error: recognizer has no network object";
  return nullptr;
}

// Makes subject `id` afresh: an existing one with that ID goes first.
const char* replaceSubject(speaker_speaker6* sp, std::uint16_t id, const char* removing, const char* adding) {
  if (Speaker_IDlist(sp, id, nullptr, nullptr) == 1 && !Speaker_removeSubject(sp, id)) return removing;
  if (!Speaker_addSubject(sp, id)) return adding;
  return nullptr;
}

// The delay is handed to every store operation and to the recogniser:
// neither no delay nor the early decision can be tuned.
bool delayUsable(std::uint16_t delay) { return delay != 0 && delay != kPhrasespotDelayAsap; }

kvrTune_t* createTune(kvrSession_t* session, RecogObject* recog, const char* word, const char* phrase,
                      const char* pronunciation, std::uint16_t levelCount, const std::int16_t* levels,
                      std::uint16_t garbageCount, const std::uint16_t* garbageValues, std::uint16_t delay,
                      std::int32_t memoryLimit, float scoreOffset) {
  const char* phrases[1] = {phrase};
  const char* words[1] = {word};
  const char* prons[1] = {pronunciation};
  return kvrTuneCreate(session, recog, nullptr, 0, phrases, 1, words, prons, 1, levelCount, levels, garbageCount,
                       garbageValues, delay, memoryLimit, scoreOffset);
}

// "invocab<k>", held by value for the call it is passed to.
struct InvocabName {
  char text[24];
};

InvocabName invocabName(std::uint32_t k) {
  InvocabName name;
  std::snprintf(name.text, sizeof name.text, "invocab%u", k);
  return name;
}

}  // namespace

namespace kvr {

kvrTune_t* kvrtuneCreateUDTInternalFromCache(kvrSession_t* session, kvrUdt_t* udt, kvrRecog_t* recog,
                                             std::uint16_t amount, std::uint16_t user, const char* word,
                                             const char* phrase, std::uint16_t levelCount, const std::int16_t* levels,
                                             std::uint16_t garbageCount, const std::uint16_t* garbageValues,
                                             std::uint16_t delay, std::int32_t memoryLimit, std::uint8_t force,
                                             float scoreOffset) {
  if (!session) return nullptr;
  if (!udt) return fail(session, kFromCache, "UDT object not found");
  if (!recog || !recog->speaker) return fail(session, kFromCache, "no recognizer speaker object");
  if (!recog->modelInfo) return fail(session, kFromCache, "internal error: no recognizer ROM object");
  if (const char* why = modelPartsMissing(recog)) return fail(session, kFromCache, why);
  if (!delayUsable(delay)) return fail(session, kFromCache, "delay cannot be 0 or PHRASESPOT_DELAY_ASAP");
  if (!word || !phrase) return fail(session, kFromCache, "word and phrase must not be NULL");
  recog->delayMs = delay;

  // Subject u + 1 and contrast subject u + 32768: from 32766 up the contrast
  // ID would reach the engine's own 65534 and 65535, and 65535 + 1 wraps to 0.
  if (user >= 32766) return fail(session, kFromCache, "userID too large");
  const speaker_userCache1* cached =
      udt->userCache && user < udt->numCachedUsers ? udt->userCache[user] : nullptr;
  if (!cached || cached->numEnrollments == 0 || !cached->enrollments)
    return fail(session, kFromCache, "no cached enrollments for this user; call kvrUdtCheckEnrollments first");
  speaker_speaker6* sp = recog->speaker;
  const auto id = static_cast<std::uint16_t>(user + 1);
  const auto contrast = static_cast<std::uint16_t>(user + 32768);
  if (const char* why = replaceSubject(sp, id, "internal error removing user ID", "internal error adding user ID"))
    return fail(session, kFromCache, why);
  if (const char* why =
          replaceSubject(sp, contrast, "internal error removing 2nd ID", "internal error adding secondary ID"))
    return fail(session, kFromCache, why);

  if (!Speaker_storeEnrollment(sp, cached, id, contrast, amount, recog->modelInfo->names, force,
                               udt->contrastPercent, udt->builtinFramePercent)) {
    reportFailure(session, {"kvrtuneCreateInternalFromCacheFromCache failed: internal error: storing data"});
    return nullptr;
  }

  // The phrase is pronounced as the sanitised phone string chosen over the
  // enrollments. Unsanitised strings were never looked up for this: without
  // sanitising there is no chosen pronunciation to build on.
  if (udt->sanitize == 0) return fail(session, kFromCache, "No pronunciation found (sanitize is 0)");
  const char* pronunciation = cached->bestIdx >= 0 && cached->bestIdx < cached->numEnrollments
                                  ? cached->enrollments[cached->bestIdx].sanitizedPronun
                                  : nullptr;
  if (!pronunciation || !pronunciation[0]) return fail(session, kFromCache, "No pronunciation found");

  kvrTune_t* tune = createTune(session, recog, word, phrase, pronunciation, levelCount, levels, garbageCount,
                               garbageValues, delay, memoryLimit, scoreOffset);
  if (!tune) return fail(session, kFromCache, "Failed to create tune object");

  for (std::uint16_t k = 0; k < cached->numEnrollments; ++k) {
    const speaker_featCache1& f = cached->enrollments[k].cleanFeats;
    const bool usable = f.rows && f.featDim == recog->modelInfo->featDim;
    if (!usable || !kvrTuneAddFieldFromFeats(session, tune, recog, f.numFrames,
                                             reinterpret_cast<const std::int16_t* const*>(f.rows), phrase,
                                             invocabName(k + 1u).text)) {
      kvrTuneDestroy(tune);
      return fail(session, kFromCache, "internal error in adding fields");
    }
  }
  return tune;
}

}  // namespace kvr

extern "C" KVR_API kvrTune_t* kvrTuneCreateUDT(kvrSession_t* session, kvrRecog_t* recog,
                                                const char* const* pronunciations, const int16_t* const* recordings,
                                                const uint64_t* lengths, uint16_t count, uint16_t amount,
                                                uint16_t user, const char* word, const char* phrase,
                                                uint16_t levelCount, const int16_t* levels, uint16_t garbageCount,
                                                const uint16_t* garbageValues, uint16_t delay, int32_t memoryLimit,
                                                uint8_t force, uint64_t* chosen, uint64_t* values,
                                                float scoreOffset) {
  if (!session) return nullptr;
  if (!recog || !recog->speaker) return fail(session, kFromAudio, "no recognizer speaker object");
  if (!recog->modelInfo) return fail(session, kFromAudio, "internal error: no recognizer ROM object");
  if (!pronunciations) return fail(session, kFromAudio, "no pronunciation list specified");
  if (!recordings) return fail(session, kFromAudio, "no audio list specified");
  if (!lengths) return fail(session, kFromAudio, "no audio length list specified");
  if (const char* why = modelPartsMissing(recog)) return fail(session, kFromAudio, why);
  if (!delayUsable(delay)) return fail(session, kFromAudio, "delay cannot be 0 or PHRASESPOT_DELAY_ASAP");
  if (!word || !phrase) return fail(session, kFromAudio, "word and phrase must not be NULL");
  recog->delayMs = delay;

  // Subjects u and u + 32767.
  if (user >= 32767) return fail(session, kFromAudio, "userID too large");
  speaker_speaker6* sp = recog->speaker;
  const auto contrast = static_cast<std::uint16_t>(user + 32767);
  if (const char* why = replaceSubject(sp, user, "internal error removing user ID", "internal error adding user ID"))
    return fail(session, kFromAudio, why);
  if (const char* why =
          replaceSubject(sp, contrast, "internal error removing 2nd ID", "internal error adding secondary ID"))
    return fail(session, kFromAudio, why);

  const Owned<std::uint32_t[]> counts = ownArray<std::uint32_t>(count);
  for (std::uint16_t k = 0; k < count; ++k) {
    if (lengths[k] > UINT32_MAX) return fail(session, kFromAudio, "recording too long");
    counts[k] = static_cast<std::uint32_t>(lengths[k]);
  }
  // Every recording is a candidate's: the candidates are as many. The
  // per-recording values the choice reports are the recordings' check flags,
  // asked for only when the caller wants them.
  const RecogModelInfo* info = recog->modelInfo;
  const Owned<std::uint32_t[]> flags(values ? DBAllocArray<std::uint32_t>(count) : nullptr);
  EnrollmentChecks checks;
  checks.results = flags.get();
  const Owned<char[]> pron(Speaker_selectBestPronAndStore(
      sp, user, contrast, amount, static_cast<std::int16_t>(count > 32767 ? 32767 : count), recordings,
      counts.get(), nullptr, nullptr, static_cast<std::int16_t>(count > 32767 ? 32767 : count), pronunciations,
      info->featConst, info->names, info->net, 350, 3000, force, 0, 0, 0, 0, 0, values ? &checks : nullptr,
      info->earlyLeave, kDefaultSpotParam, 20.0f));
  if (!pron) return fail(session, kFromAudio, "Unable to extract a usable pronunciation. Poor recording?");
  if (chosen) {
    *chosen = 0;
    for (std::uint16_t k = 0; k < count; ++k)
      if (pronunciations[k] && std::strcmp(pronunciations[k], pron.get()) == 0) {
        *chosen = k;
        break;
      }
  }
  if (values)
    for (std::uint16_t k = 0; k < count; ++k) values[k] = flags[k];

  kvrTune_t* tune = createTune(session, recog, word, phrase, pron.get(), levelCount, levels, garbageCount,
                               garbageValues, delay, memoryLimit, scoreOffset);
  if (!tune) return fail(session, kFromAudio, "Failed to create tune object");
  for (std::uint16_t k = 0; k < count; ++k) {
    if (!kvrTuneAddField(session, tune, recog, lengths[k], recordings[k], phrase, invocabName(k + 1u).text)) {
      kvrTuneDestroy(tune);
      return fail(session, kFromAudio, "internal error in adding fields");
    }
  }
  return tune;
}
