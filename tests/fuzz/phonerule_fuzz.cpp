// Fuzz target of the phone-rule pass: the bytes describe a phone graph of a
// few words (with extra arcs, loops and phones of a second model) and a rule
// set whose classes and outputs may name anything: back-references past the
// pattern, phones and classes the set does not have, boundaries anywhere.
// The pass must end within small bounds with status 0, 33 or 7, and a graph
// it finishes must be a phone graph: lists sized by their counts, entries
// that name nodes, the start or the end, and markers last without lists.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/heap.h"
#include "fuzz/graph_check.h"
#include "grammar/errtext.h"
#include "grammar/graph.h"
#include "grammar/phonerule.h"

namespace {

using namespace kvr;
using fuzzcheck::Bytes;
using fuzzcheck::check;

void push(std::uint32_t*& list, std::uint32_t& count, std::uint32_t v) {
  for (std::uint32_t k = 0; k < count; ++k)
    if (list[k] == v) return;
  list = edgeList_append(list, count, v);
  ++count;
}

// Words of 1 to 4 phones (ids 1 to 6), each a chain from the start to the
// end whose last phone names the word's marker first; then a few extra arcs.
usearch_graph5* readGraph(Bytes& in) {
  const std::uint32_t words = 1 + in.next() % 3;
  std::vector<std::uint32_t> lengths;
  std::uint32_t phones = 0;
  for (std::uint32_t w = 0; w < words; ++w) phones += lengths.emplace_back(1 + in.next() % 4);
  const std::uint32_t n = phones + words;
  usearch_graph5* g = DBNew<usearch_graph5>();
  g->nameOffset = kGraphNoName;
  g->nodeCount = n;
  g->nodes = DBAllocArray<usearch_node5>(n);
  g->poolSize = 2 * words;
  g->pool = static_cast<char*>(DBMalloc(g->poolSize));
  std::uint32_t at = 0;
  for (std::uint32_t w = 0; w < words; ++w) {
    usearch_node5& marker = g->nodes[phones + w];
    marker.flags = kNodeNamed;
    marker.id = 2 * w;
    g->pool[2 * w] = static_cast<char>('a' + w);
    g->pool[2 * w + 1] = '\0';
    for (std::uint32_t k = 0; k < lengths[w]; ++k, ++at) {
      usearch_node5& x = g->nodes[at];
      const std::uint8_t b = in.next();
      x.id = 1 + b % 6;
      x.model = (b & 0x80) ? 1 : 0;
      x.flags = kNodePhone;
      if (k == 0) push(x.pred, x.predCount, kGraphStart);
      else push(x.pred, x.predCount, at - 1);
      if (k + 1 < lengths[w]) {
        push(x.succ, x.succCount, at + 1);
      } else {
        push(x.succ, x.succCount, phones + w);
        push(x.succ, x.succCount, n);
      }
    }
  }
  for (std::uint32_t e = in.next() % 4; e > 0; --e) {
    const std::uint32_t from = in.next() % phones, to = in.next() % phones;
    push(g->nodes[from].succ, g->nodes[from].succCount, to);
    push(g->nodes[to].pred, g->nodes[to].predCount, from);
  }
  return g;
}

// A value of a class or an output: mostly phones, sometimes the boundary,
// back-references or values past what the set has.
std::uint16_t readValue(Bytes& in) {
  const std::uint8_t b = in.next();
  switch (b >> 5) {
    case 0: return 0;                                                   // "#"
    case 1: return static_cast<std::uint16_t>(kPhoneRuleBackRef | (b & 7));
    case 2: return static_cast<std::uint16_t>(8 + (b & 7));            // past the phones
    default: return static_cast<std::uint16_t>(1 + b % 7);
  }
}

struct Rules {
  usearch_phonrules set{};
  std::vector<usearch_phonrule> rules;
  std::vector<usearch_phonelement> elements;
  std::vector<std::vector<std::uint16_t>> storage;
  std::vector<std::uint16_t> modes;
  std::vector<std::uint32_t> phoneMap;
};

void readRules(Bytes& in, Rules& r) {
  const std::uint32_t count = 1 + in.next() % 3;
  r.storage.reserve(64);
  for (std::uint32_t k = 0; k < 8; ++k) {  // classes, shared by the rules
    auto& values = r.storage.emplace_back();
    for (std::uint32_t v = in.next() % 4; v > 0; --v) values.push_back(readValue(in));
    r.elements.push_back({static_cast<std::uint16_t>(values.size()), values.empty() ? nullptr : values.data()});
  }
  for (std::uint32_t k = 0; k < count; ++k) {
    auto& pattern = r.storage.emplace_back();
    for (std::uint32_t p = 1 + in.next() % 4; p > 0; --p) pattern.push_back(in.next() % 9);  // 8: no such class
    auto& output = r.storage.emplace_back();
    for (std::uint32_t o = in.next() % 5; o > 0; --o) output.push_back(readValue(in));
    r.rules.push_back({0, 0, static_cast<std::uint16_t>(pattern.size()), static_cast<std::uint16_t>(output.size()),
                       pattern.data(), output.empty() ? nullptr : output.data()});
    const std::uint8_t mode = in.next() % 3;
    r.modes.push_back(mode == 0 ? kPhoneRuleIgnored : mode == 1 ? kPhoneRuleRewrite : kPhoneRuleOptional);
  }
  r.phoneMap.push_back(kPhoneRuleBoundary);
  for (std::uint32_t p = 1; p < 8; ++p) r.phoneMap.push_back(p == 7 ? kPhoneRuleUnused : p);
  r.set.ruleCount = static_cast<std::uint16_t>(r.rules.size());
  r.set.rules = r.rules.data();
  r.set.elementCount = static_cast<std::uint16_t>(r.elements.size());
  r.set.elements = r.elements.data();
  r.set.phoneCount = static_cast<std::uint16_t>(r.phoneMap.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in{data, size};
  usearch_graph5* g = readGraph(in);
  Rules rules;
  readRules(in, rules);
  const PhoneRuleContext context{&rules.set, nullptr, rules.modes.data(), rules.phoneMap.data()};
  ErrorStatus st;
  applyPhoneRulesWithin(g, &context, 0, 0, 600, 1u << 18, &st);
  check(st.code == kStatusNoError || st.code == kStatusNoPhoneLeft || st.code == kStatusSizeOverflow);
  if (st.code == kStatusNoError) {
    fuzzcheck::checkGraph(g);
    bool markers = false;
    for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
      const usearch_node5& x = g->nodes[i];
      if (x.flags & kNodeNamed) {
        markers = true;
        check(x.succCount == 0 && x.predCount == 0);
        continue;
      }
      check(!markers && (x.flags & kNodePhone));
      for (std::uint32_t k = 0; k < x.succCount; ++k) {
        const std::uint32_t s = x.succ[k];
        if (s < g->nodeCount && !(g->nodes[s].flags & kNodeNamed)) {
          bool back = false;
          for (std::uint32_t j = 0; j < g->nodes[s].predCount; ++j) back |= g->nodes[s].pred[j] == i;
          check(back);
        }
      }
    }
  }
  graph_destroy(g);
  return 0;
}
