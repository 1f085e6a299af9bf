/*
 * Exercises names objects through building, serialising, cloning, conversion to and from the older
 * layout, collapsing of tables into lists, marking of used models, and validation. Equality is
 * judged on serialised bytes, so two objects match when their records do, although their arrays
 * sit at different addresses. The fixture supplies the session used for writing and reading
 * records. Objects are raw pointers that the tests destroy themselves. The last test joins the
 * parts: it reads damaged records, and whatever the validator accepts must then survive the other
 * operations.
 */
#include "acoustic/names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/heap.h"
#include "core/objects.h"
#include "core/registry.h"
#include "platform/platform.h"
#include "support/log_capture.h"
#include "support/names_builder.h"
#include "support/random_records.h"

namespace kvr {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace kvrtest::sample;

// The test framework makes a new fixture for each test, so tests share no session. TearDown runs
// after the test body, which means objects destroyed at the end of a test go while the session
// still exists.
class NamesObject : public ::testing::Test {
 protected:
  void SetUp() override { s = kvrSessionCreate(); }
  void TearDown() override { kvrSessionDestroy(s); }
  Bytes bytes3(const nn_descript3* n) { return kvrtest::serialise(s, &typeEntryOf<nn_descript3>(), n); }
  Bytes bytes2(const nn_descript2* n) { return kvrtest::serialise(s, &typeEntryOf<nn_descript2>(), n); }
  kvrSession_t* s = nullptr;
};

bool valid(const nn_descript3* n, std::string* why = nullptr) {
  // Starts as an empty string, so *why comes back empty, not as garbage, when the validator writes
  // no reason.
  char reason[128] = "";
  const bool ok = Descript3_validate(n, reason, sizeof reason);
  if (why) *why = reason;
  return ok;
}

// The sample builder without its full-table phone, which the older layout cannot hold.
kvrtest::NamesBuilder listOnlyBuilder() {
  kvrtest::NamesBuilder out;
  // The literal ids in the phone lists below are positions in this list, so its order matters: 3
  // is "a", 4 and 5 are its right models and 6 is "c-r".
  for (const char* name : {"pau", "a-l0", "a-l1", "a", "a-r0", "a-r1", "c-r"}) out.base(name);
  const auto c = out.tied("c", 3);
  out.standardExtras();
  const auto lb = out.boundary("a-l#");
  out.phone(".pau", 0, 30, 500);
  // Objects from this builder are converted and compared but not validated, so the list lengths
  // need not fit the three phones: here 3 entries on the left and 2 on the right.
  out.phone("a", 3, 20, 200, {1, 2, lb}, {4, 5});
  out.phone("c", c, 40, 300, {}, {6, 6});
  // Phone 2 is "c". The unusual value makes it visible whether a conversion carries the field or
  // clears it.
  out.setReserved(2, 77);
  out.map("aa", 1, 30, 250);
  out.placeholder("gone");
  return out;
}

TEST_F(NamesObject, SampleIsValidAndSurvivesTheRecordRoundTrip) {
  nn_descript3* n = kvrtest::makeSampleNames();
  std::string why;
  EXPECT_TRUE(valid(n, &why)) << why;
  EXPECT_EQ(n->nModels, kModels);
  EXPECT_EQ(n->nBase + n->nTied + n->nExtra, kModels - 2);  // two boundary models follow
  EXPECT_EQ(n->defaultPhone, kPau);
  EXPECT_EQ(n->modelPool[n->modelNameOffsets[kGarbage]], '.');
  EXPECT_STREQ(n->modelPool + n->modelNameOffsets[kNota], ".nota");

  const Bytes b = bytes3(n);
  ByteReader r{b.data(), b.size(), 0};
  auto* back = static_cast<nn_descript3*>(Obj_read(s, &typeEntryOf<nn_descript3>(), nullptr, r));
  ASSERT_NE(back, nullptr);
  // The reader has to stop exactly at the end. A shorter stop would mean that part of the record
  // was ignored.
  EXPECT_EQ(r.pos, b.size());
  // Writing the reread object out again exposes a field that was lost or altered while reading.
  EXPECT_EQ(bytes3(back), b);
  EXPECT_TRUE(valid(back));
  Descript3_destroy(back);
  Descript3_destroy(n);
}

TEST_F(NamesObject, CloneIsDeepAndKeepsEmptyArraysAbsent) {
  nn_descript3* n = kvrtest::makeSampleNames();
  nn_descript3* c = Descript3_clone(n);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(bytes3(c), bytes3(n));
  std::vector<const void*> a, b;
  kvrtest::collectBlocks(&typeEntryOf<nn_descript3>(), n, a);
  kvrtest::collectBlocks(&typeEntryOf<nn_descript3>(), c, b);
  // Equal counts show that the clone has as many blocks as its source, and the loop shows that
  // none is common to both. A shared block would be freed twice by the two destroy calls.
  EXPECT_EQ(a.size(), b.size());
  std::set<const void*> sa(a.begin(), a.end());
  for (const void* p : b) EXPECT_EQ(sa.count(p), 0u) << "clone shares a block";
  Descript3_destroy(c);
  Descript3_destroy(n);
  EXPECT_EQ(Descript3_clone(nullptr), nullptr);
  Descript3_destroy(nullptr);
  Descript2_destroy(nullptr);

  // No maps, no tied models, an empty unit pool, a phone without lists.
  kvrtest::NamesBuilder bare;
  bare.base("x");
  bare.phone("", 0, 1, 2);
  nn_descript3* e = bare.build();
  // Size and pointer are cleared together, since a nonzero size with a null pool would describe
  // characters that are not there.
  e->unitPoolSize = 0;
  DBFreeAndNull(e->unitPool);
  nn_descript2* old = Descript3_toDescript2(e);
  // Two routes to a copy are held to the same standard: the direct clone, and the way down to the
  // older layout and back. Each copy is destroyed in the loop while e and old are still in use, so
  // neither may borrow their arrays.
  for (nn_descript3* x : {Descript3_clone(e), Descript2_toDescript3(old)}) {
    EXPECT_EQ(x->maps, nullptr);
    EXPECT_EQ(x->tiedSource, nullptr);
    // An empty array must be a null pointer, not a block of length zero. The byte comparison alone
    // might not tell the two apart.
    EXPECT_EQ(x->unitPool, nullptr);
    EXPECT_EQ(x->phones[0].leftModels, nullptr);
    EXPECT_EQ(x->phones[0].rightModels, nullptr);
    EXPECT_EQ(x->phones[0].table, nullptr);
    EXPECT_EQ(bytes3(x), bytes3(e));
    Descript3_destroy(x);
  }
  Descript2_destroy(old);
  Descript3_destroy(e);
}

TEST_F(NamesObject, OlderLayoutConvertsBothWaysWithoutLoss) {
  const kvrtest::NamesBuilder b = listOnlyBuilder();
  nn_descript3* d3 = b.build();
  nn_descript2* d2 = b.buildDescript2();

  // d3 and d2 come from the same builder but are made separately, so each conversion is compared
  // with an object that did not pass through it.
  nn_descript3* up = Descript2_toDescript3(d2);
  EXPECT_EQ(bytes3(up), bytes3(d3));
  for (std::uint32_t i = 0; i < up->nPhones; ++i) {
    // The older layout has no full tables, so a phone converted up must come out in list form: no
    // positions, length 0 and a null table.
    EXPECT_EQ(up->phones[i].nPositions, 0);
    EXPECT_EQ(up->phones[i].tableLen, 0u);
    EXPECT_EQ(up->phones[i].table, nullptr);
  }
  EXPECT_EQ(up->phones[2].reserved, 77);  // carried
  nn_descript2* down = Descript3_toDescript2(d3);
  ASSERT_NE(down, nullptr);
  EXPECT_EQ(bytes2(down), bytes2(d2));
  nn_descript2* twice = Descript2_clone(down);
  EXPECT_EQ(bytes2(twice), bytes2(d2));
  // Equal bytes would also hold if the clone pointed at the same phone array, so the addresses are
  // compared as well.
  EXPECT_NE(twice->phones, down->phones);

  // A phone with no left list and a two-entry right list ("c").
  EXPECT_EQ(up->phones[2].nLeft, 0);
  EXPECT_EQ(up->phones[2].leftModels, nullptr);
  ASSERT_EQ(up->phones[2].nRight, 2);
  EXPECT_EQ(up->phones[2].rightModels[1], 6);

  EXPECT_EQ(Descript2_toDescript3(nullptr), nullptr);
  EXPECT_EQ(Descript3_toDescript2(nullptr), nullptr);
  EXPECT_EQ(Descript2_clone(nullptr), nullptr);
  Descript3_destroy(up);
  Descript3_destroy(d3);
  Descript2_destroy(d2);
  Descript2_destroy(down);
  Descript2_destroy(twice);
}

TEST_F(NamesObject, DowngradeOfAFullTablePhoneFailsLeavingNothingAllocated) {
  kvrtest::NamesBuilder b = listOnlyBuilder();
  b.tablePhone("t", 1, std::vector<std::uint16_t>(16, 0), 1, 2);  // the last phone alone, 4 x 4 x 1
  nn_descript3* n = b.build();
  kvrtest::LogCapture log;
  // Taken once the inputs exist and just before the call, so only blocks of the conversion itself
  // can shift the number. The table phone comes last, after three phones that can be converted, so
  // work already done for those must be released too.
  const std::int64_t before = plat_allocStats().liveBlocks;
  EXPECT_EQ(Descript3_toDescript2(n), nullptr);
  EXPECT_EQ(plat_allocStats().liveBlocks, before);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].priority, kLogInfo);
  EXPECT_EQ(log.lines()[0].tag, "ZUZER");
  EXPECT_EQ(log.lines()[0].text, "Error: conversion from new states to old states is not yet implemented.");
  Descript3_destroy(n);
}

