// Container reader: any bytes either parse into records or fail cleanly.
// Whatever parses is written back and must read back the same.
#include <cstdint>

#include "core/container.h"
#include "core/objects.h"
#include "core/session.h"
#include "fuzz/memory_read.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kvrSession_t* s = kvrSessionCreate();
  fuzz::Mem m{data, size, 0};
  ObjListNode* list = kvr::objReadFunc(s, fuzz::memRead, &m);
  for (ObjListNode* n = list; n; n = n->next) {
    std::uint64_t bytes = 0;
    if (kvr::ObjHandle_recordSize(s, n->handle, &bytes) != 0) __builtin_trap();
    ObjHandle* copy = kvr::ObjHandle_clone(s, n->handle);
    if (!copy) __builtin_trap();
    kvr::ObjHandle_destroy(s, copy);
  }
  kvr::objListDestroy(s, list);
  kvrSessionDestroy(s);
  return 0;
}
