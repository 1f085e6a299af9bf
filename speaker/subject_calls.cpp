// The public calls that add, remove, reset and list the subjects of a
// recogniser's speaker object, fill their recording slots, and free arrays
// of feature buffers.
#include <cstdint>
#include <cstring>

#include "core/heap.h"
#include "core/session.h"
#include "kvr.h"
#include "recog/recog.h"
#include "recog/search.h"
#include "speaker/antidata.h"
#include "speaker/base/recordings.h"
#include "speaker/base/speaker_free.h"
#include "speaker/enroll_store.h"
#include "speaker/features.h"
#include "speaker/speaker_object.h"

using namespace kvr;

namespace {

// Reports the message on the session and yields 0, so a caller can report and leave in one return
// statement.
int fail(kvrSession_t* session, const char* message) {
  reportFailure(session, {message});
  return 0;
}

// The checks and the one engine operation every subject call shares.
template <class Op>
int subjectCall(kvrSession_t* session, RecogObject* recog, const char* noRecog, const char* noSpeaker,
                const char* failed, Op&& op) {
  // Without a session there is nowhere to report to, so this failure is silent. The speaker check
  // precedes op, which can therefore take its pointer as non-null.
  if (!session) return 0;
  if (!recog) return fail(session, noRecog);
  if (!recog->speaker) return fail(session, noSpeaker);
  // A nonzero int or a true from op becomes 1, so callers of this helper return 0 or 1.
  return op(recog->speaker) ? 1 : fail(session, failed);
}

}  // namespace

// A duplicate ID and the ID 65535 end in the same general message here; the exact reason is in the
// log line of Speaker_addSubject.
KVR_API int kvrSpeakerAdd(kvrSession_t* session, kvrRecog_t* recog, uint16_t subjectId) {
  return subjectCall(session, recog, "kvrSpeakerAdd failed: recog object not found",
                     "kvrSpeakerAdd failed: speaker object not yet initialized",
                     "kvrSpeakerAdd failed: internal error: failed to add speaker",
                     [&](speaker_speaker6* s) { return Speaker_addSubject(s, subjectId); });
}

// Speaker_removeSubject gives 0 just for a null object, which subjectCall has ruled out, so
// removing an unknown ID succeeds.
KVR_API int kvrSpeakerRemove(kvrSession_t* session, kvrRecog_t* recog, uint16_t subjectId) {
  return subjectCall(session, recog, "kvrSpeakerRemove failed: recog object not found",
                     "kvrSpeakerRemove failed: speaker object not yet initialized",
                     "kvrSpeakerRemove failed: internal error: failed to remove speaker",
                     [&](speaker_speaker6* s) { return Speaker_removeSubject(s, subjectId); });
}

// An unknown ID is a failure here, unlike in kvrSpeakerRemove.
KVR_API int kvrSpeakerReset(kvrSession_t* session, kvrRecog_t* recog, uint16_t subjectId) {
  return subjectCall(session, recog, "kvrSpeakerReset failed: recog object not found",
                     "kvrSpeakerReset failed: speaker object not yet initialized",
                     "kvrSpeakerReset failed: internal error: failed to reset speaker",
                     [&](speaker_speaker6* s) { return Speaker_reset(s, subjectId); });
}

// The result says whether subjectId is present; the list is returned either way. *ids is read as
// well as written, because an earlier array is freed through it, so it must not arrive
// uninitialised. The caller owns the new array.
KVR_API int kvrSpeakerList(kvrSession_t* session, kvrRecog_t* recog, uint16_t subjectId, uint16_t** ids,
                           uint16_t* count) {
  const auto clear = [&] {
    if (ids) *ids = nullptr;
    if (count) *count = 0;
    return 0;
  };
  if (!session) return clear();
  if (!recog) return clear(), fail(session, "kvrSpeakerList failed: recog object not found");
  // A recogniser without a speaker object is treated as an empty list: 0 and cleared outputs, with
  // nothing reported.
  if (!recog->speaker) return clear();
  // With either output missing this is a plain membership test, and the other output is not
  // written.
  if (!ids || !count) return Speaker_IDlist(recog->speaker, subjectId, nullptr, nullptr);
  *count = 0;
  std::uint16_t* list = nullptr;
  std::uint16_t n = 0;
  // list belongs to this call and is freed at the end; the caller receives a copy in out, which
  // stays null when there are no subjects.
  const int present = Speaker_IDlist(recog->speaker, subjectId, &list, &n);
  std::uint16_t* out = nullptr;
  if (list && n > 0) {
    out = DBAllocArray<std::uint16_t>(n);
    std::memcpy(out, list, n * sizeof *out);
    *count = n;
  }
  DBFree(*ids);  // an array of an earlier call
  *ids = out;
  DBFree(list);
  return present;
}

// Frees the rows before the table that holds their pointers. count must not exceed the rows in the
// table, or pointers would be read past its end; with 0 just the table is freed.
KVR_API void kvrFreeFeats(int16_t** feats, uint32_t count) {
  if (!feats) return;
  for (std::uint32_t i = 0; i < count; ++i) {
    DBFree(feats[i]);
    feats[i] = nullptr;
  }
  DBFree(feats);
}

