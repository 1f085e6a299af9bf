// The user-defined-trigger object (`UdtObject`, "udt object" in messages):
// the engine behind a wake phrase that users teach the device from a few
// recordings of their own.
//
// It owns two recognisers built from one acoustic model: the phoneme
// recogniser, which carries the phoneme search and turns a recording into a
// phone string (its check-parameter block holds the enrollment-check
// thresholds of the trigger), and the trigger recogniser, which carries the
// speaker object that enrolled users become subjects of. Beside them: the
// settings that steer pronunciation extraction, caching, tuning and speaker
// training, the per-user enrollment cache and a front-end state for the
// cache's features.
//
// Settings recorded with each cached user (requireSilence, samplerate,
// paramE, paramF, paramG, phonemeRecSearchType, sanitize, popThresh,
// dbaFilter, targetSNR) shape the cached data: changing one after a user was
// cached makes the next check of that user fail until a new object is used.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/records.h"
#include "core/session.h"
#include "kvr.h"
#include "recog/phonemesearch.h"
#include "recog/recog.h"

// Global like RecogObject: the public header names it opaquely.
struct UdtObject {
  RecogObject* phonemeRecog;     // owned: phoneme search attached
  PhonemeSearch* phonemeSearch;  // owned: borrowed by phonemeRecog
  RecogObject* triggerRecog;     // owned: holds the speaker object from the speaker file
  std::int16_t paramAStart;      // first paramA value tried when the trigger search is tuned
  std::int16_t numParamA;        // paramA values tried
  std::int16_t paramAStep;
  std::int16_t paramBStart;
  std::int16_t numParamB;
  std::int16_t paramBStep;
  std::uint16_t ivAmount;        // in-vocabulary samples handed to each user's tuning data
  std::uint16_t numChunks;       // feature-database chunks offered as out-of-vocabulary data
  std::uint64_t tuneMemoryLimit; // handed to each user's tune object
  float tuneScoreOffset;         // likewise; a whole number 0 .. 65535
  std::uint8_t requireSilence;   // 1: sanitised pronunciations are framed by timed pauses
  std::uint64_t samplerate;      // [Hz] of the caller's recordings
  float paramE;                  // garbage value (truncated) of the pronunciation-scoring searches
  float paramF;                  // their duration weight (truncated)
  float paramG;                  // last float parameter of their decoders
  std::int16_t triggerLearnAmount;  // training frames per class of the final speaker pass
  std::int16_t crossLearnAmount;    // per class of the pass against anti-speaker data; 0: none
  std::int16_t ignoreType;          // categories left out of training: 0 "IGNORE_SV_DEFAULT", 1 ".pau"
  std::int16_t contrastPercent;     // [%] of triggerLearnAmount from frames outside the phrase
  std::int16_t builtinFramePercent; // [%] from the built-in background frames
  std::int16_t finalEpochs;
  std::int16_t crossEpochs;
  float finalLearningRate;
  float crossLearningRate;
  float crossDropout;
  std::int16_t phonemeRecSearchType;  // search type of version-1 phoneme searches
  std::int16_t sanitize;              // sanitising mode; 0 scores the raw phone strings
  float durationFactorMin;            // unit durations are learned only when min <= max
  float durationFactorMax;
  float popThresh;                    // [dB] threshold of the endpointer and the phoneme recogniser
  std::int16_t dbaFilter;  // audio for phone strings: 0 raw, 1 high-pass copy, 2 raw with the recogniser's filter
  float targetSNR;         // [dB] the cached noisy features are mixed to
  std::uint16_t numCachedUsers;        // slots of userCache
  std::uint8_t useLeadingFeatures;     // nonzero: feature dimensions 0 and 1 take part in training
  std::int16_t floatTrainer;           // nonzero: the final pass uses the floating-point trainer
  kvr::speaker_userCache1** userCache; // owned: numCachedUsers slots, each NULL or an owned record
  kvr::mfccdd_ivariable2* featureObject;  // owned: made at the first enrollment check
  std::uint16_t debugPrintMode;        // a letter ('a', 'b', 'C', 'D') selecting the pronunciation summary log
};

namespace kvr {

using ::UdtObject;

// Writes a trigger call's whole failure text into the session; 0, the
// calls' failure result.
inline int udtFail(kvrSession_t* session, const char* message) {
  reportFailure(session, {message});
  return 0;
}

// The settings' defaults (samplerate is the creation argument).
void udtSetDefaults(UdtObject* udt, std::uint64_t samplerate);

// Frees enrollment k's data of cached user u (texts, features, segments,
// search, filtered samples) and empties its signature; counts and lengths
// stay. Does nothing when the cache, the slot or the record is missing.
void udtCacheFreeEnrollment(UdtObject* udt, std::uint16_t u, std::uint16_t k);
// Frees cached user u with all its enrollments and empties the slot.
void udtCacheFreeUser(UdtObject* udt, std::uint16_t u);
// Frees every cached user and the slot array; the cache is then NULL.
void udtCacheFreeAll(UdtObject* udt);

// 1 when user u has at least one enrollment and each of them, and each
// matching cache record, carries a nonzero signature; else 0.
int udtUserFullyCached(const kvrUser_t* users, const UdtObject* udt, std::uint16_t u);

// The phone string as 2 hexadecimal digits per byte, each byte scrambled so
// that pronunciations do not appear in the clear in a log. A new text
// (DBFree); NULL for NULL.
char* pronunLogScramble(const char* text);

// Whether a cached user record read from a file can be used: every count
// agrees with what its arrays hold, every text is terminated within its
// length, bestIdx is -1 or an enrollment, the speech and segment spans lie
// within the segment, feature frames and segment lists agree with their
// counts, and each cached search passes the compiled-search validator.
// featDim (0: any) is the frame size the cached features must have and
// categories (0: any) bounds the segments' categories. False with the reason
// in `reason`.
bool userCache_validate(const speaker_userCache1* user, std::uint16_t featDim, std::uint32_t categories,
                        char* reason, std::size_t size);

// The cache-file loader over records already read (consumed in every case):
// the numUsers record, then one user record per slot. 1, or 0 with the
// reason in the session ("kvrUdtCacheLoadFromFile failed: ...").
int udtCacheLoadFromObjects(kvrSession_t* session, kvrUser_t* users, std::uint16_t numUsers, UdtObject* udt,
                            ObjListNode* list);

// The object list of a cache file: the numUsers record and one user record
// per slot, an empty slot written as an empty user record so that every user
// keeps its index across a reload. The user records are the cache's own
// (nothing is copied): release the list with udtCacheListRelease. NULL with
// the reason in the session.
ObjListNode* udtCacheToObjects(kvrSession_t* session, UdtObject* udt);
// Releases such a list, leaving the cache's records as they are.
void udtCacheListRelease(kvrSession_t* session, const UdtObject* udt, ObjListNode* list);

}  // namespace kvr
