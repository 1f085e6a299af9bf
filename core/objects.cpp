#include "core/objects.h"

#include <cstring>
#include <limits>

#include "core/heap.h"
#include "core/owned.h"
#include "core/registry.h"
#include "core/session.h"

namespace kvr {

namespace {

constexpr std::uint64_t kMaxRows = std::numeric_limits<std::int32_t>::max();

const FieldDesc& fieldOf(const TypeEntry* type, std::uint32_t field) { return type->fields[field]; }

char* at(const void* record, const FieldDesc& d) {
  return const_cast<char*>(static_cast<const char*>(record)) + d.offset;
}

// Pointer members are read and written by copy: their static types differ
// from field to field.
void* getPtr(const void* record, const FieldDesc& d) {
  void* p;
  std::memcpy(&p, at(record, d), sizeof p);
  return p;
}

void setPtr(void* record, const FieldDesc& d, void* p) { std::memcpy(at(record, d), &p, sizeof p); }

std::uint32_t widthOf(std::uint32_t kind) { return Obj_kindWidth(kind); }

std::uint64_t lengthOf(const TypeEntry* type, std::uint32_t field, const void* record) {
  return ObjField_lengthOf(type->name, type->fields, field, record);
}

// Stores v into the first element of field `lenField`; false when it cannot hold it.
bool setLength(const TypeEntry* type, std::uint32_t lenField, void* record, std::uint64_t v) {
  const FieldDesc& l = fieldOf(type, lenField);
  char* p = at(record, l);
  switch (l.kind) {
    case kBytes: {
      if (v > 0xFF) return false;
      const auto x = static_cast<std::uint8_t>(v);
      std::memcpy(p, &x, 1);
      return true;
    }
    case kU16: {
      if (v > 0xFFFF) return false;
      const auto x = static_cast<std::uint16_t>(v);
      std::memcpy(p, &x, 2);
      return true;
    }
    case kI32: {
      if (v > 0xFFFFFFFFu) return false;
      const auto x = static_cast<std::uint32_t>(v);
      std::memcpy(p, &x, 4);
      return true;
    }
    default:
      return false;
  }
}

// Big-endian conversion of whole arrays, one pass each way.
void putElements(std::uint8_t* out, const char* src, std::uint64_t n, std::uint32_t w) {
  switch (w) {
    case 1:
      std::memcpy(out, src, n);
      break;
    case 2:
      for (std::uint64_t i = 0; i < n; ++i) {
        std::uint16_t v;
        std::memcpy(&v, src + 2 * i, 2);
        putBE16(out + 2 * i, v);
      }
      break;
    case 4:
      for (std::uint64_t i = 0; i < n; ++i) {
        std::uint32_t v;
        std::memcpy(&v, src + 4 * i, 4);
        putBE32(out + 4 * i, v);
      }
      break;
    case 8:
      for (std::uint64_t i = 0; i < n; ++i) {
        std::uint64_t v;
        std::memcpy(&v, src + 8 * i, 8);
        putBE64(out + 8 * i, v);
      }
      break;
  }
}

void getElements(char* dst, const std::uint8_t* in, std::uint64_t n, std::uint32_t w) {
  switch (w) {
    case 1:
      std::memcpy(dst, in, n);
      break;
    case 2:
      for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint16_t v = getBE16(in + 2 * i);
        std::memcpy(dst + 2 * i, &v, 2);
      }
      break;
    case 4:
      for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint32_t v = getBE32(in + 4 * i);
        std::memcpy(dst + 4 * i, &v, 4);
      }
      break;
    case 8:
      for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t v = getBE64(in + 8 * i);
        std::memcpy(dst + 8 * i, &v, 8);
      }
      break;
  }
}

int writeElements(ByteWriter& out, const void* src, std::uint64_t n, std::uint32_t w) {
  if (n == 0) return 0;
  if (!src) return 1;  // a count without its block
  std::uint8_t* p = out.reserve(n * w);
  if (!p) return 1;
  putElements(p, static_cast<const char*>(src), n, w);
  return 0;
}

