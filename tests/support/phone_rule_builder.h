// Hand-made phone rewrite rule sets and phone graphs with word markers, for
// the phone-rule tests.
//
// Rule phone 0 is "#" (the boundary); rule phone v >= 1 stands for the graph
// phone id v, so rules read like the graphs they apply to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/records.h"
#include "grammar/phonerule.h"

namespace kvrtest {

inline constexpr std::uint16_t kHash = 0;  // the boundary phone "#"
// A class or output value naming the phone bound at pattern position j.
constexpr std::uint16_t ref(std::uint16_t j) { return static_cast<std::uint16_t>(0x8000 | j); }

struct RuleShape {
  std::vector<std::vector<std::uint16_t>> pattern;  // per position: the class's values
  std::vector<std::uint16_t> output;
  std::uint16_t mode = kvr::kPhoneRuleRewrite;
};

// Owns a usearch/phonrules record (one class per pattern position) with
// phones 0..phoneCount-1, and the context over it.
struct RuleSet {
  kvr::usearch_phonrules* rules = nullptr;
  std::vector<std::uint32_t> phoneMap;
  std::vector<std::uint16_t> modes;
  kvr::PhoneRuleContext context{};

  RuleSet(const std::vector<RuleShape>& shapes, std::uint16_t phoneCount = 16);
  ~RuleSet();
  RuleSet(const RuleSet&) = delete;
  RuleSet& operator=(const RuleSet&) = delete;
  const kvr::PhoneRuleContext* ctx() { return &context; }
};

// A phone graph of whole words as word-to-phone expansion leaves it: one
// chain of phone nodes (model 0) per word from the start to the end, the last
// phone naming the word's marker; markers after all phones, without lists;
// ends are the node count. Words may share nothing.
kvr::usearch_graph5* wordGraph(const std::vector<std::vector<std::uint32_t>>& words);

}  // namespace kvrtest
