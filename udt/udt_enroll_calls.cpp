// Enrolling users of a user-defined trigger (kvrUdtEnroll) and estimating a
// user's spotting offset and verification threshold (kvrUdtEnrollEstimateParams).
#include <cstdio>
#include <cstring>

#include "acoustic/mfcc.h"
#include "acoustic/names.h"
#include "acoustic/nnet.h"
#include "core/fixed.h"
#include "core/heap.h"
#include "core/heaparray.h"
#include "core/owned.h"
#include "core/session.h"
#include "recog/recog.h"
#include "recog/search.h"
#include "speaker/adapt.h"
#include "speaker/base/speaker_free.h"
#include "speaker/learned_durations.h"
#include "speaker/netconvert.h"
#include "speaker/speaker_object.h"
#include "udt/tune_object.h"
#include "udt/udt_object.h"
#include "udt/udt_tune.h"

using namespace kvr;

namespace {

// The bare name, because failQuoted adds the text around the reason itself.
constexpr const char* kEnroll = "kvrUdtEnroll";
// Cannot be mistaken for a real index when the estimation enrolls one slot, as its slots stay
// below 32766.
constexpr std::uint16_t kAllUsers = 65535;
// Step 0 is reported before the searches, step 1 once for each user taken, step 2 at the end.
constexpr std::uint64_t kSteps = 2;
constexpr std::uint32_t kMaskLength = 39;
// The enrolled recogniser's spotting delay, in milliseconds like every
// spotting delay of a recogniser (PS_DELAY, the tune record's delay).
constexpr std::uint16_t kOneUserDelayMs = 15;
constexpr std::uint16_t kUsersDelayMs = 250;
constexpr std::uint16_t kAdjustedDelayMs = 90;
constexpr std::uint16_t kTuneDelayMs = 250;

// "kvrUdtEnroll failed: \"<reason>\"".
int failQuoted(kvrSession_t* session, const char* reason) {
  reportFailure(session, {kEnroll, " failed: \"", reason, "\""});
  return 0;
}

// What is being joined; every way out destroys what it still holds.
struct Joined {
  // Whatever is handed to the caller must be nulled here first, or the destructor would destroy it
  // as well.
  SearchObject* search = nullptr;
  RecogObject* recog = nullptr;
  ~Joined() {
    kvrSearchDestroy(search);
    kvrRecogDestroy(recog);
  }
};

// Calls the progress callback; false when it asks to stop.
bool goOn(kvrUdtProgressCallback callback, std::uint64_t userValue, std::uint64_t step) {
  // No callback means carry on.
  if (!callback) return true;
  // Lives on this stack frame, so a callback must not keep the pointer after it returns.
  const kvrUdtProgress_t progress{callback, userValue, step, kSteps, 0, 0};
  return callback(&progress) != 0;
}

// The lists of values tried: start + i x step, in 16-bit arithmetic.
HeapArray<std::int16_t> valueList(std::int16_t start, std::int16_t count, std::int16_t step) {
  // Start -1100, count 3 and step 20 give -1100, -1080, -1060. A sum past 32767 wraps: 32760 + 10
  // becomes -32766. A negative count gives an empty list.
  HeapArray<std::int16_t> out;
  for (std::int32_t i = 0; i < count; ++i)
    out.push(static_cast<std::int16_t>(static_cast<std::uint16_t>(start + i * step)));
  return out;
}

// The user's spotting search: tune object from the cache, database data,
// learned durations, tuned search.
SearchObject* userSearch(kvrSession_t* session, UdtObject* udt, std::uint16_t i, const kvrUser_t& user,
                         const HeapArray<std::int16_t>& paramA, const HeapArray<std::uint16_t>& paramB,
                         kvrUdtProgressCallback callback, std::uint64_t userValue, bool* stopped) {
  // A null result has two meanings, told apart by *stopped: true when the callback asked to stop,
  // otherwise a failure. The tune object and the cloned names are released on every way out.
  RecogObject* trigger = udt->triggerRecog;
  // The u64 setting is capped before it is narrowed: 5000000000 becomes 2147483647.
  const std::int32_t memoryLimit = satNarrow<std::int32_t>(static_cast<std::int64_t>(
      udt->tuneMemoryLimit > static_cast<std::uint64_t>(INT32_MAX) ? INT32_MAX : udt->tuneMemoryLimit));
  kvrTune_t* tune = kvrtuneCreateUDTInternalFromCache(
      session, udt, trigger, static_cast<std::uint16_t>(udt->triggerLearnAmount), i, user.userName, user.userName,
      static_cast<std::uint16_t>(paramA.size()), paramA.data(), static_cast<std::uint16_t>(paramB.size()),
      paramB.data(), kTuneDelayMs, memoryLimit, udt->requireSilence, udt->tuneScoreOffset);
  if (!tune) return nullptr;
  const Owned<TuneHandle, tuneHandleDestroy> held(tune);
  // The tune object already exists here, so held must own it before the callback can end the
  // function.
  if (!goOn(callback, userValue, 1)) {
    *stopped = true;
    return nullptr;
  }
  if (!udtAddTuneData(session, udt, tune, user)) {
    udtFail(session, "kvrUdtEnroll failed: internal error in privTuneAddDataFromDB");
    return nullptr;
  }
  // The durations are changed in a copy, so the names shared through the trigger's model stay as
  // they are for the next user.
  const Owned<nn_descript3, Descript3_destroy> names(Descript3_clone(trigger->modelInfo->names));
  if (!names) {
    udtFail(session, "kvrudtEnroll failed: internal error cloning names");
    return nullptr;
  }
  // A minimum above the maximum switches the adjustment off, and the search is then built from the
  // unchanged copy.
  if (udt->durationFactorMin <= udt->durationFactorMax) {
    // Subject ids run one above the user index: user 0 is subject 1. Training and joining use the
    // same rule, and they must agree.
    const auto id = static_cast<std::uint16_t>(i + 1);
    // The frame shift comes from the phoneme recogniser's front end, not the trigger's, so a
    // missing one is a failure when durations are to be adjusted.
    const mfccdd_iconstant5* phonemeFront =
        udt->phonemeRecog && udt->phonemeRecog->modelInfo ? udt->phonemeRecog->modelInfo->featConst : nullptr;
    if (!phonemeFront ||
        !modifyNamesDurations(trigger->speaker, &id, 1, trigger->modelInfo->names, names.get(),
                              phonemeFront->frameShiftMs, udt->durationFactorMin, udt->durationFactorMax)) {
      udtFail(session, "kvrUdtEnroll failed: internal error updating durations");
      return nullptr;
    }
  }
  SearchObject* search = kvrTuneCreateSearchInternal(session, tune, trigger, nullptr, 2, 1, names.get());
  if (!search) udtFail(session, "kvrUdtEnroll failed: internal error in kvrTuneCreateSearch");
  return search;
}

// Trains subject `id`'s network as the settings say: one pass, or a pass
// against the anti-speaker data first whose network starts the final pass.
bool trainSubject(kvrSession_t* session, UdtObject* udt, std::uint16_t id, const std::uint8_t* mask) {
  RecogObject* trigger = udt->triggerRecog;
  speaker_speaker6* sp = trigger->speaker;
  const RecogModelInfo* info = trigger->modelInfo;
  // A plain variable name here; the word is special just in class and virtual function
  // declarations.
  AdaptOptions final;
  final.flags = udt->floatTrainer ? kAdaptSpeakerFloat : kAdaptSpeaker;
  final.ignore = udt->ignoreType == 0 ? "IGNORE_SV_DEFAULT" : ".pau";
  // The setting is signed, so a negative amount is turned into 0 before the unsigned conversion,
  // which would make it huge.
  final.samplesPerClass = udt->triggerLearnAmount > 0 ? static_cast<std::uint32_t>(udt->triggerLearnAmount) : 0;
  final.epochs = static_cast<std::uint16_t>(udt->finalEpochs > 0 ? udt->finalEpochs : 0);
  final.learningRate = udt->finalLearningRate;
  final.featMask = mask;
  const char* failed = "kvrUdtEnroll failed: internal error in Speaker_adaptNet() across";
  // With an amount below 1 the model's own network is the starting point of a single pass.
  if (udt->crossLearnAmount < 1)
    return Speaker_adaptNet(sp, id, info->names, info->net, final) ? true : udtFail(session, failed);
  // Copies the ignore list and feature mask, so both passes see the same features; amount, epochs,
  // rate and flags are then replaced, and dropout is set for this pass alone.
  AdaptOptions cross = final;
  cross.flags = kAdaptAntiFloat;
  cross.samplesPerClass = static_cast<std::uint32_t>(udt->crossLearnAmount);
  cross.epochs = static_cast<std::uint16_t>(udt->crossEpochs > 0 ? udt->crossEpochs : 0);
  cross.learningRate = udt->crossLearningRate;
  cross.dropout = udt->crossDropout;
  if (!Speaker_adaptNet(sp, id, info->names, info->net, cross)) return udtFail(session, failed);
  // The index is looked up after the first pass, by id, because a subject's place in the array is
  // not its id.
  const std::uint16_t idx = Speaker_findSubjectIdx(sp, id);
  if (idx == kNoSubject) return udtFail(session, "kvrUdtEnroll failed: internal error: can't find subject index");
  // The final pass starts from a copy, so its starting network is a separate object from the one
  // the subject holds; the copy is released on return.
  const Owned<nn_cnnC, Nnet_destroyConstants> start(Speaker_cloneCnn(sp->subjects[idx].net));
  if (!start) return udtFail(session, "kvrUdtEnroll failed: internal error in Speaker_cloneCnn()");
  return Speaker_adaptNet(sp, id, info->names, start.get(), final) ? true : udtFail(session, failed);
}

// The enrollment of users[0 .. n), or of users[only] alone (the others are
// neither checked nor touched) when `only` is not kAllUsers.
int enroll(kvrSession_t* session, UdtObject* udt, std::uint16_t n, kvrUser_t* users, SearchObject** outSearch,
           RecogObject** outRecog, std::uint64_t userValue, kvrUdtProgressCallback callback, std::uint16_t only) {
  // Cleared first, so every failure past this point leaves null outputs. A stop by the callback
  // also returns 1 with null outputs, so callers must look at these as well as at the result.
  if (outSearch) *outSearch = nullptr;
  if (outRecog) *outRecog = nullptr;
  if (!udt) return udtFail(session, "kvrUdtEnroll failed: UDT object not found");
  if (n == 0) return udtFail(session, "kvrUdtEnroll failed: numUsers must be greater than 0");
  if (!users) return udtFail(session, "kvrUdtEnroll failed: UDT user object not found");
  if (udt->ignoreType > 1) return udtFail(session, "kvrUdtEnroll failed: udt ignoreType must be 0 or 1");
  constexpr const char* kCheckFirst = "Must call kvrUdtCheckEnrollment for each user before enrolling.";
  if (!udt->featureObject) return failQuoted(session, kCheckFirst);
  // The loops below index the cache up to n - 1, which this keeps inside the counted slots.
  if (udt->numCachedUsers < n)
    return failQuoted(session, "Must call kvrUdtCheckEnrollment for each user before enrolling (numUsers too large?)");
  RecogObject* trigger = udt->triggerRecog;
  if (!trigger || !trigger->speaker || !trigger->modelInfo || !trigger->modelInfo->names || !trigger->modelInfo->net)
    return udtFail(session, "kvrUdtEnroll failed: trigger recognizer has no speaker object");
  // Makes the same loops serve both cases; a user left out is neither checked nor enrolled.
  const auto taken = [&](std::uint16_t i) { return only == kAllUsers || i == only; };

  // Every user taken is checked against the cache before any search is built or network trained,
  // so a mismatch in the last user stops the call before work on the first.
  for (std::uint16_t i = 0; i < n; ++i) {
    if (!taken(i)) continue;
    const kvrUser_t& user = users[i];
    speaker_userCache1* cached = udt->userCache[i];
    // Differing counts are refused while the user still has recordings. If the user now has none,
    // the outdated cache entry is dropped and the user is passed over.
    if (cached && cached->numEnrollments != user.numEnrollments) {
      if (user.numEnrollments)
        return failQuoted(session, "kvrUser_t and cache contain different number of enrollments");
      udtCacheFreeUser(udt, i);
      cached = nullptr;
    }
    if (!cached) {
      if (user.numEnrollments) return failQuoted(session, kCheckFirst);
      continue;
    }
    // Compares each recording's signature with the one cached, so phone strings worked out from
    // other audio are not used.
    for (std::uint16_t k = 0; k < user.numEnrollments; ++k)
      if (!user.enrollments || user.enrollments[k].audioSignature != cached->enrollments[k].audioSignature)
        return failQuoted(session, "audioSignature does not match cached data. Call kvrUdtCheckEnrollment again?");
    if (cached->bestIdx < 0) return failQuoted(session, "cannot enroll user due to poor recording(s)");
  }
  // Holds user indices, not subject ids. Later loops go through this list, and searches[v] belongs
  // to valid[v].
  HeapArray<std::uint16_t> valid;
  for (std::uint16_t i = 0; i < n; ++i) {
    if (!taken(i) || !udtUserFullyCached(users, udt, i)) continue;
    if (!users[i].userName || !users[i].userName[0])
      return udtFail(session, "kvrUdtEnroll failed: usernames must have length >= 1");
    valid.push(i);
  }
  if (valid.empty()) return udtFail(session, "kvrUdtEnroll failed: no users have all valid audio");
  if (!goOn(callback, userValue, 0)) return 1;

  // Both lists are the same for all users, so they are built once.
  const HeapArray<std::int16_t> paramA = valueList(udt->paramAStart, udt->numParamA, udt->paramAStep);
  const HeapArray<std::int16_t> paramBSigned = valueList(udt->paramBStart, udt->numParamB, udt->paramBStep);
  HeapArray<std::uint16_t> paramB;
  // B is listed as signed and passed on as unsigned with the same 16 bits: 850 stays 850, and -100
  // would become 65436.
  for (const std::int16_t b : paramBSigned) paramB.push(static_cast<std::uint16_t>(b));

  // Keeps every finished search until the function ends, so a stop or failure at a later user
  // releases the earlier ones.
  OwnedList<SearchObject, kvrSearchDestroy> searches;
  for (const std::uint16_t i : valid) {
    bool stopped = false;
    SearchObject* s = userSearch(session, udt, i, users[i], paramA, paramB, callback, userValue, &stopped);
    // A requested stop counts as success. It can happen up to the last search, before any network
    // has been trained.
    if (stopped) return 1;
    if (!s) return 0;
    searches.push(s);
  }

  std::uint8_t mask[kMaskLength];
  std::memset(mask, 1, sizeof mask);
  // The first two features take part in training just when useLeadingFeatures is nonzero; the
  // default 0 masks them out, and the other 37 stay on.
  mask[0] = mask[1] = udt->useLeadingFeatures ? 1 : 0;
  for (const std::uint16_t i : valid)
    if (!trainSubject(session, udt, static_cast<std::uint16_t>(i + 1), mask)) return 0;

  // A new chain of joins starts from no network: the one an earlier
  // enrollment left with the trigger recogniser belongs to its own chain,
  // and joining the first user's search to it cannot succeed.
  Nnet_destroyConstants(trigger->combinedNet);
  // Nulled at once, so that neither the joins below nor a later enrollment sees the destroyed
  // network.
  trigger->combinedNet = nullptr;
  Joined joined;
  // Each round joins the result so far with the next user's search, the first starting from a null
  // search. With valid users 0, 2 and 3 the subjects joined are 1, 3 and 4 in turn.
  for (std::size_t v = 0; v < valid.size(); ++v) {
    kvrRecogDestroy(joined.recog);
    // The former recogniser is not an input to the next join and goes first. The null keeps Joined
    // from destroying it again if this round fails.
    joined.recog = nullptr;
    SearchObject* next = nullptr;
    RecogObject* nextRecog = nullptr;
    const int ok = kvrSpeakerCombine(session, trigger, joined.search, searches[static_cast<std::uint32_t>(v)],
                                     static_cast<std::uint16_t>(valid[v] + 1), &next, &nextRecog);
    // A join must give both parts; if one is missing, the other is destroyed here because Joined
    // does not hold it yet.
    if (!ok || !next || !nextRecog) {
      kvrSearchDestroy(next);
      kvrRecogDestroy(nextRecog);
      return udtFail(session, "kvrUdtEnroll failed: internal error in kvrSpeakerCombine");
    }
    // The former search was an input to the join, so it can be destroyed only now.
    kvrSearchDestroy(joined.search);
    joined.search = next;
    joined.recog = nextRecog;
  }

  RecogObject* r = joined.recog;
  r->delayMs = valid.size() == 1 ? kOneUserDelayMs : kUsersDelayMs;
  // Raises a short delay and never lowers one: a single user's 15 becomes 90, while the 250 for
  // several users stays.
  if (trigger->paramAAdjustMethod == 1 && trigger->paramAAdjust[0] > -1024.0f && trigger->paramAAdjust[1] > -1024.0f &&
      (trigger->paramAAdjust[2] != 0.0f || trigger->paramAAdjust[3] != 0.0f) && r->delayMs < kAdjustedDelayMs)
    r->delayMs = kAdjustedDelayMs;
  r->epqEnabled = 1;
  // Ownership passes to the caller. A caller that passes no pointer gets no search, and Joined
  // destroys it on return; the same holds for the recogniser below.
  if (outSearch) {
    *outSearch = joined.search;
    joined.search = nullptr;
  }
  if (outRecog) {
    *outRecog = joined.recog;
    joined.recog = nullptr;
  }
  // The answer is ignored, since there is nothing left to stop.
  goOn(callback, userValue, kSteps);
  return 1;
}

}  // namespace