int readElements(ByteReader& in, void* dst, std::uint64_t n, std::uint32_t w) {
  if (n == 0) return 0;
  const std::uint8_t* p = in.take(n * w);
  if (!p || !dst) return 1;
  getElements(static_cast<char*>(dst), p, n, w);
  return 0;
}

// Looks the sub-type up; a miss appends its clause to the session text.
const TypeEntry* subTypeOf(kvrSession_t* session, const FieldDesc& d) {
  const TypeEntry* sub = nullptr;
  if (Obj_findType(session, d.subType, &sub) != 0) return nullptr;
  return sub;
}

// Replaces or keeps a pointer field's block: the allocate rule shared by the
// pointer kinds.
void allocBlock(void* record, const FieldDesc& d, std::uint64_t n, std::uint64_t elemBytes, int keep) {
  void* p = getPtr(record, d);
  if (p && keep) {
    if (n > 0) return;
    DBFree(p);
    setPtr(record, d, nullptr);
    return;
  }
  DBFree(p);  // a block from an earlier pass is replaced, not leaked
  setPtr(record, d, n > 0 ? DBCalloc(n * elemBytes) : nullptr);
}

// ---------------------------------------------------------------- numeric kinds

int numWriteInline(kvrSession_t*, const TypeEntry* t, std::uint32_t*, std::uint32_t f, const void* r, ByteWriter& out) {
  const FieldDesc& d = fieldOf(t, f);
  return writeElements(out, at(r, d), d.count, widthOf(d.kind));
}

int numReadInline(kvrSession_t*, const TypeEntry* t, std::uint32_t*, std::uint32_t f, void* r, ByteReader& in) {
  const FieldDesc& d = fieldOf(t, f);
  return readElements(in, at(r, d), d.count, widthOf(d.kind));
}

int numSizeInline(kvrSession_t*, const TypeEntry* t, std::uint32_t*, std::uint32_t f, const void*, std::uint64_t* out) {
  const FieldDesc& d = fieldOf(t, f);
  *out = std::uint64_t{d.count} * widthOf(d.kind);
  return 0;
}

void* addrInline(const TypeEntry* t, std::uint32_t f, const void* r) { return at(r, fieldOf(t, f)); }
void* addrPointer(const TypeEntry* t, std::uint32_t f, const void* r) { return getPtr(r, fieldOf(t, f)); }

int numAlloc(kvrSession_t*, const TypeEntry* t, std::uint32_t*, std::uint32_t f, void* r, int keep) {
  const FieldDesc& d = fieldOf(t, f);
  allocBlock(r, d, lengthOf(t, f, r), widthOf(d.kind), keep);
  return 0;
}

int ptrFree(kvrSession_t*, const TypeEntry* t, std::uint32_t*, std::uint32_t f, void* r) {
  const FieldDesc& d = fieldOf(t, f);
  DBFree(getPtr(r, d));
  setPtr(r, d, nullptr);
  return 0;
}

int numWritePtr(kvrSession_t* s, const TypeEntry* t, std::uint32_t* flags, std::uint32_t f, const void* r,
                ByteWriter& out) {
  const FieldDesc& d = fieldOf(t, f);
  if (int rc = Obj_writeField(s, t, flags, d.count, r, out)) return rc;
  return writeElements(out, getPtr(r, d), lengthOf(t, f, r), widthOf(d.kind));
}

int numReadPtr(kvrSession_t* s, const TypeEntry* t, std::uint32_t* flags, std::uint32_t f, void* r, ByteReader& in) {
  const FieldDesc& d = fieldOf(t, f);
  if (int rc = Obj_readField(s, t, flags, d.count, r, in)) return rc;
  const std::uint64_t n = lengthOf(t, f, r);
  if (n > in.remaining() / widthOf(d.kind)) return 1;  // more elements than bytes left
  if (int rc = Obj_allocField(s, t, flags, f, r, 0)) return rc;
  return readElements(in, getPtr(r, d), n, widthOf(d.kind));
}

