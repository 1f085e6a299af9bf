// Fuzz target: the bytes as the record body of a current-layout compiled
// search, turned into an editable state graph. Searches that fail validation
// or whose arc lists disagree must be refused; every graph that comes back
// must have sized lists, entries that name a node or a boundary, terminated
// names and the node count the search implies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/bytes.h"
#include "core/errstatus.h"
#include "core/objects.h"
#include "core/registry.h"
#include "core/session.h"
#include "fuzz/graph_check.h"
#include "grammar/search_graph.h"
#include "recog/csearch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvr;
  kvrSession_t* session = kvrSessionCreate();
  const TypeEntry* type = nullptr;
  if (Obj_findType(session, "usearch/searchfC14", &type) != 0) std::abort();
  ByteReader in{data, size, 0};
  if (void* record = Obj_read(session, type, nullptr, in)) {
    searchfC* search = convertStoredSearch("usearch/searchfC14", record);
    Obj_destroy(session, type, record);
    ErrorStatus status{};
    usearch_graph5* g = compiledSearchToGraph(search, "graph", nullptr, nullptr, &status);
    if (g) {
      fuzzcheck::checkGraph(g);
      fuzzcheck::check(g->nodeCount == static_cast<std::uint32_t>(search->stateCount) + search->nameCount);
    } else {
      fuzzcheck::check(status.code != 0);
    }
    graph_destroy(g);
    destroyCompiledSearch(search);
  }
  kvrSessionDestroy(session);
  return 0;
}
