// Field descriptors, type entries and the C++ structs of every record type in
// core/records.def.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kvr {

// What a field holds; the numbers are part of the registry's contract.
enum FieldKind : std::uint32_t {
  kBytes = 0,      // inline bytes
  kBytesPtr = 1,   // pointer to bytes
  kU16 = 2,        // inline 16-bit values
  kU16Ptr = 3,
  kI32 = 4,        // inline 32-bit integers
  kI32Ptr = 5,
  kF32 = 6,        // inline 32-bit floats
  kF32Ptr = 7,
  kF64 = 8,        // inline 64-bit floats
  kF64Ptr = 9,
  kNdArray = 10,   // row-pointer view over another field's data
  kSub = 11,       // inline sub-records
  kSubPtr = 12,    // pointer to sub-records
  kLayers = 13,    // layered weights (row pointers over another field's data)
  kKindCount = 14
};

struct FieldDesc {
  std::uint32_t kind;
  std::int32_t offset;     // in the in-memory record
  std::uint32_t count;     // inline: element count; pointer kinds: index of the length field;
                           // kNdArray: index of the dimensions field; kLayers: of the layer sizes
  std::uint32_t subSize;   // kSub/kSubPtr: stride of one sub-record; kNdArray/kLayers: index of the data field
  std::uint32_t elemSize;  // kNdArray/kLayers: bytes per data element
  const char* subType;     // kSub/kSubPtr: registry name of the sub-records' type
  const char* member;      // the struct member's name, for diagnostics
};

struct TypeEntry {
  const char* name;
  std::uint32_t size;        // bytes of the in-memory record
  std::uint32_t fieldCount;
  const FieldDesc* fields;   // in serialisation order
};

// Runtime-only members of records refer to these engine structures.
struct RingBuffer;
struct MfccFftKernel;
struct MfccWindowKernel;
using SrandomLags = std::uint32_t[100];    // random generator state (long lag 100)
using SrandomBatch = std::uint32_t[1009];  // one batch of generated values

// Forward declarations of every record struct.
#define R_BEGIN(S, N) struct S;
#define F_VAL(S, i, T, m)
#define F_ARR(S, i, T, m, n)
#define F_PTR(S, i, T, m, l)
#define F_SUB(S, i, Sub, m)
#define F_SUBARR(S, i, Sub, m, n)
#define F_SUBPTR(S, i, Sub, m, l)
#define F_SUBPTR_UNREG(S, i, m, l, N)
#define F_ND(S, i, T, m, d, e)
#define F_RT(S, T, m)
#define R_END(S)
#include "core/records.def"
#include "core/records_undef.h"

// The structs themselves.
#define R_BEGIN(S, N) struct S {
#define F_VAL(S, i, T, m) T m;
#define F_ARR(S, i, T, m, n) T m[n];
#define F_PTR(S, i, T, m, l) T* m;
#define F_SUB(S, i, Sub, m) Sub m;
#define F_SUBARR(S, i, Sub, m, n) Sub m[n];
#define F_SUBPTR(S, i, Sub, m, l) Sub* m;
#define F_SUBPTR_UNREG(S, i, m, l, N) void* m;
#define F_ND(S, i, T, m, d, e) T** m;
#define F_RT(S, T, m) T m;
#define R_END(S) \
  }              \
  ;              \
  static_assert(std::is_standard_layout_v<S> && std::is_trivially_copyable_v<S>);
#include "core/records.def"
#include "core/records_undef.h"

// The registry name of each record struct: RecordName<nn_cnnC>::value == "nn/cnnC".
template <class S>
struct RecordName;
#define R_BEGIN(S, N)         \
  template <>                 \
  struct RecordName<S> {      \
    static constexpr const char* value = N; \
  };
#define F_VAL(S, i, T, m)
#define F_ARR(S, i, T, m, n)
#define F_PTR(S, i, T, m, l)
#define F_SUB(S, i, Sub, m)
#define F_SUBARR(S, i, Sub, m, n)
#define F_SUBPTR(S, i, Sub, m, l)
#define F_SUBPTR_UNREG(S, i, m, l, N)
#define F_ND(S, i, T, m, d, e)
#define F_RT(S, T, m)
#define R_END(S)
#include "core/records.def"
#include "core/records_undef.h"

}  // namespace kvr
