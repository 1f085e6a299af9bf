// Fuzz target of the grammar expression parser: the first byte chooses the
// mode (bit 0 extended groups, bit 1 a rule name), the rest is the expression.
// Each graph that comes back is checked for dangling entries and names outside
// the pool, before and after null removal; a failure must leave a status.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/graph_check.h"
#include "grammar/expression.h"
#include "grammar/graph.h"

namespace {

using namespace kvr;
using fuzzcheck::check;
using fuzzcheck::checkGraph;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  // A terminated copy: the parser reads up to the length it is given, the
  // token helpers up to a NUL.
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  ErrorStatus st;
  usearch_graph5* g = grammar_parseExpression(text.c_str(), static_cast<std::uint32_t>(text.size()),
                                              (mode & 2) ? "rule" : nullptr, mode & 1, &st);
  if (!g) {
    check(st.code == 2 || st.code == 3 || st.code == 13);
  } else {
    check(st.code == 0);
    checkGraph(g);
    g = grammar_removeNullNodes(g, &st);
    if (g) {
      checkGraph(g);
      for (std::uint32_t i = 0; i < g->nodeCount; ++i) check(!(g->nodes[i].flags & kNodeNull));
      graph_destroy(g);
    } else {
      check(st.code == 3);
    }
  }

  const char* rest = nullptr;
  const std::size_t half = text.size() / 2;
  if (grammar_matchName(text.c_str(), text.c_str() + half, &rest) == 0 && rest) check(*(rest - 1) == ',');
  std::uint32_t cp;
  for (const char* p = text.c_str(); *p;) {
    const std::uint32_t n = grammar_decodeUtf8(p, &cp, nullptr);
    if (n == 0) break;
    p += n;
  }
  if (!text.empty()) {
    const std::uint32_t k =
        grammar_findClosing(text.c_str() + 1, static_cast<std::uint32_t>(text.size() - 1), ')', mode & 1, &st);
    check(k <= text.size() - 1);
  }
  return 0;
}