// Collapsing: n phones, a three-part table per case, and whether it collapses.
TEST_F(NamesObject, CollapseRewritesOnlyTablesThatAreListsInDisguise) {
  const std::uint16_t n = 3;
  // The right neighbour runs fastest, then the left one, then the part: with n = 3, part 1, left
  // 2, right 0 lands on 0 + 6 + 9 = 15.
  auto idx = [&](int p, int l, int r) { return r + l * n + p * n * n; };
  // Builds the pattern that lists can express: part 0 depends only on the left neighbour, part 1
  // on neither and part 2 only on the right one. Such a table of 27 entries reduces to 3 left
  // models, one middle model and 3 right models.
  auto listLike = [&] {
    std::vector<std::uint16_t> t(3 * n * n);
    for (int l = 0; l < n; ++l)
      for (int r = 0; r < n; ++r) {
        t[idx(0, l, r)] = static_cast<std::uint16_t>(10 + l);  // rows differ, each constant
        t[idx(1, l, r)] = 20;
        t[idx(2, l, r)] = static_cast<std::uint16_t>(30 + r);  // columns differ, each constant
      }
    return t;
  };
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint16_t>&)> change;
    bool collapses;
  };
  const std::vector<Case> cases = {
      {"rows constant but different", [](std::vector<std::uint16_t>&) {}, true},
      {"one row equal to another", [&](std::vector<std::uint16_t>& t) {
         // Row 2 gets the value of row 0. Each row is still constant in itself, which is what
         // counts, so two neighbours sharing a model do not prevent the collapse.
         for (int r = 0; r < n; ++r) t[idx(0, 2, r)] = 10;
       }, true},
      {"deviation in a row of block 0", [&](std::vector<std::uint16_t>& t) { t[idx(0, 1, 2)] = 99; }, false},
      {"deviation in block 1", [&](std::vector<std::uint16_t>& t) { t[idx(1, 2, 0)] = 99; }, false},
      {"deviation in a column of block 2", [&](std::vector<std::uint16_t>& t) { t[idx(2, 1, 1)] = 99; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvrtest::NamesBuilder b;
    // Forty models cover the ids 10 to 32 used in the pattern, which the validity check after a
    // collapse depends on.
    for (int m = 0; m < 40; ++m) b.base("m" + std::to_string(m));
    std::vector<std::uint16_t> t = listLike();
    c.change(t);
    // p0 and p2 bring the phone count to 3, the n for which the table of p1 is laid out.
    b.phone("p0", 0, 1, 2);
    b.tablePhone("p1", 3, t, 1, 2);
    b.phone("p2", 1, 1, 2);
    nn_descript3* names = b.build();
    // Kept to show that a table which cannot be collapsed is left exactly as it was, with no
    // half-rewritten phone.
    const Bytes before = bytes3(names);
    EXPECT_EQ(Descript3_collapseContexts(names), c.collapses ? 1u : 0u);
    const nn_triphone& ph = names->phones[1];
    if (c.collapses) {
      EXPECT_EQ(ph.nPositions, 0);
      EXPECT_EQ(ph.tableLen, 0u);
      EXPECT_EQ(ph.table, nullptr);
      ASSERT_EQ(ph.nLeft, n);
      ASSERT_EQ(ph.nRight, n);
      EXPECT_EQ(ph.midModel, 20);
      // Any column of part 0 would do, as its rows are constant; column 0 is read here, giving 10,
      // 11, 12 in the unchanged case.
      for (int l = 0; l < n; ++l) EXPECT_EQ(ph.leftModels[l], t[idx(0, l, 0)]);
      for (int r = 0; r < n; ++r) EXPECT_EQ(ph.rightModels[r], 30 + r);
      EXPECT_TRUE(valid(names));
    } else {
      EXPECT_EQ(bytes3(names), before);
    }
    Descript3_destroy(names);
  }
}

TEST_F(NamesObject, CollapseLeavesOtherPartCountsAloneAndTakesEverySinglePhoneTable) {
  // With one phone the table has one entry per part, and all entries are equal. Nothing but the
  // part count can therefore stop the collapse.
  for (std::uint16_t parts : {2, 4}) {
    kvrtest::NamesBuilder b;
    b.base("m");
    b.tablePhone("p", parts, std::vector<std::uint16_t>(parts, 0), 1, 2);
    nn_descript3* names = b.build();
    const Bytes before = bytes3(names);
    EXPECT_EQ(Descript3_collapseContexts(names), 0u) << parts;
    EXPECT_EQ(bytes3(names), before);
    Descript3_destroy(names);
  }
  kvrtest::NamesBuilder one;
  for (const char* m : {"x", "y", "z"}) one.base(m);
  // Each part is a single cell, so its rows and columns are constant whatever it holds. The three
  // cells become left model 2, middle model 0 and right model 1.
  one.tablePhone("p", 3, {2, 0, 1}, 1, 2);
  nn_descript3* names = one.build();
  EXPECT_EQ(Descript3_collapseContexts(names), 1u);
  EXPECT_EQ(names->phones[0].leftModels[0], 2);
  EXPECT_EQ(names->phones[0].midModel, 0);
  EXPECT_EQ(names->phones[0].rightModels[0], 1);
  Descript3_destroy(names);

  nn_descript3* sample = kvrtest::makeSampleNames();
  EXPECT_EQ(Descript3_collapseContexts(sample), 1u);  // "b" is list form in disguise
  EXPECT_EQ(sample->phones[kB].leftModels[1], kMBL1);
  EXPECT_EQ(sample->phones[kB].rightModels[2], kMBR0);
  // The first call turned "b" into list form, so a second one finds no table left to rewrite.
  EXPECT_EQ(Descript3_collapseContexts(sample), 0u);
  Descript3_destroy(sample);
}

// Lists the ids with a nonzero flag in ascending order, so the expected lists in the tests below
// must be sorted by id, not by order of marking.
std::vector<std::uint16_t> marked(const std::vector<std::uint8_t>& used) {
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < used.size(); ++i)
    if (used[i]) out.push_back(static_cast<std::uint16_t>(i));
  return out;
}

