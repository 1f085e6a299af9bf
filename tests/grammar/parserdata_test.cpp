/*
 * Builds small word graphs and widorder lists by hand, or compiles a grammar for them, and checks
 * how parserData_create joins the two into a table from node to list position. The id of a node is
 * the part of its name after the first %, or the whole name. The later tests feed node sequences
 * through that table with parserData_makeResult and parserData_mapIds. A list passed to
 * parserData_create is given away even when the call fails, so the tests release just the record
 * and the list search. Live block counts taken around the failing calls show that nothing is left
 * behind.
 */
#include "grammar/parserdata.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/heap.h"
#include "core/objects.h"
#include "grammar/compile.h"
#include "grammar/graph.h"
#include "kvr.h"
#include "platform/platform.h"
#include "support/graph_support.h"

namespace kvr {
namespace {

// A list search whose word graph has one node per name (names may repeat;
// each node gets a pool entry of its own).
usearch_lsearchC16_2* listSearch(const std::vector<std::string>& nodeNames) {
  auto* s = DBNew<usearch_lsearchC16_2>();
  s->wordGraphCount = 1;
  s->wordGraph = DBNew<usearch_wordgraph16_1>();
  usearch_wordgraph16_1& wg = *s->wordGraph;
  const auto n = static_cast<std::uint16_t>(nodeNames.size());
  wg.nodeCount = n;
  wg.nameCount = n;
  std::string pool;
  // An empty name list allocates no arrays and no pool, which is the "no nodes" case of the
  // mapping test.
  if (n) {
    wg.nodeNameIndex = DBAllocArray<std::uint16_t>(n);
    wg.nameOffsets = DBAllocArray<std::uint16_t>(n);
  }
  for (std::uint16_t k = 0; k < n; ++k) {
    // Node k gets name index n - 1 - k, so a reader that used the node number directly as a name
    // index would pick the wrong name. With {"a", "end"}, node 0 has index 1, and nameOffsets[1]
    // is 0, where "a" begins; node 1 has index 0 and offset 2.
    wg.nodeNameIndex[k] = static_cast<std::uint16_t>(n - 1 - k);  // names stored in reverse
    wg.nameOffsets[n - 1 - k] = static_cast<std::uint16_t>(pool.size());
    pool += nodeNames[k];
    pool.push_back('\0');
  }
  // Sizes and offsets are 16 bits wide, so the names with their terminators must stay below 65536
  // bytes or the cast wraps.
  wg.namePoolSize = static_cast<std::uint16_t>(pool.size());
  if (!pool.empty()) {
    wg.namePool = static_cast<char*>(DBMalloc(pool.size()));
    std::memcpy(wg.namePool, pool.data(), pool.size());
  }
  return s;
}

// A widorder list as the grammar compiler builds it.
WidorderList* widorder(const std::vector<std::string>& names) {
  auto* w = DBNew<WidorderList>();
  std::string text;
  w->count = static_cast<std::uint16_t>(names.size());
  // An empty list is a single block, the struct alone; otherwise there are three. The failure test
  // relies on these numbers when it counts released blocks.
  w->offsets = names.empty() ? nullptr : DBAllocArray<std::uint16_t>(names.size());
  for (std::size_t j = 0; j < names.size(); ++j) {
    // Each offset is taken before its name is appended: {"b", "a"} gives offsets 0 and 2 and a
    // charCount of 4.
    w->offsets[j] = static_cast<std::uint16_t>(text.size());
    text += names[j];
    text.push_back('\0');
  }
  w->charCount = static_cast<std::uint16_t>(text.size());
  if (!text.empty()) {
    w->chars = static_cast<char*>(DBMalloc(text.size()));
    std::memcpy(w->chars, text.data(), text.size());
  }
  return w;
}

// Declared first in a test so that it is destroyed last: Obj_delete needs the session to release a
// list search. The destructor also runs when an ASSERT leaves the test early.
struct Session {
  kvrSession_t* s = kvrSessionCreate();
  ~Session() { kvrSessionDestroy(s); }
};

// nodeCount here counts mapped nodes, one fewer than the word graph has. When it is 0 the range is
// empty and nothing is read.
std::vector<std::uint16_t> positions(const usearch_parserC16_0* r) {
  return std::vector<std::uint16_t>(r->nodePositions, r->nodePositions + r->nodeCount);
}

// In the first case the list {"2", "1"} puts id 2 at position 0 and id 1 at position 1, so a%1,
// b%2 and c%1 map to 1, 0, 1 and "end" gets no entry. Two adjacent % signs act as one separator,
// while a later % belongs to the id, as in b%c.
TEST(ParserDataCreate, MapsEachNodeButTheLastToTheFirstPositionOfItsRightSideId) {
  struct Case {
    const char* what;
    std::vector<std::string> nodes, list;
    std::vector<std::uint16_t> want;
  } cases[] = {
      {"ids after %", {"a%1", "b%2", "c%1", "end"}, {"2", "1"}, {1, 0, 1}},
      {"x%%y and x%y both give y", {"x%%y", "x%y", "y", "last"}, {"y"}, {0, 0, 0}},
      {"a name without % is its own id", {"abc", "d%abc", "zz"}, {"abc"}, {0, 0}},
      {"only the first % counts", {"a%b%c", "e"}, {"b%c"}, {0}},
      {"one node: nothing mapped, empty list", {"only"}, {}, {}},
      {"no nodes: nothing mapped", {}, {}, {}},
  };
  Session session;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    usearch_lsearchC16_2* s = listSearch(c.nodes);
    ErrorStatus status{};
    // A stale value, so that the 0 expected below proves a successful call resets the code.
    status.code = 99;
    usearch_parserC16_0* r = parserData_create(s, widorder(c.list), &status);
    ASSERT_NE(r, nullptr) << status.text;
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(r->idCount, c.list.size());
    EXPECT_EQ(positions(r), c.want);
    for (std::size_t j = 0; j < c.list.size(); ++j) EXPECT_STREQ(r->text + r->offsets[j], c.list[j].c_str());
    parserData_free(r);
    Obj_delete(session.s, s);
  }
}

// Two kinds of mismatch are reported: a node id absent from the list, and a list entry no mapped
// node uses. The absent id wins when both apply: with x%%y against {"%y"}, y is unlisted and %y is
// unused, and the message names y. Among several unused entries the first is named: of 1, 2, 3, 4
// with 1 and 3 used, it is 2. Lookup stops at the first match, so the second q in {"q", "q"} stays
// unused.
TEST(ParserDataCreate, FailuresNameTheIdAndLeaveNothingBehind) {
  struct Case {
    const char* what;
    std::vector<std::string> nodes, list;
    const char* text;
  } cases[] = {
      {"id missing from the list", {"a%1", "b%9", "end"}, {"1"}, "Right side word id '9' is not specified in widorder"},
      {"empty list", {"a", "end"}, {}, "Right side word id 'a' is not specified in widorder"},
      {"x%%y is y, not %y", {"x%%y", "end"}, {"%y"}, "Right side word id 'y' is not specified in widorder"},
      {"first unused id", {"a%1", "b%3", "end"}, {"1", "2", "3", "4"}, "Right side word id '2' is not used in grammar"},
      {"a repeated name's later position is unused", {"a%q", "end"}, {"q", "q"},
       "Right side word id 'q' is not used in grammar"},
      {"the last node does not count as a use", {"a%1", "b%2"}, {"1", "2"},
       "Right side word id '2' is not used in grammar"},
  };
  Session session;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    usearch_lsearchC16_2* s = listSearch(c.nodes);
    WidorderList* list = widorder(c.list);
    // Counted after the list is built, so the failing call must bring the number below this one by
    // exactly the blocks of the list.
    const std::int64_t before = plat_allocStats().liveBlocks;
    ErrorStatus status{};
    EXPECT_EQ(parserData_create(s, list, &status), nullptr);
    // The list (struct, offsets and text, or the struct alone when empty) is gone.
    const std::int64_t listBlocks = 1 + (c.list.empty() ? 0 : 2);
    EXPECT_EQ(plat_allocStats().liveBlocks, before - listBlocks);
    EXPECT_EQ(status.code, kStatusWordOrder);
    EXPECT_STREQ(status.text, c.text);
    Obj_delete(session.s, s);
  }
}

