#include "speaker/base/speaker_check.h"

#include "core/reason.h"

namespace kvr {
namespace {

constexpr std::uint32_t kMaxRingFrames = 65534;  // 65535 is the empty mark of featHeadIdx
constexpr std::uint32_t kNoFrames = 0xFFFFFFFFu;

}  // namespace

bool Speaker_validate(const speaker_speaker6* s, char* reason, std::size_t reasonSize) {
  if (!s) return failWithReason(reason, reasonSize, "no speaker object");
  if (s->featDim < 1) return failWithReason(reason, reasonSize, "feature dimension is 0");
  if (s->featBufLen > kMaxRingFrames) return failWithReason(reason, reasonSize, "frame ring too long");
  if (s->featBufShape[0] != s->featBufLen || s->featBufShape[1] != s->featDim)
    return failWithReason(reason, reasonSize, "frame ring shape disagrees with its length");
  if (std::uint64_t{s->featBufValues} != std::uint64_t{s->featBufLen} * s->featDim)
    return failWithReason(reason, reasonSize, "frame ring size disagrees with its length");
  if (s->featHeadIdx != 65535 && s->featHeadIdx >= s->featBufLen)
    return failWithReason(reason, reasonSize, "oldest frame outside the ring");
  if (s->featStopIdx > s->featBufLen) return failWithReason(reason, reasonSize, "newest frame outside the ring");
  if (s->numModLists > 1) return failWithReason(reason, reasonSize, "more than one segment list");
  if ((s->numSubjects && !s->subjects) || (s->featBufValues && (!s->featBuf || !s->featRows)))
    return failWithReason(reason, reasonSize, "array missing for its count");
  std::uint32_t inUse = 0;
  for (std::uint32_t i = 0; i < s->numSubjects; ++i) {
    const speaker_spkrSubject2& sub = s->subjects[i];
    if (sub.subjectId == 65535) return failWithReason(reason, reasonSize, "subject ID 65535");
    for (std::uint32_t j = 0; j < i; ++j)
      if (s->subjects[j].subjectId == sub.subjectId) return failWithReason(reason, reasonSize, "duplicate subject ID");
    if ((sub.numFiles && !sub.recordings) || (sub.numNets && !sub.net) || (sub.numUbm && !sub.ubm))
      return failWithReason(reason, reasonSize, "array missing for its count");
    if (sub.numNets > 1 || sub.numUbm > 1)
      return failWithReason(reason, reasonSize, "subject with more than one network");
    for (std::uint32_t k = 0; k < sub.numFiles; ++k)
      if (sub.recordings[k].numValues % (std::uint32_t{s->featDim} + 1) != 0)
        return failWithReason(reason, reasonSize, "recording of partial frames");
    if (sub.featMaskLen != 0 && sub.featMaskLen != s->featDim)
      return failWithReason(reason, reasonSize, "feature mask length disagrees with the feature dimension");
    if (sub.useAdapted) ++inUse;
  }
  if (inUse > 1) return failWithReason(reason, reasonSize, "more than one subject in use");
  return true;
}

bool antiData_validate(const speaker_speakerAntiData2* a, char* reason, std::size_t reasonSize) {
  if (!a) return failWithReason(reason, reasonSize, "no anti-speaker data");
  if ((a->numEntries && (!a->entryFirstVec || !a->entryLastVec)) ||
      (a->numCats && (!a->catFirstEntry || !a->catLastEntry)))
    return failWithReason(reason, reasonSize, "array missing for its count");
  for (std::uint32_t e = 0; e < a->numEntries; ++e) {
    const std::uint32_t first = a->entryFirstVec[e];
    const std::uint32_t last = a->entryLastVec[e];
    if (first == kNoFrames) continue;
    if (first > last || last >= a->numVecs)
      return failWithReason(reason, reasonSize, "entry frames outside the vectors");
  }
  if (a->numCats > 0 && a->numEntries == 0) return failWithReason(reason, reasonSize, "categories without entries");
  for (std::uint32_t c = 0; c < a->numCats; ++c)
    if (a->catFirstEntry[c] >= a->numEntries || a->catLastEntry[c] >= a->numEntries)
      return failWithReason(reason, reasonSize, "category entries outside the entries");
  return true;
}

}  // namespace kvr
