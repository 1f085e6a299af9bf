/*
 * Tests a trie that maps paths of model ids to a minimum and maximum duration. It holds two trees
 * in one node array, chosen by the `right` argument: the roots of tree 0 come first, one per
 * model, then those of tree 1, then inserted nodes. A value of 65535 marks a duration not yet set,
 * which averaging fills from a node's children. Tries are built from a names object, carried over
 * to another one by model name, passed through the record format, and damaged on purpose to
 * exercise the validator.
 */
#include "acoustic/durtrie.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "acoustic/names.h"
#include "core/heap.h"
#include "core/objects.h"
#include "core/registry.h"
#include "support/names_builder.h"
#include "support/random_records.h"

namespace kvr {
namespace {

using Ids = std::vector<std::uint16_t>;

// A model's id is its position in the list, which the retarget test relies on.
nn_descript3* namesWith(const std::vector<std::string>& models) {
  kvrtest::NamesBuilder b;
  for (const std::string& m : models) b.base(m);
  b.phone("p", 0, 10, 20);
  return b.build();
}

nn_descript3* namesOf(int count) {
  std::vector<std::string> models;
  for (int i = 0; i < count; ++i) models.push_back("m" + std::to_string(i));
  return namesWith(models);
}

// Gives a node index or kTrieNotFound. The path starts with the root's own id, so a one-id path
// finds a root.
std::uint32_t find(const nn_durmodel* t, int right, const Ids& ids) {
  return PhoneTrie_find(right, ids.data(), static_cast<std::uint32_t>(ids.size()), t);
}
// Gives 1 on success and 0 when the path is empty or holds an unknown model id.
int insert(nn_durmodel* t, int right, const Ids& ids, std::uint16_t lo, std::uint16_t hi) {
  return PhoneTrie_insert(right, ids.data(), static_cast<std::uint32_t>(ids.size()), lo, hi, t);
}
std::pair<int, int> values(const nn_durmodel* t, std::uint32_t node) {
  return {t->nodes[node].minDur, t->nodes[node].maxDur};
}
bool valid(const nn_durmodel* t, std::string* why = nullptr) {
  char reason[128] = "";
  const bool ok = PhoneTrie_validate(t, reason, sizeof reason);
  if (why) *why = reason;
  return ok;
}

// With 3 models, tree 0 has its roots at 0 to 2 and tree 1 at 3 to 5, so model 2 of tree 1 is node
// 3 + 2 = 5.
TEST(PhoneTrie, CreateMakesTwoUnsetRootsPerModel) {
  nn_descript3* names = namesOf(3);
  nn_durmodel* t = PhoneTrie_create(names);
  EXPECT_EQ(t->signature, Descript3_crc(names));
  EXPECT_EQ(t->nModels, 3);
  ASSERT_EQ(t->nodeCount, 6u);
  for (std::uint32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(t->nodes[i].id, i % 3);
    EXPECT_EQ(values(t, i), std::make_pair(65535, 65535));
    EXPECT_EQ(t->nodes[i].nChildren, 0);
  }
  EXPECT_EQ(find(t, 1, {2}), 5u);
  EXPECT_EQ(find(t, 0, {2}), 2u);
  EXPECT_EQ(find(t, 0, {3}), kTrieNotFound);
  EXPECT_EQ(PhoneTrie_find(0, nullptr, 0, t), kTrieNotFound);
  EXPECT_TRUE(valid(t));
  EXPECT_EQ(PhoneTrie_create(nullptr), nullptr);
  PhoneTrie_destroy(t);
  PhoneTrie_destroy(nullptr);
  Descript3_destroy(names);
}

// Inserting an existing path overwrites its values in place and keeps the node index.
TEST(PhoneTrie, FindTakesOnlyExactCompletePaths) {
  nn_descript3* names = namesOf(5);
  nn_durmodel* t = PhoneTrie_create(names);
  ASSERT_EQ(insert(t, 0, {1, 2}, 30, 90), 1);
  const std::uint32_t node = find(t, 0, {1, 2});
  ASSERT_NE(node, kTrieNotFound);
  EXPECT_EQ(values(t, node), std::make_pair(30, 90));
  EXPECT_EQ(find(t, 0, {1, 2, 3}), kTrieNotFound);
  EXPECT_EQ(find(t, 1, {1, 2}), kTrieNotFound);  // the other tree
  EXPECT_EQ(find(t, 0, {1, 3}), kTrieNotFound);
  EXPECT_EQ(insert(t, 0, {1, 2}, 31, 91), 1);  // overwrites
  EXPECT_EQ(find(t, 0, {1, 2}), node);
  EXPECT_EQ(values(t, node), std::make_pair(31, 91));
  EXPECT_EQ(insert(t, 1, {4}, 7, 8), 1);
  // Node 9 is the root of model 4 in tree 1: 5 + 4. Inserting a one-id path sets a root.
  EXPECT_EQ(values(t, 9), std::make_pair(7, 8));
  PhoneTrie_destroy(t);
  Descript3_destroy(names);
}

// Children are ordered by model id, not by age. The inserts create c, a, b as nodes 10, 11, 12,
// and the child list must read 11, 12, 10.
TEST(PhoneTrie, InsertKeepsChildrenSortedAndRefusesUnknownModels) {
  nn_descript3* names = namesOf(5);
  nn_durmodel* t = PhoneTrie_create(names);
  const std::uint16_t m = 0, a = 1, b = 2, c = 3;
  insert(t, 0, {m, c}, 1, 1);
  insert(t, 0, {m, a}, 2, 2);
  insert(t, 0, {m, b}, 3, 3);
  // Bound after the three inserts and not used past the next one, since an insert may grow the
  // node array and move it.
  const nn_durmodele& root = t->nodes[m];
  ASSERT_EQ(root.nChildren, 3);
  EXPECT_EQ(t->nodes[root.children[0]].id, a);
  EXPECT_EQ(t->nodes[root.children[1]].id, b);
  EXPECT_EQ(t->nodes[root.children[2]].id, c);

  const std::uint32_t before = t->nodeCount;
  EXPECT_EQ(insert(t, 0, {5}, 1, 1), 0);
  // A failed insert is not rolled back: node [m, 4] remains, without values, and the trie is still
  // valid.
  EXPECT_EQ(insert(t, 0, {m, 4, 5}, 1, 1), 0);  // [m, 4] made before the bad id stays
  EXPECT_EQ(t->nodeCount, before + 1);
  EXPECT_NE(find(t, 0, {m, 4}), kTrieNotFound);
  EXPECT_EQ(PhoneTrie_insert(0, nullptr, 0, 1, 1, t), 0);
  EXPECT_TRUE(valid(t));
  PhoneTrie_destroy(t);
  Descript3_destroy(names);
}

TEST(PhoneTrie, ChildStepsOneLevelFromAnyNode) {
  nn_descript3* names = namesOf(4);
  nn_durmodel* t = PhoneTrie_create(names);
  insert(t, 1, {2, 1, 3}, 7, 8);
  const std::uint32_t root = find(t, 1, {2});
  EXPECT_EQ(PhoneTrie_child(t, root, 1), find(t, 1, {2, 1}));
  EXPECT_EQ(PhoneTrie_child(t, find(t, 1, {2, 1}), 3), find(t, 1, {2, 1, 3}));
  EXPECT_EQ(PhoneTrie_child(t, root, 3), kTrieNotFound);
  EXPECT_EQ(PhoneTrie_child(t, find(t, 0, {2}), 1), kTrieNotFound);  // the left tree has no such path
  EXPECT_EQ(PhoneTrie_child(t, t->nodeCount, 1), kTrieNotFound);
  EXPECT_EQ(PhoneTrie_child(nullptr, 0, 1), kTrieNotFound);
  PhoneTrie_destroy(t);
  Descript3_destroy(names);
}

// Averaging works from the leaves up and truncates: (2 + 4) / 2 = 3 and (10 + 13) / 2 = 11. A node
// without children stays unset.
TEST(PhoneTrie, AveragesFillUnsetInnerNodesWithoutWrapping) {
  nn_descript3* names = namesOf(4);
  nn_durmodel* t = PhoneTrie_create(names);
  insert(t, 1, {0, 1, 2}, 2, 10);
  insert(t, 1, {0, 1, 3}, 4, 13);
  const std::uint32_t inner = find(t, 1, {0, 1});
  EXPECT_EQ(values(t, inner), std::make_pair(65535, 65535));
  insert(t, 0, {2, 3}, 50, 60);
  insert(t, 0, {2}, 1, 2);  // a set node keeps its values
  PhoneTrie_fillAllAverages(t);
  EXPECT_EQ(values(t, inner), std::make_pair(3, 11));
  // Node 4 is the root of model 0 in tree 1. It can be filled only after its child has been.
  EXPECT_EQ(values(t, 4), std::make_pair(3, 11));  // the root above it: one child
  EXPECT_EQ(values(t, 2), std::make_pair(1, 2));
  EXPECT_EQ(values(t, 0), std::make_pair(65535, 65535));  // no children
  PhoneTrie_destroy(t);
  Descript3_destroy(names);

  // An unset child counts as 65535: (65535 + 1) / 2.
  nn_descript3* two = namesOf(3);
  t = PhoneTrie_create(two);
  insert(t, 0, {0, 1, 2}, 1, 1);
  insert(t, 0, {0, 2}, 1, 1);
  PhoneTrie_fillAverages(t, find(t, 0, {0, 1}));
  EXPECT_EQ(values(t, find(t, 0, {0, 1})), std::make_pair(1, 1));
  EXPECT_EQ(values(t, 0), std::make_pair(65535, 65535));  // only the subtree given
  PhoneTrie_fillAverages(t, 0);
  EXPECT_EQ(values(t, 0), std::make_pair(1, 1));
  PhoneTrie_fillAverages(t, t->nodeCount);  // out of range: nothing
  PhoneTrie_destroy(t);
  Descript3_destroy(two);

  nn_descript3* many = namesOf(1001);
  t = PhoneTrie_create(many);
  // The sums reach 1000 * 60000 = 60 million, far beyond 16 bits, so the averaging must add in a
  // wider type.
  for (std::uint16_t c = 1; c <= 1000; ++c) insert(t, 0, {0, c}, 100, 60000);
  PhoneTrie_fillAllAverages(t);
  EXPECT_EQ(values(t, 0), std::make_pair(100, 60000));
  PhoneTrie_destroy(t);
  Descript3_destroy(many);
}

// Ids are translated through the names: a 0 to 3, b 1 to 2, d 3 to 0. Model c has no counterpart,
// so a path that contains it is dropped from that point on.
TEST(PhoneTrie, RetargetKeepsPathsOfModelsFoundByName) {
  nn_descript3* oldNames = namesWith({"a", "b", "c", "d"});
  nn_descript3* newNames = namesWith({"d", "x", "b", "a"});  // no "c"
  nn_durmodel* t = PhoneTrie_create(oldNames);
  insert(t, 0, {0, 1}, 10, 20);     // a<b   -> 3<2
  insert(t, 0, {0, 2, 1}, 11, 21);  // a<c<b : c is gone, with its subtree
  insert(t, 1, {3, 0, 1}, 12, 22);  // d>a>b -> 0>3>2
  insert(t, 1, {2, 0}, 13, 23);     // c>a  : c is gone
  insert(t, 0, {1}, 14, 24);        // b    -> 2
  nn_durmodel* r = PhoneTrie_retarget(t, oldNames, newNames);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->signature, Descript3_crc(newNames));
  EXPECT_TRUE(valid(r));
  EXPECT_EQ(values(r, find(r, 0, {3, 2})), std::make_pair(10, 20));
  EXPECT_EQ(find(r, 0, {3, 2, 2}), kTrieNotFound);
  EXPECT_EQ(r->nodes[3].nChildren, 1);  // a's left tree holds only "b" now
  EXPECT_EQ(values(r, find(r, 1, {0, 3, 2})), std::make_pair(12, 22));
  // The source node for d>a had no values of its own, so retargeting must run the averaging as
  // well.
  EXPECT_EQ(values(r, find(r, 1, {0, 3})), std::make_pair(12, 22));  // averaged from its one child
  EXPECT_EQ(values(r, 2), std::make_pair(14, 24));
  EXPECT_EQ(values(r, 1), std::make_pair(65535, 65535));  // "x" has no counterpart
  // Eight roots plus the nodes for a<b, d>a and d>a>b.
  EXPECT_EQ(r->nodeCount, 8u + 3u);
  // The source is untouched and the wrong names object is refused.
  EXPECT_NE(find(t, 0, {0, 2, 1}), kTrieNotFound);
  // The trie carries the checksum of oldNames, so another names object passed as the source is
  // recognised and refused.
  EXPECT_EQ(PhoneTrie_retarget(t, newNames, newNames), nullptr);
  PhoneTrie_destroy(r);
  PhoneTrie_destroy(t);
  Descript3_destroy(oldNames);
  Descript3_destroy(newNames);
}

TEST(PhoneTrie, SurvivesTheRecordRoundTrip) {
  kvrSession_t* s = kvrSessionCreate();
  nn_descript3* names = namesOf(6);
  nn_durmodel* t = PhoneTrie_create(names);
  // Paths repeat after 30 steps, so later values overwrite earlier ones. Path {3, 3, 2} in tree 1
  // comes from i = 27 and holds 27 and 127.
  for (std::uint16_t i = 0; i < 40; ++i) insert(t, i % 2, {static_cast<std::uint16_t>(i % 6), static_cast<std::uint16_t>((i * 7) % 6), static_cast<std::uint16_t>(i % 5)}, i, 100 + i);
  const auto bytes = kvrtest::serialise(s, &typeEntryOf<nn_durmodel>(), t);
  ByteReader rd{bytes.data(), bytes.size(), 0};
  auto* back = static_cast<nn_durmodel*>(Obj_read(s, &typeEntryOf<nn_durmodel>(), nullptr, rd));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->nodeCount, t->nodeCount);
  EXPECT_TRUE(valid(back));
  EXPECT_EQ(values(back, find(back, 1, {3, 3, 2})), values(t, find(t, 1, {3, 3, 2})));
  insert(back, 0, {5, 5, 5, 5}, 1, 2);  // grows an array the reader sized exactly
  EXPECT_TRUE(valid(back));
  PhoneTrie_destroy(back);
  PhoneTrie_destroy(t);
  Descript3_destroy(names);
  kvrSessionDestroy(s);
}

