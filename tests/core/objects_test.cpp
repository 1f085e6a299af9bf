/*
 * Checks the descriptor-driven record code: a TypeEntry lists a record's fields, and the Obj_
 * functions use that list to allocate, size, write, read, clone and free it. Hand-built records
 * often take two Obj_alloc calls, the first for the bare record and the second for its arrays once
 * the lengths are set; they are then serialised, parsed back and compared. Random records cover
 * the whole registry, and hand-made types reach layered weights and bad descriptors. Heap records
 * go back through Obj_destroy before the fixture closes the session they were made with.
 */
#include "core/objects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/heap.h"
#include "core/registry.h"
#include "core/session.h"
#include "support/random_records.h"

namespace kvr {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives each test its own session, so a last-error message does not carry over from one test to
// the next. TearDown destroys the session after the test body, so records must be freed in the
// body, while s is still valid.
class ObjectOps : public ::testing::Test {
 protected:
  void SetUp() override { s = kvrSessionCreate(); }
  void TearDown() override { kvrSessionDestroy(s); }
  const TypeEntry* type(const char* name) {
    const TypeEntry* t = nullptr;
    EXPECT_EQ(Obj_findType(s, name, &t), 0) << name;
    return t;
  }
  // Returns a record the caller must destroy, or null when the read is refused. On success the
  // reader must stand at the end of b, which catches a read that leaves trailing bytes behind.
  void* parse(const TypeEntry* t, const Bytes& b) {
    ByteReader r{b.data(), b.size(), 0};
    void* rec = Obj_read(s, t, nullptr, r);
    if (rec) {
      EXPECT_EQ(r.pos, b.size()) << t->name;
    }
    return rec;
  }
  kvrSession_t* s = nullptr;
};

// write -> read -> write gives the same bytes; the size is what is written; a
// clone serialises the same and shares no storage; every truncation fails.
TEST_F(ObjectOps, EveryTypeRoundTripsClonesAndRefusesTruncation) {
  std::uint32_t n = 0;
  const TypeEntry* reg = getTypeRegistry(&n);
  // The seed is fixed and goes into the trace, so a failure names the type and can be repeated.
  // One generator runs through the whole registry, so the records of a later type depend on the
  // types before it.
  const unsigned seed = 20261230;
  std::mt19937 rng(seed);
  for (std::uint32_t i = 0; i < n; ++i) {
    const TypeEntry* t = &reg[i];
    SCOPED_TRACE(std::string(t->name) + " seed " + std::to_string(seed));
    for (int rep = 0; rep < 4; ++rep) {
      void* rec = kvrtest::makeRandomRecord(s, t, rng);
      const Bytes first = kvrtest::serialise(s, t, rec);
      void* back = parse(t, first);
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(kvrtest::serialise(s, t, back), first);

      void* copy = Obj_clone(s, t, rec);
      ASSERT_NE(copy, nullptr);
      EXPECT_EQ(kvrtest::serialise(s, t, copy), first);
      std::vector<const void*> a, b;
      kvrtest::collectBlocks(t, rec, a);
      kvrtest::collectBlocks(t, copy, b);
      EXPECT_EQ(a.size(), b.size());
      std::set<const void*> sa(a.begin(), a.end());
      for (const void* p : b) EXPECT_EQ(sa.count(p), 0u) << "clone shares a block";

      // One record per type is cut, as trying every prefix costs as many reads as the record has
      // bytes.
      if (rep == 0) {
        for (std::size_t len = 0; len < first.size(); ++len) {
          Bytes cut(first.begin(), first.begin() + static_cast<long>(len));
          ByteReader r{cut.data(), cut.size(), 0};
          void* bad = Obj_read(s, t, nullptr, r);
          EXPECT_EQ(bad, nullptr) << "prefix of " << len << " bytes parsed";
          Obj_destroy(s, t, bad);
        }
      }
      Obj_destroy(s, t, rec);
      Obj_destroy(s, t, back);
      Obj_destroy(s, t, copy);
    }
  }
}

// The address of a field, by its descriptor alone: inline kinds lie in the
// record, the others are the pointer stored there. Out-of-range fields and
// missing records or types give NULL.
TEST_F(ObjectOps, FieldDataIsTheInlinePlaceOrTheStoredPointer) {
  std::uint32_t n = 0;
  const TypeEntry* reg = getTypeRegistry(&n);
  std::mt19937 rng(20270101);
  for (std::uint32_t i = 0; i < n; ++i) {
    const TypeEntry* t = &reg[i];
    SCOPED_TRACE(t->name);
    void* rec = kvrtest::makeRandomRecord(s, t, rng);
    for (std::uint32_t f = 0; f < t->fieldCount; ++f) {
      const FieldDesc& d = t->fields[f];
      char* place = static_cast<char*>(rec) + d.offset;
      // These kinds keep their data within the record; any other kind is taken to store a pointer
      // at the same offset, copied out with memcpy as its type varies.
      const bool inlineKind = d.kind == kBytes || d.kind == kU16 || d.kind == kI32 || d.kind == kF32 ||
                              d.kind == kF64 || d.kind == kSub;
      void* stored = nullptr;
      if (!inlineKind) std::memcpy(&stored, place, sizeof stored);
      EXPECT_EQ(Obj_fieldData(s, t, f, rec), inlineKind ? static_cast<void*>(place) : stored) << "field " << f;
    }
    EXPECT_EQ(Obj_fieldData(s, t, t->fieldCount, rec), nullptr);
    EXPECT_EQ(Obj_fieldData(s, t, 0, nullptr), nullptr);
    Obj_destroy(s, t, rec);
  }
  EXPECT_EQ(Obj_fieldData(s, nullptr, 0, reg), nullptr);

  const TypeEntry* kf = type("keyed/float");
  auto* rec = Obj_new<keyed_float>(s);
  rec->valueCount = 2;
  rec->values = DBAllocArray<float>(2);
  EXPECT_EQ(Obj_fieldData(s, kf, 1, rec), rec->values);
  EXPECT_EQ(Obj_fieldData(s, kf, 0, rec), nullptr);  // no key yet
  EXPECT_EQ(Obj_fieldData(s, kf, 2, rec), &rec->one);
  Obj_destroy(s, kf, rec);
}

TEST_F(ObjectOps, UnregisteredSubjectsFailOnceThereAreAny) {
  for (const char* name : {"speaker/speaker1", "speaker/speaker2"}) {
    SCOPED_TRACE(name);
    const TypeEntry* t = type(name);
    std::mt19937 rng(7);
    void* rec = kvrtest::makeRandomRecord(s, t, rng);  // subject count 0: fine
    const Bytes b = kvrtest::serialise(s, t, rec);
    void* back = parse(t, b);
    ASSERT_NE(back, nullptr);
    Obj_destroy(s, t, back);
    // One subject: every operation that reaches them fails with the clause.
    auto* rec16 = static_cast<speaker_speaker1*>(rec);
    rec16->numSubjects = 1;
    std::uint64_t size = 0;
    // Clears any older message, so the text compared below comes from Obj_size.
    kvrResetLastError(s);
    EXPECT_NE(Obj_size(s, t, rec, &size), 0);
    EXPECT_STREQ(kvrGetLastError(s), "container \"speaker/spkrSubject1\" not found");
    EXPECT_EQ(Obj_clone(s, t, rec), nullptr);
    kvrResetLastError(s);
    EXPECT_EQ(Obj_alloc(s, t, rec, 1), nullptr);
    EXPECT_STREQ(kvrGetLastError(s), "container \"speaker/spkrSubject1\" not found");
    // Back to 0 before the record is destroyed, as no subject was ever allocated.
    rec16->numSubjects = 0;
    Obj_destroy(s, t, rec);
  }
}

TEST_F(ObjectOps, OneintIsFourBigEndianBytes) {
  oneint v{1};
  EXPECT_EQ(kvrtest::serialise(s, type("oneint"), &v), (Bytes{0, 0, 0, 1}));
  std::uint32_t len = 0x01020304;
  Bytes buf(4);
  ByteWriter w{buf.data(), 4, 0};
  EXPECT_EQ(Obj_writeLength(s, &len, w), 0);
  EXPECT_EQ(buf, (Bytes{1, 2, 3, 4}));
  // Three of the four bytes are offered, one short of a length, so the read returns 1 for failure.
  ByteReader r{buf.data(), 3, 0};
  EXPECT_EQ(Obj_readLength(s, &len, r), 1);
}

TEST_F(ObjectOps, KeyedFloatWritesLengthsAheadOfTheirArrays) {
  const TypeEntry* t = type("keyed/float");
  auto* k = static_cast<keyed_float*>(Obj_alloc(s, t, nullptr, 0));
  // The lengths must be set before the second Obj_alloc, which sizes key and values from them. 7
  // counts the closing zero of "epqMin".
  k->keyLength = 7;
  k->valueCount = 1;
  k->one = 1;
  ASSERT_NE(Obj_alloc(s, t, k, 1), nullptr);
  std::memcpy(k->key, "epqMin", 7);
  k->values[0] = 1.5f;  // 0x3FC00000
  // Key length 7, seven key bytes, value count 1, one float, then the field one: 4 + 7 + 4 + 4 + 4
  // = 23 bytes.
  const Bytes expect = {0, 0, 0, 7, 'e', 'p', 'q', 'M', 'i', 'n', 0, 0, 0, 0, 1, 0x3F, 0xC0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(kvrtest::serialise(s, t, k), expect);
  auto* back = static_cast<keyed_float*>(parse(t, expect));
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back->key, "epqMin");
  EXPECT_EQ(back->values[0], 1.5f);
  EXPECT_EQ(back->one, 1);
  Obj_destroy(s, t, back);
  Obj_destroy(s, t, k);
}

TEST_F(ObjectOps, RawWritesItsLengthFirstAndItsBytesAsTheyAre) {
  const TypeEntry* t = type("raw");
  raw r{};
  std::uint8_t data[3] = {0xAA, 0xBB, 0xCC};
  // r borrows a stack array, so it must not be passed to Obj_destroy, which would try to free
  // data.
  r.data = data;
  r.length = 3;
  EXPECT_EQ(kvrtest::serialise(s, t, &r), (Bytes{0, 0, 0, 3, 0xAA, 0xBB, 0xCC}));
  r.length = 0;
  r.data = nullptr;
  EXPECT_EQ(kvrtest::serialise(s, t, &r), (Bytes{0, 0, 0, 0}));
  auto* back = static_cast<raw*>(parse(t, Bytes{0, 0, 0, 0}));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->data, nullptr);  // count 0 reads back as NULL
  Obj_destroy(s, t, back);
}

