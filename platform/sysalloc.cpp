/*
 * Passes allocation, resizing and freeing to the C library and, in test builds, keeps totals of
 * calls, live blocks and live bytes.
 */
#include <cstdlib>

#include "platform/platform.h"

#ifdef KVR_TEST_HOOKS
#include <malloc.h>
#endif

namespace kvr {

#ifdef KVR_TEST_HOOKS
namespace {
AllocStats g_stats{};

std::int64_t bytesOf(void* block) { return block ? static_cast<std::int64_t>(malloc_usable_size(block)) : 0; }

void addBytes(std::int64_t n) {
  g_stats.liveBytes += n;
  if (g_stats.liveBytes > g_stats.peakBytes) g_stats.peakBytes = g_stats.liveBytes;
}
}  // namespace

AllocStats plat_allocStats() { return g_stats; }
void plat_resetAllocPeak() { g_stats.peakBytes = g_stats.liveBytes; }
#endif

void* plat_sysMalloc(std::size_t size) {
  void* p = std::malloc(size);
#ifdef KVR_TEST_HOOKS
  if (p) {
    ++g_stats.mallocs;
    ++g_stats.liveBlocks;
    addBytes(bytesOf(p));
  }
#endif
  return p;
}

void* plat_sysRealloc(void* block, std::size_t size) {
#ifdef KVR_TEST_HOOKS
  // Measured before the call because realloc may free the old block, whose size could then no
  // longer be read.
  const std::int64_t before = bytesOf(block);
#endif
  void* p = std::realloc(block, size);
#ifdef KVR_TEST_HOOKS
  // A failed realloc leaves the old block alive, so the totals stay as they are.
  if (p) {
    ++g_stats.reallocs;
    if (!block) ++g_stats.liveBlocks;
    addBytes(bytesOf(p) - before);
  }
#endif
  return p;
}

void plat_sysFree(void* block) {
#ifdef KVR_TEST_HOOKS
  if (block) {
    ++g_stats.frees;
    --g_stats.liveBlocks;
    // Sized before std::free, while the block is still valid.
    g_stats.liveBytes -= bytesOf(block);
  }
#endif
  std::free(block);
}

}  // namespace kvr
