/*
 * Builds random but well-formed records by walking a type's field table, so no record type needs
 * code of its own. Filling runs in passes that must keep their order: random inline numbers, small
 * lengths written over the length fields, matching array shapes, allocation from those lengths,
 * then content for the new blocks. Sub-records go through the same passes by recursion. The
 * remaining functions use the type's description to write a record to bytes or list the blocks it
 * points to.
 */
#include "support/random_records.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/objects.h"
#include "core/heap.h"
#include "core/registry.h"

namespace kvrtest {

using namespace kvr;

namespace {

std::uint32_t widthOf(std::uint32_t kind) { return Obj_kindWidth(kind); }

// For these kinds a descriptor's `count` is the index of the field that holds the length; for
// inline kinds it is the element count itself.
bool isPtrKind(std::uint32_t k) { return k == 1 || k == 3 || k == 5 || k == 7 || k == 9 || k == 12; }

char* at(const void* r, const FieldDesc& d) { return const_cast<char*>(static_cast<const char*>(r)) + d.offset; }

void* getPtr(const void* r, const FieldDesc& d) {
  void* p;
  std::memcpy(&p, at(r, d), sizeof p);
  return p;
}

// One generator call per byte, so equal seeds give equal content. Float fields get arbitrary bit
// patterns, which can be NaN, so compare records by bytes rather than by value.
void randomBytes(void* dst, std::size_t n, std::mt19937& rng) {
  auto* b = static_cast<std::uint8_t*>(dst);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(rng());
}

void setFirst(void* r, const FieldDesc& l, std::uint32_t v) {
  switch (l.kind) {
    case kBytes: { auto x = static_cast<std::uint8_t>(v); std::memcpy(at(r, l), &x, 1); break; }
    case kU16: { auto x = static_cast<std::uint16_t>(v); std::memcpy(at(r, l), &x, 2); break; }
    case kI32: std::memcpy(at(r, l), &v, 4); break;
  }
}

std::uint64_t countOf(const TypeEntry* t, std::uint32_t f, const void* r) {
  return ObjField_lengthOf(t->name, t->fields, f, r);
}

}  // namespace

// A failed ASSERT returns from this call alone: an outer call goes on with its next sub-record,
// and makeRandomRecord still returns the partly filled record.
void fillRandomRecord(kvrSession_t* session, const TypeEntry* type, void* record, std::mt19937& rng,
                      const RandomRecordOptions& opt) {
  // 1. Random content in every inline numeric field.
  for (std::uint32_t f = 0; f < type->fieldCount; ++f) {
    const FieldDesc& d = type->fields[f];
    if (d.kind == kBytes || d.kind == kU16 || d.kind == kI32 || d.kind == kF32 || d.kind == kF64)
      randomBytes(at(record, d), std::size_t{d.count} * widthOf(d.kind), rng);
  }
  // 2. Small counts in every length field.
  for (std::uint32_t f = 0; f < type->fieldCount; ++f) {
    const FieldDesc& d = type->fields[f];
    if (!isPtrKind(d.kind)) continue;
    std::uint32_t n = rng() % (opt.maxCount + 1);
    if (d.kind == kSubPtr && opt.emptyUnregistered) {
      const TypeEntry* sub = nullptr;
      // Without a registered layout the sub-records could not be filled, so the length becomes 0.
      if (Obj_findType(nullptr, d.subType, &sub) != 0) n = 0;
    }
    setFirst(record, type->fields[d.count], n);
  }
  // 3. Consistent shapes for row-pointer views: 2 dimensions, data length = product.
  for (std::uint32_t f = 0; f < type->fieldCount; ++f) {
    const FieldDesc& d = type->fields[f];
    if (d.kind != kNdArray) continue;
    const FieldDesc& D = type->fields[d.count];
    // Rows may be 0, columns are at least 1. Dimensions 2 and 3 give a data length of 6, which
    // replaces the length drawn in step 2.
    std::uint32_t dims[2] = {static_cast<std::uint32_t>(rng() % 4), static_cast<std::uint32_t>(1 + rng() % 3)};
    if (D.kind == kI32) {
      std::memcpy(at(record, D), dims, sizeof dims);
    } else {
      setFirst(record, type->fields[D.count], 2);
    }
    // For this kind `subSize` is the index of the data field, not a byte size.
    const FieldDesc& E = type->fields[d.subSize];
    if (isPtrKind(E.kind)) setFirst(record, type->fields[E.count], dims[0] * dims[1]);
    if (D.kind != kI32) {
      // Dimensions through a pointer: allocate them now and fill them in.
      ASSERT_EQ(Obj_allocField(session, type, nullptr, d.count, record, 1), 0);
      std::memcpy(getPtr(record, D), dims, sizeof dims);
    }
  }
  // 4. Allocate every pointer field to its length, then fill the blocks.
  ASSERT_NE(Obj_alloc(session, type, record, 1), nullptr) << type->name;
  for (std::uint32_t f = 0; f < type->fieldCount; ++f) {
    const FieldDesc& d = type->fields[f];
    if (d.kind == kBytesPtr || d.kind == kU16Ptr || d.kind == kI32Ptr || d.kind == kF32Ptr || d.kind == kF64Ptr) {
      // Dimension blocks were filled in step 3 and must keep their values, or the shape would no
      // longer match the data length.
      bool isDims = false;
      for (std::uint32_t g = 0; g < type->fieldCount; ++g)
        if (type->fields[g].kind == kNdArray && type->fields[g].count == f) isDims = true;
      if (!isDims) randomBytes(getPtr(record, d), countOf(type, f, record) * widthOf(d.kind), rng);
    } else if (d.kind == kSub || d.kind == kSubPtr) {
      const TypeEntry* sub = nullptr;
      if (Obj_findType(nullptr, d.subType, &sub) != 0) continue;
      const std::uint64_t n = d.kind == kSub ? d.count : countOf(type, f, record);
      char* base = d.kind == kSub ? at(record, d) : static_cast<char*>(getPtr(record, d));
      for (std::uint64_t i = 0; i < n; ++i) fillRandomRecord(session, sub, base + i * d.subSize, rng, opt);
    }
  }
}

void* makeRandomRecord(kvrSession_t* session, const TypeEntry* type, std::mt19937& rng,
                       const RandomRecordOptions& opt) {
  void* r = DBCalloc(type->size);
  fillRandomRecord(session, type, r, rng, opt);
  return r;
}

std::vector<std::uint8_t> serialise(kvrSession_t* session, const TypeEntry* type, const void* record) {
  std::uint64_t n = 0;
  EXPECT_EQ(Obj_size(session, type, record, &n), 0) << type->name;
  // The 16 extra bytes keep data() non-null for an empty body. The writer is given n rather than
  // the buffer's size, and the extra is cut off before returning.
  std::vector<std::uint8_t> buf(n + 16, 0xEE);
  ByteWriter w{buf.data(), static_cast<std::size_t>(n), 0};
  EXPECT_EQ(Obj_write(session, type, record, w), 0) << type->name;
  EXPECT_EQ(w.pos, n) << type->name;
  buf.resize(n);
  return buf;
}

// A block is listed before the blocks reached through it, null pointers are left out, and a
// pointer met twice is listed twice, which lets a caller notice sharing.
void collectBlocks(const TypeEntry* type, const void* record, std::vector<const void*>& out) {
  for (std::uint32_t f = 0; f < type->fieldCount; ++f) {
    const FieldDesc& d = type->fields[f];
    // Inline sub-records may hold pointers of their own, so they are not skipped with the other
    // inline kinds.
    if (Obj_isInlineKind(d.kind) && d.kind != kSub) continue;
    if (d.kind == kSub || d.kind == kSubPtr) {
      const TypeEntry* sub = nullptr;
      if (Obj_findType(nullptr, d.subType, &sub) != 0) continue;
      const char* base = d.kind == kSub ? at(record, d) : static_cast<const char*>(getPtr(record, d));
      if (d.kind == kSubPtr && base) out.push_back(base);
      const std::uint64_t n = d.kind == kSub ? d.count : (base ? countOf(type, f, record) : 0);
      for (std::uint64_t i = 0; i < n; ++i) collectBlocks(sub, base + i * d.subSize, out);
    } else if (void* p = getPtr(record, d)) {
      out.push_back(p);
    }
  }
}

}  // namespace kvrtest
