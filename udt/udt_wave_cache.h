// Analysing a user's enrollment recordings into the trigger object's cache.
#pragma once

#include <cstdint>

#include "kvr.h"
#include "udt/udt_object.h"

namespace kvr {

// Samples of the built-in noise recording mixed into the cached noisy features.
inline constexpr std::uint32_t kBuiltinNoiseASamples = 16000;

// The built-in noise recording: kBuiltinNoiseASamples samples of steady
// pseudo-random noise, the same on every call, as a new array (DBFree).
std::int16_t* builtinNoiseA();

// Brings the cache record of enrollment k of user u up to date (the user's
// record must exist with at least k + 1 enrollment records). A recording
// with samples is analysed again only when its signature differs from the
// record's; one without samples must carry the record's signature. Once the
// user record holds the settings it was computed with, each of them must
// still be the object's ("Cached parameter differs: <field>"). A recording
// without speech inside it keeps a record without a phone string. Writes the
// recording's audioSignature. 1, or 0 with the reason in the session
// ("kvrCacheWaveAndPronun failed: ..."), except that a failing phoneme
// recogniser gives 0 without one.
int kvrCacheWaveAndPronun(kvrSession_t* session, UdtObject* udt, kvrUser_t* users, std::uint16_t u,
                          std::uint16_t k);

}  // namespace kvr
