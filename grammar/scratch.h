// A growable array on the tagged heap for the grammar walks' scratch lists.
#pragma once

#include <cstdint>

#include "core/heap.h"

namespace kvr {

template <class T>
struct Scratch {
  T* items = nullptr;
  std::uint32_t count = 0;
  std::uint32_t capacity = 0;
};

template <class T>
void scratchPush(Scratch<T>& s, const T& value) {
  if (s.count == s.capacity) {
    const std::uint64_t capacity = s.capacity ? std::uint64_t{s.capacity} * 2 : 16;
    s.items = static_cast<T*>(DBRealloc(s.items, capacity * sizeof(T)));
    s.capacity = static_cast<std::uint32_t>(capacity);
  }
  s.items[s.count++] = value;
}

template <class T>
void scratchFree(Scratch<T>& s) {
  DBFreeAndNull(s.items);
  s.count = s.capacity = 0;
}

// A Scratch that frees its items when its scope ends: a list made and used in
// one call.
template <class T>
struct OwnedScratch : Scratch<T> {
  OwnedScratch() = default;
  ~OwnedScratch() { scratchFree(*this); }
  OwnedScratch(const OwnedScratch&) = delete;
  OwnedScratch& operator=(const OwnedScratch&) = delete;
};

}  // namespace kvr
