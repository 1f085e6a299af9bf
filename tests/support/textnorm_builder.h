// Builds text-normalisation rule sets (`textnorm/regexpC4`) for tests from
// readable rules: either hand-laid node graphs or small patterns.
//
// Pattern syntax (compiled by position automaton, so every pattern element is
// one node and there are no empty moves):
//   c        one character (any UTF-8 character other than the ones below)
//   \c       the character c itself
//   ~c ~^ ~$ negated character / begin / end marker
//   .        any character          ^ $   begin / end of text
//   [abc]    class     [^abc] negated class     "ab"  literal string node
//   ( ... )  group 1, 2, ... in order of the opening bracket (not nested)
//   | ? * +  alternation, optional, repetition
// Alternatives are tried left to right, repetitions before what follows them,
// and "accept" after every other successor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/records.h"

namespace kvrtest {

inline constexpr int kAccept = -1;

struct RuleNode {
  enum Kind { kChar, kLiteral, kClass, kAny, kBegin, kEnd } kind = kChar;
  std::string text;        // kChar: one UTF-8 character; kLiteral: the string; kClass: the members
  bool negate = false;
  std::uint8_t group = 0;
  std::vector<int> next;   // successors by index in the rule; kAccept accepts
};

struct RuleGraph {
  std::vector<RuleNode> nodes;
  std::vector<int> entries;     // first-element alternatives, in the order tried
  std::string tmpl;             // replacement template or condition action
  std::uint16_t condition = 0;  // condition bits, 0x8000 to rescan
  std::uint16_t extra = 0;
};

// A readable rule: pattern, template, condition word.
struct Rule {
  std::string pattern;
  std::string tmpl;
  std::uint16_t condition = 0;
};

// The graph of a pattern; on a syntax error an empty graph and the reason in *error.
RuleGraph compilePattern(const std::string& pattern, std::string* error);

// The record of the given rules, allocated on the engine heap (free with
// kvr::textnorm_destroyRules).
kvr::textnorm_regexpC4* buildRules(const std::vector<RuleGraph>& rules);
// The same from readable rules; a pattern that does not compile fails the test and gives NULL.
kvr::textnorm_regexpC4* makeRules(const std::vector<Rule>& rules);

// A tagged-heap copy of text, as textnorm_apply takes it.
char* heapText(const std::string& text);

// The record's body as the container format stores it.
std::vector<std::uint8_t> ruleRecordBody(const kvr::textnorm_regexpC4* rules);

}  // namespace kvrtest
