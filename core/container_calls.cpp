/*
 * Turns a stream of length-prefixed records into a linked list of typed handles, and such a list
 * back into a file. Reading runs from kvrObjRead through objReadFunc, which fetches one record at
 * a time into a temporary buffer and has ObjHandle_readRecord look up the type by name and parse
 * the body. Writing walks the list twice, first to size it and then to fill one buffer, before the
 * output file is opened. A node owns its handle and a handle its record, so a failed read is
 * undone by releasing the list built so far.
 */
#include "core/container.h"

#include <cstdio>
#include <cstring>

#include "core/heap.h"
#include "core/objects.h"
#include "core/owned.h"
#include "core/registry.h"
#include "core/session.h"

namespace kvr {

namespace {

// Records are fetched in pieces, so a length word that promises more than the
// stream holds fails at the end of input instead of sizing an allocation.
constexpr std::uint64_t kFirstPiece = 64 * 1024;

// Reads exactly n bytes into buf, growing it as they arrive; false when fewer come.
bool readRecordBytes(ObjReadFunc read, void* stream, std::uint64_t n, Owned<std::uint8_t[]>& buf) {
  std::uint64_t have = 0;
  std::uint64_t cap = 0;
  ownRealloc(buf, 1);
  while (have < n) {
    if (have == cap) {
      // Capacity doubles but is capped at n: for n = 200000 it goes 65536, 131072, 200000.
      cap = cap ? cap * 2 : kFirstPiece;
      if (cap > n) cap = n;
      ownRealloc(buf, cap);
    }
    const std::uint64_t want = cap - have;
    // No status is requested, so the end of input and a stream error both show up simply as a
    // short count.
    const std::size_t got = read(buf.get() + have, 1, static_cast<std::size_t>(want), stream, nullptr);
    have += got;
    if (got < want) return false;
  }
  return true;
}

}  // namespace

std::size_t freadStatus(void* buffer, std::size_t elemSize, std::size_t count, void* stream, int* status) {
  auto* f = static_cast<std::FILE*>(stream);
  const std::size_t n = std::fread(buffer, elemSize, count, f);
  // 0 means all items arrived, 1 that the input ended early, 2 that the stream failed; fread's
  // short count alone cannot tell the last two apart.
  if (status) *status = n < count ? (std::ferror(f) ? 2 : 1) : 0;
  return n;
}

ObjHandle* ObjHandle_readRecord(kvrSession_t* session, ObjHandle* handle, ByteReader& record) {
  // The type name must end inside the record, and leave room for the line feed.
  const std::uint8_t* start = record.data + record.pos;
  // The bounded search proves the name is terminated before it is used as a C string in the
  // lookup.
  const void* nul = std::memchr(start, 0, record.remaining());
  if (!nul) {
    reportFailure(session, {"objReadFunc failed: Invalid object type name"});
    return nullptr;
  }
  const auto nameLen = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - start);
  // With five bytes left and a four-letter name, nameLen + 2 is 6, so the record is refused for
  // lack of room for the line feed.
  if (nameLen + 2 > record.remaining()) {
    reportFailure(session, {"objReadFunc failed: Invalid object length field"});
    return nullptr;
  }
  const char* name = reinterpret_cast<const char*>(start);
  const TypeEntry* type = nullptr;
  if (Obj_findType(session, name, &type) != 0) return nullptr;
  record.skip(nameLen + 2);  // name, NUL and the line feed (not checked)
  void* rec = Obj_read(session, type, nullptr, record);
  if (!rec) {
    reportFailure(session, {"objReadFunc failed: Invalid object data for \"", type->name, "\""});
    return nullptr;
  }
  // The handle is created or filled only after the body has parsed, so the failure returns above
  // leave a supplied handle as it was and have no new one to free.
  if (!handle) handle = DBNew<ObjHandle>();
  handle->record = rec;
  handle->type = type;
  return handle;
}

// The 6 covers the four-byte length word, the NUL and the line feed: a four-letter type name with
// a 10-byte body takes 20 bytes.
int ObjHandle_recordSize(kvrSession_t* session, const ObjHandle* handle, std::uint64_t* out) {
  std::uint64_t body = 0;
  if (int rc = Obj_size(session, handle->type, handle->record, &body)) return rc;
  *out = body + 6 + std::strlen(handle->type->name);
  return 0;
}

