// Fuzz target of the graph union: the bytes describe two small phone or state
// graphs (labels, arcs kept on both sides, entries, finals, word markers) and
// now and then a break of the union's preconditions. The union must refuse a
// broken input with its status, and any graph it returns must have its ends
// beyond the node count, entries that name nodes, word nodes at the end
// without lists and names inside the pool.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/heap.h"
#include "fuzz/graph_check.h"
#include "grammar/errtext.h"
#include "grammar/graph.h"
#include "grammar/union.h"

namespace {

using namespace kvr;
using fuzzcheck::Bytes;
using fuzzcheck::check;

void addEdge(usearch_graph5* g, std::uint32_t from, std::uint32_t to) {
  edgeList_appendUnique(g->nodes[from].succ, g->nodes[from].succCount, to);
  edgeList_appendUnique(g->nodes[to].pred, g->nodes[to].predCount, from);
}

usearch_graph5* readGraph(Bytes& in) {
  static constexpr const char* kWords[] = {"a", "b", "(a|b)", "c"};
  const std::uint32_t paths = 1 + in.next() % 8, words = in.next() % 4, n = paths + words;
  const std::uint16_t kind = (in.next() & 1) ? kNodePhone : 0;
  usearch_graph5* g = DBNew<usearch_graph5>();
  g->nameOffset = kGraphNoName;
  g->nodeCount = n;
  g->nodes = DBAllocArray<usearch_node5>(n);
  std::string pool;
  for (std::uint32_t w = 0; w < words; ++w) {
    g->nodes[paths + w].flags = kNodeNamed;
    g->nodes[paths + w].id = static_cast<std::uint32_t>(pool.size());
    pool += kWords[w];
    pool.push_back('\0');
  }
  g->poolSize = static_cast<std::uint32_t>(pool.size());
  g->pool = static_cast<char*>(DBMalloc(pool.size()));
  std::memcpy(g->pool, pool.data(), pool.size());
  const std::uint8_t entries = in.next(), finals = in.next();
  for (std::uint32_t i = 0; i < paths; ++i) {
    usearch_node5& x = g->nodes[i];
    const std::uint8_t b = in.next();
    x.id = 1 + b % 3;
    x.flags = kind;
    x.values[kNodeScore] = (b >> 2) & 1;
    if (words && (b >> 3) % 4 < words) edgeList_appendUnique(x.succ, x.succCount, paths + (b >> 3) % 4);
    if (i == 0 || (entries >> i) & 1) edgeList_appendUnique(x.pred, x.predCount, kGraphStart);
    if ((finals >> i) & 1 || i + 1 == paths) edgeList_appendUnique(x.succ, x.succCount, n);
  }
  for (std::uint32_t arcs = in.next() % 12; arcs-- > 0;) {
    const std::uint8_t b = in.next();
    addEdge(g, (b & 7) % paths, (b >> 4) % paths);
  }
  // A break of the preconditions, now and then.
  const std::uint8_t brk = in.next();
  usearch_node5& victim = g->nodes[(brk >> 4) % paths];
  switch (brk & 15) {
    case 1:
      if (victim.predCount) victim.pred = edgeList_removeAt(victim.pred, victim.predCount--, 0);
      break;
    case 2:
      victim.flags = kNodeNamed;  // a word node among the path nodes, id maybe outside the pool
      break;
    case 3:
      victim.id = kFreeNodeId;
      break;
    case 4:
      if (words) g->nodes[n - 1].id = g->poolSize + 3;
      break;
    default:
      break;
  }
  return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in{data, size};
  usearch_graph5* A = readGraph(in);
  usearch_graph5* B = readGraph(in);
  ErrorStatus st;
  usearch_graph5* U = graph_union(A, B, &st);
  if (!U) {
    check(st.code == kStatusNoError || st.code == kStatusParameter || st.code == kStatusSizeOverflow);
    return 0;
  }
  check(st.code == kStatusNoError);
  bool words = false;
  for (std::uint32_t i = 0; i < U->nodeCount; ++i) {
    const usearch_node5& x = U->nodes[i];
    check((x.succCount == 0) == (x.succ == nullptr) && (x.predCount == 0) == (x.pred == nullptr));
    check(x.id != kFreeNodeId);
    if (x.flags & kNodeNamed) {
      words = true;
      check(fuzzcheck::terminatedAt(U, x.id) && x.succCount == 0 && x.predCount == 0);
      continue;
    }
    check(!words);
    for (std::uint32_t k = 0; k < x.succCount; ++k) check(x.succ[k] < U->nodeCount || x.succ[k] == kGraphStart);
    for (std::uint32_t k = 0; k < x.predCount; ++k) check(x.pred[k] < U->nodeCount || x.pred[k] == kGraphStart);
  }
  graph_destroy(U);
  return 0;
}
