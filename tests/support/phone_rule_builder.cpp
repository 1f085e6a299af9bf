/*
 * Turns short rule and word descriptions into engine records. The RuleSet constructor flattens all
 * patterns into one shared element array and gives each rule indices into it. The context borrows
 * the set's record and vectors, so it must not outlive the RuleSet. wordGraph() numbers the phones
 * first and the word markers after them, then hands the nodes to buildGraph().
 */
#include "support/phone_rule_builder.h"

#include "core/heap.h"
#include "grammar/graph.h"
#include "support/graph_support.h"

namespace kvrtest {

using namespace kvr;

RuleSet::RuleSet(const std::vector<RuleShape>& shapes, std::uint16_t phoneCount) {
  rules = DBNew<usearch_phonrules>();
  rules->ruleCount = static_cast<std::uint16_t>(shapes.size());
  rules->phoneCount = phoneCount;
  std::uint32_t classes = 0;
  for (const RuleShape& s : shapes) classes += static_cast<std::uint32_t>(s.pattern.size());
  rules->elementCount = static_cast<std::uint16_t>(classes);
  // With no rules or no pattern positions one entry is still allocated, while the counts stay 0.
  rules->rules = DBAllocArray<usearch_phonrule>(shapes.size() ? shapes.size() : 1);
  rules->elements = DBAllocArray<usearch_phonelement>(classes ? classes : 1);
  // Runs on across rules: patterns of 2 and 1 positions get elements 0, 1 and then 2.
  std::uint16_t next = 0;
  for (std::size_t r = 0; r < shapes.size(); ++r) {
    const RuleShape& s = shapes[r];
    usearch_phonrule& rule = rules->rules[r];
    rule.patternLength = static_cast<std::uint16_t>(s.pattern.size());
    rule.outputLength = static_cast<std::uint16_t>(s.output.size());
    rule.pattern = DBDupArray<std::uint16_t>(nullptr, s.pattern.size());
    rule.output = DBDupArray(s.output.data(), s.output.size());
    for (std::size_t k = 0; k < s.pattern.size(); ++k) {
      usearch_phonelement& el = rules->elements[next];
      el.count = static_cast<std::uint16_t>(s.pattern[k].size());
      el.values = DBDupArray(s.pattern[k].data(), s.pattern[k].size());
      rule.pattern[k] = next++;
    }
    modes.push_back(s.mode);
  }
  phoneMap.push_back(kPhoneRuleBoundary);
  for (std::uint32_t v = 1; v < phoneCount; ++v) phoneMap.push_back(v);
  // Set last, since a later push_back could move the vectors' storage and leave these pointers
  // dangling.
  context = {rules, nullptr, modes.data(), phoneMap.data()};
}

RuleSet::~RuleSet() {
  for (std::uint32_t r = 0; r < rules->ruleCount; ++r) {
    DBFree(rules->rules[r].pattern);
    DBFree(rules->rules[r].output);
  }
  for (std::uint32_t e = 0; e < rules->elementCount; ++e) DBFree(rules->elements[e].values);
  DBFree(rules->rules);
  DBFree(rules->elements);
  DBFree(rules);
}

usearch_graph5* wordGraph(const std::vector<std::vector<std::uint32_t>>& words) {
  std::vector<NodeInit> nodes;
  std::uint32_t phones = 0;
  for (const auto& w : words) phones += static_cast<std::uint32_t>(w.size());
  const std::uint32_t n = phones + static_cast<std::uint32_t>(words.size());
  // Words {1, 2} and {3} give phone nodes 0 to 2, markers 3 and 4 and n = 5, so node 1 leads to
  // {3, 5} and node 2 to {4, 5}. An empty word adds no phone but still takes a marker.
  std::uint32_t marker = phones;
  for (std::size_t w = 0; w < words.size(); ++w, ++marker) {
    const auto base = static_cast<std::uint32_t>(nodes.size());
    for (std::size_t k = 0; k < words[w].size(); ++k) {
      NodeInit p = phoneNode(words[w][k]);
      const auto self = static_cast<std::uint32_t>(base + k);
      p.pred = {k == 0 ? kGraphStart : self - 1};
      if (k + 1 < words[w].size()) p.succ = {self + 1};
      else p.succ = {marker, n};
      nodes.push_back(p);
    }
  }
  for (std::size_t w = 0; w < words.size(); ++w) nodes.push_back(wordNode("w" + std::to_string(w)));
  return buildGraph(nodes);
}

}  // namespace kvrtest
