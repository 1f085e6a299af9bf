#include "core/container.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/heap.h"
#include "core/objects.h"
#include "core/registry.h"
#include "core/session.h"
#include "support/random_records.h"
#include "support/temp_dir.h"

namespace kvr {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes record(const std::string& name, const Bytes& body) {
  const std::uint32_t L = static_cast<std::uint32_t>(2 + name.size() + body.size());
  Bytes b = {static_cast<unsigned char>(L >> 24), static_cast<unsigned char>(L >> 16),
             static_cast<unsigned char>(L >> 8), static_cast<unsigned char>(L)};
  for (char c : name) b.push_back(static_cast<unsigned char>(c));
  b.push_back(0);
  b.push_back(0x0A);
  for (unsigned char c : body) b.push_back(c);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class ContainerFiles : public ::testing::Test {
 protected:
  void SetUp() override { s = kvrSessionCreate(); }
  void TearDown() override { kvrSessionDestroy(s); }
  ObjListNode* readBytes(const Bytes& b) {
    kvrtest::writeFile(dir.file("in.raw"), b);
    return kvrObjRead(s, dir.file("in.raw").c_str());
  }
  static int count(ObjListNode* l) {
    int n = 0;
    for (; l; l = l->next) ++n;
    return n;
  }
  kvrSession_t* s = nullptr;
  kvrtest::TempDir dir;
};

TEST_F(ContainerFiles, OneintOfSevenIsSixteenBytes) {
  auto* head = DBNew<ObjListNode>();
  oneint seven{7};
  ASSERT_EQ(objListStart(s, &head->handle, "oneint", &seven), 1);
  ASSERT_EQ(kvrObjWrite(s, head, dir.file("one.raw").c_str()), 0);
  const Bytes expect = {0, 0, 0, 0x0C, 'o', 'n', 'e', 'i', 'n', 't', 0, 0x0A, 0, 0, 0, 7};
  EXPECT_EQ(kvrtest::readFile(dir.file("one.raw")), expect);
  objListDestroy(s, head);

  ObjListNode* back = kvrObjRead(s, dir.file("one.raw").c_str());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(count(back), 1);
  EXPECT_STREQ(back->handle->type->name, "oneint");
  EXPECT_EQ(static_cast<oneint*>(back->handle->record)->value, 7u);
  ASSERT_EQ(kvrObjWrite(s, back, dir.file("two.raw").c_str()), 0);
  EXPECT_EQ(kvrtest::readFile(dir.file("two.raw")), expect);
  kvrObjListDestroy(s, back);
}

TEST_F(ContainerFiles, ManyRecordsRoundTripByteForByte) {
  std::uint32_t n = 0;
  const TypeEntry* reg = getTypeRegistry(&n);
  std::mt19937 rng(42);
  auto* head = DBNew<ObjListNode>();
  ObjListNode* tail = head;
  for (std::uint32_t i = 0; i < n; ++i) {
    void* rec = kvrtest::makeRandomRecord(s, &reg[i], rng);
    if (i == 0)
      ASSERT_EQ(objListStart(s, &head->handle, reg[i].name, rec), 1);
    else
      ASSERT_NE(tail = objListAppend(s, tail, reg[i].name, rec), nullptr) << reg[i].name;
    Obj_destroy(s, &reg[i], rec);  // the list holds its own copies
  }
  ASSERT_EQ(kvrObjWrite(s, head, dir.file("all.raw").c_str()), 0);
  objListDestroy(s, head);
  const Bytes written = kvrtest::readFile(dir.file("all.raw"));
  ObjListNode* back = kvrObjRead(s, dir.file("all.raw").c_str());
  ASSERT_EQ(count(back), static_cast<int>(n));
  ASSERT_EQ(kvrObjWrite(s, back, dir.file("again.raw").c_str()), 0);
  EXPECT_EQ(kvrtest::readFile(dir.file("again.raw")), written);
  kvrObjListDestroy(s, back);
}

TEST_F(ContainerFiles, MalformedFiles) {
  const Bytes one = record("oneint", {0, 0, 0, 1});
  const Bytes two = record("oneint", {0, 0, 0, 2});
  struct Case {
    const char* name;
    Bytes file;
    int records;             // -1: the read fails
    const char* text;        // session text afterwards ("=" : unchanged)
  };
  const Case cases[] = {
      {"empty file", {}, 0, "="},
      {"one stray byte", cat({one, {9}}), 1, "="},
      {"three stray bytes", cat({one, two, {9, 9, 9}}), 2, "="},
      {"four stray bytes promising more", cat({one, {0, 0, 0, 9}}), -1,
       "objReadFunc failed: Error reading object data: truncated"},
      {"truncated body", cat({one, Bytes(two.begin(), two.end() - 1)}), -1,
       "objReadFunc failed: Error reading object data: truncated"},
      {"length of 4 GB", cat({one, {0xFF, 0xFF, 0xFF, 0xFF, 'o', 'n'}}), -1,
       "objReadFunc failed: Error reading object data: truncated"},
      {"unknown type in the third record", cat({one, two, record("nn/nope", {1}), one}), -1,
       "=container \"nn/nope\" not found"},
      {"name without its NUL", {0, 0, 0, 6, 'o', 'n', 'e', 'i', 'n', 't'}, -1,
       "objReadFunc failed: Invalid object type name"},
      {"length too small for a name", {0, 0, 0, 1, 0}, -1, "objReadFunc failed: Invalid object length field"},
      {"body longer than the record", cat({record("oneint", {0, 0}), one}), -1,
       "objReadFunc failed: Invalid object data for \"oneint\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    strcpy_s(s->lastError, 256, "before");
    ObjListNode* l = readBytes(c.file);
    if (c.records <= 0) {
      EXPECT_EQ(l, nullptr);
    } else {
      EXPECT_EQ(count(l), c.records);
    }
    const std::string text = c.text;
    if (text == "=")
      EXPECT_STREQ(kvrGetLastError(s), "before");
    else if (text[0] == '=')
      EXPECT_EQ(std::string(kvrGetLastError(s)), "before" + text.substr(1));
    else
      EXPECT_EQ(std::string(kvrGetLastError(s)), text);
    kvrObjListDestroy(s, l);
  }
}

TEST_F(ContainerFiles, LeftOverBytesInARecordAreSkipped) {
  ObjListNode* l = readBytes(cat({record("oneint", {0, 0, 0, 5, 0xAB, 0xCD}), record("oneint", {0, 0, 0, 6})}));
  ASSERT_EQ(count(l), 2);
  EXPECT_EQ(static_cast<oneint*>(l->next->handle->record)->value, 6u);
  kvrObjListDestroy(s, l);
}

TEST_F(ContainerFiles, OpenFailuresAndLongPaths) {
  EXPECT_EQ(kvrObjRead(s, "/nonexistent/dir/model.raw"), nullptr);
  EXPECT_STREQ(kvrGetLastError(s), "kvrObjRead failed: Could not open raw file \"/nonexistent/dir/model.raw\"");
  const std::string longPath = "/nonexistent/" + std::string(237, 'x');
  ASSERT_EQ(longPath.size(), 250u);
  EXPECT_EQ(kvrObjRead(s, longPath.c_str()), nullptr);
  EXPECT_STREQ(kvrGetLastError(s), "");  // the message no longer fits in 256 characters
  EXPECT_EQ(kvrObjWrite(s, nullptr, "/nonexistent/dir/out.raw"), -1);
  EXPECT_STREQ(kvrGetLastError(s), "kvrObjWrite failed: Could not open file \"/nonexistent/dir/out.raw\"");
  // Writing an empty list makes an empty file.
  ASSERT_EQ(kvrObjWrite(s, nullptr, dir.file("empty.raw").c_str()), 0);
  EXPECT_TRUE(kvrtest::readFile(dir.file("empty.raw")).empty());
  EXPECT_EQ(kvrObjRead(nullptr, dir.file("empty.raw").c_str()), nullptr);
}

TEST_F(ContainerFiles, ShortWriteIsReported) {
  auto* head = DBNew<ObjListNode>();
  oneint v{1};
  ASSERT_EQ(objListStart(s, &head->handle, "oneint", &v), 1);
  if (FILE* f = std::fopen("/dev/full", "wb")) {
    std::fclose(f);
    EXPECT_EQ(kvrObjWrite(s, head, "/dev/full"), -1);
    EXPECT_STREQ(kvrGetLastError(s), "kvrObjWrite failed: Error writing output file \"/dev/full\"");
  }
  objListDestroy(s, head);
}

// A read function over a byte vector that hands out at most `chunk` bytes a call.
struct Stream {
  const Bytes* bytes;
  std::size_t pos;
  std::size_t chunk;
  bool failHeader;
};

std::size_t chunkedRead(void* buffer, std::size_t elemSize, std::size_t count, void* stream, int* status) {
  auto* st = static_cast<Stream*>(stream);
  if (st->failHeader && elemSize == 4) {
    if (status) *status = 2;
    return 0;
  }
  const std::size_t want = elemSize * count;
  std::size_t take = std::min({want, st->bytes->size() - st->pos, st->chunk * elemSize});
  take -= take % elemSize;
  std::memcpy(buffer, st->bytes->data() + st->pos, take);
  st->pos += take;
  if (status) *status = take < want ? 1 : 0;
  return take / elemSize;
}

TEST_F(ContainerFiles, ReadFunctionsInPiecesAndErrors) {
  const Bytes file = cat({record("oneint", {0, 0, 0, 3}), record("oneint", {0, 0, 0, 4})});
  Stream st{&file, 0, 1 << 20, false};
  ObjListNode* l = objReadFunc(s, chunkedRead, &st);
  EXPECT_EQ(count(l), 2);
  objListDestroy(s, l);
  st = {&file, 0, 1 << 20, true};
  EXPECT_EQ(objReadFunc(s, chunkedRead, &st), nullptr);
  EXPECT_STREQ(kvrGetLastError(s), "objReadFunc failed: Error reading object header");
}

TEST_F(ContainerFiles, ListBuildingWithAnUnknownTypeStaysReleasable) {
  auto* head = DBNew<ObjListNode>();
  oneint v{1};
  EXPECT_EQ(objListStart(s, &head->handle, "no/such", &v), 0);
  EXPECT_EQ(head->handle->record, nullptr);
  EXPECT_EQ(objListAppend(s, head, "no/such", &v), nullptr);
  ASSERT_NE(head->next, nullptr);
  EXPECT_EQ(head->next->handle->record, nullptr);
  objListDestroy(s, head);  // LeakSanitizer: nothing stays behind

  // A handle made around a record allocates its missing pointer fields.
  raw* r = static_cast<raw*>(DBCalloc(sizeof(raw)));
  r->length = 5;
  ObjHandle* h = ObjHandle_create(s, &typeEntryOf<raw>(), r);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(DBMemSize(r->data), 5u);
  ObjHandle* c = ObjHandle_clone(s, h);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(static_cast<raw*>(c->record)->data, r->data);
  std::uint64_t size = 0;
  EXPECT_EQ(ObjHandle_recordSize(s, c, &size), 0);
  EXPECT_EQ(size, 4u + 5 + 6 + 3);
  EXPECT_EQ(ObjHandle_destroy(s, c), 0);
  EXPECT_EQ(ObjHandle_destroy(s, h), 0);
}

}  // namespace
}  // namespace kvr
