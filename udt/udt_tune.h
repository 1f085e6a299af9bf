// Tune objects for one user-defined trigger: a user's enrollments become the
// user's subject and contrast subject in the trigger recogniser's speaker
// object, and a tune object of the user's phrase with the enrollments as its
// in-vocabulary fields.
#pragma once

#include <cstdint>

#include "kvr.h"

namespace kvr {

// From cached user `user` of the trigger object: subject user + 1 and
// contrast subject user + 32768 are made afresh in recog's speaker object and
// filled with the cached enrollments (Speaker_storeEnrollment with `amount`
// contrast frames and `force`); the tune object spots `phrase` (one word,
// `word`, pronounced as the user's chosen sanitised phone string) with the
// given levels, garbage values, delay, memory limit and score offset, and
// holds each cached enrollment's clean features as field "invocab<k>" (k from
// 1). Sets recog's spotting delay to `delay`. NULL with the reason in the
// session ("kvrtuneCreateUDTInternalFromCache failed: ..."); user numbers
// from 32766 up are refused (65535 would make subject 0).
kvrTune_t* kvrtuneCreateUDTInternalFromCache(kvrSession_t* session, kvrUdt_t* udt, kvrRecog_t* recog,
                                             std::uint16_t amount, std::uint16_t user, const char* word,
                                             const char* phrase, std::uint16_t levelCount, const std::int16_t* levels,
                                             std::uint16_t garbageCount, const std::uint16_t* garbageValues,
                                             std::uint16_t delay, std::int32_t memoryLimit, std::uint8_t force,
                                             float scoreOffset);

// The tuning data enrollment adds to a user's tune object: database chunk j
// as field "data<j>" (50 in-vocabulary examples per pronunciation for chunk
// 0, ivAmount / numChunks after it, up to ivAmount), only chunk 0 when one
// paramA and one paramB leave a single operating point. 1, or 0 with the
// reason of the failing call in the session.
int udtAddTuneData(kvrSession_t* session, kvrUdt_t* udt, kvrTune_t* tune, const kvrUser_t& user);

}  // namespace kvr