TEST(ParserDataCreate, MissingOrBrokenInputsAreRefused) {
  Session session;
  ErrorStatus status{};
  // This count precedes everything the test allocates. The lists built inside the calls have no
  // other owner, so the equality at the end holds only if each refusal released its list.
  const std::int64_t before = plat_allocStats().liveBlocks;
  EXPECT_EQ(parserData_create(nullptr, widorder({"a"}), &status), nullptr);
  EXPECT_EQ(status.code, kStatusWordOrder);
  EXPECT_STREQ(status.text, "No parser data structure given");
  usearch_lsearchC16_2* s = listSearch({"a", "end"});
  status = {};
  EXPECT_EQ(parserData_create(s, nullptr, &status), nullptr);
  EXPECT_STREQ(status.text, "No parser data structure given");
  // A search without a word graph is refused with the same text as a null one. It owns no further
  // blocks, so DBFree is enough to release it.
  auto* noGraph = DBNew<usearch_lsearchC16_2>();
  EXPECT_EQ(parserData_create(noGraph, widorder({"a"}), &status), nullptr);
  EXPECT_STREQ(status.text, "No parser data structure given");
  DBFree(noGraph);

  // Indices read from a list search are checked: a name index past the
  // names, an offset past the pool, a name not ended inside the pool.
  struct Break {
    // For {"a", "end"} the valid name indices are 0 and 1 and the pool holds 6 bytes, so index 7
    // and offset 500 both fall outside. A pool size of 1 covers the letter of "a" but not its
    // terminator.
    const char* what;
    void (*apply)(usearch_wordgraph16_1&);
  } breaks[] = {
      {"name index", [](usearch_wordgraph16_1& wg) { wg.nodeNameIndex[0] = 7; }},
      {"name offset", [](usearch_wordgraph16_1& wg) { wg.nameOffsets[wg.nodeNameIndex[0]] = 500; }},
      {"unterminated name", [](usearch_wordgraph16_1& wg) { wg.namePoolSize = 1; }},
  };
  for (const Break& b : breaks) {
    SCOPED_TRACE(b.what);
    usearch_lsearchC16_2* broken = listSearch({"a", "end"});
    b.apply(*broken->wordGraph);
    status = {};
    EXPECT_EQ(parserData_create(broken, widorder({"a"}), &status), nullptr);
    EXPECT_EQ(status.code, kStatusWordOrder);
    EXPECT_STREQ(status.text, "Word graph names lie outside its name pool");
    broken->wordGraph->namePoolSize = 6;  // the real size again, for the release
    Obj_delete(session.s, broken);
  }
  // A list whose offsets leave its text.
  WidorderList* list = widorder({"a"});
  // The text of {"a"} is 2 bytes long, so offset 9 points past it. The word graph is sound here,
  // which leaves the list as the cause of the refusal.
  list->offsets[0] = 9;
  EXPECT_EQ(parserData_create(s, list, &status), nullptr);
  EXPECT_STREQ(status.text, "Widorder list names lie outside its text");
  Obj_delete(session.s, s);
  EXPECT_EQ(plat_allocStats().liveBlocks, before);
}