TEST_F(NamesObject, MarkingFollowsTiedSourcesAndBoundaryLists) {
  nn_descript3* n = kvrtest::makeSampleNames();
  std::vector<std::uint8_t> used(kModels, 0);

  // A base model and an extra have no source, so each call returns the id it was given and sets
  // that one flag.
  EXPECT_EQ(Descript_markUsedModel(kMPau, n, used.data()), kMPau);
  EXPECT_EQ(Descript_markUsedModel(kAny, n, used.data()), kAny);
  EXPECT_EQ(marked(used), (std::vector<std::uint16_t>{kMPau, kAny}));

  // A tied model marks its source the first time only.
  used.assign(kModels, 0);
  EXPECT_EQ(Descript_markUsedModel(kMC, n, used.data()), kMA);
  EXPECT_EQ(marked(used), (std::vector<std::uint16_t>{kMA, kMC}));
  // Only the source's flag is cleared. As kMC is still flagged, the next call returns kMC itself
  // and does not flag the source again, so clearing flags one by one does not reset the marking.
  used[kMA] = 0;
  EXPECT_EQ(Descript_markUsedModel(kMC, n, used.data()), kMC);
  EXPECT_EQ(used[kMA], 0);

  // a's left boundary: a's left models, not its right ones, not c's boundary.
  used.assign(kModels, 0);
  EXPECT_EQ(Descript_markUsedModel(kMALB, n, used.data()), kMALB);
  EXPECT_EQ(marked(used), (std::vector<std::uint16_t>{kMAL0, kMAL1, kMALB}));

  // c's right boundary: its context models with the tied one's source.
  used.assign(kModels, 0);
  used[kMCR] = 1;  // already marked: the tied kMCR2 still is, and nothing else
  EXPECT_EQ(Descript_markUsedModel(kMCRB, n, used.data()), kMCRB);
  EXPECT_EQ(marked(used), (std::vector<std::uint16_t>{kMCR, kMCR2, kMCRB}));

  // Without a flag array there is no first time: the tied id comes back as it is, not as its
  // source kMA.
  EXPECT_EQ(Descript_markUsedModel(kMC, n, nullptr), kMC);
  EXPECT_EQ(Descript_markUsedModel(kModels, n, used.data()), kModels);  // out of range: untouched
  Descript3_destroy(n);
}

