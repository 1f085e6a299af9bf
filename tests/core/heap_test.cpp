/*
 * Checks the heap that keeps a 16-byte header in front of the user pointer, holding the block's
 * size and a tag for live or freed. The plain tests allocate, resize and free real blocks. The
 * death tests run a failing call in a child process and match the panic text it prints, mostly on
 * blocks built on the stack with a chosen tag. The last two tests also set the platform clock
 * first, since the panic record carries a time when local time can be had.
 */
#include "core/heap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace kvr {
namespace {

TEST(TaggedHeap, ZeroByteBlockIsValid) {
  void* p = DBMalloc(0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(DBMemSize(p), 0u);
  DBFree(p);
}

TEST(TaggedHeap, ReallocKeepsContentsAndRecordsNewSize) {
  auto* p = static_cast<unsigned char*>(DBRealloc(nullptr, 8));
  EXPECT_EQ(DBMemSize(p), 8u);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(i + 1);
  p = static_cast<unsigned char*>(DBRealloc(p, 4096));
  EXPECT_EQ(DBMemSize(p), 4096u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(p[i], i + 1);
  p = static_cast<unsigned char*>(DBRealloc(p, 3));
  EXPECT_EQ(DBMemSize(p), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p[i], i + 1);
  DBFree(p);
}

TEST(TaggedHeap, FreeOfNullDoesNothing) { DBFree(nullptr); }

TEST(TaggedHeap, HeaderHoldsSizeAndLiveTag) {
  void* p = DBMalloc(123);
  const auto* h = reinterpret_cast<const DBBlockHeader*>(static_cast<char*>(p) - 16);
  EXPECT_EQ(h->size, 123u);
  EXPECT_EQ(h->tag, kHeapLiveTag);
  DBFree(p);
}

// A block whose header we own, so that tests never free a real block twice.
struct FakeBlock {
  alignas(16) unsigned char bytes[64];
  // Lies 16 bytes in, the distance from header to user pointer, so the heap reads the header that
  // setTag wrote.
  void* user() { return bytes + 16; }
  void setTag(std::uint32_t tag) {
    DBBlockHeader h{32, tag, 0};
    std::memcpy(bytes, &h, sizeof h);
  }
};

using TaggedHeapDeathTest = ::testing::Test;

TEST(TaggedHeapDeathTest, FreeOfFreedBlockPanics) {
  FakeBlock b;
  b.setTag(kHeapFreedTag);
  EXPECT_DEATH(DBFree(b.user()), "6/ZUZER: \nDBPanic:\n [0-9]{8} [0-9:]{8} Attempt to free already free\\(\\)ed pointer");
}

TEST(TaggedHeapDeathTest, ForeignPointerPanicsWithItsAddress) {
  FakeBlock b;
  b.setTag(0x12345678);
  char expect[64];
  std::snprintf(expect, sizeof expect, "Unknown heap pointer %p: it was not returned", b.user());
  EXPECT_DEATH(DBFree(b.user()), expect);
  EXPECT_DEATH(DBRealloc(b.user(), 10), expect);
  EXPECT_DEATH(DBMemSize(b.user()), expect);
}

TEST(TaggedHeapDeathTest, ReallocOfFreedBlockGivesUnknownPointer) {
  FakeBlock b;
  b.setTag(kHeapFreedTag);
  // DBFree names a double free, but DBRealloc treats the same freed tag as a pointer it does not
  // know.
  EXPECT_DEATH(DBRealloc(b.user(), 10), "Unknown heap pointer .*heap memory manager");
}

TEST(TaggedHeapDeathTest, WrappedSizePanics) {
  // 2^64 - 16 plus the 16-byte header wraps to exactly 0, so the call has to panic rather than
  // hand out a tiny block.
  EXPECT_DEATH(DBMalloc(~std::uint64_t{0} - 15), "Trying to allocate 0 bytes");
  EXPECT_DEATH(DBRealloc(nullptr, ~std::uint64_t{0} - 15), "Trying to allocate 0 bytes");
}

TEST(TaggedHeapDeathTest, ImpossibleSizePrintsTrueTotal) {
  // 2^62 bytes cannot be had; the message carries the 64-bit total, header included.
  EXPECT_DEATH(DBMalloc(std::uint64_t{1} << 62), "Unable to malloc 4611686018427387920 bytes");
  void* p = DBMalloc(4);
  EXPECT_DEATH(DBRealloc(p, std::uint64_t{1} << 62), "Unable to realloc 4611686018427387920 bytes");
  // The realloc died in the child, so this process still owns p.
  DBFree(p);
}

TEST(TaggedHeapDeathTest, PanicRecordHasTimestampAndIsCut) {
  plat_setFixedTime(86400 * 365);
  std::string longMsg(400, 'x');
  // 18 bytes of timestamp, then the message cut so the buffer holds 255 characters.
  EXPECT_DEATH(DBPanic("%s", longMsg.c_str()), "\nDBPanic:\n [0-9]{8} [0-9]{2}:[0-9]{2}:[0-9]{2} x{237}\n");
  plat_setFixedTime(0);
}

TEST(TaggedHeapDeathTest, PanicWithoutLocalTimeHasNoTimestamp) {
  plat_setFixedTime(1000, true);
  EXPECT_DEATH(DBPanic("boom %d", 7), "6/ZUZER: \nDBPanic:\n boom 7\n");
  plat_setFixedTime(0);
}

}  // namespace
}  // namespace kvr
