// Small library calls: version and the public allocator.
#include "core/heap.h"
#include "kvr.h"

extern "C" {

KVR_API const char* kvrVersion(void) { return "3.15.1"; }

KVR_API void* kvrMalloc(uint64_t size) { return kvr::DBMalloc(size); }

KVR_API void kvrFree(void* block) {
  if (block) kvr::DBFree(block);
}

}  // extern "C"
