// A grammar's phonology statements applied to a rule selection.
#include "grammar/phonology_list.h"

#include <gtest/gtest.h>

#include <vector>

#include "grammar/errtext.h"
#include "grammar/graph.h"
#include "support/phonrules_builder.h"

namespace kvr {
namespace {

using Modes = std::vector<std::uint16_t>;

Modes modesOf(const PhonologyContext* c) { return Modes(c->modes, c->modes + c->rules->ruleCount); }

TEST(PhonologyList, GrammarStatementsSelectRulesInOrder) {
  usearch_phonrules* rules = kvrtest::makePhonRules(kvrtest::samplePhonRuleEntries());
  ErrorStatus status{};
  PhonologyContext* c = phonology_createContext(rules, "us", 0, nullptr, 0, nullptr, 0, nullptr, &status);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(modesOf(c), (Modes{1, 0, 3}));  // flap, drop, gem (fixed)
  // Later statements win; the fixed rule and unknown names are untouched.
  PhonologyList* list = nullptr;
  usearch_graph5* g = compileGrammar(
      "g = a; phonology: drop rewrite; phonology: flap optional; phonology: gem ignore; phonology: none rewrite; "
      "phonology: drop ignore; phonology: flap rewrite;",
      0, nullptr, &list, &status);
  ASSERT_NE(g, nullptr) << status.text;
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->count, 6u);
  phonology_applyList(c, list, &status);
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(modesOf(c), (Modes{1, 0, 3}));
  // Applied one at a time, each statement leaves its own mark.
  const Modes after[] = {{1, 1, 3}, {3, 1, 3}, {3, 1, 3}, {3, 1, 3}, {3, 0, 3}, {1, 0, 3}};
  PhonologyList one{1, nullptr, nullptr};
  for (std::uint32_t i = 0; i < list->count; ++i) {
    SCOPED_TRACE(list->names[i]);
    one.names = &list->names[i];
    one.types = &list->types[i];
    phonology_applyList(c, &one, &status);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(modesOf(c), after[i]);
  }
  // An unknown type is skipped; a NULL list does nothing; a NULL context is refused.
  std::uint16_t odd = 2;
  one.types = &odd;
  phonology_applyList(c, &one, &status);
  phonology_applyList(c, nullptr, &status);
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(modesOf(c), after[5]);
  phonology_applyList(nullptr, list, &status);
  EXPECT_EQ(status.code, kStatusParameter);
  graph_destroy(g);
  phonologyList_destroy(list);
  phonology_destroyContext(c);
  phonrules_destroy(rules);
}

}  // namespace
}  // namespace kvr
