// Schema-driven operations on any registered record: allocate, free,
// serialise, parse, size and deep-copy, all from the type's field descriptors.
//
// Serialised form: the fields in descriptor order, every number big-endian,
// no padding; a length field not yet written goes just before the elements of
// the first pointer field that uses it. Per-pass field flags make a shared or
// forward length field appear exactly once.
//
// Reading is outside input: every read is bounded by the ByteReader, and every
// count from the data is checked against the bytes that remain before anything
// is allocated. A malformed body fails the read; it never reaches DBPanic.
#pragma once

#include <cstdint>

#include "core/bytes.h"
#include "core/records.h"
#include "kvr.h"

namespace kvr {

// Six operations per field kind. Allocate and free are NULL for inline numeric
// kinds.
struct KindHandlers {
  int (*allocate)(kvrSession_t*, const TypeEntry*, std::uint32_t* flags, std::uint32_t field, void* record, int keep);
  int (*free)(kvrSession_t*, const TypeEntry*, std::uint32_t* flags, std::uint32_t field, void* record);
  int (*write)(kvrSession_t*, const TypeEntry*, std::uint32_t* flags, std::uint32_t field, const void* record,
               ByteWriter& out);
  int (*read)(kvrSession_t*, const TypeEntry*, std::uint32_t* flags, std::uint32_t field, void* record,
              ByteReader& in);
  int (*size)(kvrSession_t*, const TypeEntry*, std::uint32_t* flags, std::uint32_t field, const void* record,
              std::uint64_t* out);
  void* (*address)(const TypeEntry*, std::uint32_t field, const void* record);
};
const KindHandlers& kindHandlers(std::uint32_t kind);

// Returns the record (made zeroed when NULL is given) with every pointer field
// allocated to its length; with keep set, blocks already present stay. NULL on
// failure (what this call allocated is released again).
void* Obj_alloc(kvrSession_t* session, const TypeEntry* type, void* record, int keep);
// Releases every field's storage (inline sub-records' too); the record stays.
// Returns 0 or the first failing field's code.
int Obj_freeFields(kvrSession_t* session, const TypeEntry* type, void* record);
// Obj_freeFields and the record itself; NULL is ignored.
void Obj_destroy(kvrSession_t* session, const TypeEntry* type, void* record);
int Obj_write(kvrSession_t* session, const TypeEntry* type, const void* record, ByteWriter& out);
// Parses into the given record or a new zeroed one; NULL on failure (a record
// made here is released; a given one is left as far as it got).
void* Obj_read(kvrSession_t* session, const TypeEntry* type, void* record, ByteReader& in);
// Serialised body size (64-bit). On failure the sum so far is stored and the code returned.
int Obj_size(kvrSession_t* session, const TypeEntry* type, const void* record, std::uint64_t* out);
// A deep copy through one serialisation, or NULL.
void* Obj_clone(kvrSession_t* session, const TypeEntry* type, const void* record);
// The data of field `field`: its place in the record for inline kinds, the
// stored pointer for the others (NULL while unallocated). NULL for a NULL
// type or record or a field index past the type's fields.
void* Obj_fieldData(kvrSession_t* session, const TypeEntry* type, std::uint32_t field, const void* record);

// Field dispatchers: skip a field already handled in this pass, mark it after success.
int Obj_allocField(kvrSession_t*, const TypeEntry*, std::uint32_t* flags, std::uint32_t field, void* record, int keep);
int Obj_writeField(kvrSession_t*, const TypeEntry*, std::uint32_t* flags, std::uint32_t field, const void* record,
                   ByteWriter& out);
int Obj_readField(kvrSession_t*, const TypeEntry*, std::uint32_t* flags, std::uint32_t field, void* record,
                  ByteReader& in);
int Obj_fieldSize(kvrSession_t*, const TypeEntry*, std::uint32_t* flags, std::uint32_t field, const void* record,
                  std::uint64_t* out);

// A record length word: one `oneint` body, 4 bytes big-endian. Obj_readLength returns 1 on failure, else 0.
int Obj_writeLength(kvrSession_t* session, const std::uint32_t* value, ByteWriter& out);
int Obj_readLength(kvrSession_t* session, std::uint32_t* value, ByteReader& in);

// Element count of a pointer field, from the first element of its length field
// (unsigned 8, 16 or 32 bits). Any other length kind stops the process.
std::uint64_t ObjField_lengthOf(const char* typeName, const FieldDesc* fields, std::uint32_t field,
                                const void* record);

// Bytes per element of the numeric kinds 0 to 9; 0 for the others.
std::uint32_t Obj_kindWidth(std::uint32_t kind);

// Smallest serialised body of a type (every pointer field empty).
std::uint64_t Obj_minBodySize(const TypeEntry* type);

// Typed conveniences for engine code.
template <class S>
S* Obj_new(kvrSession_t* session);
template <class S>
void Obj_delete(kvrSession_t* session, S* record);

}  // namespace kvr

#include "core/registry.h"

namespace kvr {
template <class S>
S* Obj_new(kvrSession_t* session) {
  return static_cast<S*>(Obj_alloc(session, &typeEntryOf<S>(), nullptr, 0));
}
template <class S>
void Obj_delete(kvrSession_t* session, S* record) {
  Obj_destroy(session, &typeEntryOf<S>(), record);
}
}  // namespace kvr