KVR_API int kvrSpeakerStoreLastRecording(kvrSession_t* session, kvrRecog_t* recog, uint16_t subjectId, int16_t score,
                                         int16_t force) {
  return subjectCall(session, recog, "kvrSpeakerStoreLastRecording failed: recog object not found",
                     "kvrSpeakerStoreLastRecording failed: speaker object not yet initialized",
                     "kvrSpeakerStoreLastRecording failed: internal error: failed to store last recording",
                     [&](speaker_speaker6* s) {
                       // A failed store returns before the reset, so the phrase can be offered
                       // again with other arguments.
                       if (!Speaker_storeLastRecording(s, subjectId, score, force)) return false;
                       Speaker_resetBuffers(s);  // the phrase is offered once
                       return true;
                     });
}

KVR_API int kvrSpeakerStoreFeatsFromWaveform(kvrSession_t* session, kvrRecog_t* recog, kvrSearch_t* search,
                                             uint16_t subjectId, int16_t searchType, const int16_t* scores,
                                             const int16_t* samples, uint32_t numSamples, int16_t force) {
  if (!session) return 0;
  const char* reason = nullptr;
  // A null recog gives a null info, but the chain tests recog first and so never blames info for
  // it. The order matters: a pointer is tested before anything reached through it, and the first
  // one missing sets the message.
  const RecogModelInfo* info = recog ? recog->modelInfo : nullptr;
  if (!recog)
    reason = "kvrSpeakerStoreFeatsFromWaveform failed: recog object not found";
  else if (!search || !search->fast)
    reason = "kvrSpeakerStoreFeatsFromWaveform failed: internal error: phrasespot search object not found";
  else if (!search->fast->search)
    reason = "kvrSpeakerStoreFeatsFromWaveform failed: internal error: search ROM struct not found";
  else if (!info)
    reason = "kvrSpeakerStoreFeatsFromWaveform failed: internal error: recog ROM struct not found";
  else if (!info->featConst)
    reason = "kvrSpeakerStoreFeatsFromWaveform failed: internal error: feature ROM struct not found";
  else if (!info->net)
    reason = "kvrSpeakerStoreFeatsFromWaveform failed: internal error: recog ROM struct acoustic model not found";
  else if (!recog->speaker)
    reason = "kvrSpeakerStoreFeatsFromWaveform failed: speaker object not yet initialized";
  else if (!samples)
    reason = "kvrSpeakerStoreFeatsFromWaveform failed: waveform not found";
  if (reason) return fail(session, reason);
  // The cast keeps zero and nonzero apart: a force of -1 arrives as 65535.
  const int r = Speaker_storeFeatsFromWaveform(recog->speaker, subjectId, info->featConst, scores, info->net,
                                               search->fast, searchType, samples, numSamples,
                                               static_cast<std::uint16_t>(force), nullptr, nullptr, nullptr,
                                               kNoMixSnr);
  // Values other than 0 go back unchanged, so a caller has to compare with 0 and not with 1.
  if (r == 0) return fail(session, "kvrSpeakerStoreFeatsFromWaveform failed: internal error: failed to store last recording");
  return r;
}

// Uses the search bound to the recogniser, where kvrSpeakerStoreFeatsFromWaveform takes one as an
// argument.
KVR_API int kvrSpeakerAddAntiData(kvrSession_t* session, kvrRecog_t* recog, uint16_t subjectId, int16_t amount,
                                  uint16_t mode) {
  if (!session) return 0;
  const char* reason = nullptr;
  const RecogModelInfo* info = recog ? recog->modelInfo : nullptr;
  if (!recog)
    reason = "kvrSpeakerAddAntiData failed: recog object not found";
  else if (!recog->boundFast)
    reason = "kvrSpeakerAddAntiData failed: internal error: phrasespot search object not found";
  else if (!recog->boundFast->search)
    reason = "kvrSpeakerAddAntiData failed: internal error: search ROM struct not found";
  else if (!info)
    reason = "kvrSpeakerAddAntiData failed: internal error: recog ROM struct not found";
  else if (!info->names)
    reason = "kvrSpeakerAddAntiData failed: internal error: search ROM names not found";
  else if (!recog->speaker)
    reason = "kvrSpeakerAddAntiData failed: speaker object not yet initialized";
  else if (amount < 0)
    // The engine counts recordings unsigned: a negative amount would ask for
    // billions of them.
    reason = "kvrSpeakerAddAntiData failed: amount must not be negative";
  if (reason) return fail(session, reason);
  // amount is 0 to 32767 by now, so the cast keeps its value. Success is exactly 1; other results
  // count as failure.
  if (Speaker_addAntiData(recog->speaker, recog->boundFast->search, info->names, subjectId,
                          static_cast<std::uint32_t>(amount), mode) != 1)
    return fail(session, "kvrSpeakerAddAntiData failed: internal error: failed to add anti-data");
  return 1;
}
