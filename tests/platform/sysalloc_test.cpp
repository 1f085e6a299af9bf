#include <gtest/gtest.h>

#include "core/heap.h"
#include "platform/platform.h"

namespace kvr {
namespace {

// Live bytes follow every call beneath the heap and return exactly to where
// they were; the peak holds the most that was live since the last reset.
TEST(PlatformAlloc, LiveAndPeakBytesFollowEveryCall) {
  const AllocStats start = plat_allocStats();
  plat_resetAllocPeak();
  EXPECT_EQ(plat_allocStats().peakBytes, start.liveBytes);

  void* a = plat_sysMalloc(1000);
  const AllocStats one = plat_allocStats();
  EXPECT_GE(one.liveBytes - start.liveBytes, 1000);
  EXPECT_EQ(one.liveBlocks - start.liveBlocks, 1);

  a = plat_sysRealloc(a, 50000);
  const AllocStats grown = plat_allocStats();
  EXPECT_GE(grown.liveBytes - start.liveBytes, 50000);
  EXPECT_EQ(grown.liveBlocks - start.liveBlocks, 1);

  a = plat_sysRealloc(a, 10);
  const AllocStats shrunk = plat_allocStats();
  EXPECT_LT(shrunk.liveBytes, grown.liveBytes);
  EXPECT_EQ(shrunk.peakBytes, grown.liveBytes);

  void* b = plat_sysRealloc(nullptr, 300);  // a realloc of NULL makes a block
  EXPECT_EQ(plat_allocStats().liveBlocks - start.liveBlocks, 2);
  plat_sysFree(a);
  plat_sysFree(b);
  plat_sysFree(nullptr);
  const AllocStats end = plat_allocStats();
  EXPECT_EQ(end.liveBytes, start.liveBytes);
  EXPECT_EQ(end.liveBlocks, start.liveBlocks);
  EXPECT_EQ(end.peakBytes, grown.liveBytes);
  EXPECT_EQ(end.mallocs - start.mallocs, 1u);
  EXPECT_EQ(end.reallocs - start.reallocs, 3u);
  EXPECT_EQ(end.frees - start.frees, 2u);

  plat_resetAllocPeak();
  EXPECT_EQ(plat_allocStats().peakBytes, start.liveBytes);
}

// The engine's heap goes through the layer: a block and its header count.
TEST(PlatformAlloc, EngineHeapBlocksCount) {
  const AllocStats before = plat_allocStats();
  void* p = DBMalloc(4096);
  EXPECT_GE(plat_allocStats().liveBytes - before.liveBytes, 4096 + 16);
  DBFree(p);
  EXPECT_EQ(plat_allocStats().liveBytes, before.liveBytes);
}

}  // namespace
}  // namespace kvr
