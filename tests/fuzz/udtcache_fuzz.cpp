// Fuzz target: the bytes as a trigger's enrollment-cache file, loaded into an
// object without recognisers (so any frame size and category passes) for four
// users of four recordings. What loads must be written back whole, and every
// record freed cleanly, one enrollment at a time first.
#include <cstddef>
#include <cstdint>

#include "core/bytes.h"
#include "core/container.h"
#include "core/heap.h"
#include "core/session.h"
#include "fuzz/memory_read.h"
#include "udt/udt_object.h"

namespace {

constexpr std::uint16_t kUsers = 4, kEnrollments = 4;

// Writes every record of the list into a buffer of its size; false when one fails.
bool writeAll(kvrSession_t* s, ObjListNode* list) {
  for (ObjListNode* n = list; n; n = n->next) {
    std::uint64_t size = 0;
    if (kvr::ObjHandle_recordSize(s, n->handle, &size) != 0) return false;
    auto* block = static_cast<std::uint8_t*>(kvr::DBMalloc(size));
    kvr::ByteWriter out;
    out.data = block;
    out.size = static_cast<std::size_t>(size);
    const bool ok = kvr::ObjHandle_writeRecord(s, n->handle, out) == 0 && out.pos == out.size;
    kvr::DBFree(block);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvr;
  kvrSession_t* s = kvrSessionCreate();
  fuzz::Mem m{data, size, 0};
  ObjListNode* list = objReadFunc(s, fuzz::memRead, &m);
  udtEnrollment_t enrollments[kUsers][kEnrollments] = {};
  kvrUser_t users[kUsers] = {};
  for (std::uint16_t u = 0; u < kUsers; ++u) {
    users[u].numEnrollments = kEnrollments;
    users[u].enrollments = enrollments[u];
  }
  auto* udt = DBNew<UdtObject>();
  if (list && udtCacheLoadFromObjects(s, users, kUsers, udt, list)) {
    if (udt->numCachedUsers > 0) {
      ObjListNode* out = udtCacheToObjects(s, udt);
      if (!out || !writeAll(s, out)) __builtin_trap();
      udtCacheListRelease(s, udt, out);
    }
    for (std::uint16_t u = 0; u < udt->numCachedUsers; ++u)
      for (std::uint16_t k = 0; k < kEnrollments; ++k) udtCacheFreeEnrollment(udt, u, k);
  }
  udtCacheFreeAll(udt);
  DBFree(udt);
  kvrSessionDestroy(s);
  return 0;
}
