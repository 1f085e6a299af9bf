/*
 * Exercises compiled searches from building through parsing, conversion, cloning, concatenation
 * and validation. Test data starts in a SearchBuilder, whose tables() gives plain vectors that a
 * case may edit before makeSearch turns them into a searchfC; build() covers both steps at once.
 * Two small phrase-spotting graphs serve as the common inputs, and expected indices below depend
 * on the order in which their states, words and links are added. Results are compared through
 * their serialised bytes, which covers whole objects without naming fields. Searches made here
 * belong to the test and are released with destroyCompiledSearch, while records read through the
 * registry go back through Obj_destroy or Obj_delete on the fixture's session.
 */
#include "recog/csearch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "acoustic/names.h"
#include "core/heap.h"
#include "core/objects.h"
#include "core/registry.h"
#include "support/names_builder.h"
#include "support/random_records.h"
#include "support/search_builder.h"

namespace kvr {
namespace {

using Bytes = std::vector<std::uint8_t>;
using kvrtest::SearchBuilder;
using kvrtest::SearchLayout;
using kvrtest::SearchTables;

// Gives each test its own session, which the registry lookups, the reader and the serialiser work
// through. Records read with parse() must be released before TearDown destroys that session.
class CompiledSearch : public ::testing::Test {
 protected:
  void SetUp() override { s = kvrSessionCreate(); }
  void TearDown() override { kvrSessionDestroy(s); }
  // Serialises with the type entry of searchfC itself, so two results are equal when their stored
  // contents match, whatever addresses their tables have.
  Bytes bytes(const searchfC* c) { return kvrtest::serialise(s, &typeEntryOf<searchfC>(), c); }
  const TypeEntry* type(SearchLayout l) {
    const TypeEntry* t = nullptr;
    // A failed lookup records a test failure but does not stop the test, so the caller then gets
    // null.
    EXPECT_EQ(Obj_findType(s, kvrtest::searchLayoutName(l), &t), 0);
    return t;
  }
  // Reads one body as the given layout and hands the record to the caller. A null result is passed
  // on without a failure of its own, so callers check it. A record that does parse must also
  // consume the whole input, because a field read with the wrong width or left out could otherwise
  // go unnoticed at the end.
  void* parse(SearchLayout l, const Bytes& b) {
    ByteReader r{b.data(), b.size(), 0};
    void* rec = Obj_read(s, type(l), nullptr, r);
    if (rec) {
      EXPECT_EQ(r.pos, b.size()) << kvrtest::searchLayoutName(l);
    }
    return rec;
  }
  kvrSession_t* s = nullptr;
};

// Runs the validator with a local reason buffer. The buffer starts empty, so a search that passes
// without a message gives an empty string, and tests can require a non-empty one on refusal.
bool valid(const searchfC* c, std::string* why = nullptr) {
  char reason[128] = "";
  const bool ok = validateCompiledSearch(c, reason, sizeof reason);
  if (why) *why = reason;
  return ok;
}

// Pointers do not convert to integer elements, so the braces select the range constructor and copy
// n elements. A null table with count 0 gives an empty vector, which lets absent tables be
// compared like present ones.
std::vector<std::uint32_t> vec(const std::uint32_t* p, std::uint64_t n) { return {p, p + n}; }
std::vector<std::uint16_t> vec(const std::uint16_t* p, std::uint64_t n) { return {p, p + n}; }
std::vector<std::int16_t> vec(const std::int16_t* p, std::uint64_t n) { return {p, p + n}; }
// k counts names, words first and then markup names. To name a link target, subtract stateCount
// first. The text runs to its terminator in the pool, so k must be below nameCount and the pool
// must be intact.
std::string nameOf(const searchfC* c, std::uint32_t k) { return c->namePool + c->nameOffsets[k]; }

// A small phrase-spotting search: two paths of states into two words, one
// word a nota word, a markup name, no recurrent state. Models: 0..4 real,
// 5..7 garbage, any and nota. Indices: a=4, c=3, d=2, g=1, e=0.
SearchBuilder spotter(const std::string& w0 = "yes", const std::string& w1 = "nota#yes") {
  SearchBuilder b;
  // The second word's text matters: "nota#yes" makes the nota map {0, 0}, as word 1 stands for
  // word 0, while a plain "no" leaves the identity {0, 1}. Tests that need a convertible map pass
  // the plain word.
  b.setModelCount(8);
  b.setSpotting(true);
  const auto yes = b.word(w0), no = b.word(w1);
  const auto mk = b.markup(".pau");
  const auto a = b.state(0, 2, 10, -5), c = b.state(1, 1, 5), d = b.state(2, 3, 9), g = b.state(5), e = b.state(3);
  b.link(a, c);
  b.link(c, d);
  b.link(a, e);
  b.link(g, e);
  b.toWord(d, yes);
  // State e gets its markup before its word, so the builder has to reorder: words come first among
  // a state's successors in the link table.
  b.toMarkup(e, mk);
  b.toWord(e, no);
  // The entries are states 4 and 1, already in the strictly decreasing order that the validator
  // demands of the entry list.
  b.entry(a, -100);
  b.entry(g, -200);
  // The weight 4 on d gives the search an exit weight table with one value per exit, {4, 0}. The
  // floor set on c does the same for states, with kNoStateFloor where none was given.
  b.exit(d, 4);
  b.exit(e);
  b.setFloor(c, -900);
  b.setParity(c, true);
  return b;
}

TEST_F(CompiledSearch, BuilderLaysOutAChainAsTheCompilerDoes) {
  SearchBuilder b;
  const auto p = b.state(0), q = b.state(1), r = b.state(2);
  b.link(p, q);
  b.link(q, r);
  b.entry(p);
  b.exit(r);
  const SearchTables t = b.tables();
  // States are numbered backwards along the chain, so a successor sits one index lower and a
  // predecessor one higher. Where that neighbour is the sole link, the count holds
  // kImplicitNeighbour and nothing is stored, which is why this chain needs no link table. The
  // ends hold 0, as they have no neighbour on that side.
  EXPECT_EQ(b.indexOf(p), 2u);
  EXPECT_EQ(b.indexOf(q), 1u);
  EXPECT_EQ(b.indexOf(r), 0u);
  EXPECT_EQ(t.recurrentCount, 0u);
  EXPECT_TRUE(t.links.empty());
  EXPECT_EQ(t.stateSuccCount, (std::vector<std::uint16_t>{0, kImplicitNeighbour, kImplicitNeighbour}));
  EXPECT_EQ(t.statePredCount, (std::vector<std::uint16_t>{kImplicitNeighbour, kImplicitNeighbour, 0}));
  EXPECT_EQ(t.entryStates, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(t.exitStates, (std::vector<std::uint32_t>{0}));
  searchfC* c = b.build();
  EXPECT_TRUE(valid(c));
  destroyCompiledSearch(c);

  // A self-loop makes a state recurrent; it lists itself. Words come first among successors.
  SearchBuilder l;
  const auto x = l.state(0), y = l.state(1);
  const auto w = l.word("w");
  l.link(x, y);
  l.link(y, y);
  l.toMarkup(y, l.markup("m"));
  l.toWord(y, w);
  const SearchTables u = l.tables();
  EXPECT_EQ(u.recurrentCount, 1u);
  EXPECT_EQ(l.indexOf(y), 0u);
  EXPECT_EQ(l.indexOf(x), 1u);
  // y: preds {x=1, y=0}; succs {y, markup, w} with the word swapped to the front
  EXPECT_EQ(u.links, (std::vector<std::uint32_t>{1, 0, 2 + 0, 2 + 1, 0}));
  EXPECT_EQ(u.stateSuccCount[1], kImplicitNeighbour);  // x -> y at index 0
}

TEST_F(CompiledSearch, BuilderBodyIsWhatTheRegistryWrites) {
  // The second builder is empty, so the round trip also covers a search with no states, words or
  // links, which still has to pass the validator.
  for (SearchBuilder b : {spotter(), SearchBuilder()}) {
    SearchTables t = b.tables();
    // Both tables are filled by hand so that the written body carries them and a mistake in their
    // place or width changes the bytes.
    t.aux = {7, 8};
    t.lm = {1, 2, 3};
    searchfC* c = makeSearch(t);
    std::string why;
    EXPECT_TRUE(valid(c, &why)) << why;
    // The test support writer and the registry are compared directly. The later tests write older
    // layouts with the same support writer, so this agreement is what gives their input its
    // meaning.
    EXPECT_EQ(kvrtest::writeSearchBody(t, SearchLayout::kC14), bytes(c));
    auto* back = static_cast<searchfC*>(parse(SearchLayout::kC14, bytes(c)));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(bytes(back), bytes(c));
    destroyCompiledSearch(back);
    destroyCompiledSearch(c);
  }
}

TEST_F(CompiledSearch, EveryOlderLayoutConvertsToItsTwin) {
  // What every layout can hold: an identity nota map, no aux, and for the
  // two oldest no exit weights, flags or floors.
  struct Twin {
    SearchLayout layout;
    // Cuts the tables down to what the layout can store. The same cut tables then produce both the
    // stored body and the C14 twin, so a conversion is right when it reproduces the twin byte for
    // byte.
    std::function<void(SearchTables&)> fit;
  };
  auto forC12 = [](SearchTables& t) {
    t.aux.clear();
    t.notaMap.clear();
    for (std::uint16_t k = 0; k < t.wordCount; ++k) t.notaMap.push_back(k);
  };
  // Beyond what C12 drops, a C11 twin gives up its exit weights; flags and state floors stay. The
  // lambda holds forC12 by reference, so these helpers must not outlive the test body.
  auto forC11 = [&](SearchTables& t) {
    forC12(t);
    t.exitWeights.clear();
  };
  auto forC10 = [&](SearchTables& t) {
    forC11(t);
    t.flags = 0;
    t.stateFloors.clear();
    // The legacy values go into the C10 body but must leave no trace in the converted search,
    // whose bytes have to equal those of the twin.
    t.legacyA = 11;
    t.legacyB = 12;
    t.legacyC = 13;
    t.legacyArray = {1, 2, 3, 4};
  };
  const std::vector<Twin> twins = {
      {SearchLayout::kC14, [](SearchTables& t) { t.aux = {9}; }},
      {SearchLayout::kC13, [](SearchTables& t) { t.aux = {9}; }},
      {SearchLayout::kC12, forC12},
      {SearchLayout::kC11, forC11},
      {SearchLayout::kC10, forC10},
  };
  for (const Twin& tw : twins) {
    SCOPED_TRACE(kvrtest::searchLayoutName(tw.layout));
    SearchBuilder b = spotter("yes", "no");
    // The value 9 sets bits 0 and 3, so flags have to survive the conversion in the layouts that
    // store them. Bit 3 also shows that convertStoredSearch takes a C13 record that
    // convertSearchfC13IfAllowed would refuse.
    b.setFlags(tw.layout == SearchLayout::kC10 ? 0 : 9);
    b.setLm({5, 6});
    SearchTables t = b.tables();
    tw.fit(t);
    searchfC* twin = makeSearch(t);
    ASSERT_TRUE(valid(twin));
    void* stored = parse(tw.layout, kvrtest::writeSearchBody(t, tw.layout));
    ASSERT_NE(stored, nullptr);
    searchfC* converted = convertStoredSearch(kvrtest::searchLayoutName(tw.layout), stored);
    ASSERT_NE(converted, nullptr);
    EXPECT_EQ(bytes(converted), bytes(twin));
    // The stored record and the converted search are released separately, so a conversion must
    // copy its tables. Sharing a block would free it twice.
    Obj_destroy(s, type(tw.layout), stored);
    destroyCompiledSearch(converted);
    destroyCompiledSearch(twin);
  }
  // The pointer is not a search record at all, so an unknown type name has to be turned down
  // before the pointer is read.
  EXPECT_EQ(convertStoredSearch("usearch/searchC", this), nullptr);
  EXPECT_EQ(convertStoredSearch("usearch/searchfC14", nullptr), nullptr);
}

TEST_F(CompiledSearch, StepConversionsFillAndDropAsTheirLayoutsRequire) {
  SearchBuilder b = spotter();
  b.setFlags(8);
  SearchTables t = b.tables();
  t.aux = {3};

  // C12 -> C14: no aux, identity nota map over the words.
  auto* c12 = static_cast<usearch_searchfC12*>(parse(SearchLayout::kC12, kvrtest::writeSearchBody(t, SearchLayout::kC12)));
  searchfC* up = convertSearchfC12ToC14(c12);
  EXPECT_EQ(up->auxCount, 0);
  EXPECT_EQ(up->aux, nullptr);
  EXPECT_EQ(up->notaMapCount, up->wordCount);
  EXPECT_EQ(vec(up->notaMap, up->notaMapCount), (std::vector<std::uint16_t>{0, 1}));
  EXPECT_EQ(up->flags, 8);
  destroyCompiledSearch(up);

  // C11 -> C12: no exit weights. C10 -> C11: flags 0, no floors, legacy fields gone.
  auto* c11 = static_cast<usearch_searchfC11*>(parse(SearchLayout::kC11, kvrtest::writeSearchBody(t, SearchLayout::kC11)));
  usearch_searchfC12* mid = convertSearchfC11ToC12(c11);
  EXPECT_EQ(mid->exitWeightCount, 0);
  EXPECT_EQ(mid->exitWeights, nullptr);
  EXPECT_EQ(mid->stateFloorCount, c11->stateFloorCount);
  // Set after the C11 body was written and used by the C10 layout alone. The flags and floors
  // still in t are likewise not carried by C10, so the converted record shows 0 and an absent
  // table.
  t.legacyArray = {4, 5};
  auto* c10 = static_cast<usearch_searchfC10*>(parse(SearchLayout::kC10, kvrtest::writeSearchBody(t, SearchLayout::kC10)));
  usearch_searchfC11* eleven = convertSearchfC10ToC11(c10);
  EXPECT_EQ(eleven->flags, 0);
  EXPECT_EQ(eleven->stateFloorCount, 0u);
  EXPECT_EQ(eleven->stateFloors, nullptr);
  EXPECT_EQ(eleven->stateCount, c10->stateCount);

  // C13: plain copies; the guarded one refuses bit 3.
  auto* c13 = static_cast<usearch_searchfC13*>(parse(SearchLayout::kC13, kvrtest::writeSearchBody(t, SearchLayout::kC13)));
  // The record carries flags 8, which is bit 3, so the guarded conversion returns null. Changing
  // the flags to 1 clears that bit, and the same record is then accepted.
  EXPECT_EQ(convertSearchfC13IfAllowed(c13), nullptr);
  c13->flags = 1;
  searchfC* allowed = convertSearchfC13IfAllowed(c13);
  ASSERT_NE(allowed, nullptr);
  searchfC* plain = convertSearchfC13(c13);
  searchfC* copied = copySearchfC14(c13);
  EXPECT_EQ(bytes(plain), bytes(allowed));
  EXPECT_EQ(bytes(copied), bytes(allowed));
  EXPECT_EQ(vec(allowed->aux, allowed->auxCount), (std::vector<std::uint16_t>{3}));

  Obj_delete(s, c12);
  Obj_delete(s, c11);
  Obj_delete(s, c10);
  Obj_delete(s, c13);
  // The intermediate C12 and C11 results are released through the registry like the parsed
  // records; the finished searches have their own destroy function.
  Obj_delete(s, mid);
  Obj_delete(s, eleven);
  destroyCompiledSearch(allowed);
  destroyCompiledSearch(plain);
  destroyCompiledSearch(copied);
}

TEST_F(CompiledSearch, DowngradeNeedsAnIdentityNotaMap) {
  searchfC* nota = spotter("yes", "nota#yes").build();
  // Word 1 maps to word 0, which C12 has no table to express. Dropping the map would turn the nota
  // word into an ordinary one, so the conversion returns null.
  ASSERT_EQ(vec(nota->notaMap, nota->notaMapCount), (std::vector<std::uint16_t>{0, 0}));
  EXPECT_EQ(convertSearchfC14ToC12(nota), nullptr);
  searchfC* plain = spotter("yes", "no").build();
  // Aux values do not block the downgrade, unlike a nota map that is not the identity. The block
  // comes from the library's allocator because destroyCompiledSearch releases it with the rest of
  // the search.
  plain->auxCount = 1;
  plain->aux = DBAllocArray<std::uint16_t>(1);
  usearch_searchfC12* down = convertSearchfC14ToC12(plain);
  ASSERT_NE(down, nullptr);
  EXPECT_EQ(down->wordCount, 2);
  EXPECT_EQ(down->exitWeightCount, plain->exitWeightCount);
  searchfC* general = SearchBuilder().build();  // an empty map passes
  usearch_searchfC12* g = convertSearchfC14ToC12(general);
  EXPECT_NE(g, nullptr);
  Obj_delete(s, down);
  Obj_delete(s, g);
  destroyCompiledSearch(nota);
  destroyCompiledSearch(plain);
  destroyCompiledSearch(general);
  EXPECT_EQ(convertSearchfC14ToC12(nullptr), nullptr);
}

TEST_F(CompiledSearch, CloneIsDeepAndKeepsAbsentTablesAbsent) {
  // A general search with no entry scores, floors or nota map. It takes the branch below that
  // checks absent tables, while the spotter covers the clone with these tables present.
  SearchBuilder gb;
  const auto p = gb.state(0), q = gb.state(1);
  gb.link(p, q);
  gb.toWord(q, gb.word("go"));
  gb.entry(p);
  gb.exit(q);
  for (searchfC* c : {gb.build(), spotter().build()}) {
    searchfC* copy = cloneCompiledSearch(c);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(bytes(copy), bytes(c));
    std::vector<const void*> a, b;
    // Equal bytes could still come from shared tables. Collecting the block addresses of both
    // searches shows that the copy has as many blocks and shares none, so either one can be
    // destroyed first.
    kvrtest::collectBlocks(&typeEntryOf<searchfC>(), c, a);
    kvrtest::collectBlocks(&typeEntryOf<searchfC>(), copy, b);
    EXPECT_EQ(a.size(), b.size());
    std::set<const void*> sa(a.begin(), a.end());
    for (const void* x : b) EXPECT_EQ(sa.count(x), 0u);
    // The bytes alone would not tell a null table from an allocated one of length zero, so the
    // pointers are checked as well.
    if (c->entryScoreCount == 0) {
      EXPECT_EQ(copy->notaMapCount, 0);
      EXPECT_EQ(copy->notaMap, nullptr);
      EXPECT_EQ(copy->entryScores, nullptr);
      EXPECT_EQ(copy->stateFloors, nullptr);
    }
    destroyCompiledSearch(copy);
    destroyCompiledSearch(c);
  }
  EXPECT_EQ(cloneCompiledSearch(nullptr), nullptr);
  destroyCompiledSearch(nullptr);
}

// The new name goes after the existing names, markup included, and wordCount stays as it was. The
// caller gets 0 on success and nonzero for a null search, a null name or a full name table; a null
// prefix counts as empty.
TEST_F(CompiledSearch, AddingANameAppendsPrefixAndNameToThePool) {
  searchfC* c = spotter().build();
  const std::uint32_t pool = c->namePoolSize;
  const std::uint16_t names = c->nameCount;
  EXPECT_EQ(addCompiledSearchWordName(c, "there", "hi "), 0);
  EXPECT_EQ(c->nameCount, names + 1);
  EXPECT_EQ(c->wordCount, 2);
  EXPECT_EQ(c->nameOffsets[names], pool);
  // The pool grows by the 8 characters of "hi there" and a terminator, and the new name begins at
  // the old pool size.
  EXPECT_EQ(c->namePoolSize, pool + 9);
  EXPECT_EQ(nameOf(c, names), "hi there");
  EXPECT_EQ(addCompiledSearchWordName(c, "", nullptr), 0);
  EXPECT_EQ(nameOf(c, names + 1), "");
  EXPECT_TRUE(valid(c));
  EXPECT_NE(addCompiledSearchWordName(c, nullptr, "x"), 0);
  EXPECT_NE(addCompiledSearchWordName(nullptr, "x", nullptr), 0);
  destroyCompiledSearch(c);

  // The 16-bit count cannot pass 65535.
  searchfC* full = SearchBuilder().build();
  // Empty names cost one pool byte apiece, so the count reaches its limit cheaply. The refused
  // call must leave both the count and the pool size untouched, without a half-added name.
  for (int i = 0; i < 65535; ++i) ASSERT_EQ(addCompiledSearchWordName(full, "", nullptr), 0);
  const std::uint32_t size = full->namePoolSize;
  EXPECT_NE(addCompiledSearchWordName(full, "one more", nullptr), 0);
  EXPECT_EQ(full->nameCount, 65535);
  EXPECT_EQ(full->namePoolSize, size);
  destroyCompiledSearch(full);
}

// The answer is the index of the last offset not above the unit: with offsets 0, 10, 20 a unit of
// 10 already belongs to network 1, while 9 is still in network 0. There is no upper bound, so 25
// with two offsets gives 1. A count of 0 gives 0 and works with a null table.
TEST(CompiledSearchModels, FindModelForUnitPicksTheNetworkOfAModel) {
  const std::uint16_t offsets[] = {0, 10, 20};
  EXPECT_EQ(findModelForUnit(offsets, 3, 15), 1);
  EXPECT_EQ(findModelForUnit(offsets, 3, 25), 2);
  EXPECT_EQ(findModelForUnit(offsets, 3, 20), 2);
  EXPECT_EQ(findModelForUnit(offsets, 3, 10), 1);
  EXPECT_EQ(findModelForUnit(offsets, 3, 9), 0);
  EXPECT_EQ(findModelForUnit(offsets, 1, 15), 0);
  EXPECT_EQ(findModelForUnit(offsets, 2, 25), 1);
  EXPECT_EQ(findModelForUnit(nullptr, 0, 5), 0);
}

TEST_F(CompiledSearch, RefreshingSignaturesSkipsUncheckedSlots) {
  nn_descript3* n0 = kvrtest::makeSampleNames();
  nn_descript3* n1 = kvrtest::makeJoinedStubNames({{"a", 1, 2}});
  SearchBuilder b = spotter();
  // Three networks with distinct placeholder signatures, so that a slot which is wrongly written
  // shows up. The middle one holds kNoNamesCheck and must keep it.
  b.setNets({0, 2, 3}, {1, kNoNamesCheck, 3});
  searchfC* c = b.build();
  const nn_descript3* names[] = {n0, n1, nullptr};
  // A count other than the number of networks, or a null array, changes nothing and returns 0.
  EXPECT_EQ(refreshSearchNamesCrc(c, names, 2), 0);
  EXPECT_EQ(refreshSearchNamesCrc(c, nullptr, 3), 0);
  EXPECT_EQ(vec(c->namesCrcs, 3), (std::vector<std::uint32_t>{1, kNoNamesCheck, 3}));
  // One slot is refreshed, which is the return value. Slot 1 is skipped although names are given
  // for it, and slot 2 keeps its 3 because its names pointer is null.
  EXPECT_EQ(refreshSearchNamesCrc(c, names, 3), 1);
  EXPECT_EQ(vec(c->namesCrcs, 3), (std::vector<std::uint32_t>{Descript3_crc(n0), kNoNamesCheck, 3}));
  destroyCompiledSearch(c);
  Descript3_destroy(n0);
  Descript3_destroy(n1);
}


// The second search of the concatenation tests: 3 words, 2 markup names,
// models 0..2 real and 3..5 garbage, any and nota.
SearchBuilder secondSpotter() {
  SearchBuilder b;
  b.setModelCount(6);
  b.setSpotting(true);
  // The third word is the nota form of the second, so this nota map is {0, 1, 1}. Unlike the
  // spotter, this search has no exit weights or state floors, so joining the two has to fill in
  // that part.
  const auto w0 = b.word("one"), w1 = b.word("two"), w2 = b.word("nota#two");
  const auto m0 = b.markup(".sil"), m1 = b.markup(".br");
  const auto a = b.state(0), c = b.state(1, 2, 4), e = b.state(2), d = b.state(3);
  b.link(a, c);
  b.link(c, d);
  b.link(a, e);
  b.link(e, d);
  b.toWord(c, w0);
  b.toMarkup(c, m1);
  b.toWord(d, w1);
  b.toWord(d, w2);
  b.toMarkup(e, m0);
  b.entry(a, -300);
  b.entry(e, -400);
  b.exit(d);
  b.exit(c);
  b.setParity(e, true);
  return b;
}

TEST_F(CompiledSearch, ConcatenationJoinsStatesNamesAndTables) {
  searchfC* f = spotter().build();
  searchfC* g = secondSpotter().build();
  ASSERT_TRUE(valid(f));
  ASSERT_TRUE(valid(g));
  ErrorStatus st;
  searchfC* r = concatSearch(f, g, "A_", "B_", &st);
  ASSERT_NE(r, nullptr) << st.text;
  EXPECT_EQ(st.code, 0);
  EXPECT_TRUE(valid(r));
  const std::uint32_t S1 = f->stateCount, S2 = g->stateCount, W1 = f->wordCount, W2 = g->wordCount;
  const std::uint32_t N1 = f->nameCount;

  EXPECT_EQ(r->wordCount, 5);
  EXPECT_EQ(r->notaMapCount, 5);
  // The second's map {0, 1, 1} is raised by the first's two words to {2, 3, 3}, so a nota word
  // still points at its own partner.
  EXPECT_EQ(vec(r->notaMap, 5), (std::vector<std::uint16_t>{0, 0, 0 + 2, 1 + 2, 1 + 2}));
  EXPECT_EQ(r->nameCount, f->nameCount + g->nameCount);
  // Words of both searches come before markup names of both, because wordCount separates the two
  // groups. The prefixes go on the words alone.
  const std::vector<std::string> names = {"A_yes", "A_nota#yes", "B_one", "B_two", "B_nota#two",
                                          ".pau", ".sil", ".br"};
  for (std::uint32_t k = 0; k < names.size(); ++k) EXPECT_EQ(nameOf(r, k), names[k]) << k;

  // The last three models are garbage, any and nota. Both inputs have them but the result needs
  // one set: 8 + 6 - 3 = 11, made up of 5 + 3 real models and the 3 special ones.
  EXPECT_EQ(r->modelCount, 8 + 6 - 3);
  EXPECT_EQ(r->netCount, 1);
  EXPECT_EQ(r->netModelOffsets[0], 0);
  EXPECT_EQ(r->namesCrcs[0], kNoNamesCheck);
  EXPECT_EQ(r->stateCount, S1 + S2);
  EXPECT_EQ(r->linkCount, f->linkCount + g->linkCount);
  EXPECT_EQ(r->recurrentCount, 0u);
  EXPECT_EQ(r->auxCount, 0);
  EXPECT_EQ(r->lmSize, 0u);

  // Models: the first's garbage (5) becomes the combined garbage (8); the
  // second's models shift past the first's five real ones.
  ASSERT_EQ(r->amodelCount, f->amodelCount + g->amodelCount);
  for (std::uint32_t i = 0; i < f->amodelCount; ++i) {
    const std::uint16_t m = f->amodels[i].model;
    // Models 5..7 are the special ones of the first and move up by the second's 3 real models to
    // 8..10; real models 0..4 stay.
    EXPECT_EQ(r->amodels[i].model, m >= 5 ? m + 3 : m) << i;
    EXPECT_EQ(r->amodels[i].score, f->amodels[i].score);
  }
  // One shift serves all of the second's models: its real 0..2 become 5..7 and its special 3..5
  // become 8..10, which lands on the same special models as the first's.
  for (std::uint32_t i = 0; i < g->amodelCount; ++i)
    EXPECT_EQ(r->amodels[f->amodelCount + i].model, g->amodels[i].model + 5) << i;
  EXPECT_EQ(r->modelCount - 3, 8);

  // Links by target class.
  for (std::uint32_t i = 0; i < f->linkCount; ++i) {
    const std::uint32_t v = f->links[i];
    // With 5 and 4 states, and 2 and 3 words, the first's markup is target 7 and becomes 7 + 4 + 3
    // = 14: nine states and five words come before it. A word moves by the second's states alone,
    // and a state does not move.
    const std::uint32_t want = v < S1 ? v : v < S1 + W1 ? v + S2 : v + S2 + W2;
    EXPECT_EQ(r->links[i], want) << "first link " << i;
  }
  for (std::uint32_t i = 0; i < g->linkCount; ++i) {
    const std::uint32_t v = g->links[i];
    // The second's word 0 is target 4 and becomes 4 + 5 + 2 = 11, after nine states and the
    // first's two words. Its markup 0 is target 7 and becomes 7 + 5 + 3 = 15, since the first's
    // markup name also precedes it.
    const std::uint32_t want = v < S2 ? v + S1 : v < S2 + W2 ? v + S1 + W1 : v + S1 + N1;
    EXPECT_EQ(r->links[f->linkCount + i], want) << "second link " << i;
  }
  // Every link still names what it named: a state's model or a name's text.
  auto what = [](const searchfC* c, std::uint32_t v, const char* prefix) {
    if (v < c->stateCount) return "state:" + std::to_string(c->amodels[c->stateAmodel[v]].model);
    const std::uint32_t k = v - c->stateCount;
    // Markup names get no prefix, so the prefix is put in front of words alone before comparing
    // the text.
    return "name:" + std::string(k < c->wordCount ? prefix : "") + (c->namePool + c->nameOffsets[k]);
  };
  auto whatR = [&](std::uint32_t v, bool fromFirst) {
    if (v < r->stateCount) {
      const std::uint16_t m = r->amodels[r->stateAmodel[v]].model;
      // Undoes the model shift for the side the link came from. For the first, 8 and up are
      // special models and go back by 3; for the second, the whole range goes back by 5. The
      // result can then be compared with the input's own model number.
      return "state:" + std::to_string(fromFirst ? (m >= 8 ? m - 3 : m) : m - 5);
    }
    return "name:" + nameOf(r, v - r->stateCount);
  };
  for (std::uint32_t i = 0; i < f->linkCount; ++i) EXPECT_EQ(whatR(r->links[i], true), what(f, f->links[i], "A_"));
  for (std::uint32_t i = 0; i < g->linkCount; ++i)
    EXPECT_EQ(whatR(r->links[f->linkCount + i], false), what(g, g->links[i], "B_"));

  // Per-state arrays of the second: shifted entries and link offsets, flag bits kept.
  for (std::uint32_t q = 0; q < S2; ++q) {
    EXPECT_EQ(r->stateAmodel[S1 + q], g->stateAmodel[q] + f->amodelCount);
    EXPECT_EQ(r->stateSuccCount[S1 + q], g->stateSuccCount[q]);
    EXPECT_EQ(r->statePredCount[S1 + q], g->statePredCount[q]);
    // A stateLinks value packs an offset under kLinkOffsetMask with flag bits outside it. The two
    // parts are compared separately, because the offset grows by the first's link count while the
    // flags must not change.
    EXPECT_EQ(r->stateLinks[S1 + q] & ~kLinkOffsetMask, g->stateLinks[q] & ~kLinkOffsetMask);
    EXPECT_EQ(r->stateLinks[S1 + q] & kLinkOffsetMask, (g->stateLinks[q] & kLinkOffsetMask) + f->linkCount);
  }
  for (std::uint32_t q = 0; q < S1; ++q) EXPECT_EQ(r->stateLinks[q], f->stateLinks[q]);

  // Entries: the second's shifted first; exits: the first's first.
  std::vector<std::uint32_t> entries;
  // The entry list must be strictly decreasing. The second's states lie above the first's after
  // the shift, so they have to come first; the scores below follow the same order to stay paired
  // with their entries.
  for (std::uint32_t e = 0; e < g->entryCount; ++e) entries.push_back(g->entryStates[e] + S1);
  for (std::uint32_t e = 0; e < f->entryCount; ++e) entries.push_back(f->entryStates[e]);
  EXPECT_EQ(vec(r->entryStates, r->entryCount), entries);
  std::vector<std::int16_t> scores = vec(g->entryScores, g->entryScoreCount);
  for (std::int16_t x : vec(f->entryScores, f->entryScoreCount)) scores.push_back(x);
  EXPECT_EQ(vec(r->entryScores, r->entryScoreCount), scores);
  std::vector<std::uint32_t> exits = vec(f->exitStates, f->exitCount);
  for (std::uint32_t e = 0; e < g->exitCount; ++e) exits.push_back(g->exitStates[e] + S1);
  EXPECT_EQ(vec(r->exitStates, r->exitCount), exits);

  // Only the first has exit weights and floors: zeros and -30000 fill the second's part.
  ASSERT_EQ(r->exitWeightCount, r->exitCount);
  // The first two values are the first's own weights, 4 for d and 0 for e; the zeros after them
  // stand for the second's two exits.
  EXPECT_EQ(vec(r->exitWeights, r->exitWeightCount), (std::vector<std::uint16_t>{4, 0, 0, 0}));
  ASSERT_EQ(r->stateFloorCount, r->stateCount);
  for (std::uint32_t q = 0; q < S1; ++q) EXPECT_EQ(r->stateFloors[q], f->stateFloors[q]);
  for (std::uint32_t q = 0; q < S2; ++q) EXPECT_EQ(r->stateFloors[S1 + q], kNoStateFloor);

  destroyCompiledSearch(r);
  destroyCompiledSearch(f);
  destroyCompiledSearch(g);
}

TEST_F(CompiledSearch, ConcatenationWithNullIsACloneWithoutPrefixes) {
  searchfC* f = spotter().build();
  ErrorStatus st;
  // An old error is placed in the status so that the check below proves it is cleared even when
  // both searches are null and null is returned.
  ErrorStatus_set(&st, 5, "old");
  EXPECT_EQ(concatSearch(nullptr, nullptr, "a", "b", &st), nullptr);
  EXPECT_EQ(st.code, 0);
  for (searchfC* r : {concatSearch(f, nullptr, "A_", "B_", &st), concatSearch(nullptr, f, "A_", "B_", &st)}) {
    ASSERT_NE(r, nullptr);
    // With one side null the result equals the other input byte for byte, so the prefixes are
    // ignored as well.
    EXPECT_EQ(bytes(r), bytes(f));
    EXPECT_EQ(nameOf(r, 0), "yes");
    destroyCompiledSearch(r);
  }
  destroyCompiledSearch(f);
}

TEST_F(CompiledSearch, ConcatenationWithoutNotaMapsMapsEveryWordToItself) {
  SearchBuilder b = spotter("p", "q");
  SearchTables t = b.tables();
  // Without a map, the first's words count as mapping to themselves. The result then needs a full
  // table, because the second still brings its {0, 1, 1}, shifted here to {2, 3, 3}.
  t.notaMap.clear();
  searchfC* f = makeSearch(t);
  searchfC* g = secondSpotter().build();
  ErrorStatus st;
  searchfC* r = concatSearch(f, g, nullptr, nullptr, &st);
  ASSERT_NE(r, nullptr) << st.text;
  EXPECT_EQ(vec(r->notaMap, r->notaMapCount), (std::vector<std::uint16_t>{0, 1, 2, 3, 3}));
  destroyCompiledSearch(r);
  destroyCompiledSearch(f);
  destroyCompiledSearch(g);
}

TEST_F(CompiledSearch, ConcatenationRefusalsComeInTheirOrder) {
  struct Case {
    const char* what;
    std::function<void(SearchTables&, SearchTables&)> change;
    // The expected message; null means that the change must not prevent the concatenation.
    const char* text;
  };
  auto many = [](SearchTables& t, int words) {
    t.names.clear();
    for (int k = 0; k < words; ++k) t.names.push_back("w" + std::to_string(k));
    t.wordCount = static_cast<std::uint16_t>(words);
    t.notaMap.clear();
    for (int k = 0; k < words; ++k) t.notaMap.push_back(static_cast<std::uint16_t>(k));
    // The markup names are gone after this edit, so links to names are all pointed at the first
    // name, whose target number equals the state count. The tables stay consistent, and the size
    // limit is what gets reported.
    for (auto& l : t.links)
      if (l >= t.stateAmodel.size()) l = static_cast<std::uint32_t>(t.stateAmodel.size());
  };
  // One case breaks two rules at once to fix the order: differing flags are reported before the
  // network count. The model limit is tested on both sides of 65535, since 40000 + 25538 - 3 just
  // fits and 25539 gives 65536. A spotting search is recognised by its entry scores, so clearing
  // them on one side makes the pair unequal.
  const std::vector<Case> cases = {
      {"flags bit 0", [](SearchTables& a, SearchTables&) { a.flags = 1; }, "Search flags do not match"},
      {"flags bit 3 before nets", [](SearchTables& a, SearchTables& b) { a.flags = 8; b.netModelOffsets = {0, 1};
                                    b.namesCrcs = {0, 0}; }, "Search flags do not match"},
      {"flags bit 4", [](SearchTables&, SearchTables& b) { b.flags = 16; }, "Search flags do not match"},
      {"flags bit 1 may differ", [](SearchTables& a, SearchTables&) { a.flags = 2; }, nullptr},
      {"first net count", [](SearchTables& a, SearchTables&) { a.netModelOffsets = {0, 1}; a.namesCrcs = {0, 0}; },
       "Hybrid nets are not supported"},
      {"second net count", [](SearchTables&, SearchTables& b) { b.netModelOffsets.clear(); b.namesCrcs.clear(); },
       "Hybrid nets are not supported"},
      {"recurrent first", [](SearchTables& a, SearchTables&) { a.recurrentCount = 1; },
       "Recurrent graphs are not supported"},
      {"recurrent second", [](SearchTables&, SearchTables& b) { b.recurrentCount = 2; },
       "Recurrent graphs are not supported"},
      {"frame periods", [](SearchTables& a, SearchTables&) { a.framePeriod = 16.0f; }, "Frame sizes do not match"},
      {"language model", [](SearchTables&, SearchTables& b) { b.lm = {1}; }, "Language models not supported"},
      {"broken first", [](SearchTables& a, SearchTables&) { a.links[0] = 1000; },
       "First search is invalid: link 0: target 1000 out of range"},
      {"broken second", [](SearchTables&, SearchTables& b) { b.entryStates[0] = 99; },
       "Second search is invalid: entry 0: state 99 out of range"},
      {"only one spotting", [](SearchTables&, SearchTables& b) { b.entryScores.clear(); },
       "Only one search is a phrase spotting search"},
      {"too many models", [](SearchTables& a, SearchTables& b) { a.modelCount = 40000; b.modelCount = 25539; },
       "Combined search is too large"},
      {"models just fit", [](SearchTables& a, SearchTables& b) { a.modelCount = 40000; b.modelCount = 25538; },
       nullptr},
      {"too many words", [&](SearchTables& a, SearchTables& b) { many(a, 40000); many(b, 30000); },
       "Combined search is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh tables for each case, so an edit cannot carry over into the next.
    SearchTables a = spotter().tables(), b = secondSpotter().tables();
    c.change(a, b);
    searchfC* f = makeSearch(a);
    searchfC* g = makeSearch(b);
    ErrorStatus st;
    searchfC* r = concatSearch(f, g, "x", "y", &st);
    if (c.text) {
      EXPECT_EQ(r, nullptr);
      // The refusals share one code, so the message is what tells them apart.
      EXPECT_EQ(st.code, 32);
      EXPECT_STREQ(st.text, c.text);
    } else {
      EXPECT_NE(r, nullptr) << st.text;
      EXPECT_EQ(st.code, 0);
    }
    destroyCompiledSearch(r);
    destroyCompiledSearch(f);
    destroyCompiledSearch(g);
  }
}

TEST_F(CompiledSearch, ValidatorRefusesEachBrokenRule) {
  struct Case {
    const char* what;
    std::function<void(SearchTables&)> breakIt;
    // True for edits that look odd but are legal: network offsets may repeat and may reach the 5
    // real models, as in {0, 0, 5}, an empty link list may start at the table's end, the optional
    // tables may be absent, and a name may be empty.
    bool stillValid;
  };
  // spotter(): a=4 (succs c, e listed), c=3 (implicit both ways), d=2 (its
  // word listed), g=1 (implicit successor e), e=0 (preds a, g; word, markup).
  const std::vector<Case> cases = {
      {"flag bits beside the link offset", [](SearchTables& t) { t.stateLinks[2] |= kLinkWordSuccessor | kLinkOutsidePhones; }, true},
      {"fewer than three models", [](SearchTables& t) { t.modelCount = 2; for (auto& a : t.amodels) a.model = 0; }, false},
      {"an entry's model past the models", [](SearchTables& t) { t.amodels[1].model = 8; }, false},
      {"a network offset past the real models", [](SearchTables& t) { t.netModelOffsets = {6}; t.namesCrcs = {0}; }, false},
      {"network offsets decreasing", [](SearchTables& t) { t.netModelOffsets = {3, 1}; t.namesCrcs = {0, 0}; }, false},
      {"network offsets equal", [](SearchTables& t) { t.netModelOffsets = {0, 0, 5}; t.namesCrcs = {0, 0, 0}; }, true},
      {"more recurrent states than states", [](SearchTables& t) { t.recurrentCount = 6; }, false},
      {"more words than names", [](SearchTables& t) { t.wordCount = 4; }, false},
      {"a state's entry past the entries", [](SearchTables& t) { t.stateAmodel[3] = static_cast<std::uint16_t>(t.amodels.size()); }, false},
      {"implicit successor of state 0", [](SearchTables& t) { t.stateSuccCount[0] = kImplicitNeighbour; }, false},
      {"implicit predecessor of the last state", [](SearchTables& t) { t.statePredCount[4] = kImplicitNeighbour; }, false},
      {"a list past the link table", [](SearchTables& t) { t.stateLinks[0] = static_cast<std::uint32_t>(t.links.size()) - 3; }, false},
      {"an empty list at the table's end", [](SearchTables& t) { t.stateSuccCount[1] = 0; t.stateLinks[1] = static_cast<std::uint32_t>(t.links.size()); }, true},
      {"a name among predecessors", [&](SearchTables& t) {
         // The offset is masked because the same word also carries flag bits, which would
         // otherwise push the index out of the table.
         const std::uint32_t off = t.stateLinks[0] & kLinkOffsetMask;  // e's first predecessor
         // Target 5 is the first name after the five states. Names are allowed among successors
         // but not among predecessors.
         t.links[off] = 5; }, false},
      {"a link past states and names", [](SearchTables& t) { t.links.back() = 5 + 3; }, false},
      {"an entry past the states", [](SearchTables& t) { t.entryStates[1] = 5; }, false},
      {"entries not decreasing", [](SearchTables& t) { std::swap(t.entryStates[0], t.entryStates[1]); }, false},
      {"an entry twice", [](SearchTables& t) { t.entryStates[1] = t.entryStates[0]; }, false},
      {"an exit past the states", [](SearchTables& t) { t.exitStates[0] = 7; }, false},
      {"entry scores short", [](SearchTables& t) { t.entryScores.pop_back(); }, false},
      {"exit weights short", [](SearchTables& t) { t.exitWeights.pop_back(); }, false},
      {"state floors short", [](SearchTables& t) { t.stateFloors.pop_back(); }, false},
      {"optional tables absent", [](SearchTables& t) { t.entryScores.clear(); t.exitWeights.clear(); t.stateFloors.clear(); t.notaMap.clear(); }, true},
      {"nota map short", [](SearchTables& t) { t.notaMap.pop_back(); }, false},
      {"nota map entry past the words", [](SearchTables& t) { t.notaMap[1] = 2; }, false},
      {"a name offset past the pool", [](SearchTables& t) { t.names.back() = ""; t.names.push_back("x"); t.wordCount = 2; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SearchTables t = spotter().tables();
    c.breakIt(t);
    searchfC* x = makeSearch(t);
    std::string why;
    EXPECT_EQ(valid(x, &why), c.stillValid) << why;
    if (!c.stillValid) {
      EXPECT_FALSE(why.empty());
    }
    destroyCompiledSearch(x);
  }

  // Pool and array faults that tables cannot express.
  searchfC* x = spotter().build();
  std::string why;
  const std::uint32_t off = x->nameOffsets[2];
  // The offset equals the pool size, one past the last byte, and is the smallest value that has to
  // be refused. The message must name the entry at fault.
  x->nameOffsets[2] = x->namePoolSize;
  EXPECT_FALSE(valid(x, &why));
  EXPECT_NE(why.find("name 2"), std::string::npos) << why;
  x->nameOffsets[2] = off;
  EXPECT_TRUE(valid(x));
  x->namePool[x->namePoolSize - 1] = 'x';  // the last name loses its terminator
  EXPECT_FALSE(valid(x));
  x->namePool[x->namePoolSize - 1] = '\0';
  const std::uint32_t longest = x->nameOffsets[1];  // "nota#yes"
  // Names may share bytes as long as their summed length fits the pool. The three names need 4 + 9
  // + 5 = 18 bytes with terminators; with the third pointing at "yes" the sum is 17.
  x->nameOffsets[2] = x->nameOffsets[0];  // two names on the same bytes, together within the pool
  EXPECT_TRUE(valid(x));
  // Three times "nota#yes" adds up to 27 bytes, which exceeds the pool although each offset is
  // valid by itself.
  x->nameOffsets[0] = x->nameOffsets[2] = longest;  // three copies of the longest: more than the pool
  EXPECT_FALSE(valid(x, &why));
  EXPECT_EQ(why, "names overrun the name pool");
  x->nameOffsets[0] = 0;
  x->nameOffsets[2] = off;
  // Leaves a nonzero link count with a null table. This comes last because the links cannot be put
  // back, and the destroy call that follows has to cope with the null pointer.
  DBFreeAndNull(x->links);
  EXPECT_FALSE(valid(x, &why));
  EXPECT_EQ(why, "links missing");
  destroyCompiledSearch(x);
  EXPECT_FALSE(valid(nullptr));
}

// Every single-byte change of a stored search is unparsable, refused, or a
// search that every operation here runs on safely.
TEST_F(CompiledSearch, CorruptedRecordsAreRefusedOrSafe) {
  SearchTables t = secondSpotter().tables();
  // Floors and weights are added so that byte changes also hit these optional tables and their
  // counts. The lengths must match the states and the two exits, or the unchanged record would
  // already be refused.
  t.stateFloors.assign(t.stateAmodel.size(), -5);
  t.exitWeights = {1, 2};
  int parsed = 0, refused = 0;
  for (SearchLayout layout : {SearchLayout::kC14, SearchLayout::kC12, SearchLayout::kC10}) {
    const Bytes good = kvrtest::writeSearchBody(t, layout);
    for (std::size_t pos = 0; pos < good.size(); ++pos)
      for (std::uint8_t flip : {0x01, 0x02, 0x80, 0xFF}) {
        Bytes b = good;
        b[pos] ^= flip;
        ByteReader rd{b.data(), b.size(), 0};
        void* rec = Obj_read(s, type(layout), nullptr, rd);
        // A body that no longer parses is an accepted outcome and counts towards neither total.
        if (!rec) continue;
        ++parsed;
        searchfC* c = convertStoredSearch(kvrtest::searchLayoutName(layout), rec);
        // The record is released before the converted search is used, so a conversion that kept
        // pointers into it would show up in the steps below, most plainly under a memory checker.
        Obj_destroy(s, type(layout), rec);
        if (!valid(c)) {
          ++refused;
        } else {
          destroyCompiledSearch(cloneCompiledSearch(c));
          ErrorStatus st;
          // The same search is passed as both inputs, so concatenation must not modify them. It
          // may still refuse, for example over a changed flag or network count, but a result it
          // does return has to be valid.
          searchfC* twice = concatSearch(c, c, "a", "b", &st);
          if (twice) {
            EXPECT_TRUE(valid(twice));
          }
          destroyCompiledSearch(twice);
          // The downgrade returns null when the nota map is not the identity, and that null goes
          // straight to Obj_delete.
          Obj_delete(s, convertSearchfC14ToC12(c));
          // The returned index must lie within the networks. With no networks it is 0, hence the
          // lower bound of 1 on the limit.
          for (std::uint32_t i = 0; i < c->amodelCount; ++i)
            EXPECT_EQ(findModelForUnit(c->netModelOffsets, c->netCount, c->amodels[i].model) < std::max<int>(c->netCount, 1), true);
        }
        destroyCompiledSearch(c);
      }
  }
  // Guards against a loop that proves nothing: if nearly all records failed to parse, or the
  // validator accepted nearly all of them, the checks above would pass without testing much.
  EXPECT_GT(parsed, 1000);
  EXPECT_GT(refused, 300);
}

// The fuzz seeds are searches our builder wrote: each must parse completely
// as the layout its name ends in and pass the validator.
TEST_F(CompiledSearch, FuzzSeedCorpusHoldsValidSearches) {
  const std::filesystem::path dir = std::filesystem::path(KVR_SOURCE_DIR) / "tests/fuzz/corpus/csearch";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  const std::vector<std::pair<std::string, SearchLayout>> suffixes = {
      {"-c10", SearchLayout::kC10}, {"-c11", SearchLayout::kC11}, {"-c12", SearchLayout::kC12},
      {"-c13", SearchLayout::kC13}, {"-c14", SearchLayout::kC14}};
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    std::ifstream f(entry.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration.
    const Bytes body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    bool known = false;
    for (const auto& [suffix, layout] : suffixes) {
      // The length test comes first, because the subtraction would wrap around for a name shorter
      // than the suffix.
      if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        continue;
      known = true;
      void* rec = parse(layout, body);
      ASSERT_NE(rec, nullptr);
      searchfC* c = convertStoredSearch(kvrtest::searchLayoutName(layout), rec);
      std::string why;
      EXPECT_TRUE(valid(c, &why)) << why;
      destroyCompiledSearch(c);
      Obj_destroy(s, type(layout), rec);
    }
    // A seed whose name matches no suffix was not parsed at all, so it fails here and is not
    // passed over silently.
    EXPECT_TRUE(known) << "seed names end in their layout";
    ++seeds;
  }
  // An empty directory would make the loop pass without checking anything, so at least five seeds
  // are required.
  EXPECT_GE(seeds, 5);
}

}  // namespace
}  // namespace kvr
