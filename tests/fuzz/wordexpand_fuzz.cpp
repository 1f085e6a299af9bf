// Fuzz target of pronunciation graphs and word-to-phone expansion: the first
// line is a grammar, every further line "word=pronunciation" (a line without
// "=" pronounces the word "w"); the first byte's bit 0 places the markers at
// word-initial phones, bit 1 clears the instance flag. Every pronunciation
// graph and the expanded graph that come back must be well formed; failures
// must leave one of the stages' codes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "acoustic/names.h"
#include "core/heap.h"
#include "fuzz/graph_check.h"
#include "grammar/compile.h"
#include "grammar/graph.h"
#include "grammar/word_phones.h"
#include "grammar/wordexpand.h"

namespace {

using namespace kvr;
using fuzzcheck::check;
using fuzzcheck::checkGraph;

// Units ".", ".pau", "x", "y", "z" and the tied unit "xx".
nn_descript3* makeNames() {
  static const char* const units[] = {".", ".pau", "x", "y", "z", "xx"};
  std::string pool;
  std::vector<std::uint32_t> offsets;
  for (const char* u : units) {
    offsets.push_back(static_cast<std::uint32_t>(pool.size()));
    pool += u;
    pool.push_back('\0');
  }
  auto* names = DBNew<nn_descript3>();
  names->nPhones = 5;
  names->phones = DBAllocArray<nn_triphone>(5);
  for (std::uint16_t i = 0; i < 5; ++i) {
    names->phones[i].nameOffset = offsets[i];
    names->phones[i].minDur = 10;
    names->phones[i].maxDur = 100;
    names->phones[i].midModel = 0xFFFF;
  }
  names->nMaps = 1;
  names->maps = DBAllocArray<nn_map>(1);
  names->maps[0] = {offsets[5], 2, 20, 200};
  names->unitPoolSize = static_cast<std::uint32_t>(pool.size());
  names->unitPool = DBDupArray(pool.data(), pool.size());
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::vector<std::string> lines(1);
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == '\n') lines.emplace_back();
    else if (data[i]) lines.back().push_back(static_cast<char>(data[i]));
  }

  nn_descript3* names = makeNames();
  std::vector<usearch_graph5*> prons;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t eq = lines[i].find('=');
    const std::string word = eq == std::string::npos ? "w" : lines[i].substr(0, eq);
    const std::string pron = eq == std::string::npos ? lines[i] : lines[i].substr(eq + 1);
    ErrorStatus st;
    usearch_graph5* g = buildWord(pron.c_str(), word.c_str(), names, 0, &st);
    if (!g) {
      check(st.code == 1 || st.code == 2 || st.code == 3 || st.code == 13);
      continue;
    }
    checkGraph(g);
    if (st.code != 0) {
      check(st.code == 5);
      graph_destroy(g);
      continue;
    }
    // The marker is last and has no lists; every other node is a phone.
    const usearch_node5& marker = g->nodes[g->nodeCount - 1];
    check(marker.flags == kNodeNamed && marker.succCount == 0 && marker.predCount == 0);
    for (std::uint32_t k = 0; k + 1 < g->nodeCount; ++k) check(g->nodes[k].flags & kNodePhone);
    prons.push_back(g);
  }

  ErrorStatus st;
  usearch_graph5* words = compileGrammar(lines[0].c_str(), 0, nullptr, nullptr, &st);
  if (words) {
    usearch_graph5* g = expandWordsToPhones(words, prons.data(), static_cast<std::uint32_t>(prons.size()),
                                            (mode & 2) ? 0 : 1, mode & 1, &st);
    if (!g) {
      check(st.code == 5 || st.code == 7);
    } else {
      check(st.code == 0);
      checkGraph(g);
      bool inMarkers = false;
      for (std::uint32_t k = 0; k < g->nodeCount; ++k) {
        const bool marker = g->nodes[k].flags == kNodeNamed;
        check(!inMarkers || marker);
        inMarkers |= marker;
      }
      graph_destroy(g);
    }
    graph_destroy(words);
  }
  for (usearch_graph5* g : prons) graph_destroy(g);
  Descript3_destroy(names);
  return 0;
}