// One model, nodes 0 and 1 the roots, a chain of `depth` nodes under the left root.
nn_durmodel* chain(std::uint32_t depth) {
  nn_descript3* names = namesOf(1);
  nn_durmodel* t = PhoneTrie_create(names);
  // The trie keeps what it needs from the names, so they can be released at once.
  Descript3_destroy(names);
  // One model id may repeat along a path. depth + 1 zeros are the root followed by depth new
  // nodes.
  std::vector<std::uint16_t> ids(depth + 1, 0);
  insert(t, 0, ids, 5, 9);
  return t;
}

// A recursive walk would need a stack frame for each of 200000 levels. Validation, averaging,
// retargeting and destruction all have to pass over this chain.
TEST(PhoneTrie, DeepTriesAreWalkedWithoutRecursion) {
  nn_durmodel* t = chain(200000);
  ASSERT_EQ(t->nodeCount, 200002u);
  EXPECT_TRUE(valid(t));
  PhoneTrie_fillAllAverages(t);
  // The leaf's values climb unchanged, as each node averages a single child.
  EXPECT_EQ(values(t, 0), std::make_pair(5, 9));
  // A new names object with the same content has the same checksum, so the trie accepts it as its
  // source.
  nn_descript3* names = namesOf(1);
  nn_durmodel* r = PhoneTrie_retarget(t, names, names);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->nodeCount, t->nodeCount);
  PhoneTrie_destroy(r);
  PhoneTrie_destroy(t);
  Descript3_destroy(names);
}

