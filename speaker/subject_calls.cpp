// The public calls that add, remove, reset and list the subjects of a
// recogniser's speaker object, and the free of feature-buffer arrays.
#include <cstdint>
#include <cstring>

#include "core/heap.h"
#include "core/session.h"
#include "kvr.h"
#include "recog/recog.h"
#include "speaker/speaker_object.h"

using namespace kvr;

namespace {

int fail(kvrSession_t* session, const char* message) {
  reportFailure(session, {message});
  return 0;
}

// The checks and the one engine operation every subject call shares.
template <class Op>
int subjectCall(kvrSession_t* session, RecogObject* recog, const char* noRecog, const char* noSpeaker,
                const char* failed, Op&& op) {
  if (!session) return 0;
  if (!recog) return fail(session, noRecog);
  if (!recog->speaker) return fail(session, noSpeaker);
  return op(recog->speaker) ? 1 : fail(session, failed);
}

}  // namespace

KVR_API int kvrSpeakerAdd(kvrSession_t* session, kvrRecog_t* recog, uint16_t subjectId) {
  return subjectCall(session, recog, "kvrSpeakerAdd failed: recog object not found",
                     "kvrSpeakerAdd failed: speaker object not yet initialized",
                     "kvrSpeakerAdd failed: internal error: failed to add speaker",
                     [&](speaker_speaker6* s) { return Speaker_addSubject(s, subjectId); });
}

KVR_API int kvrSpeakerRemove(kvrSession_t* session, kvrRecog_t* recog, uint16_t subjectId) {
  return subjectCall(session, recog, "kvrSpeakerRemove failed: recog object not found",
                     "kvrSpeakerRemove failed: speaker object not yet initialized",
                     "kvrSpeakerRemove failed: internal error: failed to remove speaker",
                     [&](speaker_speaker6* s) { return Speaker_removeSubject(s, subjectId); });
}

KVR_API int kvrSpeakerReset(kvrSession_t* session, kvrRecog_t* recog, uint16_t subjectId) {
  return subjectCall(session, recog, "kvrSpeakerReset failed: recog object not found",
                     "kvrSpeakerReset failed: speaker object not yet initialized",
                     "kvrSpeakerReset failed: internal error: failed to reset speaker",
                     [&](speaker_speaker6* s) { return Speaker_reset(s, subjectId); });
}

KVR_API int kvrSpeakerList(kvrSession_t* session, kvrRecog_t* recog, uint16_t subjectId, uint16_t** ids,
                           uint16_t* count) {
  const auto clear = [&] {
    if (ids) *ids = nullptr;
    if (count) *count = 0;
    return 0;
  };
  if (!session) return clear();
  if (!recog) return clear(), fail(session, "kvrSpeakerList failed: recog object not found");
  if (!recog->speaker) return clear();
  if (!ids || !count) return Speaker_IDlist(recog->speaker, subjectId, nullptr, nullptr);
  *count = 0;
  std::uint16_t* list = nullptr;
  std::uint16_t n = 0;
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

KVR_API void kvrFreeFeats(int16_t** feats, uint32_t count) {
  if (!feats) return;
  for (std::uint32_t i = 0; i < count; ++i) {
    DBFree(feats[i]);
    feats[i] = nullptr;
  }
  DBFree(feats);
}