TEST_F(ObjectOps, TwoDimensionalViewOverItsData) {
  // dims (2, 3), six floats, then two scalars; the view itself adds no bytes.
  const TypeEntry* t = type("speaker/sfaMatrix1");
  const Bytes body = {0, 0, 0, 2, 0, 0, 0, 3,                   // dims
                      0, 0, 0, 6,                               // data length
                      0x3F, 0x80, 0, 0, 0x40, 0, 0, 0, 0x40, 0x40, 0, 0,  // 1 2 3
                      0x40, 0x80, 0, 0, 0x40, 0xA0, 0, 0, 0x40, 0xC0, 0, 0,  // 4 5 6
                      0, 0, 0, 9, 0xFF, 0xFF, 0xFF, 0xFF};
  auto* m = static_cast<speaker_sfaMatrix1*>(parse(t, body));
  ASSERT_NE(m, nullptr);
  ASSERT_NE(m->rows, nullptr);
  EXPECT_EQ(m->rows[0][2], 3.0f);
  EXPECT_EQ(m->rows[1][0], 4.0f);
  EXPECT_EQ(m->rows[1], m->elems + 3);
  EXPECT_EQ(kvrtest::serialise(s, t, m), body);
  Obj_destroy(s, t, m);
  // Dimensions that disagree with the data are refused on read.
  Bytes bad = body;
  // Byte 7 is the low byte of the second dimension: 2 * 4 = 8 no longer matches the 6 floats that
  // follow.
  bad[7] = 4;
  ByteReader r{bad.data(), bad.size(), 0};
  EXPECT_EQ(Obj_read(s, t, nullptr, r), nullptr);
}