// Replaces a node's children with the given list.
void setChildren(nn_durmodele& n, std::vector<std::uint32_t> c) {
  DBFreeAndNull(n.children);
  n.nChildren = static_cast<std::uint16_t>(c.size());
  if (!c.empty()) {
    n.children = DBAllocArray<std::uint32_t>(c.size());
    for (std::size_t i = 0; i < c.size(); ++i) n.children[i] = c[i];
  }
}

TEST(PhoneTrie, ValidatorRefusesEachBrokenRule) {
  // Three models (roots 0..5): node 6 (id 1) and node 8 (id 2) under root 0, node 7 (id 0) under node 6.
  auto make = [] {
    nn_descript3* names = namesOf(3);
    nn_durmodel* t = PhoneTrie_create(names);
    Descript3_destroy(names);
    // Creates node 6, then node 7 below it; the next insert adds node 8.
    insert(t, 0, {0, 1, 0}, 1, 2);
    insert(t, 0, {0, 2}, 1, 2);
    return t;
  };
  struct Case {
    const char* what;
    std::function<void(nn_durmodel*)> breakIt;
  };
  // Each case breaks one rule on a fresh trie. Claiming 5 models asks for 10 roots when there are
  // 9 nodes. In the cycle, nodes 6 and 7 have just each other as parent, so counting parents is
  // not enough: the validator must also notice that no root reaches them.
  const std::vector<Case> cases = {
      {"fewer nodes than roots", [](nn_durmodel* t) { t->nModels = 5; }},
      {"a model past the models", [](nn_durmodel* t) { t->nodes[7].id = 3; }},
      {"a child index past the nodes", [](nn_durmodel* t) { setChildren(t->nodes[6], {9}); }},
      {"a root as child", [](nn_durmodel* t) { setChildren(t->nodes[6], {2}); }},
      {"children out of order", [](nn_durmodel* t) { setChildren(t->nodes[0], {8, 6}); }},
      {"two children with one id", [](nn_durmodel* t) { t->nodes[8].id = 1; }},
      {"a node with two parents", [](nn_durmodel* t) { setChildren(t->nodes[8], {7}); }},
      {"a cycle", [](nn_durmodel* t) { setChildren(t->nodes[0], {8}); setChildren(t->nodes[7], {6}); }},
      {"a self-loop", [](nn_durmodel* t) { setChildren(t->nodes[0], {8}); setChildren(t->nodes[6], {6}); }},
      {"children missing", [](nn_durmodel* t) { DBFreeAndNull(t->nodes[6].children); }},
  };
  nn_durmodel* good = make();
  std::string why;
  EXPECT_TRUE(valid(good, &why)) << why;
  PhoneTrie_destroy(good);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nn_durmodel* t = make();
    c.breakIt(t);
    EXPECT_FALSE(valid(t, &why));
    EXPECT_FALSE(why.empty());
    // The last case leaves a count of 1 with no list. Clearing the count makes the two agree again
    // before the trie is destroyed.
    if (!t->nodes[6].children) t->nodes[6].nChildren = 0;
    PhoneTrie_destroy(t);
  }
  EXPECT_FALSE(valid(nullptr));
}