TEST_F(NamesObject, BoundaryListOfTiedModelsMarksTheirSources) {
  kvrtest::NamesBuilder b;
  const auto x = b.base("x"), y = b.base("y");
  const auto tx = b.tied("tx", x), ty = b.tied("ty", y);
  b.standardExtras();
  const auto bd = b.boundary("#");
  // Two phones and the boundary entry make a list of nPhones + 1 = 3 entries. Both context models
  // are tied, so marking the boundary has to go two steps, to the list entries and on to their
  // sources.
  b.phone("p", x, 1, 2, {tx, ty, bd});
  b.phone("q", y, 1, 2);
  nn_descript3* n = b.build();
  ASSERT_TRUE(valid(n));
  std::vector<std::uint8_t> used(n->nModels, 0);
  Descript_markUsedModel(bd, n, used.data());
  EXPECT_EQ(marked(used), (std::vector<std::uint16_t>{x, y, tx, ty, bd}));
  Descript3_destroy(n);
}

TEST_F(NamesObject, JoinedStubIsRecognisedAndAccepted) {
  nn_descript3* stub = kvrtest::makeJoinedStubNames({{"a", 20, 80}, {".pau", 10, 500}, {"b", 0, 0}});
  EXPECT_TRUE(Descript3_isJoinedStub(stub));
  std::string why;
  EXPECT_TRUE(valid(stub, &why)) << why;
  // The default is ".pau", found at index 1 although it is not the first phone.
  EXPECT_EQ(stub->defaultPhone, 1);
  // The same counts with a real pool are refused: 1 + 0 + 3 models do not fit in 3.
  stub->modelPool[0] = '$';
  EXPECT_FALSE(Descript3_isJoinedStub(stub));
  EXPECT_FALSE(valid(stub, &why));
  // Checks that the refusal is about the counts and not about some other rule that the edit might
  // have broken.
  EXPECT_NE(why.find("exceed"), std::string::npos) << why;
  Descript3_destroy(stub);

  nn_descript3* sample = kvrtest::makeSampleNames();
  EXPECT_FALSE(Descript3_isJoinedStub(sample));
  EXPECT_FALSE(Descript3_isJoinedStub(nullptr));
  Descript3_destroy(sample);
}

