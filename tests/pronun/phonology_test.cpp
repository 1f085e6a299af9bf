#include "pronun/phonology.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "acoustic/names.h"
#include "core/bytes.h"
#include "core/heap.h"
#include "core/objects.h"
#include "core/registry.h"
#include "grammar/errtext.h"
#include "support/lts_builder.h"
#include "support/names_builder.h"
#include "support/phonrules_builder.h"

namespace kvr {
namespace {

using kvrtest::PhonRuleEntries;
using Modes = std::vector<std::uint16_t>;
using Names = std::vector<const char*>;

// Four rules over phones "#" "a" "b" "c" "d" "z" ("z" used by none):
//   x   a -> b                         column x
//   y   b -> d                         column y
//   f   c -> #        fixed, own 1     column f
//   dx  (a b) # -> $0  dependent, own 1, follows x
// Groups base: x 1, f 1; other: y 3; "rewrite": x 3, y 3, f 1. Two best groups.
PhonRuleEntries modeEntries() {
  PhonRuleEntries e;
  e.phones = {"#", "a", "b", "c", "d", "z"};
  e.rules = {
      {"x", {"a"}, {"b"}},
      {"y", {"b"}, {"d"}},
      {"f", {"c"}, {"#"}, 1, true},
      {"dx", {"a b", "#"}, {"$0"}, 1, false, true, "x"},
  };
  e.groups = {
      {"base", {{"x", 1}, {"f", 1}}},
      {"other", {{"y", 3}}},
      {"rewrite", {{"x", 3}, {"y", 3}, {"f", 1}}},
  };
  e.bestGroupCount = 2;
  return e;
}

struct RuleSet {
  usearch_phonrules* rules;
  explicit RuleSet(const PhonRuleEntries& e) : rules(kvrtest::makePhonRules(e)) {
    char reason[128] = "";
    EXPECT_TRUE(phonrules_validate(rules, reason, sizeof reason)) << reason;
  }
  ~RuleSet() { phonrules_destroy(rules); }
};

// A context with its status, freed at the end.
struct Context {
  ErrorStatus status{};
  PhonologyContext* c = nullptr;
  Context(const usearch_phonrules* rules, const char* group, Names rewrite = {}, Names optional = {},
          Names ignored = {}) {
    c = phonology_createContext(rules, group, static_cast<std::uint16_t>(rewrite.size()), rewrite.data(),
                                static_cast<std::uint16_t>(optional.size()), optional.data(),
                                static_cast<std::uint16_t>(ignored.size()), ignored.data(), &status);
  }
  ~Context() { phonology_destroyContext(c); }
  Modes modes() const { return c ? Modes(c->modes, c->modes + c->rules->ruleCount) : Modes{}; }
  void select(const char* keyword, Names rewrite = {}, Names optional = {}, Names ignored = {}) {
    phonology_selectRules(c, keyword, static_cast<std::uint16_t>(rewrite.size()), rewrite.data(),
                          static_cast<std::uint16_t>(optional.size()), optional.data(),
                          static_cast<std::uint16_t>(ignored.size()), ignored.data(), &status);
  }
};

// Phones "a" "b" ".pau" (and "d"), a map "c" of phone a, and a map "b" that
// the phone "b" shadows.
nn_descript3* bindingNames(bool withD = false) {
  kvrtest::NamesBuilder b;
  const std::uint16_t m = b.base("m");
  const std::uint16_t a = b.phone("a", m, 10, 100);
  b.phone("b", m, 10, 100);
  b.phone(".pau", m, 10, 100);
  if (withD) b.phone("d", m, 10, 100);
  b.map("b", a, 0, 5);
  b.map("c", a, 0, 5);
  return b.build();
}

// ---------------------------------------------------------------- selection

TEST(PhonologyCreate, ModesOfGroupsKeywordsAndLists) {
  RuleSet set(modeEntries());
  struct Case {
    const char* what;
    const char* group;
    Names rewrite, optional, ignored;
    Modes modes;
  };
  const Case cases[] = {
      {"group defaults; fixed and dependent in their own mode", "base", {}, {}, {}, {1, 0, 1, 1}},
      {"another group", "other", {}, {}, {}, {0, 3, 1, 1}},
      {"a group named like a keyword is the group", "rewrite", {}, {}, {}, {3, 3, 1, 1}},
      {"keyword optional: dependent keeps its own mode", "optional", {}, {}, {}, {3, 3, 1, 1}},
      {"keyword ignored switches the dependent rule off", "ignored", {}, {}, {}, {0, 0, 1, 0}},
      // base merged with other: x, y and the fixed f disagree and turn optional;
      // dx follows x, which now runs.
      {"no group: the best groups merged", nullptr, {}, {}, {}, {3, 3, 3, 1}},
      {"lists: later lists win, fixed untouched", "base", {"y", "x"}, {"dx"}, {"x", "f"}, {0, 1, 1, 1}},
      {"ignored list switches the dependent rule off", "base", {}, {}, {"dx"}, {1, 0, 1, 0}},
      {"an unknown rule name matches nothing", "base", {"nothing"}, {}, {}, {1, 0, 1, 1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Context ctx(set.rules, k.group, k.rewrite, k.optional, k.ignored);
    ASSERT_NE(ctx.c, nullptr) << ctx.status.text;
    EXPECT_EQ(ctx.status.code, 0);
    EXPECT_EQ(ctx.modes(), k.modes);
    EXPECT_EQ(ctx.c->names, nullptr);
    EXPECT_EQ(ctx.c->phoneMap, nullptr);
    ASSERT_EQ(ctx.c->matchScratchLength, 2);
    EXPECT_NE(ctx.c->matchScratch, nullptr);
  }
}

TEST(PhonologyCreate, SampleDialectsAndMergedBest) {
  RuleSet set(kvrtest::samplePhonRuleEntries());
  // flap, drop, gem (fixed, own 3).
  EXPECT_EQ(Context(set.rules, "us").modes(), (Modes{1, 0, 3}));
  EXPECT_EQ(Context(set.rules, "uk").modes(), (Modes{0, 0, 3}));
  EXPECT_EQ(Context(set.rules, "fast").modes(), (Modes{3, 1, 3}));
  // us merged with uk: only flap disagrees.
  EXPECT_EQ(Context(set.rules, nullptr).modes(), (Modes{3, 0, 3}));
  // And fast merged on top: drop disagrees, and gem, whose default there is 0.
  Context merged(set.rules, nullptr);
  phonology_mergeGroup(merged.c, "fast", &merged.status);
  EXPECT_EQ(merged.status.code, 0);
  EXPECT_EQ(merged.modes(), (Modes{3, 3, 3}));
}

TEST(PhonologyCreate, RefusalsLeaveNothing) {
  RuleSet set(modeEntries());
  for (const char* name : {"best", "Base", ""}) {
    SCOPED_TRACE(name);
    Context ctx(set.rules, name);
    EXPECT_EQ(ctx.c, nullptr);
    EXPECT_EQ(ctx.status.code, kStatusUnknownRuleGroup);
    EXPECT_STREQ(ctx.status.text, name);
  }
  Context none(nullptr, "base");
  EXPECT_EQ(none.c, nullptr);
  EXPECT_EQ(none.status.code, 0);
  // A set without groups has no defaults to start from.
  PhonRuleEntries e = modeEntries();
  e.groups.clear();
  e.bestGroupCount = 0;
  RuleSet groupless(e);
  for (const char* name : {static_cast<const char*>(nullptr), "rewrite"}) {
    Context ctx(groupless.rules, name);
    EXPECT_EQ(ctx.c, nullptr);
    EXPECT_EQ(ctx.status.code, kStatusUnknownRuleGroup);
  }
}

TEST(PhonologyCreate, EmptySetHasNoModesOrScratch) {
  PhonRuleEntries e;
  e.groups = {{"only", {}}};
  RuleSet set(e);
  Context ctx(set.rules, nullptr);
  ASSERT_NE(ctx.c, nullptr);
  EXPECT_EQ(ctx.c->modes, nullptr);
  EXPECT_EQ(ctx.c->matchScratch, nullptr);
  EXPECT_EQ(ctx.c->matchScratchLength, 0);
  nn_descript3* names = bindingNames();
  attachNames(ctx.c, names, &ctx.status);
  EXPECT_EQ(ctx.status.code, 0);
  EXPECT_EQ(ctx.c->names, names);
  EXPECT_EQ(ctx.c->phoneMap, nullptr);
  ctx.select("only", {"x"});
  EXPECT_EQ(ctx.status.code, 0);
  Descript3_destroy(names);
}

TEST(PhonologySelect, ResetsKeywordsListsAndBest) {
  RuleSet set(modeEntries());
  Context ctx(set.rules, "base");
  struct Step {
    const char* what;
    std::function<void(Context&)> run;
    Modes modes;
    std::int32_t code;
  };
  const Step steps[] = {
      {"ignored: every rule but the fixed one off", [](Context& c) { c.select("ignored"); }, {0, 0, 1, 0}, 0},
      {"a group resets", [](Context& c) { c.select("other"); }, {0, 3, 1, 1}, 0},
      {"a group named rewrite is the group", [](Context& c) { c.select("rewrite"); }, {3, 3, 1, 1}, 0},
      {"back to base", [](Context& c) { c.select("base"); }, {1, 0, 1, 1}, 0},
      {"NULL keyword: only the lists", [](Context& c) { c.select(nullptr, {}, {"x", "f"}, {"y"}); }, {3, 0, 1, 1}, 0},
      {"best, lists ignored", [](Context& c) { c.select("best", {}, {}, {"x"}); }, {3, 3, 3, 1}, 0},
      {"unknown keyword changes nothing", [](Context& c) { c.select("fastest", {"y"}); }, {3, 3, 3, 1},
       kStatusUnknownRuleGroup},
      {"merge of an unknown group", [](Context& c) { phonology_mergeGroup(c.c, "fastest", &c.status); },
       {3, 3, 3, 1}, kStatusUnknownRuleGroup},
      // x is off in both: dx follows it off; y and the fixed f disagree.
      {"merge: dependent follows its rule name",
       [](Context& c) {
         c.select("ignored");
         phonology_mergeGroup(c.c, "other", &c.status);
       },
       {0, 3, 3, 0}, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.run(ctx);
    EXPECT_EQ(ctx.status.code, s.code);
    EXPECT_EQ(ctx.modes(), s.modes);
  }
  EXPECT_STREQ(ctx.status.text, "");
  ctx.select("fastest");
  EXPECT_STREQ(ctx.status.text, "fastest");
}

TEST(PhonologySelect, BestWithOneGroupIsGroupZero) {
  PhonRuleEntries e = modeEntries();
  e.bestGroupCount = 1;
  RuleSet set(e);
  Context best(set.rules, "other");
  best.select("best");
  EXPECT_EQ(best.status.code, 0);
  EXPECT_EQ(best.modes(), Context(set.rules, "base").modes());
  EXPECT_EQ(Context(set.rules, nullptr).modes(), Context(set.rules, "base").modes());
}

TEST(PhonologySelect, NullContextIsAParameterError) {
  ErrorStatus status{};
  phonology_selectRules(nullptr, "base", 0, nullptr, 0, nullptr, 0, nullptr, &status);
  EXPECT_EQ(status.code, kStatusParameter);
  status = {};
  phonology_mergeGroup(nullptr, "base", &status);
  EXPECT_EQ(status.code, kStatusParameter);
  status = {};
  attachNames(nullptr, nullptr, &status);
  EXPECT_EQ(status.code, kStatusParameter);
  EXPECT_STREQ(status.text, "");
}

// ---------------------------------------------------------------- binding

TEST(PhonologyBind, PhonesOfRunningRulesAreLookedUp) {
  RuleSet set(modeEntries());
  nn_descript3* names = bindingNames();
  Context ctx(set.rules, "base");  // y (the only user of "d") is off
  attachNames(ctx.c, names, &ctx.status);
  ASSERT_EQ(ctx.status.code, 0) << ctx.status.text;
  EXPECT_EQ(ctx.c->names, names);
  ASSERT_NE(ctx.c->phoneMap, nullptr);
  // "#", "a", "b" (the phone, not the map), "c" (map 1 after three phones), "d" and "z" unused.
  const std::vector<std::uint32_t> expected = {kPhoneBoundary, 0, 1, 3 + 1, kPhoneUnused, kPhoneUnused};
  EXPECT_EQ(std::vector<std::uint32_t>(ctx.c->phoneMap, ctx.c->phoneMap + 6), expected);
  // Turning y on later does not look "d" up.
  ctx.select("other");
  EXPECT_EQ(ctx.c->phoneMap[4], kPhoneUnused);
  // NULL names unbinds.
  attachNames(ctx.c, nullptr, &ctx.status);
  EXPECT_EQ(ctx.status.code, 0);
  EXPECT_EQ(ctx.c->names, nullptr);
  EXPECT_EQ(ctx.c->phoneMap, nullptr);
  Descript3_destroy(names);
}

TEST(PhonologyBind, MissingPhoneLeavesTheContextUnbound) {
  RuleSet set(modeEntries());
  nn_descript3* names = bindingNames();
  Context ctx(set.rules, "base");
  attachNames(ctx.c, names, &ctx.status);
  ASSERT_EQ(ctx.status.code, 0);
  ctx.select("other");  // y runs and needs "d"
  attachNames(ctx.c, names, &ctx.status);
  EXPECT_EQ(ctx.status.code, kStatusUndefinedToken);
  EXPECT_STREQ(ctx.status.text, "d");
  EXPECT_EQ(ctx.c->names, nullptr);
  EXPECT_EQ(ctx.c->phoneMap, nullptr);
  // Still usable: switch y off and bind again.
  ctx.select(nullptr, {}, {}, {"y"});
  attachNames(ctx.c, names, &ctx.status);
  EXPECT_EQ(ctx.status.code, 0);
  EXPECT_EQ(ctx.c->names, names);

  // The combined call keeps the context when only the binding fails.
  ErrorStatus status{};
  PhonologyContext* c = phonology_createContextForNames(set.rules, names, 0, nullptr, 0, nullptr, 0, nullptr,
                                                        &status);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(status.code, kStatusUndefinedToken);  // best merge runs y optionally
  EXPECT_EQ(c->phoneMap, nullptr);
  phonology_destroyContext(c);
  nn_descript3* full = bindingNames(true);
  c = phonology_createContextForNames(set.rules, full, 0, nullptr, 0, nullptr, 0, nullptr, &status);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(c->names, full);
  EXPECT_EQ(c->phoneMap[4], 3u);
  EXPECT_EQ(c->phoneMap[3], 4u + 1);  // map "c" after four phones
  phonology_destroyContext(c);
  Descript3_destroy(full);
  Descript3_destroy(names);
}

// ---------------------------------------------------------------- the record

// Rule "r": "#" -> "a"; group "g" rewrites it. The body as the container
// stores it, worked out by hand: counts, the rule with its arrays, the class,
// the offset tables, the default table, the pool size and the pool.
TEST(PhonologyRecord, BodyMatchesTheHandLaidBytes) {
  PhonRuleEntries e;
  e.phones = {"#", "a"};
  e.rules = {{"r", {"#"}, {"a"}}};
  e.groups = {{"g", {{"r", 1}}}};
  RuleSet set(e);
  const std::vector<std::uint8_t> expected = {
      0, 1, 0, 1, 0, 2, 0, 1, 0, 1, 0, 1, 0, 1,  // counts, defaultsSize, bestGroupCount
      0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1,        // rule: name 0, flags 0, lengths, pattern, output
      0, 1, 0, 0,                                // class {"#"}
      0, 0, 0, 2, 0, 0, 0, 4,                    // phone names at 2 and 4
      0, 0, 0, 6,                                // group name at 6
      1,                                         // default: (g, r) = 1
      0, 0, 0, 8, 'r', 0, '#', 0, 'a', 0, 'g', 0,
  };
  const std::vector<std::uint8_t> body = kvrtest::recordBody(&typeEntryOf<usearch_phonrules>(), set.rules);
  EXPECT_EQ(body, expected);
  // Read back and written again: the same bytes.
  ByteReader in{body.data(), body.size(), 0};
  auto* copy = static_cast<usearch_phonrules*>(Obj_read(nullptr, &typeEntryOf<usearch_phonrules>(), nullptr, in));
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(phonrules_validate(copy, nullptr, 0));
  EXPECT_EQ(kvrtest::recordBody(&typeEntryOf<usearch_phonrules>(), copy), expected);
  EXPECT_EQ(Context(copy, "g").modes(), Modes{1});
  phonrules_destroy(copy);
}

TEST(PhonologyRecord, ValidatorRefusesDamage) {
  struct Case {
    const char* what;
    std::function<void(usearch_phonrules*)> damage;
    const char* reason;
  };
  const Case cases[] = {
      {"phone names missing", [](usearch_phonrules* r) { DBFreeAndNull(r->phoneNameOffsets); },
       "array missing for its count"},
      {"pool missing", [](usearch_phonrules* r) { DBFreeAndNull(r->pool); }, "array missing for its count"},
      {"phone name past the pool", [](usearch_phonrules* r) { r->phoneNameOffsets[1] = r->poolSize; },
       "phone 1: name outside the pool"},
      {"pool not terminated", [](usearch_phonrules* r) { r->pool[r->poolSize - 1] = 'x'; },
       "group 2: name outside the pool"},
      {"group name past the pool", [](usearch_phonrules* r) { r->groupNameOffsets[0] = 70000; },
       "group 0: name outside the pool"},
      {"default table short", [](usearch_phonrules* r) { r->defaultsSize = 2; },
       "default table of 2 bytes holds fewer than 9 entries"},
      {"more best groups than groups", [](usearch_phonrules* r) { r->bestGroupCount = 4; }, "4 best groups of 3"},
      {"class values missing", [](usearch_phonrules* r) { DBFreeAndNull(r->elements[0].values); },
       "class 0: values missing"},
      {"class phone out of range", [](usearch_phonrules* r) { r->elements[0].values[0] = 6; },
       "class 0: phone 6 of 6"},
      {"rule name past the pool", [](usearch_phonrules* r) { r->rules[1].nameOffset = 0xFFFF; },
       "rule 1: name outside the pool"},
      {"rule-name index out of range", [](usearch_phonrules* r) { r->rules[0].flags |= 3 << kRuleNameShift; },
       "rule 0: rule name 3 of 3"},
      {"pattern missing", [](usearch_phonrules* r) { DBFreeAndNull(r->rules[3].pattern); },
       "rule 3: pattern or output missing"},
      {"pattern class out of range", [](usearch_phonrules* r) { r->rules[2].pattern[0] = r->elementCount; },
       "rule 2: class 5 of 5"},
      {"output phone out of range", [](usearch_phonrules* r) { r->rules[0].output[0] = 6; },
       "rule 0: output value 0x0006 out of range"},
      {"output back-reference past the pattern", [](usearch_phonrules* r) { r->rules[3].output[0] = 0x8002; },
       "rule 3: output value 0x8002 out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    usearch_phonrules* rules = kvrtest::makePhonRules(modeEntries());
    ASSERT_TRUE(phonrules_validate(rules, nullptr, 0));
    c.damage(rules);
    char reason[128] = "";
    EXPECT_FALSE(phonrules_validate(rules, reason, sizeof reason));
    EXPECT_STREQ(reason, c.reason);
    phonrules_destroy(rules);
  }
  EXPECT_FALSE(phonrules_validate(nullptr, nullptr, 0));
}

}  // namespace
}  // namespace kvr