int numSizePtr(kvrSession_t* s, const TypeEntry* t, std::uint32_t* flags, std::uint32_t f, const void* r,
               std::uint64_t* out) {
  const FieldDesc& d = fieldOf(t, f);
  std::uint64_t len = 0;
  if (int rc = Obj_fieldSize(s, t, flags, d.count, r, &len)) {
    *out = 0;
    return rc;
  }
  *out = len + lengthOf(t, f, r) * widthOf(d.kind);
  return 0;
}

// ---------------------------------------------------------------- sub-records

// Inline sub-records own their pointer fields too: they are released with their parent.
int subFree(kvrSession_t* s, const TypeEntry* t, std::uint32_t*, std::uint32_t f, void* r) {
  const FieldDesc& d = fieldOf(t, f);
  const TypeEntry* sub = subTypeOf(s, d);
  if (!sub) return 1;
  int first = 0;
  for (std::uint32_t i = 0; i < d.count; ++i) {
    int rc = Obj_freeFields(s, sub, at(r, d) + std::uint64_t{i} * d.subSize);
    if (rc && !first) first = rc;
  }
  return first;
}

int subWrite(kvrSession_t* s, const TypeEntry* t, std::uint32_t*, std::uint32_t f, const void* r, ByteWriter& out) {
  const FieldDesc& d = fieldOf(t, f);
  const TypeEntry* sub = subTypeOf(s, d);
  if (!sub) return 1;
  for (std::uint32_t i = 0; i < d.count; ++i)
    if (int rc = Obj_write(s, sub, at(r, d) + std::uint64_t{i} * d.subSize, out)) return rc;
  return 0;
}

int subRead(kvrSession_t* s, const TypeEntry* t, std::uint32_t*, std::uint32_t f, void* r, ByteReader& in) {
  const FieldDesc& d = fieldOf(t, f);
  const TypeEntry* sub = subTypeOf(s, d);
  if (!sub) return 1;
  for (std::uint32_t i = 0; i < d.count; ++i)
    if (!Obj_read(s, sub, at(r, d) + std::uint64_t{i} * d.subSize, in)) return 1;
  return 0;
}

int subSize(kvrSession_t* s, const TypeEntry* t, std::uint32_t*, std::uint32_t f, const void* r, std::uint64_t* out) {
  const FieldDesc& d = fieldOf(t, f);
  *out = 0;
  const TypeEntry* sub = subTypeOf(s, d);
  if (!sub) return 1;
  for (std::uint32_t i = 0; i < d.count; ++i) {
    std::uint64_t one = 0;
    int rc = Obj_size(s, sub, at(r, d) + std::uint64_t{i} * d.subSize, &one);
    *out += one;
    if (rc) return rc;
  }
  return 0;
}

// The sub-type is only needed once there are elements, so a record with an
// empty array of an unregistered sub-type still works.
int subPtrAlloc(kvrSession_t* s, const TypeEntry* t, std::uint32_t*, std::uint32_t f, void* r, int keep) {
  const FieldDesc& d = fieldOf(t, f);
  const std::uint64_t n = lengthOf(t, f, r);
  if (n > 0 && !subTypeOf(s, d)) return 1;
  allocBlock(r, d, n, d.subSize, keep);
  return 0;
}

int subPtrFree(kvrSession_t* s, const TypeEntry* t, std::uint32_t*, std::uint32_t f, void* r) {
  const FieldDesc& d = fieldOf(t, f);
  char* p = static_cast<char*>(getPtr(r, d));
  if (!p) return 0;
  const std::uint64_t n = lengthOf(t, f, r);
  if (n > 0) {
    const TypeEntry* sub = subTypeOf(s, d);
    if (!sub) return 1;
    for (std::uint64_t i = 0; i < n; ++i)
      if (int rc = Obj_freeFields(s, sub, p + i * d.subSize)) return rc;
  }
  DBFree(p);
  setPtr(r, d, nullptr);
  return 0;
}

