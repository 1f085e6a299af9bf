// Rule sets as data: the test builder's layout, the validator's refusals,
// container files of rule sets, and damaged rule data.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/container.h"
#include "core/heap.h"
#include "core/objects.h"
#include "core/registry.h"
#include "core/session.h"
#include "pronun/textnorm.h"
#include "support/temp_dir.h"
#include "support/textnorm_builder.h"

namespace kvr {
namespace {

using kvrtest::kAccept;
using kvrtest::Rule;
using kvrtest::RuleGraph;
using kvrtest::RuleNode;

std::vector<std::uint16_t> u16s(const std::uint16_t* p, std::size_t n) { return p ? std::vector<std::uint16_t>(p, p + n) : std::vector<std::uint16_t>{}; }

TEST(TextnormBuilder, PatternBecomesPositionGraph) {
  // a(b|c)*d: a -> b, c, d; b and c -> b, c, d (repetition before what follows); d -> accept.
  std::string error;
  const RuleGraph g = kvrtest::compilePattern("a(b|c)*d", &error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(g.nodes.size(), 4u);
  EXPECT_EQ(g.entries, std::vector<int>{0});
  EXPECT_EQ(g.nodes[0].next, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(g.nodes[1].next, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(g.nodes[2].next, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(g.nodes[3].next, std::vector<int>{kAccept});
  EXPECT_EQ(g.nodes[1].group, 1);
  EXPECT_EQ(g.nodes[3].group, 0);
  for (const char* bad : {"", "a*", "(a", "a)", "((a))", "[ab", "\"ab", "~", "a|"}) {
    error.clear();
    kvrtest::compilePattern(bad, &error);
    EXPECT_NE(error, "") << bad;
  }
}

// The reference set of the refusal table: two rules over every node kind
// the layout distinguishes. Layout (worked out from the builder's order):
//   rule 0 "(a[bc])\"de\"" -> "\1": nodes 0 'a', 1 class 0, 2 literal "de"; entries [0]
//   rule 1 "x" -> "COND|0001":       node 3 'x'; entries [3]
//   successors [1, 2, 3, 4]; string pool "\1\0de\0COND|0001\0" (template 0 at 0,
//   "de" at 3, template 1 at 6, 16 bytes); character pool "abcx"; class 0 members [1, 2].
textnorm_regexpC4* referenceRules() {
  return kvrtest::makeRules({{"(a[bc])\"de\"", "\\1"}, {"x", "COND|0001"}});
}

TEST(TextnormBuilder, ReferenceLayout) {
  textnorm_regexpC4* r = referenceRules();
  EXPECT_EQ(r->ruleCount, 2);
  EXPECT_EQ(u16s(r->ruleFirstNode, 2), (std::vector<std::uint16_t>{0, 3}));
  EXPECT_EQ(u16s(r->ruleFirstEntry, 2), (std::vector<std::uint16_t>{0, 1}));
  EXPECT_EQ(u16s(r->ruleTemplate, 2), (std::vector<std::uint16_t>{0, 6}));
  EXPECT_EQ(u16s(r->entryNodes, 2), (std::vector<std::uint16_t>{0, 3}));
  EXPECT_EQ(u16s(r->nodeFlags, 4), (std::vector<std::uint16_t>{0x0100, 0x0102, 0x0004, 0}));
  EXPECT_EQ(u16s(r->nodeValue, 4), (std::vector<std::uint16_t>{0, 0, 3, 3}));
  EXPECT_EQ(u16s(r->nodeFirstSuccessor, 4), (std::vector<std::uint16_t>{0, 1, 2, 3}));
  EXPECT_EQ(u16s(r->successors, 4), (std::vector<std::uint16_t>{1, 2, 3, 4}));
  EXPECT_EQ(u16s(r->classFirstMember, 1), std::vector<std::uint16_t>{0});
  EXPECT_EQ(u16s(r->members, 2), (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(std::string(r->stringPool, r->stringPoolSize), std::string("\\1\0de\0COND|0001\0", 16));
  EXPECT_EQ(std::string(r->charPool, r->charPoolSize), "abcx");
  textnorm_destroyRules(r);
}

struct RefusalCase {
  const char* reason;
  std::function<void(textnorm_regexpC4*)> damage;
};

TEST(TextnormValidate, RefusesDamagedRuleSets) {
  const RefusalCase cases[] = {
      {"rule node ranges missing", [](textnorm_regexpC4* r) { DBFreeAndNull(r->ruleFirstNode); }},
      {"rule 0: nodes 0 to 5 outside the 4 nodes", [](textnorm_regexpC4* r) { r->ruleFirstNode[1] = 5; }},
      {"rule 0: entry node 0 is not one of its nodes", [](textnorm_regexpC4* r) { r->ruleFirstNode[1] = 0; }},
      {"rule 0 has no entry node", [](textnorm_regexpC4* r) { r->ruleFirstEntry[1] = 0; }},
      {"rule 0: entries 0 to 3 outside the list of 2", [](textnorm_regexpC4* r) { r->ruleFirstEntry[1] = 3; }},
      {"rule 1: entry node 0 is not one of its nodes", [](textnorm_regexpC4* r) { r->entryNodes[1] = 0; }},
      {"rule 0: template at 16 is not a terminated string in the string pool",
       [](textnorm_regexpC4* r) { r->ruleTemplate[0] = 16; }},
      {"rule 1: template at 6 is not a terminated string in the string pool",
       [](textnorm_regexpC4* r) { r->stringPool[15] = '!'; }},
      {"rule 1: malformed condition action \"COND|00g1\"", [](textnorm_regexpC4* r) { r->stringPool[13] = 'g'; }},
      {"rule 1: malformed condition action \"COND|000a\"", [](textnorm_regexpC4* r) { r->stringPool[14] = 'a'; }},
      {"rule 1: malformed condition action \"COND|00\"", [](textnorm_regexpC4* r) { r->stringPool[13] = 0; }},
      {"node 1: class 1 of 1 classes", [](textnorm_regexpC4* r) { r->nodeValue[1] = 1; }},
      {"node 2: string at 16 is not a terminated string in the string pool",
       [](textnorm_regexpC4* r) { r->nodeValue[2] = 16; }},
      {"node 0: character at 4 is not a character in the character pool",
       [](textnorm_regexpC4* r) { r->nodeValue[0] = 4; }},
      {"node 0: character at 0 is not a character in the character pool",
       [](textnorm_regexpC4* r) { r->charPool[0] = static_cast<char>(0xC3); }},
      {"node 1: successors 1 to 0 outside the list of 4", [](textnorm_regexpC4* r) { r->nodeFirstSuccessor[2] = 0; }},
      {"node 2: successors 2 to 5 outside the list of 4", [](textnorm_regexpC4* r) { r->nodeFirstSuccessor[3] = 5; }},
      {"node 3: successor 0 belongs to another rule", [](textnorm_regexpC4* r) { r->successors[3] = 0; }},
      {"class 0: members 3 to 2 outside the list of 2", [](textnorm_regexpC4* r) { r->classFirstMember[0] = 3; }},
      {"class member 1: character at 9 is not a character in the character pool",
       [](textnorm_regexpC4* r) { r->members[1] = 9; }},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.reason);
    textnorm_regexpC4* r = referenceRules();
    char reason[160] = "";
    ASSERT_TRUE(textnorm_validateRules(r, reason, sizeof reason)) << reason;
    c.damage(r);
    EXPECT_FALSE(textnorm_validateRules(r, reason, sizeof reason));
    EXPECT_STREQ(reason, c.reason);
    EXPECT_FALSE(textnorm_validateRules(r, nullptr, 0));
    textnorm_destroyRules(r);
  }
  char reason[32];
  EXPECT_FALSE(textnorm_validateRules(nullptr, reason, sizeof reason));
  EXPECT_STREQ(reason, "no rule set");
}

TEST(TextnormValidate, ConditionActionForms) {
  const struct {
    const char* tmpl;
    bool valid;
  } cases[] = {
      {"COND|0001", true}, {"COND&FFFF", true}, {"COND|0001!", true}, {"COND|0001?", false},
      {"COND|0001!!", false}, {"COND", false}, {"CONDITIONAL", false}, {"CON", true}, {"cond|000a", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    textnorm_regexpC4* r = kvrtest::makeRules({{"a", c.tmpl}});
    char reason[160] = "";
    EXPECT_EQ(textnorm_validateRules(r, reason, sizeof reason), c.valid) << reason;
    if (!c.valid) {
      EXPECT_EQ(std::string(reason), std::string("rule 0: malformed condition action \"") + c.tmpl + "\"");
    }
    textnorm_destroyRules(r);
  }
}

TEST(TextnormValidate, EmptyMatchCyclesAreRefused) {
  // 'a' -> begin marker <-> empty string -> accept: a path could grow without reading text.
  RuleGraph loop;
  loop.nodes = {{RuleNode::kChar, "a", false, 0, {1}},
                {RuleNode::kBegin, "", true, 0, {2}},
                {RuleNode::kLiteral, "", false, 0, {1, kAccept}}};
  loop.entries = {0};
  RuleGraph self;  // an end marker that follows itself
  self.nodes = {{RuleNode::kChar, "a", false, 0, {1}}, {RuleNode::kEnd, "", false, 0, {1, kAccept}}};
  self.entries = {0};
  // Cycles through nodes that read a character are fine, as are empty-matching nodes in a row.
  RuleGraph reading;
  reading.nodes = {{RuleNode::kChar, "a", false, 0, {1}},
                   {RuleNode::kBegin, "", true, 0, {2}},
                   {RuleNode::kEnd, "", true, 0, {0, kAccept}}};
  reading.entries = {0};
  const RuleGraph plain = kvrtest::compilePattern("b", nullptr);
  for (const auto& [graphs, reason] :
       std::vector<std::pair<std::vector<RuleGraph>, std::string>>{{{loop}, "rule 0: a cycle of nodes that match nothing"},
                                                                   {{plain, self}, "rule 1: a cycle of nodes that match nothing"},
                                                                   {{reading}, ""}}) {
    textnorm_regexpC4* r = kvrtest::buildRules(graphs);
    char text[160] = "";
    EXPECT_EQ(textnorm_validateRules(r, text, sizeof text), reason.empty());
    EXPECT_EQ(std::string(text), reason);
    textnorm_destroyRules(r);
  }
}

TEST(TextnormValidate, AcceptsEdgeLayouts) {
  // No rules at all; a successor naming a later rule's node (an accept id).
  textnorm_regexpC4* none = kvrtest::buildRules({});
  textnorm_regexpC4* r = kvrtest::makeRules({{"ab", "X"}, {"c", "Y"}});
  r->successors[0] = 2;  // 'a' -> rule 1's node: accepts after 'a'
  char reason[160] = "";
  EXPECT_TRUE(textnorm_validateRules(none, reason, sizeof reason)) << reason;
  EXPECT_TRUE(textnorm_validateRules(r, reason, sizeof reason)) << reason;
  TextnormMatcher* m = textnorm_createMatcher(r);
  char* out = textnorm_apply(kvrtest::heapText("abc"), m, -1, 0, nullptr, nullptr);
  EXPECT_STREQ(out, "XbY");
  DBFree(out);
  textnorm_destroyMatcher(m);
  for (auto* x : {none, r}) textnorm_destroyRules(x);
}

// ---------------------------------------------------------------- rule files

// A rule set stored alone in a container file.
std::string writeRuleFile(kvrSession_t* session, const kvrtest::TempDir& dir, const textnorm_regexpC4* rules) {
  ObjHandle* handle = nullptr;
  EXPECT_EQ(objListStart(session, &handle, "textnorm/regexpC4", rules), 1);
  auto* list = DBNew<ObjListNode>();
  list->handle = handle;
  const std::string path = dir.file("rules.raw");
  EXPECT_EQ(kvrObjWrite(session, list, path.c_str()), 0);
  objListDestroy(session, list);
  return path;
}

TEST(TextnormRuleFile, SmallestRuleSetBytes) {
  // "a" -> "b", worked out by hand: counts, then each array, big-endian.
  textnorm_regexpC4* r = kvrtest::makeRules({{"a", "b"}});
  const std::vector<std::uint8_t> expected = {
      0, 1, 0, 0, 0, 2, 0, 1, 0, 1, 0, 1, 0, 1, 0, 0,  // rules, classes, pools 2 and 1, entries, nodes, successors, members
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                    // extra, first node, first entry, template, condition
      0, 0, 0, 0, 0, 0, 0, 0,                          // entry nodes, node flags, node value, first successor
      0, 1,                                            // successor: accept (end id 1)
      'b', 0, 'a'};                                    // string pool, character pool
  EXPECT_EQ(kvrtest::ruleRecordBody(r), expected);
  textnorm_destroyRules(r);
}

TEST(TextnormRuleFile, RoundTripIsByteExact) {
  kvrtest::TempDir dir;
  kvrSession_t* session = kvrSessionCreate();
  textnorm_regexpC4* rules = kvrtest::makeRules(
      {{"(a[bc])\"de\"", "\\1"}, {"x", "COND|0001!", 0x8003}, {"[^\xC3\xA9]+$", "\\.z"}, {"~^.", "-"}});
  rules->ruleExtra[2] = 0xBEEF;  // kept and copied, though the matcher never reads it
  const std::string path = writeRuleFile(session, dir, rules);
  const std::vector<std::uint8_t> file = kvrtest::readFile(path);
  const std::vector<std::uint8_t> body = kvrtest::ruleRecordBody(rules);
  const std::string name = "textnorm/regexpC4";
  ASSERT_EQ(file.size(), 4 + name.size() + 2 + body.size());
  EXPECT_EQ(getBE32(file.data()), name.size() + 2 + body.size());
  EXPECT_EQ(std::string(file.begin() + 4, file.begin() + 4 + name.size()), name);
  EXPECT_EQ(file[4 + name.size()], 0);
  EXPECT_EQ(file[5 + name.size()], '\n');
  EXPECT_EQ(std::vector<std::uint8_t>(file.begin() + 6 + name.size(), file.end()), body);

  kvrObjList_t* list = kvrObjRead(session, path.c_str());
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->next, nullptr);
  EXPECT_STREQ(list->handle->type->name, "textnorm/regexpC4");
  auto* read = static_cast<textnorm_regexpC4*>(list->handle->record);
  char reason[160] = "";
  EXPECT_TRUE(textnorm_validateRules(read, reason, sizeof reason)) << reason;
  EXPECT_EQ(kvrtest::ruleRecordBody(read), body);
  EXPECT_EQ(read->ruleExtra[2], 0xBEEF);
  auto* copy = static_cast<textnorm_regexpC4*>(Obj_clone(session, &typeEntryOf<textnorm_regexpC4>(), read));
  EXPECT_EQ(kvrtest::ruleRecordBody(copy), body);

  // The rules read back rewrite as the ones written.
  for (const char* text : {"xabde", "abdeabde", "q\xC3\xA9q", ""}) {
    std::string results[2];
    int i = 0;
    for (const textnorm_regexpC4* r : {static_cast<const textnorm_regexpC4*>(rules), static_cast<const textnorm_regexpC4*>(copy)}) {
      TextnormMatcher* m = textnorm_createMatcher(r);
      char* t = textnorm_apply(kvrtest::heapText(text), m, -1, 0x0003, nullptr, nullptr);
      results[i++] = t;
      DBFree(t);
      textnorm_destroyMatcher(m);
    }
    EXPECT_EQ(results[0], results[1]) << text;
  }
  textnorm_destroyRules(copy);
  kvrObjListDestroy(session, list);
  textnorm_destroyRules(rules);
  kvrSessionDestroy(session);
}

// The reference rule set in a file of a fresh directory.
class ReferenceFile : public ::testing::Test {
 protected:
  ~ReferenceFile() override {
    textnorm_destroyRules(rules);
    kvrSessionDestroy(session);
  }
  kvrtest::TempDir dir;
  kvrSession_t* session = kvrSessionCreate();
  textnorm_regexpC4* rules = referenceRules();
  std::vector<std::uint8_t> file = kvrtest::readFile(writeRuleFile(session, dir, rules));
};

TEST_F(ReferenceFile, TruncatedFilesAreRefused) {
  const std::string cut = dir.file("cut.raw");
  for (std::size_t n = 1; n < file.size(); ++n) {
    SCOPED_TRACE(n);
    kvrtest::writeFile(cut, std::vector<std::uint8_t>(file.begin(), file.begin() + n));
    kvrResetLastError(session);
    EXPECT_EQ(kvrObjRead(session, cut.c_str()), nullptr);
    // Fewer than four bytes end the file cleanly before a record; anything
    // longer is a record that lacks bytes.
    EXPECT_STREQ(kvrGetLastError(session), n < 4 ? "" : "objReadFunc failed: Error reading object data: truncated");
  }
}

TEST_F(ReferenceFile, CountsBeyondTheDataAreRefused) {
  // A whole record whose node count promises more array elements than its
  // length holds: the record parser refuses its body.
  const std::size_t header = 4 + std::strlen("textnorm/regexpC4") + 2;
  putBE16(file.data() + header + 10, 0x4000);  // nodeCount
  kvrtest::writeFile(dir.file("big.raw"), file);
  EXPECT_EQ(kvrObjRead(session, dir.file("big.raw").c_str()), nullptr);
  EXPECT_STREQ(kvrGetLastError(session), "objReadFunc failed: Invalid object data for \"textnorm/regexpC4\"");
}

// Damaged record bodies: whatever parses is validated, and whatever passes is
// run over texts, which must neither overrun (sanitizer build) nor hang, and
// must give texts the matcher can address.
void runDamaged(const std::vector<std::uint8_t>& body, int* parsed, int* valid) {
  const TypeEntry* type = &typeEntryOf<textnorm_regexpC4>();
  ByteReader in{body.data(), body.size(), 0};
  auto* r = static_cast<textnorm_regexpC4*>(Obj_read(nullptr, type, nullptr, in));
  if (!r) return;
  ++*parsed;
  char reason[160];
  if (textnorm_validateRules(r, reason, sizeof reason)) {
    ++*valid;
    TextnormMatcher* m = textnorm_createMatcher(r);
    for (const char* text : {"abdexabde", "\xC3\xA9\x80zz", "", "x"}) {
      std::uint16_t* trace = nullptr;
      char* t = textnorm_apply(kvrtest::heapText(text), m, -1, 0xFFFF, &trace, nullptr);
      ASSERT_NE(t, nullptr);
      EXPECT_LE(std::strlen(t), kTextnormMaxTextBytes);
      DBFree(t);
      DBFree(trace);
    }
    textnorm_destroyMatcher(m);
  }
  textnorm_destroyRules(r);
}

TEST(TextnormRuleFile, DamagedBodiesNeverCrash) {
  textnorm_regexpC4* rules = referenceRules();
  const std::vector<std::uint8_t> body = kvrtest::ruleRecordBody(rules);
  textnorm_destroyRules(rules);
  int parsed = 0, valid = 0;
  for (std::size_t n = 0; n < body.size(); ++n)
    runDamaged(std::vector<std::uint8_t>(body.begin(), body.begin() + n), &parsed, &valid);
  EXPECT_EQ(parsed, 0);  // every cut body lacks bytes its counts promise
  for (std::size_t i = 0; i < body.size(); ++i)
    for (std::uint8_t x : {0x01, 0x02, 0x04, 0x80, 0xFF}) {
      std::vector<std::uint8_t> damaged = body;
      damaged[i] ^= x;
      runDamaged(damaged, &parsed, &valid);
    }
  const unsigned seed = 20261230;
  std::mt19937 rng(seed);
  for (int k = 0; k < 2000; ++k) {
    std::vector<std::uint8_t> damaged = body;
    for (int j = 0; j < 3; ++j) damaged[rng() % damaged.size()] = static_cast<std::uint8_t>(rng());
    runDamaged(damaged, &parsed, &valid);
  }
  SCOPED_TRACE(seed);
  EXPECT_GT(valid, 0);    // some damage leaves a usable rule set, which then ran
  EXPECT_GT(parsed, valid);
}

}  // namespace
}  // namespace kvr
