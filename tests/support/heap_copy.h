// Copies of test vectors onto the engine heap, for records the engine frees.
#pragma once

#include <vector>

#include "core/heap.h"

namespace kvrtest {

// A DBAllocArray copy of `v` (to be freed with DBFree), NULL when it is empty.
template <class T>
T* heapCopy(const std::vector<T>& v) {
  return kvr::DBDupArray(v.data(), v.size());
}

}  // namespace kvrtest