// The record is a registered type: its serialised form, hand-computed.
TEST(ParserDataCreate, RecordSerialisesInFieldOrder) {
  Session session;
  usearch_lsearchC16_2* s = listSearch({"p%a", "q%b", "end"});
  ErrorStatus status{};
  usearch_parserC16_0* r = parserData_create(s, widorder({"b", "a"}), &status);
  ASSERT_NE(r, nullptr) << status.text;
  // Numbers are written as two bytes, high byte first, with no padding: 6 bytes of counts, 4 of
  // positions, 4 of offsets and 4 of text make 18.
  const std::vector<std::uint8_t> want = {0x00, 0x02, 0x00, 0x02, 0x00, 0x04,  // nodes, ids, text bytes
                                          0x00, 0x01, 0x00, 0x00,              // positions: a -> 1, b -> 0
                                          0x00, 0x00, 0x00, 0x02,              // name offsets
                                          'b',  0x00, 'a',  0x00};
  std::uint64_t size = 0;
  // The size is asked for first because the write goes into a buffer of fixed length. Checking it
  // against the expected length stops the test before a write that would not fit.
  ASSERT_EQ(Obj_size(session.s, &typeEntryOf<usearch_parserC16_0>(), r, &size), 0);
  ASSERT_EQ(size, want.size());
  std::vector<std::uint8_t> bytes(want.size());
  ByteWriter out{bytes.data(), bytes.size(), 0};
  ASSERT_EQ(Obj_write(session.s, &typeEntryOf<usearch_parserC16_0>(), r, out), 0);
  EXPECT_EQ(bytes, want);
  parserData_free(r);
  Obj_delete(session.s, s);
}

// ---------------------------------------------------------------- results

struct ResultDeleter {
  void operator()(ParserWordResult* r) const { parserWordResult_free(r); }
};
using ResultPtr = std::unique_ptr<ParserWordResult, ResultDeleter>;

// The words of a compiled grammar, in node order.
std::vector<std::string> grammarWords(const char* text, WidorderList** list) {
  // The caller becomes owner of the list stored through the pointer. The words are copied into
  // strings, so they stay valid after the graph is destroyed. A function that returns a value
  // cannot use ASSERT, which is why the loop tests g itself.
  ErrorStatus status{};
  usearch_graph5* g = compileGrammar(text, 0, list, nullptr, &status);
  EXPECT_NE(g, nullptr) << status.text;
  std::vector<std::string> words;
  for (std::uint32_t k = 0; g && k < g->nodeCount; ++k)
    if (g->nodes[k].flags & kNodeNamed) words.push_back(kvrtest::nameOf(g, k));
  graph_destroy(g);
  return words;
}

