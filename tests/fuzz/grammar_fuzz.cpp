// Fuzz target of the grammar compiler: the first byte chooses the mode (bit 0
// keeps instance paths, bit 1 asks for the word-order list, bit 2 for the
// phonology list), the rest is the grammar text. A graph that comes back must
// have every list entry in range and every name in the pool; a failure must
// leave a status with one of the compiler's codes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/graph_check.h"
#include "grammar/compile.h"
#include "grammar/graph.h"

namespace {

using namespace kvr;
using fuzzcheck::check;
using fuzzcheck::checkGraph;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  // A terminated copy: the compiler reads up to the first NUL.
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  WidorderList* widorder = nullptr;
  PhonologyList* phonology = nullptr;
  ErrorStatus st;
  usearch_graph5* g = compileGrammar(text.c_str(), mode & 1, (mode & 2) ? &widorder : nullptr,
                                     (mode & 4) ? &phonology : nullptr, &st);
  if (!g) {
    check(st.code == 2 || st.code == 3 || st.code == 4 || st.code == 7 || st.code == 13);
    check(widorder == nullptr);
  } else {
    check(st.code == 0);
    check(g->nodeCount > 0);
    checkGraph(g);
    if (widorder) {
      for (std::uint16_t i = 0; i < widorder->count; ++i) {
        check(widorder->offsets[i] < widorder->charCount);
        check(std::memchr(widorder->chars + widorder->offsets[i], 0, widorder->charCount - widorder->offsets[i]));
      }
    }
    graph_destroy(g);
  }
  if (phonology) {
    for (std::uint32_t i = 0; i < phonology->count; ++i) check(phonology->names[i] && phonology->types[i] <= 3);
  }
  widorder_free(widorder);
  phonologyList_destroy(phonology);
  return 0;
}