int subPtrWrite(kvrSession_t* s, const TypeEntry* t, std::uint32_t* flags, std::uint32_t f, const void* r,
                ByteWriter& out) {
  const FieldDesc& d = fieldOf(t, f);
  if (int rc = Obj_writeField(s, t, flags, d.count, r, out)) return rc;
  const std::uint64_t n = lengthOf(t, f, r);
  if (n == 0) return 0;
  const TypeEntry* sub = subTypeOf(s, d);
  if (!sub) return 1;
  const char* p = static_cast<const char*>(getPtr(r, d));
  if (!p) return 1;
  for (std::uint64_t i = 0; i < n; ++i)
    if (int rc = Obj_write(s, sub, p + i * d.subSize, out)) return rc;
  return 0;
}

int subPtrRead(kvrSession_t* s, const TypeEntry* t, std::uint32_t* flags, std::uint32_t f, void* r, ByteReader& in) {
  const FieldDesc& d = fieldOf(t, f);
  if (int rc = Obj_readField(s, t, flags, d.count, r, in)) return rc;
  const std::uint64_t n = lengthOf(t, f, r);
  if (n > 0) {
    const TypeEntry* sub = subTypeOf(s, d);
    if (!sub) return 1;
    std::uint64_t minBody = Obj_minBodySize(sub);
    if (minBody == 0) minBody = 1;
    if (n > in.remaining() / minBody) return 1;  // cannot all be there
  }
  if (int rc = Obj_allocField(s, t, flags, f, r, 0)) return rc;
  if (n == 0) return 0;
  const TypeEntry* sub = subTypeOf(s, d);
  char* p = static_cast<char*>(getPtr(r, d));
  for (std::uint64_t i = 0; i < n; ++i)
    if (!Obj_read(s, sub, p + i * d.subSize, in)) return 1;
  return 0;
}

int subPtrSize(kvrSession_t* s, const TypeEntry* t, std::uint32_t* flags, std::uint32_t f, const void* r,
               std::uint64_t* out) {
  const FieldDesc& d = fieldOf(t, f);
  *out = 0;
  if (int rc = Obj_fieldSize(s, t, flags, d.count, r, out)) return rc;
  const std::uint64_t n = lengthOf(t, f, r);
  if (n == 0) return 0;
  const TypeEntry* sub = subTypeOf(s, d);
  if (!sub) return 1;
  const char* p = static_cast<const char*>(getPtr(r, d));
  if (!p) return 1;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t one = 0;
    int rc = Obj_size(s, sub, p + i * d.subSize, &one);
    *out += one;
    if (rc) return rc;
  }
  return 0;
}

// ---------------------------------------------------------------- row-pointer views (kinds 10 and 13)

// Values of a 32-bit dimensions or layer-sizes field.
struct Shape {
  std::uint64_t n = 0;             // number of dimensions or layers
  const std::uint32_t* v = nullptr;
};

Shape shapeOf(const TypeEntry* t, std::uint32_t shapeField, const void* r) {
  const FieldDesc& D = fieldOf(t, shapeField);
  Shape sh;
  if (Obj_isInlineKind(D.kind)) {
    sh.n = D.count;
    sh.v = reinterpret_cast<const std::uint32_t*>(at(r, D));
  } else {
    sh.n = lengthOf(t, shapeField, r);
    sh.v = static_cast<const std::uint32_t*>(getPtr(r, D));
    if (!sh.v) sh.n = 0;
  }
  return sh;
}

std::uint32_t dimAt(const Shape& sh, std::uint64_t i) {
  std::uint32_t v;
  std::memcpy(&v, sh.v + i, 4);
  return v;
}

// Saturating 64-bit product, so that impossible shapes compare as huge.
std::uint64_t mulSat(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}
std::uint64_t addSat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t ndElements(const Shape& sh) {
  std::uint64_t e = 1;
  for (std::uint64_t i = 0; i < sh.n; ++i) e = mulSat(e, dimAt(sh, i));
  return e;
}

std::uint64_t ndRows(const Shape& sh) {
  std::uint64_t rows = 0, p = 1;
  for (std::uint64_t k = 0; k + 1 < sh.n; ++k) {
    p = mulSat(p, dimAt(sh, k));
    rows = addSat(rows, p);
  }
  return rows;
}

