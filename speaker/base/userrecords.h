// What the speaker and trigger enrollment calls share about the caller's user
// records: the recording checksum that ties a cached analysis to its audio,
// and the test that a user's recordings are all present.
#pragma once

#include <cstdint>

#include "kvr.h"

namespace kvr {

// The sum over i of (i + 1) * |samples[i]|, modulo 2^32, zero-extended. 0 for
// no samples.
std::uint64_t audioSignature(const std::int16_t* samples, std::uint64_t numSamples);

// 1 when user `userIndex` has at least one enrollment and every enrollment has
// samples and a nonzero sample count; 0 otherwise (also for a NULL array). The
// array holds the caller's users; its length is the caller's to respect.
int Speaker_userRecordingsComplete(const kvrUser_t* users, std::uint16_t userIndex);

}  // namespace kvr
