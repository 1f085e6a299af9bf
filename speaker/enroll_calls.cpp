// kvrSpeakerEnroll: a list of users' recordings of the trigger phrase become
// subjects of the recogniser's speaker object with adapted networks, and one
// enrolled search (the phrase once per user, named after the user) with its
// recogniser.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "acoustic/names.h"
#include "acoustic/nnet.h"
#include "core/fixed.h"
#include "core/objects.h"
#include "core/registry.h"
#include "core/heap.h"
#include "core/owned.h"
#include "core/session.h"
#include "kvr.h"
#include "grammar/csearch_build.h"
#include "recog/csearch.h"
#include "recog/fastsearch.h"
#include "recog/recog.h"
#include "recog/recog_save.h"
#include "recog/search.h"
#include "speaker/adapt.h"
#include "speaker/antidata.h"
#include "speaker/base/speaker_free.h"
#include "speaker/base/userrecords.h"
#include "speaker/combined_recog.h"
#include "speaker/enroll_store.h"
#include "speaker/features.h"
#include "speaker/learned_durations.h"
#include "speaker/netconvert.h"
#include "speaker/speaker_object.h"

using namespace kvr;

namespace {

constexpr std::uint16_t kAntiId = kAntiSubject;
constexpr std::uint32_t kMaxUsers = 65533;  // user index + 1 must stay below the anti-speaker ID
constexpr std::uint32_t kMaskLength = 39;

// The refusal of the call; both outputs are NULL by then.
int fail(kvrSession_t* session, const char* reason) {
  reportFailure(session, {"kvrSpeakerEnroll failed: ", reason});
  return 0;
}

// The enrolled pair while it is built: every failure destroys what it holds.
struct Outputs {
  SearchObject* search = nullptr;
  RecogObject* recog = nullptr;
  ~Outputs() {
    kvrSearchDestroy(search);
    kvrRecogDestroy(recog);
  }
};

bool complete(const kvrUser_t* users, std::uint16_t i) { return Speaker_userRecordingsComplete(users, i) == 1; }

// Points `decoder` at another compiled search and names object while one
// combination runs, and back when it ends: the decoder only borrows both.
struct Repointed {
  FastSearch* decoder;
  const searchfC* search;
  const nn_descript3* names;
  Repointed(FastSearch* d, const searchfC* s, const nn_descript3* n)
      : decoder(d), search(d->search), names(d->names ? d->names[0] : nullptr) {
    d->search = s;
    if (d->names && n) d->names[0] = n;
  }
  ~Repointed() {
    decoder->search = search;
    if (decoder->names) decoder->names[0] = names;
  }
};

// Adapts subject `id` as enrollment does: against the anti-speaker data
// first when crossLearnAmount is set, then (or only) against the others.
const char* adaptSubject(RecogObject* recog, std::uint16_t id, const char* ignore, const std::uint8_t* mask) {
  const RecogSpeakerSettings& k = recog->speakerSettings;
  const RecogModelInfo* info = recog->modelInfo;
  speaker_speaker6* sp = recog->speaker;
  AdaptOptions final;
  final.flags = k.floatTrainer ? kAdaptSpeakerFloat : kAdaptSpeaker;
  final.ignore = ignore;
  final.samplesPerClass = k.triggerLearnAmount;
  final.epochs = static_cast<std::uint16_t>(k.finalEpochs > 0 ? k.finalEpochs : 0);
  final.learningRate = k.finalLearningRate;
  final.featMask = mask;
  if (k.crossLearnAmount == 0)
    return Speaker_adaptNet(sp, id, info->names, info->net, final) ? nullptr : "XXX";
  AdaptOptions cross = final;
  cross.flags = kAdaptAnti;
  cross.samplesPerClass = k.crossLearnAmount;
  cross.epochs = static_cast<std::uint16_t>(k.crossEpochs > 0 ? k.crossEpochs : 0);
  cross.learningRate = k.crossLearningRate;
  cross.dropout = k.crossDropout;
  if (!Speaker_adaptNet(sp, id, info->names, info->net, cross)) return "internal error Speaker_adaptNet() across";
  const speaker_spkrSubject2& s = sp->subjects[Speaker_findSubjectIdx(sp, id)];
  const Owned<nn_cnnC, Nnet_destroyConstants> start(Speaker_cloneCnn(s.net));
  if (!start) return "internal error in Speaker_cloneCnn()";
  return Speaker_adaptNet(sp, id, info->names, start.get(), final) ? nullptr
                                                                      : "internal error Speaker_adaptNet across";
}

// The per-word spotting values of `search` moved by `shift`, saturating.
void shiftEntryScores(searchfC* search, std::int32_t shift) {
  if (!search->entryScores) return;
  for (std::uint32_t i = 0; i < search->entryScoreCount; ++i)
    search->entryScores[i] = satTrunc<std::int16_t>(static_cast<double>(search->entryScores[i]) + shift);
}

int enrollStandard(kvrSession_t* session, RecogObject* recog, const char* ignore, std::uint16_t numUsers,
                   const kvrUser_t* users, Outputs& out) {
  speaker_speaker6* sp = recog->speaker;
  if (!sp) return fail(session, "speaker object not found in recognizer");
  const RecogModelInfo* info = recog->modelInfo;
  FastSearch* decoder = recog->boundFast;
  const RecogSpeakerSettings& k = recog->speakerSettings;

  // Enrollment starts afresh: every subject goes, the anti-speaker one comes.
  {
    std::uint16_t* ids = nullptr;
    std::uint16_t n = 0;
    Speaker_IDlist(sp, kAntiId, &ids, &n);
    const Owned<std::uint16_t[]> held(ids);
    for (std::uint16_t i = 0; i < n; ++i)
      if (!Speaker_removeSubject(sp, ids[i])) return fail(session, "internal error removing subject from spkr");
  }
  if (!Speaker_addSubject(sp, kAntiId)) return fail(session, "internal error adding to speaker");

  bool any = false;
  for (std::uint16_t u = 0; u < numUsers; ++u) {
    if (!complete(users, u)) continue;
    if (!users[u].userName || !users[u].userName[0]) return fail(session, "usernames must have length >= 1");
    any = true;
  }
  if (!any) return fail(session, "no users have all valid audio");

  for (std::uint16_t u = 0; u < numUsers; ++u) {
    if (!complete(users, u)) continue;
    const auto id = static_cast<std::uint16_t>(u + 1);
    if (!Speaker_addSubject(sp, id)) return fail(session, "internal error in Speaker_addSubject");
    sp->subjects[Speaker_findSubjectIdx(sp, id)].maxFiles = users[u].numEnrollments;
    for (std::uint16_t e = 0; e < users[u].numEnrollments; ++e) {
      const udtEnrollment_t& rec = users[u].enrollments[e];
      // A recording the engine cannot count fails like one it cannot store.
      const int r = rec.numSamples > UINT32_MAX
                        ? 0
                        : Speaker_storeFeatsFromWaveform(sp, id, info->featConst, nullptr, info->net, decoder,
                                                         kAlignPhrasespot, rec.samples,
                                                         static_cast<std::uint32_t>(rec.numSamples), 0, nullptr,
                                                         nullptr, nullptr, k.enrollTargetSnr);
      if (r == 0) return fail(session, "internal error in Speaker_storeFeatsFromWaveform");
    }
  }
  if (kvrSpeakerAddAntiData(session, recog, kAntiId, satTrunc<std::int16_t>(k.triggerLearnAmount), 0) != 1)
    return fail(session, "internal error in kvrSpeakerAddAntiData");

  std::uint8_t mask[kMaskLength];
  std::memset(mask, 1, sizeof mask);
  mask[0] = mask[1] = k.useLeadingFeatures ? 1 : 0;
  for (std::uint16_t u = 0; u < numUsers; ++u) {
    if (!complete(users, u)) continue;
    const auto id = static_cast<std::uint16_t>(u + 1);
    if (Speaker_findSubjectIdx(sp, id) == kNoSubject) return fail(session, "internal error: can't find subj index");
    if (const char* why = adaptSubject(recog, id, ignore, mask)) return fail(session, why);
  }
  // The bound search serves speaker verification from now on, its states
  // outside the phones without speaker information marked.
  if (info->names) {
    const char* phones = !ignore || std::strcmp(ignore, "IGNORE_PAUSE") == 0 ? ".pau"
                         : std::strcmp(ignore, "IGNORE_SV_DEFAULT") == 0     ? kIgnoreSvDefault
                                                                             : ignore;
    markCompiledSearchPhones(const_cast<searchfC*>(decoder->search), info->names, phones);
  }

  // Each user's copy of the phrase is joined to the users before it. The
  // copies of the names object belong to this loop; the decoder only
  // borrows them while its user is combined.
  const nn_descript3* boundNames = decoder->names ? decoder->names[0] : nullptr;
  const bool durations = k.durationFactorMin <= k.durationFactorMax;
  std::int32_t shift = 0;
  SearchObject* combined = nullptr;
  for (std::uint16_t u = 0; u < numUsers; ++u) {
    if (!complete(users, u)) continue;
    const auto id = static_cast<std::uint16_t>(u + 1);
    const Owned<searchfC, destroyCompiledSearch> copy(cloneCompiledSearchAddWord(decoder->search, users[u].userName));
    if (!copy) return fail(session, "internal error in kvrSpeakerCombine");
    Owned<nn_descript3, Descript3_destroy> names;
    if (durations && boundNames) {
      names.reset(Descript3_clone(boundNames));
      if (!names) return fail(session, "internal error in kvrSpeakerCombine");
      modifySearchDurations(sp, &id, 1, info->names, names.get(), copy.get(), k.durationFactorMin,
                            k.durationFactorMax);
      modifyNamesDurations(sp, &id, 1, info->names, names.get(), info->featConst->frameShiftMs,
                           k.durationFactorMin, k.durationFactorMax);
      const nn_descript3* list[1] = {names.get()};
      refreshSearchNamesCrc(copy.get(), list, 1);
    }
    // A threshold tuned on the decoder carries over to every user's phrase.
    if (decoder->entryScores && decoder->search->entryScores && decoder->search->entryScoreCount > 0)
      shift = static_cast<std::int16_t>(decoder->entryScores[0] - decoder->search->entryScores[0]);
    shiftEntryScores(copy.get(), shift);

    SearchObject* next = nullptr;
    RecogObject* nextRecog = nullptr;
    int joined = 0;
    {
      const Repointed view(decoder, copy.get(), names.get());
      SearchObject temp{};
      temp.garbagePenalty = recog->boundSearch ? recog->boundSearch->garbagePenalty : info->garbagePenalty;
      temp.anyPenalty = recog->boundSearch ? recog->boundSearch->anyPenalty : info->anyPenalty;
      temp.notaPenalty = recog->boundSearch ? recog->boundSearch->notaPenalty : info->notaPenalty;
      temp.fast = decoder;
      kvrRecogDestroy(out.recog);
      out.recog = nullptr;
      joined = kvrSpeakerCombine(session, recog, combined, &temp, id, &next, &nextRecog);
    }
    kvrSearchDestroy(combined);
    combined = next;
    out.search = combined;
    out.recog = nextRecog;
    if (!joined || !next || !nextRecog) return fail(session, "internal error in kvrSpeakerCombine");
  }

  out.recog->delayMs = recog->delayMs;
  out.recog->epqEnabled = 1;
  out.recog->speakerSettings.exportValue = k.exportValue;
  return 1;
}


// The phrase of a run-time-adaptation recogniser whose tag is `tag`, or -1.
int phraseOfTag(const RecogObject* recog, const char* tag) {
  for (std::uint32_t i = 0; tag && recog->phraseTags && i < recog->modelInfo->numPhrases; ++i)
    if (recog->phraseTags[i] && std::strcmp(recog->phraseTags[i], tag) == 0) return static_cast<int>(i);
  return -1;
}

// Run-time adaptation: each user enrolls into subject 0 of the speaker object
// of the phrase its tag names, in a copy of the recogniser, whose phrases get
// the adapted networks; the copy is bound to a copy of the phrase searches.
int enrollAdaptation(kvrSession_t* session, RecogObject* recog, const char* ignore, std::uint16_t numUsers,
                     const kvrUser_t* users, Outputs& out) {
  const RecogModelInfo* info = recog->modelInfo;
  const std::uint16_t P = info->numPhrases;
  if (!recog->phraseSpeakers || !recog->phraseSearches || !info->phraseNets || !info->phraseNames)
    return fail(session, "speaker object not found in recognizer");
  ObjListNode* list = recogToObjects(session, recog, nullptr, nullptr);
  out.recog = list ? recogCreateFromObjects(session, list, combinedCapacity(recog), 0, 0, nullptr, 0) : nullptr;
  if (!out.recog || recogPhraseCount(out.recog) != P || !out.recog->phraseSpeakers)
    return fail(session, "recog object corrupted");
  RecogObject* o = out.recog;
  copyRecogState(o, recog);

  const TypeEntry* type = nullptr;
  if (Obj_findType(session, "usearch/searchfC14", &type) != 0 || !type)
    return fail(session, "unable to create new search");
  out.search = DBNew<SearchObject>();
  SearchObject* search = out.search;
  search->garbagePenalty = info->garbagePenalty;
  search->anyPenalty = info->anyPenalty;
  search->notaPenalty = info->notaPenalty;
  search->subSearches = DBAllocArray<searchfC*>(P);
  search->tags = DBAllocArray<char*>(std::uint64_t{P} + 1);
  search->numSubSearches = P;
  for (std::uint32_t i = 0; i < P; ++i) {
    search->subSearches[i] = static_cast<searchfC*>(Obj_clone(session, type, recog->phraseSearches[i]));
    search->tags[i] = dupText(recog->phraseTags ? recog->phraseTags[i] : nullptr);
    if (!search->subSearches[i]) return fail(session, "unable to create new search");
  }

  std::uint32_t samples = 0;
  for (std::uint16_t u = 0; u < numUsers; ++u) {
    if (!users[u].userTag) return fail(session, "RTA enabled, but user tag not set");
    const int phrase = phraseOfTag(recog, users[u].userTag);
    if (phrase < 0) return fail(session, "unrecognized phrase in user structure");
    if (!complete(users, u)) continue;
    speaker_speaker6* sp = o->phraseSpeakers[phrase];
    const std::uint16_t idx = sp ? Speaker_findSubjectIdx(sp, 0) : kNoSubject;
    if (idx == kNoSubject) return fail(session, "internal error in Speaker_storeFeatsFromWaveform");
    sp->subjects[idx].maxFiles = users[u].numEnrollments;
    // The caller's phrase search aligns the recordings as its own adaptation
    // decoder spots them.
    const nn_descript3* names[1] = {info->phraseNames[phrase]};
    const Owned<FastSearch, destroyFastSearch> decoder(
        initFastSearch(recog->phraseSearches[phrase], names, kLevelPhones, 0, recog->delayMs, 1.0f, 1000.0f, 1000.0f,
                       info->earlyLeave, recog->spotParam));
    for (std::uint16_t e = 0; e < users[u].numEnrollments; ++e) {
      const udtEnrollment_t& rec = users[u].enrollments[e];
      const int r = decoder && rec.numSamples <= UINT32_MAX
                        ? Speaker_storeFeatsFromWaveform(sp, 0, info->featConst, nullptr, info->phraseNets[phrase],
                                                         decoder.get(), kAlignPhrasespot, rec.samples,
                                                         static_cast<std::uint32_t>(rec.numSamples), 0, nullptr,
                                                         nullptr, nullptr, kNoMixSnr)
                        : 0;
      if (r != 1) return fail(session, "internal error in Speaker_storeFeatsFromWaveform");
    }
    samples = std::max<std::uint32_t>(samples, sp->subjects[idx].samplesPerClass);
  }
  for (std::uint16_t u = 0; u < numUsers; ++u) {
    if (!complete(users, u)) continue;
    const int phrase = phraseOfTag(recog, users[u].userTag);
    if (!Speaker_addAntiData(o->phraseSpeakers[phrase], recog->phraseSearches[phrase], info->phraseNames[phrase],
                             kAntiId, samples, 0))
      return fail(session, "internal error in kvrSpeakerAddAntiData");
  }
  for (std::uint16_t u = 0; u < numUsers; ++u) {
    if (!complete(users, u)) continue;
    const int phrase = phraseOfTag(recog, users[u].userTag);
    speaker_speaker6* sp = o->phraseSpeakers[phrase];
    const speaker_spkrSubject2& subject = sp->subjects[Speaker_findSubjectIdx(sp, 0)];
    AdaptOptions options;
    options.flags = kAdaptSpeaker;
    options.ignore = ignore;
    options.samplesPerClass = subject.samplesPerClass;
    options.epochs = subject.epochs;
    options.learningRate = subject.learningRate;
    if (!Speaker_adaptNet(sp, 0, info->phraseNames[phrase], info->phraseNets[phrase], options))
      return fail(session, "unable to adapt acoustic model");
    nn_cnnC* adapted = Speaker_cloneCnn(sp->subjects[Speaker_findSubjectIdx(sp, 0)].net);
    if (!adapted) return fail(session, "unable to adapt acoustic model");
    Nnet_destroyConstants(o->phraseSpeakerNets[phrase]);
    o->phraseSpeakerNets[phrase] = adapted;
  }
  o->delayMs = recog->delayMs;
  o->spotParam = recog->spotParam;
  // Binding builds the search's combined decoder over the adapted networks
  // and the recogniser's own over the phrase networks.
  if (kvrRecogInit(session, o, search, recog->initMode) != 1) return 0;
  return 1;
}
}  // namespace

