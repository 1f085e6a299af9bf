// Copies of test vectors onto the engine heap, for records the engine frees.
#pragma once

#include <cstring>
#include <vector>

#include "core/heap.h"

namespace kvrtest {

// A DBAllocArray copy of `v` (to be freed with DBFree), NULL when it is empty.
template <class T>
T* heapCopy(const std::vector<T>& v) {
  if (v.empty()) return nullptr;
  T* p = kvr::DBAllocArray<T>(v.size());
  std::memcpy(p, v.data(), v.size() * sizeof(T));
  return p;
}

}  // namespace kvrtest