// Single-byte changes of a serialised trie: refused, unparsable, or safe to walk.
TEST(PhoneTrie, CorruptedRecordsAreRefusedOrSafe) {
  // The names outlive the source trie because retargeting needs them for each variant.
  kvrSession_t* s = kvrSessionCreate();
  nn_descript3* names = namesOf(3);
  nn_durmodel* t = PhoneTrie_create(names);
  insert(t, 0, {0, 1, 2}, 1, 2);
  insert(t, 0, {0, 2}, 3, 4);
  insert(t, 1, {1, 0}, 5, 6);
  const auto good = kvrtest::serialise(s, &typeEntryOf<nn_durmodel>(), t);
  PhoneTrie_destroy(t);
  int refused = 0;
  for (std::size_t pos = 0; pos < good.size(); ++pos)
    for (std::uint8_t flip : {0x01, 0x04, 0x80}) {
      auto b = good;
      b[pos] ^= flip;
      ByteReader rd{b.data(), b.size(), 0};
      auto* m = static_cast<nn_durmodel*>(Obj_read(s, &typeEntryOf<nn_durmodel>(), nullptr, rd));
      // A null result means the reader gave up, so there is nothing to validate or free.
      if (!m) continue;
      if (!valid(m)) {
        ++refused;
      } else {
        // Accepted variants go through lookup, averaging and retargeting. The id 3 lies past the
        // three models, so lookups from an unknown root are included.
        for (std::uint16_t a = 0; a < 4; ++a) find(m, a % 2, {a, 1, 2});
        PhoneTrie_fillAllAverages(m);
        // Retargeting returns null if the change hit the stored checksum, and destroy accepts
        // that.
        PhoneTrie_destroy(PhoneTrie_retarget(m, names, names));
      }
      PhoneTrie_destroy(m);
    }
  // Keeps the test from passing on nothing: if the reader stopped every variant, the validator
  // would never have been tried.
  EXPECT_GT(refused, 10);
  Descript3_destroy(names);
  kvrSessionDestroy(s);
}

}  // namespace
}  // namespace kvr
