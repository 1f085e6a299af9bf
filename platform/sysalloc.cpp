#include <cstdlib>

#include "platform/platform.h"

namespace kvr {

#ifdef KVR_TEST_HOOKS
namespace {
AllocStats g_stats{};
}  // namespace

AllocStats plat_allocStats() { return g_stats; }
#endif

void* plat_sysMalloc(std::size_t size) {
  void* p = std::malloc(size);
#ifdef KVR_TEST_HOOKS
  if (p) {
    ++g_stats.mallocs;
    ++g_stats.liveBlocks;
  }
#endif
  return p;
}

void* plat_sysRealloc(void* block, std::size_t size) {
  void* p = std::realloc(block, size);
#ifdef KVR_TEST_HOOKS
  if (p) {
    ++g_stats.reallocs;
    if (!block) ++g_stats.liveBlocks;
  }
#endif
  return p;
}

void plat_sysFree(void* block) {
#ifdef KVR_TEST_HOOKS
  if (block) {
    ++g_stats.frees;
    --g_stats.liveBlocks;
  }
#endif
  std::free(block);
}

}  // namespace kvr