std::uint64_t layerRows(const Shape& sh) {
  if (sh.n == 0) return std::numeric_limits<std::uint64_t>::max();  // "negative"
  std::uint64_t rows = sh.n - 1;
  for (std::uint64_t l = 1; l < sh.n; ++l) rows = addSat(rows, dimAt(sh, l));
  return rows;
}

std::uint64_t layerData(const Shape& sh) {
  std::uint64_t e = 0;
  for (std::uint64_t l = 0; l + 1 < sh.n; ++l) e = addSat(e, mulSat(dimAt(sh, l), dimAt(sh, l + 1)));
  return e;
}

// Length of the data field: its inline count or its length field's value.
std::uint64_t dataLength(const TypeEntry* t, std::uint32_t dataField, const void* r) {
  const FieldDesc& E = fieldOf(t, dataField);
  return Obj_isInlineKind(E.kind) ? E.count : lengthOf(t, dataField, r);
}

void linkNd(void** table, const Shape& sh, char* data, std::uint32_t b) {
  std::uint64_t levelStart = 0, p = 1;
  for (std::uint64_t k = 0; k + 1 < sh.n; ++k) {
    p *= dimAt(sh, k);  // entries of level k
    const std::uint64_t next = levelStart + p;
    for (std::uint64_t j = 0; j < p; ++j) {
      if (k + 2 < sh.n)
        table[levelStart + j] = &table[next + j * dimAt(sh, k + 1)];
      else
        table[levelStart + j] = data + j * dimAt(sh, sh.n - 1) * b;
    }
    levelStart = next;
  }
}

void linkLayers(void** table, const Shape& sh, char* data, std::uint32_t b) {
  std::uint64_t pos = sh.n - 1;
  std::uint64_t block = 0;  // element offset of layer l's block
  for (std::uint64_t l = 0; l + 1 < sh.n; ++l) {
    table[l] = &table[pos];
    for (std::uint64_t j = 0; j < dimAt(sh, l + 1); ++j) table[pos + j] = data + (block + j * dimAt(sh, l)) * b;
    pos += dimAt(sh, l + 1);
    block += std::uint64_t{dimAt(sh, l + 1)} * dimAt(sh, l);
  }
}

template <bool kLayered>
struct View {
  static std::uint64_t rows(const Shape& sh) { return kLayered ? layerRows(sh) : ndRows(sh); }
  static std::uint64_t elements(const Shape& sh) { return kLayered ? layerData(sh) : ndElements(sh); }
  static void link(void** table, const Shape& sh, char* data, std::uint32_t b) {
    if constexpr (kLayered)
      linkLayers(table, sh, data, b);
    else
      linkNd(table, sh, data, b);
  }
  static const char* badShape() {
    return kLayered ? "kvr failed: invalid layer sizes neural network"
                    : "kvr failed: invalid dimension values in N-dimensional array";
  }

  static void relink(const TypeEntry* t, std::uint32_t f, void* r) {
    const FieldDesc& d = fieldOf(t, f);
    void** table = static_cast<void**>(getPtr(r, d));
    if (!table) return;
    const FieldDesc& E = fieldOf(t, d.subSize);
    char* data = Obj_isInlineKind(E.kind) ? at(r, E) : static_cast<char*>(getPtr(r, E));
    link(table, shapeOf(t, d.count, r), data, d.elemSize);
  }