namespace kvr {

// Feeds the tune object its data in numbered chunks, "data0" upwards, and stops at the first one
// that fails.
int udtAddTuneData(kvrSession_t* session, UdtObject* udt, kvrTune_t* tune, const kvrUser_t& user) {
  RecogObject* trigger = udt->triggerRecog;
  for (std::uint32_t j = 0; j < udt->numChunks; ++j) {
    // Room for "data", the ten digits of the largest 32-bit number and the final zero.
    char field[24];
    std::snprintf(field, sizeof field, "data%u", j);
    // The first chunk has a fixed amount of 50; the others share ivAmount by whole division, so
    // 200 over 20 chunks is 10 each, and fewer than numChunks gives 0.
    const auto amount = static_cast<std::uint16_t>(j == 0 ? 50 : udt->ivAmount / udt->numChunks);
    if (!privTuneAddDataFromDB(session, tune, trigger, trigger, j, udt->numChunks, field, user.numEnrollments,
                               amount, udt->ivAmount, user.userName))
      return 0;
    // One operating point needs no further data.
    if (j == 0 && udt->numParamA == 1 && udt->numParamB == 1) break;
  }
  return 1;
}

}  // namespace kvr

extern "C" KVR_API int kvrUdtEnroll(kvrSession_t* session, kvrUdt_t* udt, uint16_t numUsers, kvrUser_t* users,
                                    kvrSearch_t** search, kvrRecog_t** recog, uint64_t userValue,
                                    kvrUdtProgressCallback callback) {
  // Returns before the outputs are cleared, so with a null session they keep the caller's values.
  if (!session) return 0;
  return enroll(session, udt, numUsers, users, search, recog, userValue, callback, kAllUsers);
}