// A grammar's own widorder list over a word graph of the grammar's words (plus
// the closing node a list search's word graph ends with): a word without an id
// of its own needs its whole name in the list.
TEST(ParserDataCreate, GrammarWordWithoutIdMustBeListedByName) {
  Session session;
  WidorderList* list = nullptr;
  std::vector<std::string> words = grammarWords("g = call (home%h | office%o); widorder: o h;", &list);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(words.size(), 3u);
  // The last node is never mapped, so without this closing entry the last word of the grammar
  // would drop out of the check.
  words.push_back("</s>");
  usearch_lsearchC16_2* s = listSearch(words);
  ErrorStatus status{};
  EXPECT_EQ(parserData_create(s, list, &status), nullptr);
  EXPECT_STREQ(status.text, "Right side word id 'call' is not specified in widorder");
  Obj_delete(session.s, s);
}

TEST(ParserDataMakeResult, NodeSequencesBecomePositionsWithNamesAndCarriedValues) {
  Session session;
  ErrorStatus status{};
  WidorderList* list = nullptr;
  std::vector<std::string> words = grammarWords("g = call%c (home%h | office%o) [now%n]; widorder: o h n c;", &list);
  ASSERT_EQ(words.size(), 4u);
  // The compiler decides the node order, so each word is looked up by its full name instead of
  // assuming that nodes follow the grammar text.
  std::vector<std::uint16_t> nodeOf(4);  // node of call, home, office, now
  const char* order[] = {"call%c", "home%h", "office%o", "now%n"};
  for (std::size_t k = 0; k < words.size(); ++k)
    for (int i = 0; i < 4; ++i)
      if (words[k] == order[i]) nodeOf[i] = static_cast<std::uint16_t>(k);
  words.push_back("</s>");
  usearch_lsearchC16_2* s = listSearch(words);
  usearch_parserC16_0* r = parserData_create(s, list, &status);
  ASSERT_NE(r, nullptr) << status.text;

  // "call office now": positions 3, 0, 2.
  std::uint16_t ids[] = {nodeOf[0], nodeOf[2], nodeOf[3]};
  std::uint16_t a[] = {1, 2, 3}, b[] = {4, 5, 6};
  // These values exceed 65535, so narrowing them to 16 bits on the way would show up in the
  // comparison.
  std::uint32_t c[] = {70000, 80000, 90000};
  // On input ids holds word graph nodes; in the result the same field holds list positions. The
  // arrays here live on the stack, so the result needs arrays of its own that
  // parserWordResult_free can release.
  ParserWordResult source{3, 42, a, b, c, nullptr, ids, nullptr};
  ResultPtr result(parserData_makeResult(r, &source));
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->count, 3u);
  EXPECT_EQ(result->carried, 42u);
  EXPECT_EQ(std::vector<std::uint16_t>(result->ids, result->ids + 3), (std::vector<std::uint16_t>{3, 0, 2}));
  EXPECT_STREQ(result->names[0], "c");
  EXPECT_STREQ(result->names[1], "o");
  EXPECT_STREQ(result->names[2], "n");
  EXPECT_EQ(std::vector<std::uint16_t>(result->carriedA, result->carriedA + 3), (std::vector<std::uint16_t>{1, 2, 3}));
  EXPECT_EQ(std::vector<std::uint16_t>(result->carriedB, result->carriedB + 3), (std::vector<std::uint16_t>{4, 5, 6}));
  EXPECT_EQ(std::vector<std::uint32_t>(result->carriedC, result->carriedC + 3),
            (std::vector<std::uint32_t>{70000, 80000, 90000}));
  EXPECT_NE(result->carriedA, a);
  EXPECT_EQ(result->unused, nullptr);

  // An empty sequence gives an empty result.
  ParserWordResult none{0, 7, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  ResultPtr empty(parserData_makeResult(r, &none));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->count, 0u);
  EXPECT_EQ(empty->ids, nullptr);

  // Node ids that are no mapped node (the closing node, past the graph) are refused.
  const std::int64_t before = plat_allocStats().liveBlocks;
  // Four words are mapped as nodes 0 to 3, so 4 is the closing node and the first value out of
  // range.
  for (std::uint16_t bad : {std::uint16_t{4}, std::uint16_t{60000}}) {
    // The bad id sits in the middle, behind one that maps correctly, so the refusal comes with the
    // work partly done and the block count checks the cleanup.
    ids[1] = bad;
    EXPECT_EQ(parserData_makeResult(r, &source), nullptr) << bad;
    // Starts out non-null so that the check below proves a failed mapping clears the output
    // pointer.
    std::uint16_t* out = ids;
    ParserWordResult mapped{};
    EXPECT_EQ(parserData_mapIds(r, ids, 3, &out, &mapped), 0) << bad;
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(plat_allocStats().liveBlocks, before);
  // Both results are still alive here and are freed at the end of the scope, so releasing them
  // must not depend on the record.
  parserData_free(r);
  Obj_delete(session.s, s);
}

}  // namespace
}  // namespace kvr