  static int alloc(kvrSession_t* s, const TypeEntry* t, std::uint32_t*, std::uint32_t f, void* r, int keep) {
    const FieldDesc& d = fieldOf(t, f);
    const Shape sh = shapeOf(t, d.count, r);
    const std::uint64_t R = rows(sh);
    if (R > kMaxRows) {
      reportFailure(s, {badShape()});
      return 1;
    }
    const FieldDesc& E = fieldOf(t, d.subSize);
    if (!Obj_isInlineKind(E.kind) && lengthOf(t, d.subSize, r) == 0 &&
        !setLength(t, E.count, r, elements(sh))) {
      reportFailure(s, {badShape()});
      return 1;
    }
    if (int rc = Obj_allocField(s, t, nullptr, d.subSize, r, 1)) return rc;
    void* table = getPtr(r, d);
    if (table && keep) {
      if (R > 0) return 0;
      DBFree(table);
      setPtr(r, d, nullptr);
      return 0;
    }
    DBFree(table);
    setPtr(r, d, R > 0 ? DBAllocArray<void*>(R) : nullptr);
    relink(t, f, r);
    return 0;
  }

  static int write(kvrSession_t* s, const TypeEntry* t, std::uint32_t* flags, std::uint32_t f, const void* r,
                   ByteWriter& out) {
    const FieldDesc& d = fieldOf(t, f);
    if constexpr (!kLayered) {
      const std::uint64_t len = dataLength(t, d.subSize, r);
      const std::uint64_t count = elements(shapeOf(t, d.count, r));
      if (len != count)
        DBPanic("data block length (%llu) != dim[0]*dim[1]*...*dim[n] (%llu)", static_cast<unsigned long long>(len),
                static_cast<unsigned long long>(count));
    }
    if (int rc = Obj_writeField(s, t, flags, d.count, r, out)) return rc;
    return Obj_writeField(s, t, flags, d.subSize, r, out);
  }

  static int read(kvrSession_t* s, const TypeEntry* t, std::uint32_t* flags, std::uint32_t f, void* r,
                  ByteReader& in) {
    const FieldDesc& d = fieldOf(t, f);
    if (int rc = Obj_readField(s, t, flags, d.count, r, in)) return rc;
    if (int rc = Obj_readField(s, t, flags, d.subSize, r, in)) return rc;
    // The shape must describe exactly the data that came with it, and the
    // row table must stay in proportion to that data.
    const Shape sh = shapeOf(t, d.count, r);
    const std::uint64_t count = elements(sh);
    if (dataLength(t, d.subSize, r) != count) return 1;
    const std::uint64_t R = rows(sh);
    const std::uint64_t levels = sh.n > 1 ? sh.n - 1 : 1;
    if (R > kMaxRows || R > mulSat(count > 0 ? count : 1, levels) + levels) return 1;
    if (int rc = Obj_allocField(s, t, flags, f, r, 0)) return rc;
    relink(t, f, r);
    return 0;
  }

  static int size(kvrSession_t* s, const TypeEntry* t, std::uint32_t* flags, std::uint32_t f, const void* r,
                  std::uint64_t* out) {
    const FieldDesc& d = fieldOf(t, f);
    std::uint64_t a = 0, b = 0;
    int rc = Obj_fieldSize(s, t, flags, d.count, r, &a);
    if (!rc) rc = Obj_fieldSize(s, t, flags, d.subSize, r, &b);
    *out = a + b;
    return rc;
  }
};

constexpr KindHandlers kNumInline{nullptr, nullptr, numWriteInline, numReadInline, numSizeInline, addrInline};
constexpr KindHandlers kNumPtr{numAlloc, ptrFree, numWritePtr, numReadPtr, numSizePtr, addrPointer};

constexpr KindHandlers kHandlers[kKindCount] = {
    kNumInline, kNumPtr, kNumInline, kNumPtr, kNumInline, kNumPtr, kNumInline, kNumPtr, kNumInline, kNumPtr,
    {View<false>::alloc, ptrFree, View<false>::write, View<false>::read, View<false>::size, addrPointer},
    {nullptr, subFree, subWrite, subRead, subSize, addrInline},
    {subPtrAlloc, subPtrFree, subPtrWrite, subPtrRead, subPtrSize, addrPointer},
    {View<true>::alloc, ptrFree, View<true>::write, View<true>::read, View<true>::size, addrPointer},
};

// Flag array of one pass, freed on every path.
Owned<std::uint32_t[]> passFlags(const TypeEntry* t) { return Owned<std::uint32_t[]>(Obj_newFieldFlags(t->fieldCount)); }

}  // namespace

