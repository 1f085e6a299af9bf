// Tagged heap: every allocation of the engine goes through these calls. Each
// block carries a 16-byte header with its requested size and a live/freed tag,
// so foreign pointers, double frees and exhausted memory stop the process at
// once through DBPanic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

namespace kvr {

inline constexpr std::uint32_t kHeapLiveTag = 0xBEDABB1Eu;
inline constexpr std::uint32_t kHeapFreedTag = 0xDECEA5EDu;

// Header in front of every block; the caller's pointer is the header's address + 16.
struct DBBlockHeader {
  std::uint64_t size;  // requested size, without the header
  std::uint32_t tag;
  std::uint32_t unused;
};
static_assert(sizeof(DBBlockHeader) == 16);

// Never return NULL: failure is fatal.
void* DBMalloc(std::uint64_t size);
void* DBRealloc(void* block, std::uint64_t size);
void DBFree(void* block);
std::uint64_t DBMemSize(const void* block);

[[noreturn]] void DBPanic(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Zero-filled allocation, the form most records want.
inline void* DBCalloc(std::uint64_t size) {
  void* p = DBMalloc(size);
  if (size) std::memset(p, 0, size);
  return p;
}

// Typed helpers for the engine's own (trivial) structures: zeroed arrays of n
// elements, with the element count multiplied in 64 bits and checked.
template <class T>
T* DBAllocArray(std::uint64_t n) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (n > UINT64_MAX / sizeof(T)) DBPanic("Trying to allocate 0 bytes");
  return static_cast<T*>(DBCalloc(n * sizeof(T)));
}

// A heap copy of n elements of src (zeroed when src is NULL); NULL when n is 0.
template <class T>
T* DBDupArray(const T* src, std::uint64_t n) {
  if (n == 0) return nullptr;
  T* p = DBAllocArray<T>(n);
  if (src) std::memcpy(p, src, n * sizeof(T));
  return p;
}

template <class T>
T* DBNew() {
  return DBAllocArray<T>(1);
}

// Frees and clears a pointer field.
template <class T>
void DBFreeAndNull(T*& p) {
  DBFree(const_cast<std::remove_const_t<T>*>(p));
  p = nullptr;
}

}  // namespace kvr
