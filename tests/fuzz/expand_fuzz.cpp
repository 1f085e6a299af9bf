// Fuzz target of acoustic-model expansion and search compilation: the input
// describes a small graph (phone, word and state nodes, edges, entries,
// finals) over a fixed names object with every phone form, unknown units,
// placeholder maps and missing context models. Expansion must end with a
// status or a graph whose entries are in range; compilation must end with a
// status or a search that passes the validator.
//
// Bytes: [0] node count - 1 (mod 12); [1] bit 0 spotting, bit 1 links on the
// first state; then 3 bytes per node: kind (mod 4: 0-1 phone, 2 word,
// 3 state), id (bit 7: acoustic model 1, which has no names object), and the
// durations (low nibble x 10 ms minimum, high nibble x 40 ms maximum); then
// bits, lowest first: n x n edges (i to j at bit i x n + j), n entries, n
// finals. Missing bytes read as 0.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "acoustic/names.h"
#include "core/heap.h"
#include "fuzz/graph_check.h"
#include "grammar/amexpand.h"
#include "grammar/csearch_build.h"
#include "grammar/graph.h"
#include "recog/csearch.h"

namespace {

using namespace kvr;
using fuzzcheck::check;

std::uint32_t pooled(std::string& pool, const char* name) {
  const auto at = static_cast<std::uint32_t>(pool.size());
  pool += name;
  pool.push_back('\0');
  return at;
}

char* heapText(const std::string& s) {
  char* p = static_cast<char*>(DBMalloc(s.size()));
  std::memcpy(p, s.data(), s.size());
  return p;
}

std::uint16_t* heapModels(const std::vector<std::uint16_t>& v) {
  return v.empty() ? nullptr : DBDupArray(v.data(), v.size());
}

// Phones ".pau" (middle), "a" (first, middle, last part), "b" (three-part
// table, some contexts without a model), "c" (tied middle and a last part),
// "e" (a first part only); maps "aa" -> a and the placeholder "gone".
nn_descript3* makeNames() {
  constexpr std::uint16_t n = 5, none = kNoModel;
  const char* models[] = {"pau",   "a-L:0", "a-L:1", "a", "a-R:0",    "a-R:1", "b-S:0",
                          "b-S:1", "b-S:2", "e-L:",  "c", ".garbage", ".any",  ".nota"};
  auto* d = DBNew<nn_descript3>();
  std::string units, modelPool;
  d->nModels = 14;
  d->nBase = 10;
  d->nTied = 1;
  d->nExtra = 3;
  d->modelNameOffsets = DBAllocArray<std::uint32_t>(d->nModels);
  for (std::uint16_t m = 0; m < d->nModels; ++m) d->modelNameOffsets[m] = pooled(modelPool, models[m]);
  d->tiedSource = DBAllocArray<std::uint16_t>(1);
  d->tiedSource[0] = 3;
  d->nPhones = n;
  d->phones = DBAllocArray<nn_triphone>(n);
  const char* names[n] = {".pau", "a", "b", "c", "e"};
  for (std::uint16_t p = 0; p < n; ++p) {
    nn_triphone& t = d->phones[p];
    t.nameOffset = pooled(units, names[p]);
    t.minDur = 20;
    t.maxDur = 300;
    t.midModel = none;
  }
  d->phones[0].midModel = 0;
  d->phones[1].midModel = 3;
  d->phones[1].nLeft = d->phones[1].nRight = n;
  d->phones[1].leftModels = heapModels({1, 2, 1, 2, 1});
  d->phones[1].rightModels = heapModels({4, 5, 4, none, 5});
  std::vector<std::uint16_t> table(3u * n * n);
  for (std::uint32_t i = 0; i < table.size(); ++i)
    table[i] = i % 11 == 5 ? none : static_cast<std::uint16_t>(6 + i / (n * n));
  d->phones[2].nPositions = 3;
  d->phones[2].tableLen = static_cast<std::uint32_t>(table.size());
  d->phones[2].table = heapModels(table);
  d->phones[3].midModel = 10;
  d->phones[3].nRight = n;
  d->phones[3].rightModels = heapModels({4, 5, 4, 5, 4});
  d->phones[4].nLeft = n;
  d->phones[4].leftModels = heapModels({9, 9, 9, 9, 9});
  d->nMaps = 2;
  d->maps = DBAllocArray<nn_map>(2);
  d->maps[0] = nn_map{pooled(units, "aa"), 1, 30, 250};
  d->maps[1] = nn_map{pooled(units, "gone"), 0, 0, 0};
  d->unitPoolSize = static_cast<std::uint32_t>(units.size());
  d->unitPool = heapText(units);
  d->modelPoolSize = static_cast<std::uint32_t>(modelPool.size());
  d->modelPool = heapText(modelPool);
  return d;
}

std::uint32_t* heapList(const std::vector<std::uint32_t>& v) {
  return v.empty() ? nullptr : DBDupArray(v.data(), v.size());
}

usearch_graph5* makeGraph(const std::uint8_t* data, std::size_t size, const nn_descript3* names) {
  auto at = [&](std::size_t i) -> std::uint8_t { return i < size ? data[i] : 0; };
  const std::uint32_t n = 1 + at(0) % 12;
  std::size_t bit = 8 * (2 + 3 * std::size_t{n});
  auto nextBit = [&]() {
    const bool b = (at(bit / 8) >> (bit % 8)) & 1;
    ++bit;
    return b;
  };
  std::vector<std::vector<std::uint32_t>> succ(n), pred(n);
  for (std::uint32_t i = 0; i < n; ++i)
    for (std::uint32_t j = 0; j < n; ++j)
      if (nextBit()) {
        succ[i].push_back(j);
        pred[j].push_back(i);
      }
  for (std::uint32_t i = 0; i < n; ++i)
    if (nextBit()) pred[i].insert(pred[i].begin(), kGraphStart);
  for (std::uint32_t i = 0; i < n; ++i)
    if (nextBit()) succ[i].push_back(n);

  auto* g = DBNew<usearch_graph5>();
  g->nameOffset = kGraphNoName;
  g->nodeCount = n;
  g->nodes = DBAllocArray<usearch_node5>(n);
  std::string pool;
  for (std::uint32_t i = 0; i < n; ++i) {
    usearch_node5& x = g->nodes[i];
    const std::uint8_t kind = at(2 + 3 * i) % 4, id = at(3 + 3 * i), dur = at(4 + 3 * i);
    x.model = id >> 7;
    if (kind < 2) {
      x.flags = kNodePhone;
      x.id = id & 0x7F;
      x.id %= names->nPhones + names->nMaps + 1;  // one past the units: unknown
    } else if (kind == 2) {
      x.flags = kNodeNamed;
      x.id = pooled(pool, (id & 1) ? "nota#w" : "w");
    } else {
      x.flags = 0;
      x.id = (id & 0x7F) % names->nModels;
    }
    x.values[kNodeMinDur] = static_cast<std::uint16_t>((dur & 15) * 10);
    x.values[kNodeMaxDur] = static_cast<std::uint16_t>((dur >> 4) * 40);
    x.values[kNodeGarbage] = id & 0x30;
    x.succCount = static_cast<std::uint32_t>(succ[i].size());
    x.predCount = static_cast<std::uint32_t>(pred[i].size());
    x.succ = heapList(succ[i]);
    x.pred = heapList(pred[i]);
  }
  g->poolSize = static_cast<std::uint32_t>(pool.size());
  if (!pool.empty()) g->pool = heapText(pool);
  return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  nn_descript3* names = makeNames();
  char reason[64];
  check(Descript3_validate(names, reason, sizeof reason));
  usearch_graph5* g = makeGraph(data, size, names);
  const nn_descript3* list[1] = {names};
  ErrorStatus status{};
  applyAcousticModel(g, list, 1, (data[1] >> 1) & 1, &status);
  if (status.code == 0) {
    fuzzcheck::checkGraph(g);
    searchfC* s = buildCompiledSearch(g, list, 1,
                                      {.framePeriod = 10.0f,
                                       .spotBase = (data[1] & 1) ? std::int16_t{-100} : kGeneralSearch,
                                       .wordPenalty = -0.5f,
                                       .phoneList = (data[1] & 4) ? "a c" : nullptr},
                                      &status);
    if (s) {
      check(status.code == 0);
      check(validateCompiledSearch(s, nullptr, 0));
      destroyCompiledSearch(s);
    } else {
      check(status.code == 8 || status.code == 11 || status.code == 14 || status.code == 31);
    }
  } else {
    check(status.code == 8 || status.code == 14 || status.code == 15);
  }
  graph_destroy(g);
  Descript3_destroy(names);
  return 0;
}