std::uint32_t Obj_kindWidth(std::uint32_t kind) {
  switch (kind) {
    case kBytes: case kBytesPtr: return 1;
    case kU16: case kU16Ptr: return 2;
    case kI32: case kI32Ptr: case kF32: case kF32Ptr: return 4;
    case kF64: case kF64Ptr: return 8;
    default: return 0;
  }
}

const KindHandlers& kindHandlers(std::uint32_t kind) { return kHandlers[kind < kKindCount ? kind : 0]; }

std::uint64_t ObjField_lengthOf(const char* typeName, const FieldDesc* fields, std::uint32_t field,
                                const void* record) {
  const FieldDesc& l = fields[fields[field].count];
  const char* p = at(record, l);
  switch (l.kind) {
    case kBytes: {
      std::uint8_t v;
      std::memcpy(&v, p, 1);
      return v;
    }
    case kU16: {
      std::uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case kI32: {
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    default:
      DBPanic("illegal length type (%d) in %s block %d", static_cast<int>(l.kind), typeName, static_cast<int>(field));
  }
}

std::uint64_t Obj_minBodySize(const TypeEntry* type) {
  std::uint64_t total = 0;
  for (std::uint32_t f = 0; f < type->fieldCount; ++f) {
    const FieldDesc& d = type->fields[f];
    if (d.kind == kSub) {
      const TypeEntry* sub = nullptr;
      if (Obj_findType(nullptr, d.subType, &sub) == 0) total += d.count * Obj_minBodySize(sub);
    } else if (Obj_isInlineKind(d.kind)) {
      total += std::uint64_t{d.count} * widthOf(d.kind);
    }
  }
  return total;
}

int Obj_allocField(kvrSession_t* s, const TypeEntry* t, std::uint32_t* flags, std::uint32_t f, void* r, int keep) {
  if (flags && (flags[f] & kFlagAllocated)) return 0;
  const KindHandlers& h = kindHandlers(t->fields[f].kind);
  if (h.allocate)
    if (int rc = h.allocate(s, t, flags, f, r, keep)) return rc;
  if (flags) flags[f] |= kFlagAllocated;
  return 0;
}

int Obj_writeField(kvrSession_t* s, const TypeEntry* t, std::uint32_t* flags, std::uint32_t f, const void* r,
                   ByteWriter& out) {
  if (flags && (flags[f] & kFlagSerialised)) return 0;
  if (int rc = kindHandlers(t->fields[f].kind).write(s, t, flags, f, r, out)) return rc;
  if (flags) flags[f] |= kFlagSerialised;
  return 0;
}

int Obj_readField(kvrSession_t* s, const TypeEntry* t, std::uint32_t* flags, std::uint32_t f, void* r,
                  ByteReader& in) {
  if (flags && (flags[f] & kFlagSerialised)) return 0;
  if (int rc = kindHandlers(t->fields[f].kind).read(s, t, flags, f, r, in)) return rc;
  if (flags) flags[f] |= kFlagSerialised;
  return 0;
}

int Obj_fieldSize(kvrSession_t* s, const TypeEntry* t, std::uint32_t* flags, std::uint32_t f, const void* r,
                  std::uint64_t* out) {
  *out = 0;
  if (flags && (flags[f] & kFlagSized)) return 0;
  if (int rc = kindHandlers(t->fields[f].kind).size(s, t, flags, f, r, out)) return rc;
  if (flags) flags[f] |= kFlagSized;
  return 0;
}

void* Obj_alloc(kvrSession_t* session, const TypeEntry* type, void* record, int keep) {
  const bool made = record == nullptr;
  if (made) record = DBCalloc(type->size);
  const Owned<std::uint32_t[]> flags = passFlags(type);
  // Blocks that were absent before this call, to release if it fails part-way.
  void** before = DBAllocArray<void*>(type->fieldCount ? type->fieldCount : 1);
  for (std::uint32_t f = 0; f < type->fieldCount; ++f)
    if (!Obj_isInlineKind(type->fields[f].kind)) before[f] = getPtr(record, type->fields[f]);
  int rc = 0;
  for (std::uint32_t f = 0; f < type->fieldCount && rc == 0; ++f)
    rc = Obj_allocField(session, type, flags.get(), f, record, keep);
  if (rc) {
    for (std::uint32_t f = 0; f < type->fieldCount; ++f) {
      const FieldDesc& d = type->fields[f];
      if (Obj_isInlineKind(d.kind) || before[f] || !getPtr(record, d)) continue;
      kindHandlers(d.kind).free(session, type, nullptr, f, record);
    }
    if (made) DBFree(record);
    record = nullptr;
  }
  DBFree(before);
  return record;
}

int Obj_freeFields(kvrSession_t* session, const TypeEntry* type, void* record) {
  // Every field is released even when one fails, so nothing leaks; the first
  // code is returned.
  int first = 0;
  for (std::uint32_t f = 0; f < type->fieldCount; ++f) {
    const KindHandlers& h = kindHandlers(type->fields[f].kind);
    if (!h.free) continue;
    int rc = h.free(session, type, nullptr, f, record);
    if (rc && !first) first = rc;
  }
  return first;
}

void Obj_destroy(kvrSession_t* session, const TypeEntry* type, void* record) {
  if (!record) return;
  Obj_freeFields(session, type, record);
  DBFree(record);
}

int Obj_write(kvrSession_t* session, const TypeEntry* type, const void* record, ByteWriter& out) {
  const Owned<std::uint32_t[]> flags = passFlags(type);
  for (std::uint32_t f = 0; f < type->fieldCount; ++f)
    if (int rc = Obj_writeField(session, type, flags.get(), f, record, out)) return rc;
  return 0;
}

void* Obj_read(kvrSession_t* session, const TypeEntry* type, void* record, ByteReader& in) {
  const bool made = record == nullptr;
  if (made) record = DBCalloc(type->size);
  const Owned<std::uint32_t[]> flags = passFlags(type);
  for (std::uint32_t f = 0; f < type->fieldCount; ++f) {
    if (Obj_readField(session, type, flags.get(), f, record, in) != 0) {
      if (made) Obj_destroy(session, type, record);
      return nullptr;
    }
  }
  return record;
}

int Obj_size(kvrSession_t* session, const TypeEntry* type, const void* record, std::uint64_t* out) {
  const Owned<std::uint32_t[]> flags = passFlags(type);
  std::uint64_t sum = 0;
  for (std::uint32_t f = 0; f < type->fieldCount; ++f) {
    std::uint64_t one = 0;
    int rc = Obj_fieldSize(session, type, flags.get(), f, record, &one);
    sum += one;
    if (rc) {
      *out = sum;
      return rc;
    }
  }
  *out = sum;
  return 0;
}

void* Obj_clone(kvrSession_t* session, const TypeEntry* type, const void* record) {
  std::uint64_t size = 0;
  if (Obj_size(session, type, record, &size) != 0) return nullptr;
  auto* buf = static_cast<std::uint8_t*>(DBCalloc(size ? size : 1));
  ByteWriter w{buf, static_cast<std::size_t>(size), 0};
  void* copy = nullptr;
  if (Obj_write(session, type, record, w) == 0) {
    ByteReader r{buf, static_cast<std::size_t>(size), 0};
    copy = Obj_read(session, type, nullptr, r);
  }
  DBFree(buf);
  return copy;
}

void* Obj_fieldData(kvrSession_t*, const TypeEntry* type, std::uint32_t field, const void* record) {
  if (!type || !record || field >= type->fieldCount) return nullptr;
  return kindHandlers(type->fields[field].kind).address(type, field, record);
}

int Obj_writeLength(kvrSession_t*, const std::uint32_t* value, ByteWriter& out) { return out.be32(*value) ? 0 : 1; }

int Obj_readLength(kvrSession_t*, std::uint32_t* value, ByteReader& in) { return in.be32(*value) ? 0 : 1; }

}  // namespace kvr