using ObjectOpsDeathTest = ObjectOps;

TEST_F(ObjectOpsDeathTest, WritingAViewWhoseDataDisagreesStops) {
  const TypeEntry* t = type("speaker/speaker6");
  auto* sp = static_cast<speaker_speaker6*>(Obj_alloc(s, t, nullptr, 0));
  sp->featBufShape[0] = 2;
  sp->featBufShape[1] = 3;
  sp->featBufValues = 6;
  ASSERT_NE(Obj_alloc(s, t, sp, 1), nullptr);
  sp->featBufValues = 5;  // the data length no longer equals dim[0] * dim[1]
  Bytes buf(4096);
  ByteWriter w{buf.data(), buf.size(), 0};
  EXPECT_DEATH(Obj_write(s, t, sp, w), "data block length \\(5\\) != dim\\[0\\]\\*dim\\[1\\]\\*...\\*dim\\[n\\] \\(6\\)");
  // Only the child died, so the record still has to be freed here, with its length put back to
  // match the block.
  sp->featBufValues = 6;
  Obj_destroy(s, t, sp);
}

// Fields in the order the file formats put them on disk; a length field not
// yet written goes just before its first user's elements.
TEST_F(ObjectOps, OnDiskOrders) {
  // Lists field indices in disk order. For keyed/float, fields 3 and 4 are the lengths of fields 0
  // and 1, so {3, 0, 4, 1, 2} puts each length right before its array.
  struct Order {
    const char* type;
    std::vector<std::uint32_t> fields;
  };
  const Order orders[] = {
      {"hts3/auxdb2", {0, 1, 11, 2, 12, 3, 13, 4, 14, 5, 15, 6, 16, 7, 17, 8, 18, 9, 19, 10, 20, 21, 22, 23, 24, 25,
                       26, 27}},
      {"hts3/db", {0, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 8, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26,
                   27, 28}},
      {"keyed/double", {3, 0, 4, 1, 2}},
      {"keyed/float", {3, 0, 4, 1, 2}},
      {"keyed/object", {3, 0, 4, 1, 2}},
      {"keyed/s32", {3, 0, 4, 1, 2}},
      {"keyed/string", {3, 0, 4, 1, 2}},
      {"raw", {1, 0}},
      {"speaker/spkrSubject2", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 14, 17, 16, 18, 19, 20}},
      {"speaker/spkrSubject3", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 14, 17, 16, 18, 19, 20}},
  };
  std::mt19937 rng(11);
  kvrtest::RandomRecordOptions opt;
  opt.maxCount = 2;
  for (const auto& o : orders) {
    SCOPED_TRACE(o.type);
    const TypeEntry* t = type(o.type);
    void* rec = kvrtest::makeRandomRecord(s, t, rng, opt);
    const Bytes all = kvrtest::serialise(s, t, rec);
    // Serialise each field on its own and expect the body to be those pieces in order.
    Bytes expect;
    for (std::uint32_t f : o.fields) {
      const FieldDesc& d = t->fields[f];
      std::uint64_t size = 0;
      Bytes piece;
      if (d.kind == kSubPtr || d.kind == kSub) {
        // Sub-records: the whole field, with its length already counted.
        std::uint32_t* flags = Obj_newFieldFlags(t->fieldCount);
        // Marks the length field as done, so that only the elements are sized and written; the
        // length has its own place in o.fields.
        flags[d.count] |= kFlagSized | kFlagSerialised;
        // An inline sub-record has no length field to leave out, so the mark is taken back.
        if (d.kind == kSub) flags[d.count] = 0;
        ASSERT_EQ(Obj_fieldSize(s, t, flags, f, rec, &size), 0);
        piece.resize(size);
        ByteWriter w{piece.data(), piece.size(), 0};
        ASSERT_EQ(Obj_writeField(s, t, flags, f, rec, w), 0);
        DBFree(flags);
      } else {
        std::uint32_t* flags = Obj_newFieldFlags(t->fieldCount);
        // For pointer kinds count is the index of the length field; for inline kinds it is a
        // number of elements, so it must not be used to index the flags.
        if (!Obj_isInlineKind(d.kind)) flags[d.count] |= kFlagSized | kFlagSerialised;
        ASSERT_EQ(Obj_fieldSize(s, t, flags, f, rec, &size), 0);
        piece.resize(size);
        ByteWriter w{piece.data(), piece.size(), 0};
        ASSERT_EQ(Obj_writeField(s, t, flags, f, rec, w), 0);
        DBFree(flags);
      }
      expect.insert(expect.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(all, expect);
    Obj_destroy(s, t, rec);
  }
}

TEST_F(ObjectOps, FreeThenAllocWithKeepRestoresEveryBlock) {
  const TypeEntry* t = type("nn/cnnC");
  auto* net = static_cast<nn_cnnC*>(Obj_alloc(s, t, nullptr, 0));
  // The block sizes checked below follow from these counts: two int16 tables of 4 give 8 bytes
  // each, 3 scales give 6, and the weights take 10.
  net->tableLength = 4;
  net->numScales = 3;
  net->numWeightBytes = 10;
  ASSERT_NE(Obj_alloc(s, t, net, 1), nullptr);
  int16_t* keptTable = net->sigmoidTable;
  ASSERT_NE(Obj_alloc(s, t, net, 1), nullptr);
  EXPECT_EQ(net->sigmoidTable, keptTable);  // keep: blocks already there stay
  // Frees the arrays and nulls their pointers but leaves the record and its lengths, so the next
  // Obj_alloc can rebuild from them.
  EXPECT_EQ(Obj_freeFields(s, t, net), 0);
  EXPECT_EQ(net->sigmoidTable, nullptr);
  EXPECT_EQ(net->weights, nullptr);
  EXPECT_EQ(net->tableLength, 4);  // lengths keep their values
  ASSERT_NE(Obj_alloc(s, t, net, 1), nullptr);
  EXPECT_EQ(DBMemSize(net->sigmoidTable), 8u);
  EXPECT_EQ(DBMemSize(net->logSigmoidTable), 8u);
  EXPECT_EQ(DBMemSize(net->scales), 6u);
  EXPECT_EQ(DBMemSize(net->weights), 10u);
  // A length that drops to 0 releases a kept block.
  net->numScales = 0;
  ASSERT_NE(Obj_alloc(s, t, net, 1), nullptr);
  EXPECT_EQ(net->scales, nullptr);
  Obj_destroy(s, t, net);
}

TEST_F(ObjectOps, CountsBeyondTheDataAreRefusedBeforeAllocating) {
  // A key length of 4 GB with six bytes behind it, and a sub-record count of
  // 65535 with nothing behind it: both refused, nothing allocated.
  const Bytes keyed = {0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c', 'd', 'e', 'f'};
  ByteReader r1{keyed.data(), keyed.size(), 0};
  EXPECT_EQ(Obj_read(s, type("keyed/float"), nullptr, r1), nullptr);
  const Bytes names = {0xFF, 0xFF, 0, 0};  // nn/descript3: 65535 phones, none present
  ByteReader r2{names.data(), names.size(), 0};
  EXPECT_EQ(Obj_read(s, type("nn/descript3"), nullptr, r2), nullptr);
}

TEST_F(ObjectOps, InlineSubRecordsAreFreedWithTheirParent) {
  // speaker/enrollCache1 embeds two feature caches and a segment cache inline.
  const TypeEntry* t = type("speaker/enrollCache1");
  std::mt19937 rng(5);
  kvrtest::RandomRecordOptions opt;
  opt.maxCount = 3;
  for (int i = 0; i < 8; ++i) {
    void* rec = kvrtest::makeRandomRecord(s, t, rng, opt);
    Obj_destroy(s, t, rec);  // LeakSanitizer checks that nothing stays behind
  }
}

// No registered type uses layered weights; a hand-made type exercises them.
struct Layered {
  std::uint32_t sizes[3];
  std::uint32_t dataLength;
  std::int16_t* data;
  std::int16_t** rows;
};
// In a pointer field the third value is the index of the field that holds its length, so data
// (field 2) is counted by dataLength (field 1). In sizes it is a number of elements, 3. Adding or
// moving a field means renumbering these.
const FieldDesc kLayeredFields[] = {
    {kI32, offsetof(Layered, sizes), 3, 0, 0, nullptr, "sizes"},
    {kI32, offsetof(Layered, dataLength), 1, 0, 0, nullptr, "dataLength"},
    {kU16Ptr, offsetof(Layered, data), 1, 0, 0, nullptr, "data"},
    {kLayers, offsetof(Layered, rows), 0, 2, 2, nullptr, "rows"},
};
const TypeEntry kLayeredType = {"test/layered", sizeof(Layered), 4, kLayeredFields};

TEST_F(ObjectOps, LayeredWeightsLinkEveryRow) {
  Layered l{};
  l.sizes[0] = 3;
  l.sizes[1] = 4;
  l.sizes[2] = 2;
  ASSERT_NE(Obj_alloc(s, &kLayeredType, &l, 0), nullptr);
  EXPECT_EQ(l.dataLength, 3u * 4 + 4 * 2);  // set from the sizes when it was 0
  ASSERT_NE(l.rows, nullptr);
  // The block is one table: 2 layer pointers, then 4 row pointers for the first layer and 2 for
  // the second, so the layers start at slots 2 and 6.
  EXPECT_EQ(DBMemSize(l.rows), (2 + 4 + 2) * sizeof(void*));
  auto** layer0 = reinterpret_cast<std::int16_t**>(l.rows[0]);
  auto** layer1 = reinterpret_cast<std::int16_t**>(l.rows[1]);
  EXPECT_EQ(layer0, reinterpret_cast<std::int16_t**>(l.rows) + 2);
  EXPECT_EQ(layer1, reinterpret_cast<std::int16_t**>(l.rows) + 6);
  for (int j = 0; j < 4; ++j) EXPECT_EQ(layer0[j], l.data + j * 3);
  // Layer 1 starts after the 3 * 4 = 12 weights of layer 0, and its rows are 4 long, the size of
  // the layer before.
  for (int j = 0; j < 2; ++j) EXPECT_EQ(layer1[j], l.data + 12 + j * 4);
  for (std::uint32_t i = 0; i < l.dataLength; ++i) l.data[i] = static_cast<std::int16_t>(i * 7 - 30);
  const Bytes b = kvrtest::serialise(s, &kLayeredType, &l);
  // Three sizes, the data length and 20 weights of 2 bytes: 56 in all. rows adds nothing, and the
  // read builds it anew.
  EXPECT_EQ(b.size(), 12u + 4 + 40);
  auto* back = static_cast<Layered*>(parse(&kLayeredType, b));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(reinterpret_cast<std::int16_t**>(back->rows[1])[1][3], l.data[12 + 4 + 3]);
  Obj_destroy(s, &kLayeredType, back);
  // l lives on the stack, so only its fields are freed.
  Obj_freeFields(s, &kLayeredType, &l);
  // No layers at all is an invalid shape.
  Layered none{};
  const FieldDesc noLayerFields[] = {
      {kI32Ptr, offsetof(Layered, data), 1, 0, 0, nullptr, "sizes"},
      {kI32, offsetof(Layered, dataLength), 1, 0, 0, nullptr, "count"},
      {kLayers, offsetof(Layered, rows), 0, 0, 4, nullptr, "rows"},
  };
  const TypeEntry noLayers = {"test/nolayers", sizeof(Layered), 3, noLayerFields};
  // The count field is 0 in the zeroed record, so sizes has no elements; the call gives null and
  // leaves the message in the session.
  EXPECT_EQ(Obj_alloc(s, &noLayers, &none, 0), nullptr);
  EXPECT_STREQ(kvrGetLastError(s), "kvr failed: invalid layer sizes neural network");
}

using LengthKindDeathTest = ObjectOps;
TEST_F(LengthKindDeathTest, ALengthFieldOfAnotherKindStops) {
  struct Bad {
    float n;
    std::uint8_t* p;
  };
  const FieldDesc f[] = {{kF32, offsetof(Bad, n), 1, 0, 0, nullptr, "n"},
                         {kBytesPtr, offsetof(Bad, p), 0, 0, 0, nullptr, "p"}};
  const TypeEntry bad = {"test/bad", sizeof(Bad), 2, f};
  Bad b{};
  // p is field 1 and takes its length from field 0, which is a float. That is an error in the type
  // itself, so the call panics instead of returning null.
  EXPECT_DEATH(Obj_alloc(s, &bad, &b, 0), "illegal length type \\(6\\) in test/bad block 1");
}

}  // namespace
}  // namespace kvr
