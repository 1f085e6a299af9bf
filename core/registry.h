// The registry of serialisable record types: a constant table sorted by
// byte-wise name order, searched by name.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "kvr.h"

namespace kvr {

inline constexpr std::uint32_t kRegistryCount = 182;

// Per-pass field flags.
inline constexpr std::uint32_t kFlagAllocated = 1;
inline constexpr std::uint32_t kFlagSerialised = 2;  // written or read
inline constexpr std::uint32_t kFlagSized = 4;

const TypeEntry* getTypeRegistry(std::uint32_t* outCount);

// 0 and the entry on a match; 1 on a miss, after appending
// 'container "<name>" not found' to the session's text.
int Obj_findType(kvrSession_t* session, const char* name, const TypeEntry** out);

// The entry for a record struct (registered by construction).
const TypeEntry& Obj_typeOf(const char* name);
template <class S>
const TypeEntry& typeEntryOf() {
  return Obj_typeOf(RecordName<S>::value);
}

inline const char* Obj_typeName(const TypeEntry* entry) { return entry->name; }
int Obj_isInlineKind(std::uint32_t kind);
// A zeroed flag word per field (at least one byte); free with DBFree.
std::uint32_t* Obj_newFieldFlags(std::uint32_t fieldCount);

}  // namespace kvr
