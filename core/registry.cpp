#include "core/registry.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "core/heap.h"
#include "core/session.h"

namespace kvr {

namespace {

template <class T>
constexpr std::uint32_t inlineKindOf() {
  static_assert(std::is_arithmetic_v<T>);
  if constexpr (sizeof(T) == 1) return kBytes;
  else if constexpr (sizeof(T) == 2 && std::is_integral_v<T>) return kU16;
  else if constexpr (sizeof(T) == 4 && std::is_integral_v<T>) return kI32;
  else if constexpr (std::is_same_v<T, float>) return kF32;
  else if constexpr (std::is_same_v<T, double>) return kF64;
  else static_assert(sizeof(T) == 0, "no field kind for this type");
}

// Field numbers of each type, checked to run 0, 1, 2, ... so that the indices
// the descriptors use are the catalogue's.
template <std::size_t N>
constexpr bool consecutive(const std::uint32_t (&idx)[N]) {
  for (std::size_t i = 0; i + 1 < N; ++i)
    if (idx[i] != i) return false;
  return true;
}

#define R_BEGIN(S, N) constexpr FieldDesc S##_fields[] = {
#define F_VAL(S, i, T, m) {inlineKindOf<T>(), offsetof(S, m), 1, 0, 0, nullptr, #m},
#define F_ARR(S, i, T, m, n) {inlineKindOf<T>(), offsetof(S, m), n, 0, 0, nullptr, #m},
#define F_PTR(S, i, T, m, l) {inlineKindOf<T>() + 1, offsetof(S, m), l, 0, 0, nullptr, #m},
#define F_SUB(S, i, Sub, m) {kSub, offsetof(S, m), 1, sizeof(Sub), 0, RecordName<Sub>::value, #m},
#define F_SUBARR(S, i, Sub, m, n) {kSub, offsetof(S, m), n, sizeof(Sub), 0, RecordName<Sub>::value, #m},
#define F_SUBPTR(S, i, Sub, m, l) {kSubPtr, offsetof(S, m), l, sizeof(Sub), 0, RecordName<Sub>::value, #m},
#define F_SUBPTR_UNREG(S, i, m, l, N) {kSubPtr, offsetof(S, m), l, 0, 0, N, #m},
#define F_ND(S, i, T, m, d, e) {kNdArray, offsetof(S, m), d, e, sizeof(T), nullptr, #m},
#define F_RT(S, T, m)
#define R_END(S) {~0u, 0, 0, 0, 0, nullptr, nullptr}};
#include "core/records.def"
#include "core/records_undef.h"

#define R_BEGIN(S, N) constexpr std::uint32_t S##_idx[] = {
#define F_VAL(S, i, T, m) i,
#define F_ARR(S, i, T, m, n) i,
#define F_PTR(S, i, T, m, l) i,
#define F_SUB(S, i, Sub, m) i,
#define F_SUBARR(S, i, Sub, m, n) i,
#define F_SUBPTR(S, i, Sub, m, l) i,
#define F_SUBPTR_UNREG(S, i, m, l, N) i,
#define F_ND(S, i, T, m, d, e) i,
#define F_RT(S, T, m)
#define R_END(S) \
  ~0u};          \
  static_assert(consecutive(S##_idx), #S ": field numbers must run 0, 1, 2, ...");
#include "core/records.def"
#include "core/records_undef.h"

constexpr TypeEntry kDeclared[] = {
#define R_BEGIN(S, N) {N, sizeof(S), static_cast<std::uint32_t>(std::size(S##_fields) - 1), S##_fields},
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
};

// Byte-wise (strcmp) order; the lookup depends on it.
constexpr auto sortedRegistry() {
  std::array<TypeEntry, std::size(kDeclared)> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = kDeclared[i];
  std::sort(out.begin(), out.end(), [](const TypeEntry& a, const TypeEntry& b) {
    return std::string_view(a.name) < std::string_view(b.name);
  });
  return out;
}

constexpr auto kRegistry = sortedRegistry();
static_assert(kRegistry.size() == kRegistryCount);

constexpr bool uniqueNames() {
  for (std::size_t i = 1; i < kRegistry.size(); ++i)
    if (std::string_view(kRegistry[i - 1].name) == kRegistry[i].name) return false;
  return true;
}
static_assert(uniqueNames());

}  // namespace

const TypeEntry* getTypeRegistry(std::uint32_t* outCount) {
  if (outCount) *outCount = kRegistryCount;
  return kRegistry.data();
}

int Obj_findType(kvrSession_t* session, const char* name, const TypeEntry** out) {
  const TypeEntry* reg = kRegistry.data();
  const auto first = static_cast<unsigned char>(name[0]);
  std::int32_t lo = 0;
  std::int32_t hi = static_cast<std::int32_t>(kRegistryCount) - 1;
  if (hi >= 1) {
    // Lower-bound search; the first-byte test spares most full comparisons.
    for (;;) {
      const std::int32_t mid = (lo + hi) >> 1;
      const bool notBelow = static_cast<unsigned char>(reg[mid].name[0]) >= first &&
                            std::strcmp(reg[mid].name, name) >= 0;
      if (notBelow) {
        hi = mid;
        if (mid <= lo) break;
      } else {
        lo = mid + 1;
        if (hi <= lo) break;
      }
    }
  }
  if (std::strcmp(reg[lo].name, name) == 0) {
    *out = &reg[lo];
    return 0;
  }
  appendFailure(session, {"container \"", name, "\" not found"});
  return 1;
}

const TypeEntry& Obj_typeOf(const char* name) {
  const TypeEntry* e = nullptr;
  if (Obj_findType(nullptr, name, &e) != 0) DBPanic("record type %s is not registered", name);
  return *e;
}

int Obj_isInlineKind(std::uint32_t kind) {
  switch (kind) {
    case kBytes: case kU16: case kI32: case kF32: case kF64: case kSub:
      return 1;
    default:
      return 0;
  }
}

std::uint32_t* Obj_newFieldFlags(std::uint32_t fieldCount) {
  const std::uint64_t bytes = fieldCount ? std::uint64_t{fieldCount} * 4 : 1;
  return static_cast<std::uint32_t*>(DBCalloc(bytes));
}

}  // namespace kvr