namespace {

constexpr const char* kEstimate = "kvrUdtEnrollEstimateParams failed: ";

int failEstimate(kvrSession_t* session, const char* reason) {
  reportFailure(session, {kEstimate, reason});
  return 0;
}

// Leaves the object as the estimation found it: the scratch slot emptied and
// no longer counted, its subject and contrast subject gone.
struct Scratch {
  // One is made at the start of each pass, so its destructor runs on every exit from the pass,
  // failures included, and the next pass finds the same free slot.
  UdtObject* udt;
  std::uint16_t slot;
  ~Scratch() {
    // Not true if the check failed before it made the slot; then there is nothing to free.
    if (udt->numCachedUsers > slot) {
      udtCacheFreeUser(udt, slot);
      udt->numCachedUsers = slot;
    }
    speaker_speaker6* sp = udt->triggerRecog ? udt->triggerRecog->speaker : nullptr;
    // Slot 4 stands for subject 5 and contrast subject 32772. With slots below 32766 the first id
    // stays under 32768 and the second fits 16 bits, so the two ranges never meet.
    for (const std::uint32_t id : {slot + 1u, slot + 32768u})
      if (sp && Speaker_IDlist(sp, static_cast<std::uint16_t>(id), nullptr, nullptr) == 1)
        Speaker_removeSubject(sp, static_cast<std::uint16_t>(id));
  }
};

// Spots `samples` with the pair, as the estimation does; *spotted when a
// phrase was found, with its score and verification score.
const char* spotLeftOut(kvrSession_t* session, RecogObject* recog, SearchObject* search, const udtEnrollment_t& e,
                        bool* spotted, float* score, float* sv) {
  *spotted = false;
  // Returns a reason on failure and null on success, also when nothing was spotted. A failure
  // skips the reset at the end, which is harmless to the next pass because the caller destroys the
  // recogniser.
  if (kvrRecogInit(session, recog, search, 0) != 1) return "internal error in RecogInit";
  // This offset of 2000 is part of every score found here, and kvrUdtEnrollEstimateParams
  // subtracts it again.
  if (kvrPhrasespotConfigSet(session, recog, search, 0, 2000.0f) != 1)
    return "internal error in PhrasespotConfigSet offset";
  if (kvrPhrasespotConfigSet(session, recog, search, 3, 1000.0f) != 1)
    return "internal error in PhrasespotConfigSet delay";
  std::uint16_t state = 0;
  std::uint64_t at = 0;
  // Feeds the audio in pieces of at most 2400 samples: 6000 go in as 2400, 2400 and 1200. State 3
  // ends the loop early.
  while (state != 3 && at < e.numSamples) {
    const std::uint64_t n = e.numSamples - at < 2400 ? e.numSamples - at : 2400;
    if (kvrRecogPipe(session, recog, n, e.samples + at, 2, &state) != 1) return "internal error in RecogPipe";
    at += n;
  }
  // A phrase at the very end may still be undecided when the samples run out, so the flush gives
  // it a last chance to reach state 3.
  if (state != 3 && kvrRecogPipeFlush(session, recog, 2, &state) != 1) return "internal error in RecogPipeFlush";
  if (state == 3) {
    char* text = nullptr;  // the recogniser's own
    if (kvrRecogResult(session, recog, score, &text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 1)
      return "internal error in RecogResult";
    *sv = kvrRecogSVscore(session, recog);
    *spotted = true;
  }
  kvrRecogReset(session, recog);
  return nullptr;
}

}  // namespace

// Estimates by leaving one out: each recording in turn is spotted by a trigger enrolled from the
// others, so 4 recordings mean 4 enrollments of 3. The lowest score and the lowest verification
// score give the two results, which are written on success alone.
extern "C" KVR_API int kvrUdtEnrollEstimateParams(kvrSession_t* session, kvrUdt_t* udt, kvrUser_t* users,
                                                  void* /*unused*/, uint16_t u, float* paramA, float* threshold,
                                                  float paramAScale, float thresholdScale) {
  if (!session) return 0;
  if (!users) return failEstimate(session, "Invalid user data structure");
  if (!udt) return failEstimate(session, "Invalid udt object");
  // Points at the user's record, not into the slot array, so it stays valid when the array is
  // moved to make room for the extra slot.
  const speaker_userCache1* cached = udt->userCache && u < udt->numCachedUsers ? udt->userCache[u] : nullptr;
  if (!cached)
    return failEstimate(session,
                        "Uninitialized data; No such user in cache; Call kvrUdtCheckEnrollment and kvrUdtEnroll first");
  if (cached->bestIdx < 0 || cached->bestIdx >= cached->numEnrollments)
    return failEstimate(session,
                        "Uninitialized data; No enrollment found; Call kvrUdtCheckEnrollment and kvrUdtEnroll first");
  const kvrUser_t& user = users[u];
  // With a single recording nothing would be left to enroll from.
  if (cached->numEnrollments < 2 || user.numEnrollments < 2)
    return failEstimate(session, "Need at least 2 enrollments");
  if (!paramA || !threshold) return failEstimate(session, "paramA and threshold must not be NULL");
  if (!user.enrollments || user.numEnrollments != cached->numEnrollments)
    return failEstimate(session, "kvrUser_t and cache contain different number of enrollments");
  // The left-out enrollment is enrolled in a slot of its own past every
  // cached user, so that user 0's slot and trained subject stay as they are.
  const std::uint16_t slot = udt->numCachedUsers;
  // Keeps both scratch ids inside 16 bits and apart from each other; see Scratch.
  if (slot >= 32766) return failEstimate(session, "no free cache slot for the estimation");
  const char* best = cached->enrollments[cached->bestIdx].pronun;
  // A separate copy, given to every enrollment of every pass, so all of them are enrolled with the
  // phone string chosen from the full set.
  const Owned<char[]> pronun(dupText(best ? best : ""));
  // The feature object is shared by the whole trigger object, so it is reset before the first pass
  // and again after each check and each enrollment.
  if (udt->featureObject) Mfcc_resetState(udt->featureObject, 1);

  float lowest = 1e10f, lowestSv = 1e10f;
  bool anySpot = false;
  const std::uint16_t count = user.numEnrollments;
  for (std::uint16_t k = 0; k < count; ++k) {
    // Declared first in the loop body and therefore destroyed last, after the temporary user and
    // its list.
    const Scratch scratch{udt, slot};
    HeapArray<udtEnrollment_t> others;
    for (std::uint16_t j = 0; j < count; ++j) {
      if (j == k) continue;
      udtEnrollment_t e{};
      // Borrows the caller's audio; the samples are not copied, so the caller must keep them until
      // the call returns.
      e.samples = user.enrollments[j].samples;
      e.numSamples = user.enrollments[j].numSamples;
      e.pronun = pronun.get();
      others.push(e);
    }
    // Long enough for the user to sit at index slot. The entries before it are unused, as both
    // calls below look at that index alone.
    HeapArray<kvrUser_t> temp(slot + 1u);
    temp[slot].userName = "tmp";
    temp[slot].numEnrollments = static_cast<std::uint16_t>(others.size());
    temp[slot].enrollments = others.data();
    std::uint64_t summary = 0;
    float quality = 0.0f;
    if (kvrUdtCheckEnrollments(session, udt, temp.data(), slot, &summary, nullptr, &quality) != 1)
      return failEstimate(session, "internal checkEnrollment failed");
    if (udt->featureObject) Mfcc_resetState(udt->featureObject, 1);
    SearchObject* search = nullptr;
    RecogObject* recog = nullptr;
    // Called directly instead of through kvrUdtEnroll, because just this function can be limited
    // to one slot.
    const int enrolled = enroll(session, udt, static_cast<std::uint16_t>(slot + 1u), temp.data(), &search, &recog,
                                0, nullptr, slot);
    if (udt->featureObject) Mfcc_resetState(udt->featureObject, 1);
    // A result of 1 is not enough, as enroll can return it with null outputs.
    if (enrolled != 1 || !search || !recog) {
      kvrSearchDestroy(search);
      kvrRecogDestroy(recog);
      return failEstimate(session, "internal udtEnroll failed");
    }
    bool spotted = false;
    float score = 0.0f, sv = 0.0f;
    const char* why = spotLeftOut(session, recog, search, user.enrollments[k], &spotted, &score, &sv);
    // Both are destroyed before the reason is examined, so a failed spotting leaks neither.
    kvrRecogDestroy(recog);
    kvrSearchDestroy(search);
    if (why) return failEstimate(session, why);
    // A recording that was not spotted is left out of both minimums; one spotted recording is
    // enough for a result.
    if (!spotted) continue;
    anySpot = true;
    if (score < lowest) lowest = score;
    // Tracked apart from the score, so the two minimums may come from different recordings.
    if (sv < lowestSv) lowestSv = sv;
  }
  // Without a single spot the lowest scores would still be the 1e10 they
  // start from, and the estimates meaningless.
  if (!anySpot) return failEstimate(session, "no left-out recording was spotted");
  *paramA = -(paramAScale * (lowest - 2000.0f));
  *threshold = thresholdScale * lowestSv;
  return 1;
}
