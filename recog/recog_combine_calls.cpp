// Combining recognisers: adding and removing tagged adaptation phrases, the
// tag list and per-phrase settings by tag, and hybrid recognisers whose
// networks are scored side by side.
#include <cstring>

#include "acoustic/names.h"
#include "acoustic/nnet.h"
#include "core/heap.h"
#include "core/session.h"
#include "pronun/pronun.h"
#include "recog/add_sources.h"
#include "recog/recog.h"
#include "recog/recog_save.h"
#include "recog/search.h"
#include "speaker/base/speaker_free.h"

namespace kvr {
namespace {

// Keys that kvrRtaConfigSet and kvrRtaConfigGet switch on. Callers pass them as plain numbers, so
// changing a value changes the C interface.
constexpr std::uint32_t kRtaKeySpotting = 0;
constexpr std::uint32_t kRtaKeyAdaptation = 1;
constexpr std::uint32_t kRtaKeyTarget = 2;

// Returns false so that a check can report its text and fail in a single return statement.
bool refuse(kvrSession_t* session, const char* text) {
  reportFailure(session, {text});
  return false;
}

bool addRefused(kvrSession_t* session, RecogObject** output, const RecogObject* s1, const char* tag1,
                const RecogObject* s2, const char* tag2) {
  // Each source is reduced to four facts: present, already tagged, holding two or more phrases,
  // and the tag given for it. The `s1 &&` and `s2 &&` guards keep an absent source from being
  // dereferenced.
  return addSourcesRefused(session, "kvrRecogAdd", output != nullptr,
                           {s1 != nullptr, s1 && recogHasTags(s1), s1 && recogPhraseCount(s1) >= 2, tag1},
                           {s2 != nullptr, s2 && recogHasTags(s2), s2 && recogPhraseCount(s2) >= 2, tag2});
}

// Tag i of a source, or the tag given for its single phrase.
const char* sourceTag(const RecogObject* r, const char* given, std::uint32_t i) {
  // A given tag answers for every index, so it only suits a source with one phrase. On two phrases
  // it would yield the same text twice, which retag refuses as not unique.
  if (given) return given;
  return r->phraseTags ? r->phraseTags[i] : nullptr;
}

// The result's tags: the first source's (or tag a) then the second's (or
// tag b), each present and all different.
bool retag(kvrSession_t* session, RecogObject* out, const RecogObject* a, const char* tagA, const RecogObject* b,
           const char* tagB) {
  // The result holds a's phrases first, then b's. With P = 3 and na = 2, results 0 and 1 take a's
  // tags 0 and 1, and result 2 takes b's tag 2 - 2 = 0.
  const std::uint16_t P = recogPhraseCount(out);
  const std::uint16_t na = recogPhraseCount(a);
  auto** tags = DBAllocArray<char*>(std::uint64_t{P} + 1);
  for (std::uint32_t i = 0; i < P; ++i)
    tags[i] = dupText(i < na ? sourceTag(a, tagA, i) : sourceTag(b, tagB, i - na));
  freeTagArray(out->phraseTags, std::uint64_t{P} + 1);
  // The new array is installed before it is checked, so on a refusal it already belongs to `out`
  // and goes when addSources destroys that recogniser.
  out->phraseTags = tags;
  // Incremental creation copied the second source's flags after the first's.
  for (std::uint32_t i = 0; i < P; ++i)
    if (!tags[i]) return refuse(session, "kvrRecogAdd failed: all phrases must be tagged");
  // Compares each pair once. Tags must differ because findPhrase stops at the first match, so a
  // second phrase with the same tag could never be addressed.
  for (std::uint32_t i = 0; i < P; ++i)
    for (std::uint32_t j = i + 1; j < P; ++j)
      if (std::strcmp(tags[i], tags[j]) == 0) return refuse(session, "kvrRecogAdd failed: all tags must be unique");
  return true;
}

// Builds a new recogniser from a's object list and has b's phrases appended during creation. A
// NULL b gives a's phrases alone. The caller owns the result; NULL means failure.
RecogObject* addSources(kvrSession_t* session, const RecogObject* a, const char* tagA, const RecogObject* b,
                        const char* tagB) {
  ObjListNode* list = recogToObjects(session, a, nullptr, nullptr);
  if (!list) {
    reportFailure(session, {"kvrRecogAdd failed: unable to duplicate source"});
    return nullptr;
  }
  // The list is consumed here whether or not creation succeeds, so it must not be used or freed
  // afterwards. b's phrases are cloned into the slots after a's, which leaves b independent of the
  // result.
  RecogObject* out = recogCreateFromObjects(session, list, 0, 0, 0, b, 0);
  // retag runs only once the state copy has succeeded. Either failure destroys the half-finished
  // recogniser, including tags that retag has already installed.
  if (out && (!copyRecogState(out, a) || !retag(session, out, a, tagA, b, tagB))) {
    kvrRecogDestroy(out);
    return nullptr;
  }
  return out;
}

// Index of the first phrase tagged `tag`, or -1.
std::int32_t findPhrase(const RecogObject* r, const char* tag) {
  // A recogniser without a tag array, or a phrase whose tag is NULL, simply never matches. The
  // comparison is exact and case-sensitive.
  const std::uint16_t P = recogPhraseCount(r);
  for (std::uint32_t i = 0; i < P; ++i)
    if (r->phraseTags && r->phraseTags[i] && std::strcmp(r->phraseTags[i], tag) == 0)
      return static_cast<std::int32_t>(i);
  return -1;
}

// Frees the arrays only, not what their entries point to, so removePhrase must have released the
// last phrase's parts first. The pointers are nulled because the recogniser lives on without
// phrases and is destroyed later.
void freePhraseArrays(RecogObject* r) {
  RecogModelInfo* m = r->modelInfo;
  DBFreeAndNull(m->phraseNets);
  DBFreeAndNull(m->phraseNames);
  DBFreeAndNull(r->phraseSpeakerNets);
  DBFreeAndNull(r->phraseSpeakers);
  DBFreeAndNull(r->phraseSearches);
  DBFreeAndNull(r->phraseTargetCounts);
  DBFreeAndNull(r->phraseRecordingCounts);
  DBFreeAndNull(r->phraseTags);
  DBFreeAndNull(r->phraseSpotFlags);
  DBFreeAndNull(r->phraseAdaptFlags);
}

// Phrase k's parts are released and the last phrase takes its place.
void removePhrase(RecogObject* r, std::uint32_t k) {
  RecogModelInfo* m = r->modelInfo;
  // Filling the gap with the last phrase keeps the arrays dense but changes the order: removing
  // phrase 0 of A, B, C leaves C, B. Indexes found before the call may therefore name another
  // phrase. At least one phrase must exist, or `last` would wrap.
  const std::uint32_t last = m->numPhrases - 1u;
  cnnC_destroy(r->phraseSpeakerNets[k]);
  if (speaker_speaker6* speaker = r->phraseSpeakers[k]) {
    // The other phrases keep scoring against the shared anti-speaker data.
    if (last > 0) {
      // Detached first because Speaker_destroy would otherwise take the shared record with it.
      // When this is the only phrase left, the record stays attached and is freed along with its
      // last user.
      speaker->antiData = nullptr;
      speaker->numAnti = 0;
    }
    Speaker_destroy(speaker);
  }
  Nnet_destroyConstants(m->phraseNets[k]);
  Descript3_destroy(m->phraseNames[k]);
  DBFree(r->phraseTags[k]);
  // Phrase k's own parts are gone by now, so overwriting its slots loses nothing. If k is itself
  // the last phrase, these are self-assignments that leave released pointers beyond the new count.
  r->phraseSpeakerNets[k] = r->phraseSpeakerNets[last];
  r->phraseSpeakers[k] = r->phraseSpeakers[last];
  m->phraseNets[k] = m->phraseNets[last];
  m->phraseNames[k] = m->phraseNames[last];
  r->phraseTags[k] = r->phraseTags[last];
  r->phraseTargetCounts[k] = r->phraseTargetCounts[last];
  r->phraseRecordingCounts[k] = r->phraseRecordingCounts[last];
  r->phraseSpotFlags[k] = r->phraseSpotFlags[last];
  r->phraseAdaptFlags[k] = r->phraseAdaptFlags[last];
  // Must be cleared: destruction frees numPhrases + 1 tag entries. Going from 3 phrases to 2 it
  // still visits entry 2, and a stale pointer there would be freed a second time.
  r->phraseTags[last] = nullptr;
  m->numPhrases = static_cast<std::uint16_t>(last);
  if (last == 0) freePhraseArrays(r);
}

// The phrase a per-phrase setting call addresses; -1 with the call's text.
std::int32_t rtaPhrase(kvrSession_t* session, const char* call, const RecogObject* r, const char* tag) {
  const char* reason = !r     ? "recognizer must not be NULL"
                       : !tag ? "tag must not be NULL"
                              : nullptr;
  // The search runs only after both pointers have passed, since findPhrase dereferences them.
  // Exactly one reason is reported, the first that applies.
  const std::int32_t k = reason ? -1 : findPhrase(r, tag);
  if (!reason && k < 0) reason = "requested tag not found in recognizer";
  if (reason) reportFailure(session, {call, " failed: ", reason});
  return k;
}

// Subject 0's slot in phrase k's speaker object, found by its position in the
// first phrase's; NULL with the call's text when either has none there.
speaker_spkrSubject2* rtaSubject(kvrSession_t* session, const char* call, const RecogObject* r, std::int32_t k) {
  const speaker_speaker6* first = r->phraseSpeakers ? r->phraseSpeakers[0] : nullptr;
  speaker_speaker6* speaker = r->phraseSpeakers ? r->phraseSpeakers[k] : nullptr;
  const std::uint16_t idx = first && speaker ? Speaker_findSubjectIdx(first, 0) : kNoSubject;
  // The order of these tests matters: a missing speaker object yields kNoSubject, which ends the
  // condition before `speaker` is dereferenced. The index comes from the first phrase's object, so
  // it is also checked against this phrase's own subject count.
  if (idx == kNoSubject || idx >= speaker->numSubjects || !speaker->subjects) {
    reportFailure(session, {call, " failed: requested tag has no speaker subject"});
    return nullptr;
  }
  // Points into the speaker object's own array, so a write through it changes the recogniser
  // directly.
  return &speaker->subjects[idx];
}

constexpr const char* kHybrid = "kvrkvrRecogCreateHybrid failed: ";

bool hybridRefused(kvrSession_t* session, RecogObject* const* recogs, std::uint16_t n,
                   pronuns_t* const* pronuns) {
  const char* reason = nullptr;
  if (n < 2)
    reason = "Hybrid count must be greater than one";
  else if (!recogs)
    reason = "Recog object list not specified";
  // The first reason found stops both loops. The check changes nothing, so a refusal here leaves
  // each recogniser as it was.
  for (std::uint32_t i = 0; i < n && recogs && !reason; ++i) {
    // Every recogniser is scored and owned by the hybrid: none may be
    // missing, listed twice or already joined into another.
    if (!recogs[i])
      reason = "Recognition object is NULL";
    else if (recogs[i]->numSubRecogs > 1)
      reason = "Recognition object is already hybrid";
    // Only earlier entries are compared, which covers each pair once. A recogniser listed twice
    // would be destroyed twice along with the hybrid.
    for (std::uint32_t j = 0; j < i && !reason; ++j)
      if (recogs[j] == recogs[i]) reason = "Recognition object is listed twice";
  }
  // Each pronunciation object is owned once: by the caller (the first) or by the first.
  if (!reason && pronuns) reason = pronun_hybridRefusal(pronuns, n);
  if (reason) reportFailure(session, {kHybrid, reason});
  return reason != nullptr;
}

}  // namespace
}  // namespace kvr

