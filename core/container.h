// Container files: records back to back, each a big-endian 32-bit length L
// (2 + name length + body size), the type name, a NUL, a line feed and the
// record body. No header, count or trailer; an empty file holds no records.
// A container is read into an object list in file order and written from one.
#pragma once

#include <cstdint>

#include "core/bytes.h"
#include "core/heap.h"
#include "core/records.h"
#include "kvr.h"

// A record paired with its type. Global names: the public header declares them opaque.
struct ObjHandle {
  void* record;                 // owned by the handle; NULL once a consumer has taken it
  const kvr::TypeEntry* type;   // registry entry, not owned
};

// One element of an object list; the list is identified by its first node.
struct ObjListNode {
  ObjHandle* handle;  // owned by the node
  ObjListNode* next;  // NULL at the tail
};

namespace kvr {

using ObjReadFunc = kvrObjReadFunc_t;

// The read function over a standard file stream.
std::size_t freadStatus(void* buffer, std::size_t elemSize, std::size_t count, void* stream, int* status);

// The container read through the read function, as an object list; NULL when
// it holds no records or on failure (then nothing stays allocated).
ObjListNode* objReadFunc(kvrSession_t* session, ObjReadFunc read, void* stream);

// Parses one record from the bytes that follow its length word (exactly L of
// them). Fills the given handle or a new one; NULL on failure.
ObjHandle* ObjHandle_readRecord(kvrSession_t* session, ObjHandle* handle, ByteReader& record);
// Writes one record (length word, name, NUL, line feed, body); 0 or a code.
int ObjHandle_writeRecord(kvrSession_t* session, const ObjHandle* handle, ByteWriter& out);
// Bytes the record takes in a file: body + 6 + name length.
int ObjHandle_recordSize(kvrSession_t* session, const ObjHandle* handle, std::uint64_t* out);
// Releases the record's fields, the record and the handle; the code of the field release.
int ObjHandle_destroy(kvrSession_t* session, ObjHandle* handle);
// A new handle with the same type and a deep copy of the record, or NULL.
ObjHandle* ObjHandle_clone(kvrSession_t* session, const ObjHandle* handle);
// A new handle: wrapping the record (its missing pointer fields allocated), or
// holding a new zeroed one. NULL when allocation fails.
ObjHandle* ObjHandle_create(kvrSession_t* session, const TypeEntry* type, void* record);

// Lists built for saving hold deep copies of the caller's records.
// Stores a new handle in *slot holding a copy of the record; 0 when the type is
// not registered (the slot then holds an empty handle) or the copy fails.
int objListStart(kvrSession_t* session, ObjHandle** slot, const char* typeName, const void* record);
// Links a new node behind the tail with a copy of the record; the new tail, or
// NULL when the type is not registered or the copy fails (the node stays linked
// with an empty handle, so releasing the list releases it).
ObjListNode* objListAppend(kvrSession_t* session, ObjListNode* tail, const char* typeName, const void* record);
// Releases every node, handle and record of a list; NULL is ignored.
void objListDestroy(kvrSession_t* session, ObjListNode* first);

// Hands the records of a list to take(handle) in file order, destroying each
// node once handled; after take returns false the rest is destroyed unread.
// Returns whether every record was taken.
template <class Take>
bool objListConsume(kvrSession_t* session, ObjListNode* list, Take&& take) {
  bool ok = true;
  while (list) {
    ObjListNode* next = list->next;
    if (ok) ok = take(list->handle);
    ObjHandle_destroy(session, list->handle);
    DBFree(list);
    list = next;
  }
  return ok;
}

// Takes the record out of a handle (the list no longer frees it).
inline void* ObjHandle_take(ObjHandle* handle) {
  void* r = handle->record;
  handle->record = nullptr;
  return r;
}

// Builds an object list of copies; after the first failure nothing more is
// appended and finish() releases what was built.
struct ObjListBuilder {
  kvrSession_t* session;
  ObjListNode* head = nullptr;
  ObjListNode* tail = nullptr;
  bool ok = true;

  void add(const char* type, const void* record) {
    if (!ok) return;
    if (!head) {
      head = tail = DBNew<ObjListNode>();
      ok = objListStart(session, &head->handle, type, record) != 0;
    } else {
      tail = objListAppend(session, tail, type, record);
      ok = tail != nullptr;
    }
  }
  void addRaw(std::uint8_t* data, std::uint32_t length) {
    raw record{};
    record.data = data;
    record.length = length;
    add("raw", &record);
  }
  ObjListNode* finish() {
    if (ok) return head;
    objListDestroy(session, head);
    return nullptr;
  }
};

}  // namespace kvr