extern "C" KVR_API int kvrSpeakerEnroll(kvrSession_t* session, kvrRecog_t* recog, const char* phrase,
                                        const char* ignore, uint16_t numUsers, const kvrUser_t* users,
                                        kvrSearch_t** outputSearch, kvrRecog_t** outputRecog) {
  if (!session) return 0;
  if (outputSearch) *outputSearch = nullptr;
  if (outputRecog) *outputRecog = nullptr;
  if (!outputSearch || !outputRecog) return fail(session, "outputSearch and outputRecog must not be NULL");
  if (!recog) return fail(session, "recog object not found");
  if (!recog->boundFast || !recog->boundFast->search) return fail(session, "recog's phrasespot search object not found");
  if (numUsers == 0) return fail(session, "numUsers must be greater than 0");
  if (!users) return fail(session, "KVR user object not found");
  if (phrase) return fail(session, "Deprecated argument: use NULL for 'phrase' argument");
  // Subject IDs are user index + 1: 65534 and 65535 are the engine's own.
  if (numUsers > kMaxUsers) return fail(session, "numUsers must be less than 65534");
  if (!recog->modelInfo) return fail(session, "recog object corrupted");

  Outputs out;
  const bool adaptation = recogPhraseCount(recog) > 0;
  if (!(adaptation ? enrollAdaptation : enrollStandard)(session, recog, ignore, numUsers, users, out)) return 0;
  *outputSearch = out.search;
  *outputRecog = out.recog;
  out.search = nullptr;
  out.recog = nullptr;
  return 1;
}