using namespace kvr;

extern "C" {

KVR_API int kvrRecogAdd(kvrSession_t* session, kvrRecog_t** output, const kvrRecog_t* source1, const char* tag1,
                        const kvrRecog_t* source2, const char* tag2) {
  if (!session) return 0;
  if (addRefused(session, output, source1, tag1, source2, tag2)) return 0;
  // A lone second source moves into the first place together with its tag, because addSources
  // builds the result from its first source.
  if (!source1) {
    source1 = source2;
    tag1 = tag2;
    source2 = nullptr;
    tag2 = nullptr;
  }
  RecogObject* up1 = nullptr;
  RecogObject* up2 = nullptr;
  RecogObject* out = nullptr;
  if (recogUpgradeToRta(session, &up1, source1) && recogUpgradeToRta(session, &up2, source2)) {
    // Uses the upgraded copy where one was made, otherwise the caller's own object, which stays
    // const and is never destroyed here.
    const RecogObject* a = up1 ? up1 : source1;
    const RecogObject* b = up2 ? up2 : source2;
    out = addSources(session, a, tag1, b, tag2);
  }
  // The temporary upgrades go on success and failure alike; destroying NULL does nothing.
  // `*output` is written only on success.
  kvrRecogDestroy(up1);
  kvrRecogDestroy(up2);
  if (!out) return 0;
  *output = out;
  return 1;
}

KVR_API int kvrRecogRemove(kvrSession_t* session, kvrRecog_t** output, const kvrRecog_t* source, const char* tag) {
  if (!session) return 0;
  // The index is looked up in the source but applied to its duplicate, so this relies on
  // recogDuplicate keeping the phrase order.
  const std::int32_t k = source && tag ? findPhrase(source, tag) : -1;
  if (k < 0) {
    reportFailure(session, {"kvrRecogRemove failed: unable to find requested tag"});
    return 0;
  }
  if (!output) {
    reportFailure(session, {"kvrRecogRemove failed: output pointer must not be NULL"});
    return 0;
  }
  RecogObject* copy = recogDuplicate(session, source, "kvrRecogRemove failed: unable to duplicate source");
  if (!copy) return 0;
  // Works on the copy, leaving the source unchanged. Removing the only phrase gives a recogniser
  // with a phrase count of 0 and NULL phrase arrays.
  removePhrase(copy, static_cast<std::uint32_t>(k));
  *output = copy;
  return 1;
}

KVR_API int kvrRecogTags(kvrSession_t* session, const kvrRecog_t* recog, char*** tags, uint32_t* count) {
  if (!session) return 0;
  if (!recog) {
    reportFailure(session, {"kvrRecogTags failed: recognizer must not be NULL"});
    return 0;
  }
  // Hands out the recogniser's own array, not a copy: the caller must not free it, and it lasts no
  // longer than the recogniser. Either output may be NULL.
  if (tags) *tags = recog->phraseTags;
  if (count) *count = recogPhraseCount(recog);
  return 1;
}

KVR_API int kvrRtaConfigSet(kvrSession_t* session, kvrRecog_t* recog, const char* tag, uint32_t key,
                            uint32_t value) {
  if (!session) return 0;
  constexpr const char* kCall = "kvrRtaConfigSet";
  const std::int32_t k = rtaPhrase(session, kCall, recog, tag);
  if (k < 0) return 0;
  switch (key) {
    // Stored as 0 or 1, so setting 7 reads back as 1.
    case kRtaKeySpotting: recog->phraseSpotFlags[k] = value != 0; return 1;
    case kRtaKeyAdaptation: recog->phraseAdaptFlags[k] = value != 0; return 1;
    case kRtaKeyTarget: recog->phraseTargetCounts[k] = value; return 1;
    default: {
      speaker_spkrSubject2* subject = rtaSubject(session, kCall, recog, k);
      if (!subject) return 0;
      // Only the low 16 bits are kept: 65541 is stored as 5, and 65536 as 0.
      subject->maxFiles = value & 0xFFFFu;
      return 1;
    }
  }
}

KVR_API int kvrRtaConfigGet(kvrSession_t* session, const kvrRecog_t* recog, const char* tag, uint32_t key,
                            uint32_t* value) {
  if (!session) return 0;
  constexpr const char* kCall = "kvrRtaConfigGet";
  const std::int32_t k = rtaPhrase(session, kCall, recog, tag);
  if (k < 0) return 0;
  // With no place for the value the call still succeeds, which lets a caller test whether a tag
  // exists.
  if (!value) return 1;
  switch (key) {
    case kRtaKeySpotting: *value = recog->phraseSpotFlags[k]; return 1;
    case kRtaKeyAdaptation: *value = recog->phraseAdaptFlags[k]; return 1;
    case kRtaKeyTarget: *value = recog->phraseTargetCounts[k]; return 1;
    default: {
      const speaker_spkrSubject2* subject = rtaSubject(session, kCall, recog, k);
      if (!subject) return 0;
      *value = subject->maxFiles;
      return 1;
    }
  }
}

KVR_API int kvrRecogCreateHybrid(kvrSession_t* session, kvrRecog_t** recogs, pronuns_t** pronuns, uint16_t n,
                                 char*** wordLists, char*** pronunLists, const uint16_t* listCounts,
                                 kvrRecog_t** recogOut, pronuns_t** pronunOut) {
  if (!session) return 0;
  if (hybridRefused(session, recogs, n, pronuns)) return 0;
  if (wordLists && pronunLists && listCounts) {
    for (std::uint32_t i = 0; i < n; ++i) {
      // The list pointers are stored as given, without copying the texts. They are set only when
      // all three arrays are supplied.
      recogs[i]->hybridWords = wordLists[i];
      recogs[i]->hybridPronuns = pronunLists[i];
      recogs[i]->numHybrid = listCounts[i];
    }
  }
  // The first recogniser itself becomes the hybrid and also fills slot 0 of its own list.
  // kvrRecogDestroy starts at slot 1 and destroys the others, so afterwards the caller destroys
  // only this one.
  RecogObject* hybrid = recogs[0];
  hybrid->subRecogs = DBAllocArray<RecogObject*>(n);
  for (std::uint32_t i = 0; i < n; ++i) hybrid->subRecogs[i] = recogs[i];
  hybrid->numSubRecogs = n;
  if (recogOut) *recogOut = hybrid;
  if (pronuns && !pronuns[0]) {
    // Refused only now: the recognisers stay joined.
    reportFailure(session, {kHybrid, "Pronunciation object is NULL"});
    return 0;
  }
  if (pronuns) pronun_joinHybrid(pronuns, n);
  if (pronunOut) *pronunOut = pronuns ? pronuns[0] : nullptr;
  return 1;
}

}  // extern "C"