// Replaces a phone's left list with one of `len` entries.
void setLeftList(nn_triphone& p, std::uint16_t len, std::uint16_t value) {
  // The old list is released before the pointer is replaced. The new one belongs to the phone, so
  // destroying the object frees it, and a length of 0 leaves a null pointer.
  DBFreeAndNull(p.leftModels);
  p.nLeft = len;
  p.leftModels = len ? DBAllocArray<std::uint16_t>(len) : nullptr;
  for (std::uint16_t i = 0; i < len; ++i) p.leftModels[i] = value;
}

TEST_F(NamesObject, ValidatorRefusesEachBrokenRule) {
  struct Case {
    const char* what;
    std::function<void(nn_descript3*)> breakIt;
    // True marks an edit that looks odd but is allowed, so the table also catches a validator that
    // has become too strict.
    bool stillValid;
  };
  // Limits are tested right at the edge where possible. The sample has 3 extras and 2 boundary
  // models behind them, so nExtra = 5 just fills the models and 6 goes one past. A list may have
  // nPhones or nPhones + 1 entries: with 4 phones, lengths 2 and 6 are refused. Table index 47 is
  // the last of 3 x 4 x 4 entries.
  const std::vector<Case> cases = {
      {"no-model markers in lists, middles and tables", [](nn_descript3* n) {
         n->phones[kA].leftModels[0] = kNoModel;
         n->phones[kA].midModel = kNoModel;
         n->phones[kB].table[5] = kNoModel;
       }, true},
      {"middle model past the models", [](nn_descript3* n) { n->phones[kPau].midModel = kModels; }, false},
      {"left model past the models", [](nn_descript3* n) { n->phones[kA].leftModels[2] = kModels; }, false},
      {"right model past the models", [](nn_descript3* n) { n->phones[kC].rightModels[4] = 500; }, false},
      {"table model past the models", [](nn_descript3* n) { n->phones[kB].table[47] = kModels + 1; }, false},
      {"left list of 2 entries", [](nn_descript3* n) { setLeftList(n->phones[kPau], 2, 0); }, false},
      {"left list of nPhones+2 entries", [](nn_descript3* n) { setLeftList(n->phones[kPau], kPhones + 2, 0); },
       false},
      {"left list of nPhones entries", [](nn_descript3* n) { setLeftList(n->phones[kPau], kPhones, 0); }, true},
      {"table length not positions x n x n", [](nn_descript3* n) { n->phones[kB].nPositions = 2; }, false},
      {"table on a list-form phone", [](nn_descript3* n) { n->phones[kB].nPositions = 0; }, false},
      {"tied source not a base model", [](nn_descript3* n) { n->tiedSource[1] = kBase; }, false},
      {"index spaces past the models", [](nn_descript3* n) { n->nExtra = 6; }, false},
      {"index spaces exactly the models", [](nn_descript3* n) { n->nExtra = 5; }, true},
      {"phone name outside the pool", [](nn_descript3* n) { n->phones[kC].nameOffset = n->unitPoolSize; }, false},
      {"map name outside the pool", [](nn_descript3* n) { n->maps[kMapGone].nameOffset = 100000; }, false},
      {"last unit name unterminated", [](nn_descript3* n) { n->unitPool[n->unitPoolSize - 1] = 'x'; }, false},
      {"model name outside the pool", [](nn_descript3* n) { n->modelNameOffsets[3] = n->modelPoolSize; }, false},
      {"last model name unterminated", [](nn_descript3* n) { n->modelPool[n->modelPoolSize - 1] = 'x'; }, false},
      {"map phone past the phones", [](nn_descript3* n) { n->maps[kMapAa].phone = kPhones; }, false},
      {"placeholder map", [](nn_descript3* n) { n->maps[kMapAa] = nn_map{n->maps[kMapAa].nameOffset, 0, 0, 0}; },
       true},
      {"default phone past the phones", [](nn_descript3* n) { n->defaultPhone = kPhones; }, false},
      {"map array missing", [](nn_descript3* n) { DBFreeAndNull(n->maps); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nn_descript3* n = kvrtest::makeSampleNames();
    c.breakIt(n);
    std::string why;
    EXPECT_EQ(valid(n, &why), c.stillValid) << why;
    if (!c.stillValid) {
      EXPECT_FALSE(why.empty());
    }
    // Destroying has to cope with the broken objects too, for example one whose map count is
    // nonzero while its map array is null.
    Descript3_destroy(n);
  }
  EXPECT_FALSE(valid(nullptr));
  // The reason buffer is optional: null with size 0 must be accepted even on the path that refuses
  // the object.
  EXPECT_FALSE(Descript3_validate(nullptr, nullptr, 0));
}

// Every single-byte change of a serialised names object either fails to
// parse, is refused, or is an object every operation can run on.
TEST_F(NamesObject, CorruptedRecordsAreRefusedOrSafe) {
  nn_descript3* n = kvrtest::makeSampleNames();
  const Bytes good = bytes3(n);
  Descript3_destroy(n);
  int refused = 0, accepted = 0;
  kvrtest::LogCapture quiet;  // downgrades of table phones log
  for (std::size_t pos = 0; pos < good.size(); ++pos) {
    // Three changes per byte: the lowest bit, the highest bit and all bits. They turn 5 into 4,
    // 133 and 250, so counts and ids move both a little and far.
    for (std::uint8_t flip : {0x01, 0x80, 0xFF}) {
      Bytes b = good;
      b[pos] ^= flip;
      ByteReader r{b.data(), b.size(), 0};
      auto* m = static_cast<nn_descript3*>(Obj_read(s, &typeEntryOf<nn_descript3>(), nullptr, r));
      // A record that does not parse yields null, so there is nothing to destroy and it adds to
      // neither counter.
      if (!m) continue;
      if (!valid(m)) {
        ++refused;
        Descript3_destroy(m);
        continue;
      }
      ++accepted;
      // Sized from the damaged object's own nModels, which may differ from kModels. Each id below
      // it is then marked, so every tied source and boundary list is followed.
      std::vector<std::uint8_t> used(m->nModels, 0);
      for (std::uint32_t id = 0; id < m->nModels; ++id) Descript_markUsedModel(static_cast<std::uint16_t>(id), m, used.data());
      (void)Descript3_crc(m);
      (void)Descript3_speakerCrc(m);
      // Collapsing rewrites its argument, so it works on a clone and m stays as it was read.
      nn_descript3* c = Descript3_clone(m);
      Descript3_collapseContexts(c);
      EXPECT_TRUE(valid(c)) << "collapse made an invalid object at byte " << pos;
      // The conversion returns null if a full table is left after the collapse, and
      // Descript2_destroy takes null, so both outcomes pass through the same line.
      Descript2_destroy(Descript3_toDescript2(c));
      Descript3_destroy(c);
      Descript3_destroy(m);
    }
  }
  // Both counters must be well above zero. Otherwise the sweep could pass with nearly all records
  // failing to parse, or without ever running the operations on an accepted object.
  EXPECT_GT(refused, 100);
  EXPECT_GT(accepted, 100);
}

}  // namespace
}  // namespace kvr