int ObjHandle_writeRecord(kvrSession_t* session, const ObjHandle* handle, ByteWriter& out) {
  std::uint64_t body = 0;
  if (int rc = Obj_size(session, handle->type, handle->record, &body)) return rc;
  const std::size_t nameLen = std::strlen(handle->type->name);
  // Counts what follows the length word, so it is 4 less than ObjHandle_recordSize reports.
  const std::uint64_t L = body + 2 + nameLen;
  if (L > 0xFFFFFFFFu) return 1;  // cannot be coded in the length word
  const auto len32 = static_cast<std::uint32_t>(L);
  if (Obj_writeLength(session, &len32, out) != 0) return 1;
  // The extra byte copied with the name is its terminating NUL.
  if (!out.bytes(handle->type->name, nameLen + 1) || !out.u8(0x0A)) return 1;
  return Obj_write(session, handle->type, handle->record, out);
}

int ObjHandle_destroy(kvrSession_t* session, ObjHandle* handle) {
  if (!handle) return 0;
  int rc = 0;
  if (handle->record) {
    // Fields are released before the record because they are reached through it; without a type
    // only the record's own block can be freed.
    if (handle->type) rc = Obj_freeFields(session, handle->type, handle->record);
    DBFree(handle->record);
  }
  DBFree(handle);
  return rc;
}

ObjHandle* ObjHandle_clone(kvrSession_t* session, const ObjHandle* handle) {
  void* copy = Obj_clone(session, handle->type, handle->record);
  if (!copy) return nullptr;
  auto* h = DBNew<ObjHandle>();
  h->type = handle->type;
  h->record = copy;
  return h;
}

ObjHandle* ObjHandle_create(kvrSession_t* session, const TypeEntry* type, void* record) {
  void* rec = Obj_alloc(session, type, record, record ? 1 : 0);
  if (!rec) return nullptr;
  auto* h = DBNew<ObjHandle>();
  h->type = type;
  h->record = rec;
  return h;
}

namespace {

// Looks the type up after the handle is in place, so a miss still leaves a
// releasable structure; the record is copied deep.
int fillHandle(kvrSession_t* session, ObjHandle* h, const char* typeName, const void* record) {
  const TypeEntry* type = nullptr;
  if (Obj_findType(session, typeName, &type) != 0) return 0;
  void* copy = Obj_clone(session, type, record);
  if (!copy) return 0;
  // Type and record are set together, after the copy has succeeded, so a failure never leaves a
  // handle with one but not the other.
  h->type = type;
  h->record = copy;
  return 1;
}

}  // namespace

int objListStart(kvrSession_t* session, ObjHandle** slot, const char* typeName, const void* record) {
  *slot = DBNew<ObjHandle>();
  return fillHandle(session, *slot, typeName, record);
}

ObjListNode* objListAppend(kvrSession_t* session, ObjListNode* tail, const char* typeName, const void* record) {
  auto* node = DBNew<ObjListNode>();
  node->handle = DBNew<ObjHandle>();
  // Linked before it is filled: on failure the caller gets NULL instead of the node, which then
  // can be reached only from the list's head.
  tail->next = node;
  return fillHandle(session, node->handle, typeName, record) ? node : nullptr;
}

void objListDestroy(kvrSession_t* session, ObjListNode* first) {
  while (first) {
    ObjListNode* next = first->next;
    ObjHandle_destroy(session, first->handle);
    DBFree(first);
    first = next;
  }
}

ObjListNode* objReadFunc(kvrSession_t* session, ObjReadFunc read, void* stream) {
  ObjListNode* head = nullptr;
  ObjListNode* tail = nullptr;
  auto fail = [&]() -> ObjListNode* {
    objListDestroy(session, head);
    return nullptr;
  };
  for (;;) {
    std::uint8_t word[4];
    int status = 0;
    // Asking for one item of four bytes makes a partial length word count as zero items.
    const std::size_t got = read(word, 4, 1, stream, &status);
    if (got == 0 && status == 1) return head;  // clean end, also after 1-3 stray bytes
    if (got == 0 || status == 2) {
      reportFailure(session, {"objReadFunc failed: Error reading object header"});
      return fail();
    }
    std::uint32_t L = 0;
    ByteReader lr{word, 4, 0};
    // The smallest accepted L is 3: a one-letter name, the NUL, the line feed and an empty body.
    if (Obj_readLength(session, &L, lr) != 0 || L < 3) {
      reportFailure(session, {"objReadFunc failed: Invalid object length field"});
      return fail();
    }
    Owned<std::uint8_t[]> buf;
    if (!readRecordBytes(read, stream, L, buf)) {
      reportFailure(session, {"objReadFunc failed: Error reading object data: truncated"});
      return fail();
    }
    ByteReader rr{buf.get(), L, 0};
    ObjHandle* h = ObjHandle_readRecord(session, nullptr, rr);
    if (!h) return fail();
    auto* node = DBNew<ObjListNode>();
    node->handle = h;
    if (tail)
      tail->next = node;
    else
      head = node;
    tail = node;
  }
}

}  // namespace kvr

