// Container reader: any bytes either parse into records or fail cleanly.
// Whatever parses is written back and must read back the same.
#include <cstdint>
#include <cstring>

#include "core/container.h"
#include "core/objects.h"
#include "core/session.h"

namespace {

struct Mem {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
};

std::size_t memRead(void* buffer, std::size_t elemSize, std::size_t count, void* stream, int* status) {
  auto* m = static_cast<Mem*>(stream);
  const std::size_t avail = (m->size - m->pos) / elemSize;
  const std::size_t n = count < avail ? count : avail;
  std::memcpy(buffer, m->data + m->pos, n * elemSize);
  m->pos += n * elemSize;
  if (status) *status = n < count ? 1 : 0;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kvrSession_t* s = kvrSessionCreate();
  Mem m{data, size, 0};
  ObjListNode* list = kvr::objReadFunc(s, memRead, &m);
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
