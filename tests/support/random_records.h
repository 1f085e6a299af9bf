// Random valid instances of any registered record type, for property tests
// and fuzz seeds. Counts stay small; every byte of content is random.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "core/records.h"
#include "kvr.h"

namespace kvrtest {

struct RandomRecordOptions {
  std::uint32_t maxCount = 3;        // pointer field lengths are 0..maxCount
  bool emptyUnregistered = true;     // keep arrays of unregistered sub-types empty
};

// A new record (free with kvr::Obj_destroy) filled with random content.
void* makeRandomRecord(kvrSession_t* session, const kvr::TypeEntry* type, std::mt19937& rng,
                       const RandomRecordOptions& opt = {});

// Fills an existing zeroed record in place (its pointer fields are allocated).
void fillRandomRecord(kvrSession_t* session, const kvr::TypeEntry* type, void* record, std::mt19937& rng,
                      const RandomRecordOptions& opt = {});

// Serialised body of a record.
std::vector<std::uint8_t> serialise(kvrSession_t* session, const kvr::TypeEntry* type, const void* record);

// Every heap block reachable from the record's pointer fields (recursively).
void collectBlocks(const kvr::TypeEntry* type, const void* record, std::vector<const void*>& out);

}  // namespace kvrtest
