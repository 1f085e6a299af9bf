// Checks the fuzz targets of the grammar layer run on every graph they get
// back: lists sized by their counts, entries that name a node or a boundary,
// names that are terminated pool strings. A broken graph stops the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "grammar/graph.h"

namespace fuzzcheck {

// The fuzzer's bytes read one at a time; 0 once they run out.
struct Bytes {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  std::uint8_t next() { return at < size ? data[at++] : 0; }
};

inline void check(bool ok) {
  if (!ok) __builtin_trap();
}

inline bool terminatedAt(const kvr::usearch_graph5* g, std::uint32_t offset) {
  return offset < g->poolSize && std::memchr(g->pool + offset, 0, g->poolSize - offset);
}

inline void checkGraph(const kvr::usearch_graph5* g) {
  check(g->nameOffset == kvr::kGraphNoName || terminatedAt(g, g->nameOffset));
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    const kvr::usearch_node5& n = g->nodes[i];
    check((n.succCount == 0) == (n.succ == nullptr) && (n.predCount == 0) == (n.pred == nullptr));
    if (n.flags & kvr::kNodeNamed) check(terminatedAt(g, n.id));
    for (std::uint32_t k = 0; k < n.succCount; ++k) check(n.succ[k] <= g->nodeCount);
    for (std::uint32_t k = 0; k < n.predCount; ++k) check(n.pred[k] < g->nodeCount || n.pred[k] == kvr::kGraphStart);
  }
}

}  // namespace fuzzcheck