using namespace kvr;

extern "C" {

KVR_API kvrObjList_t* kvrObjRead(kvrSession_t* session, const char* path) {
  if (!session) return nullptr;
  if (!path) {
    reportFailure(session, {"kvrObjRead failed: path must not be NULL"});
    return nullptr;
  }
  std::FILE* f = std::fopen(path, "rb");
  if (!f) {
    reportFailure(session, {"kvrObjRead failed: Could not open raw file \"", path, "\""});
    return nullptr;
  }
  // The file is closed whether or not reading succeeded. An empty file also yields NULL, but
  // without a failure report.
  ObjListNode* list = objReadFunc(session, freadStatus, f);
  std::fclose(f);
  return list;
}

KVR_API int kvrObjWrite(kvrSession_t* session, kvrObjList_t* list, const char* path) {
  if (!session) return -1;
  if (!path) {
    reportFailure(session, {"kvrObjWrite failed: path must not be NULL"});
    return -1;
  }
  std::uint64_t total = 0;
  // The first pass checks every node and adds up the sizes, so the second can dereference handles,
  // types and records without testing them again.
  for (ObjListNode* n = list; n; n = n->next) {
    if (!n->handle || !n->handle->type || !n->handle->record) {
      reportFailure(session, {"kvrObjWrite failed: list holds a node without a record"});
      return -1;
    }
    std::uint64_t one = 0;
    if (ObjHandle_recordSize(session, n->handle, &one) != 0) return -1;
    total += one;
    // one - 4 is the value that has to fit the 32-bit length word; the second test limits the
    // whole file to 2^40 bytes.
    if (one - 4 > 0xFFFFFFFFu || total > (std::uint64_t{1} << 40)) {
      reportFailure(session, {"kvrObjWrite failed: Object too large to write to \"", path, "\""});
      return -1;
    }
  }
  // The additional byte keeps the allocation non-empty for an empty list, whose total is 0.
  auto* buf = static_cast<std::uint8_t*>(DBMalloc(total + 1));
  buf[total] = 0;
  ByteWriter w{buf, static_cast<std::size_t>(total), 0};
  for (ObjListNode* n = list; n; n = n->next) {
    if (ObjHandle_writeRecord(session, n->handle, w) != 0) {
      DBFree(buf);
      return -1;
    }
  }
  // Opening with "wb" truncates an existing file, so it waits until every record has been
  // serialised; an earlier failure leaves the old file intact.
  std::FILE* f = std::fopen(path, "wb");
  if (!f) {
    reportFailure(session, {"kvrObjWrite failed: Could not open file \"", path, "\""});
    DBFree(buf);
    return -1;
  }
  // An empty list writes nothing yet still creates an empty file, which reads back as an empty
  // list.
  const std::size_t written = total ? std::fwrite(buf, 1, static_cast<std::size_t>(total), f) : 0;
  // A write the stream only buffered can still fail when it is flushed, and
  // some file systems report a failed write only at close.
  const bool flushed = written == total && std::fflush(f) == 0;
  // Called even after a short write or failed flush, so the stream is always released.
  const bool closed = std::fclose(f) == 0;
  DBFree(buf);
  if (!flushed || !closed) {
    reportFailure(session, {"kvrObjWrite failed: Error writing output file \"", path, "\""});
    return -1;
  }
  return 0;
}

// Releases the nodes together with their handles and records, so no pointer into the list may be
// used afterwards.
KVR_API void kvrObjListDestroy(kvrSession_t* session, kvrObjList_t* list) { objListDestroy(session, list); }

}  // extern "C"
