/*
 * Checks how anti-speaker frames are stored, searched by context, tied, compressed, copied,
 * converted and turned into background recordings. Most tests build an Anti, which owns a small
 * speaker with known frames, then compare exact rows, indexes or log lines. Order matters:
 * occurrences go in grouped by category, and the last category's end index stays open until a
 * search closes it. find() returns its own copy of the rows, so they outlive the memory the search
 * handed out. Data objects made by copying, compressing, converting or selecting are destroyed by
 * the test that asked for them.
 */
#include "speaker/antidata.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "acoustic/names.h"
#include "core/heap.h"
#include "core/objects.h"
#include "recog/csearch.h"
#include "speaker/base/speaker_check.h"
#include "speaker/base/speaker_free.h"
#include "speaker/speaker_object.h"
#include "support/log_capture.h"
#include "support/names_builder.h"
#include "support/search_builder.h"

namespace kvr {
namespace {

namespace sample = kvrtest::sample;
using Rows = std::vector<std::vector<std::int16_t>>;

constexpr std::uint16_t kCatA = sample::kMA, kCatB = sample::kMB;

// Owns one sample names object for the length of a scope. The destructor releases it, so each
// object must have a single holder.
struct NamesPtr {
  nn_descript3* p = kvrtest::makeSampleNames();
  ~NamesPtr() { Descript3_destroy(p); }
};

// An anti-speaker subject (featDim 2) and hand-made data for categories a and b:
//   entry 0: a, side 0,  left pau, right b: frames {1,1} {2,2}
//   entry 1: a, side -1, left b, right pau: {3,3}
//   entry 2: a, side 1,  left 5, right b: {4,4}
//   entry 3: b, side 0,  left a, right a: {9,9}
struct Anti {
  NamesPtr names;
  speaker_speaker6* speaker = Speaker_create(kAntiSubject, 4, 500, 10, 2);
  // The destructor body runs before the members are destroyed, so the speaker goes first and the
  // names object is still alive while it is released.
  ~Anti() { Speaker_destroy(speaker); }
  // Passes one occurrence on as an array of row pointers. The pointers refer into frames, which
  // has to stay alive for the call. Side goes through an unsigned parameter, so -1 travels as
  // 65535 and is read back from entrySide as -1. An empty ignore list is sent as null with count
  // 0.
  int add(std::uint16_t cat, std::int16_t side, std::uint16_t l, std::uint16_t r, const Rows& frames,
          std::vector<const char*> ignore = {}) {
    std::vector<const std::int16_t*> p;
    for (const auto& f : frames) p.push_back(f.data());
    return Speaker_addToAntiDataModel(speaker, names.p, cat, static_cast<std::uint16_t>(side), l, r,
                                      ignore.empty() ? nullptr : ignore.data(),
                                      static_cast<std::uint16_t>(ignore.size()), p.data(),
                                      static_cast<std::uint16_t>(p.size()), 2);
  }
  // Category a's three occurrences go in before b's, so each category covers one unbroken run of
  // entries: a has 0 to 2 and b starts at 3. The five frames are numbered 0 to 4 in the same
  // order.
  void build() {
    add(kCatA, 0, sample::kMPau, kCatB, {{1, 1}, {2, 2}});
    add(kCatA, -1, kCatB, sample::kMPau, {{3, 3}});
    add(kCatA, 1, 5, kCatB, {{4, 4}});
    add(kCatB, 0, kCatA, kCatA, {{9, 9}});
  }
  // Reads the pointer from the speaker at each call, because some tests free or swap the data in
  // between.
  speaker_speakerAntiData2* data() { return speaker->antiData; }
};

// Result of one search, held by value. Each start is the index in rows where an occurrence begins,
// counted in frames and not in occurrences.
struct Found {
  int result = -1;
  Rows rows;
  std::vector<std::uint32_t> starts;
};
Found find(speaker_speaker6* s, std::int16_t cat, std::int16_t l, std::int16_t r, std::uint32_t wanted) {
  Found f;
  // 77 marks slots the search has not written. A test expecting kAntiNoStart in unused slots
  // therefore proves that the search filled them itself.
  f.starts.assign(wanted, 77);
  std::int16_t** rows = nullptr;
  std::uint32_t count = 0;
  std::uint16_t dim = 0;
  f.result = Speaker_findAntiData(s, 0, cat, l, r, wanted, &rows, &count, &dim, f.starts.data());
  // The rows are copied before antiData_freeRows releases them. Count starts at 0, so a call that
  // gives up before setting it leaves no row to read.
  for (std::uint32_t i = 0; i < count; ++i) f.rows.push_back({rows[i], rows[i] + dim});
  antiData_freeRows(rows);
  return f;
}

TEST(AntiData, OccurrencesAreStoredCategoryByCategory) {
  Anti a;
  a.build();
  const speaker_speakerAntiData2* d = a.data();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(a.speaker->numAnti, 1);
  EXPECT_EQ(d->namesCrc, Descript3_speakerCrc(a.names.p));
  EXPECT_EQ(d->numVecs, 5u);
  ASSERT_EQ(d->numEntries, 4u);
  // Both indexes are inclusive: entry 0 has two frames and spans vectors 0 to 1, while the
  // one-frame entry 1 has 2 for both.
  const std::uint32_t first[] = {0, 2, 3, 4}, last[] = {1, 2, 3, 4};
  for (std::uint32_t e = 0; e < 4; ++e) {
    EXPECT_EQ(d->entryFirstVec[e], first[e]) << e;
    EXPECT_EQ(d->entryLastVec[e], last[e]) << e;
  }
  EXPECT_EQ(d->entrySide[1], -1);
  ASSERT_EQ(d->numCats, 2);
  EXPECT_EQ(d->catId[0], kCatA);
  EXPECT_EQ(d->catId[1], kCatB);
  EXPECT_EQ(d->catLastEntry[0], 2u);
  EXPECT_EQ(d->catFirstEntry[1], 3u);
  EXPECT_EQ(d->catLastEntry[1], 0u);  // open until searched
  // A category of an ignored unit is only marked.
  EXPECT_EQ(a.add(sample::kMCR, 0, 0, 0, {{5, 5}}, {"x", "c"}), 1);
  EXPECT_EQ(a.add(sample::kMCR, 0, 0, 0, {{5, 5}}, {"c"}), 1);
  // Both calls return 1, yet the category is listed once: the first matched on the second name of
  // its list, and the repeat adds no duplicate. The frames {5,5} are dropped, so the entry count
  // below stays at 4.
  ASSERT_EQ(d->numIgnored, 1);
  EXPECT_EQ(d->ignoredCats[0], sample::kMCR);
  EXPECT_EQ(d->numEntries, 4u);
  // An occurrence without frames points at the end of the vectors.
  EXPECT_EQ(a.add(kCatB, 0, 0, 0, {}), 1);
  // First and last are also equal for a one-frame entry, so equality alone does not mean empty.
  // Here 5 equals numVecs and lies past the last valid vector, 4.
  EXPECT_EQ(d->entryFirstVec[4], 5u);
  EXPECT_EQ(d->entryLastVec[4], 5u);
}

// The passes run from exact context to one-sided to any occurrence, until enough are found. For a
// with b on both sides and 3 wanted, no entry matches exactly. Entry 1 (side -1) matches on the
// left and entry 2 (side 1) on the right, then the last pass adds entry 0. Entry 0 also has b on
// its right, but with side 0 it does not count as a one-sided match.
TEST(AntiData, SearchPrefersFullThenOneSidedContextThenAny) {
  Anti a;
  a.build();
  struct Case {
    const char* what;
    std::int16_t cat, left, right;
    std::uint32_t wanted;
    Rows rows;
    std::vector<std::uint32_t> starts;
  };
  // The starts follow from the frame counts. In the third case entry 0 gives two rows, entry 2
  // one, entry 0 again two and entry 1 one, so they begin at 0, 2, 3 and 5. The last case has one
  // occurrence for three wanted; it is not repeated, and the two spare starts become kAntiNoStart.
  const Case cases[] = {
      {"exact context", kCatA, sample::kMPau, kCatB, 1, {{1, 1}, {2, 2}}, {0}},
      {"one-sided, then any", kCatA, kCatB, kCatB, 3, {{3, 3}, {4, 4}, {1, 1}, {2, 2}}, {0, 1, 2}},
      {"exact taken again by later passes", kCatA, sample::kMPau, kCatB, 4,
       {{1, 1}, {2, 2}, {4, 4}, {1, 1}, {2, 2}, {3, 3}}, {0, 2, 3, 5}},
      {"no left context skips the exact pass", kCatA, -1, kCatB, 2, {{4, 4}, {1, 1}, {2, 2}}, {0, 1}},
      {"fewer than wanted", kCatB, 1, 1, 3, {{9, 9}}, {0, kAntiNoStart, kAntiNoStart}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Found f = find(a.speaker, c.cat, c.left, c.right, c.wanted);
    EXPECT_EQ(f.result, 1);
    EXPECT_EQ(f.rows, c.rows);
    EXPECT_EQ(f.starts, c.starts);
  }
  EXPECT_EQ(a.data()->catLastEntry[1], 3u);  // the search closed the last category
}

TEST(AntiData, TiesAndIgnoredCategories) {
  Anti a;
  a.build();
  a.add(sample::kMCR, 0, 0, 0, {{5, 5}}, {"c"});
  // Category 20 borrows b's data. Category 21 leads to an ignored category, which is a successful
  // search without rows, unlike an unknown category, which fails.
  const std::uint16_t from[] = {20, 21}, to[] = {kCatB, sample::kMCR};
  ASSERT_EQ(Speaker_addAntiTies(a.speaker, 2, from, to), 1);
  EXPECT_EQ(find(a.speaker, 20, 1, 1, 1).rows, (Rows{{9, 9}}));
  const Found ignored = find(a.speaker, 21, 1, 1, 2);
  EXPECT_EQ(ignored.result, 1);
  EXPECT_TRUE(ignored.rows.empty());
  // A count of 0 with null arrays is accepted and removes the existing ties.
  ASSERT_EQ(Speaker_addAntiTies(a.speaker, 0, nullptr, nullptr), 1);
  EXPECT_EQ(a.data()->tieFrom, nullptr);
}

// Each occurrence shrinks to one vector, so entry e ends up with vector e as both first and last.
// Three frames keep the second, two frames keep the first: entry 1 holds {5,6} and drops {-3,4}.
TEST(AntiData, CompressionKeepsEachOccurrencesMiddleFrame) {
  Anti a;
  a.add(kCatA, 0, 1, 2, {{0, 0}, {2, -2}, {7, 7}});
  a.add(kCatA, 1, 3, 4, {{5, 6}, {-3, 4}});
  a.add(kCatB, -1, 5, 6, {{-4096, 4095}});
  const std::uint16_t from[] = {30}, to[] = {kCatA};
  Speaker_addAntiTies(a.speaker, 1, from, to);
  NamesPtr other;
  other.p->phones[0].minDur += 1;  // another names object: another signature
  kvrtest::LogCapture log;
  speaker_speakerAntiData2* c = compressAntiData(a.data(), other.p);
  ASSERT_NE(c, nullptr);
  char crcOld[64], crcNew[64];
  std::snprintf(crcOld, sizeof crcOld, "names CRC has changed; old value is %u\n", a.data()->namesCrc);
  std::snprintf(crcNew, sizeof crcNew, "new value is %u\n", Descript3_speakerCrc(other.p));
  // The whole log is compared, so order and line breaks count. Neither the dimension of 2 nor the
  // changed signature stops the compression; both are just reported.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"Warning: compressAntiData called with unexpected dimension: 2\n",
                                                    "\n!!!!!!!!!!!!!!!!!!!! WARNING !!!!!!!!!!!!!!!!\n", crcOld,
                                                    crcNew, "\n"}));
  // The result is not flagged as compressed. The flag matters because an object that carries it is
  // refused as input, as the refusal table shows.
  EXPECT_EQ(c->compressed, 0);
  ASSERT_EQ(c->numEntries, 3u);
  ASSERT_EQ(c->numVecs, 3u);
  // Positive values come through unchanged, while the negative ones are expected one higher: -2
  // becomes -1 and -4096 becomes -4095.
  const Rows expect{{2, -1}, {5, 6}, {-4095, 4095}};
  for (std::uint32_t e = 0; e < 3; ++e) {
    EXPECT_EQ(c->entryFirstVec[e], e);
    EXPECT_EQ(c->entryLastVec[e], e);
    EXPECT_EQ(Rows::value_type(c->vecs[e].values, c->vecs[e].values + 2), expect[e]) << e;
  }
  EXPECT_EQ(c->entrySide[1], 1);
  EXPECT_EQ(c->entryLeft[2], 5);
  ASSERT_EQ(c->numCats, 2);
  EXPECT_EQ(c->catFirstEntry[0], 0u);
  EXPECT_EQ(c->catLastEntry[0], 1u);
  EXPECT_EQ(c->catFirstEntry[1], 2u);
  // No search has run on the source, so its last category is still open there. The compressed copy
  // must have it closed at entry 2.
  EXPECT_EQ(c->catLastEntry[1], 2u);
  ASSERT_EQ(c->numTies, 1);
  EXPECT_EQ(c->tieTo[0], kCatA);
  EXPECT_TRUE(antiData_validate(c, nullptr, 0));
  antiData_destroy(c);
}

// Two states: p (category a) entered from outside, then q (category b) leaving.
searchfC* twoStateSearch(std::uint16_t first = kCatA, std::uint16_t second = kCatB) {
  kvrtest::SearchBuilder b;
  auto p = b.state(first), q = b.state(second);
  b.link(p, q);
  b.entry(p);
  b.exit(q);
  b.setModelCount(20);
  return b.build();
}

std::vector<std::int16_t> recordingOf(const speaker_spkrSubject2& s, std::uint32_t r) {
  return {s.recordings[r].values, s.recordings[r].values + s.recordings[r].numValues};
}

TEST(AntiData, BackgroundRecordingsFollowTheSearchsContexts) {
  Anti a;
  a.build();
  searchfC* search = twoStateSearch();
  // Triplets (-1, a, b) and (a, b, -1): a's occurrences 2, 0, 1 go out in turn, b's one to every recording.
  ASSERT_EQ(Speaker_addAntiData(a.speaker, search, a.names.p, kAntiSubject, 4, 0), 1);
  const speaker_spkrSubject2& s = a.speaker->subjects[0];
  ASSERT_EQ(s.numFiles, 4u);
  // A recording is a flat list in which each frame is preceded by its category, three values per
  // frame here. Recording 1 received entry 0 with its two frames, so category a appears twice in
  // it.
  EXPECT_EQ(recordingOf(s, 0), (std::vector<std::int16_t>{kCatA, 4, 4, kCatB, 9, 9}));
  EXPECT_EQ(recordingOf(s, 1), (std::vector<std::int16_t>{kCatA, 1, 1, kCatA, 2, 2, kCatB, 9, 9}));
  EXPECT_EQ(recordingOf(s, 2), (std::vector<std::int16_t>{kCatA, 3, 3, kCatB, 9, 9}));
  EXPECT_EQ(recordingOf(s, 3), (std::vector<std::int16_t>{kCatA, 4, 4, kCatB, 9, 9}));  // entry 2 taken twice
  destroyCompiledSearch(search);

  // Without a search every non-pause base model is looked up and nothing stored; c's
  // categories are not in the data, so that fails naming the triplet.
  kvrtest::LogCapture log;
  // The two new recordings are created before the lookup fails and are not taken back, so the file
  // count goes from 4 to 6 and they stay empty.
  EXPECT_EQ(Speaker_addAntiData(a.speaker, nullptr, a.names.p, kAntiSubject, 2, 0), 0);
  const std::vector<std::string> lines = log.texts();
  // The four lines of the message are taken from the end, since other lines may come before them.
  // This check keeps end() - 4 inside the vector.
  ASSERT_GE(lines.size(), 4u);
  const std::vector<std::string> tail(lines.end() - 4, lines.end());
  EXPECT_EQ(tail[0], "Error in Speaker_addAntiData(): no frames found for ");
  EXPECT_EQ(tail[1], "triplet NULL -> ");
  EXPECT_EQ(tail[3], " NULL\n");
  EXPECT_EQ(s.numFiles, 6u);
  EXPECT_EQ(s.recordings[4].numValues, 0u);
}

// A search that exists but has no states succeeds and leaves its three recordings empty. That
// differs from passing null, which looks up the base models.
TEST(AntiData, SearchWithoutStatesAddsEmptyRecordings) {
  Anti a;
  a.build();
  kvrtest::SearchTables t;
  searchfC* empty = kvrtest::makeSearch(t);
  ASSERT_NE(empty, nullptr);
  ASSERT_EQ(Speaker_addAntiData(a.speaker, empty, a.names.p, kAntiSubject, 3, 0), 1);
  EXPECT_EQ(a.speaker->subjects[0].numFiles, 3u);
  for (std::uint32_t r = 0; r < 3; ++r) EXPECT_EQ(a.speaker->subjects[0].recordings[r].numValues, 0u);
  destroyCompiledSearch(empty);
}

// Compares contents, not pointers. The counts are checked first because the later loops use x's
// lengths to read y's arrays. A length of 0 counts as equal without touching the pointers, so null
// and an empty array match.
bool sameData(const speaker_speakerAntiData2* x, const speaker_speakerAntiData2* y) {
  if (x->namesCrc != y->namesCrc || x->compressed != y->compressed || x->numVecs != y->numVecs ||
      x->numEntries != y->numEntries || x->numCats != y->numCats || x->numTies != y->numTies ||
      x->numIgnored != y->numIgnored)
    return false;
  for (std::uint32_t v = 0; v < x->numVecs; ++v)
    if (x->vecs[v].numValues != y->vecs[v].numValues ||
        !std::equal(x->vecs[v].values, x->vecs[v].values + x->vecs[v].numValues, y->vecs[v].values))
      return false;
  auto eq = [](const auto* p, const auto* q, std::uint32_t n) { return n == 0 || std::equal(p, p + n, q); };
  const std::uint32_t e = x->numEntries, c = x->numCats;
  return eq(x->entryCat, y->entryCat, e) && eq(x->entrySide, y->entrySide, e) && eq(x->entryLeft, y->entryLeft, e) &&
         eq(x->entryRight, y->entryRight, e) && eq(x->entryFirstVec, y->entryFirstVec, e) &&
         eq(x->entryLastVec, y->entryLastVec, e) && eq(x->catId, y->catId, c) &&
         eq(x->catFirstEntry, y->catFirstEntry, c) && eq(x->catLastEntry, y->catLastEntry, c) &&
         eq(x->tieFrom, y->tieFrom, x->numTies) && eq(x->tieTo, y->tieTo, x->numTies) &&
         eq(x->ignoredCats, y->ignoredCats, x->numIgnored);
}

TEST(AntiData, CopiesConversionAndSelectionKeepTheData) {
  Anti a;
  a.build();
  a.add(sample::kMCR, 0, 0, 0, {}, {"c"});
  const std::uint16_t from[] = {kCatB}, to[] = {kCatA};
  Speaker_addAntiTies(a.speaker, 1, from, to);
  // Without this search b's range would still read 3 to 0 instead of 3 to 3 in everything derived
  // from the data below.
  find(a.speaker, kCatA, 0, 0, 1);  // closes the last category

  speaker_speakerAntiData2* copy = antiData_copy(a.data());
  EXPECT_TRUE(sameData(copy, a.data()));
  antiData_destroy(copy);

  // The older layout: same fields with a per-vector array between.
  auto* old = Obj_new<speaker_speakerAntiData3>(nullptr);
  const speaker_speakerAntiData2* d = a.data();
  old->namesCrc = d->namesCrc;
  old->numVecs = d->numVecs;
  old->vecs = DBAllocArray<speaker_speakerAntiVec1>(d->numVecs);
  // Values and index arrays are duplicated, not shared, so that the old object and the speaker's
  // data can be released independently.
  for (std::uint32_t v = 0; v < d->numVecs; ++v) {
    old->vecs[v].numValues = d->vecs[v].numValues;
    old->vecs[v].values = DBDupArray(d->vecs[v].values, d->vecs[v].numValues);
  }
  old->vecExtra = DBAllocArray<std::int32_t>(d->numVecs);
  old->numEntries = d->numEntries;
  old->numCats = d->numCats;
  old->entryCat = DBDupArray(d->entryCat, d->numEntries);
  old->entrySide = DBDupArray(d->entrySide, d->numEntries);
  old->entryLeft = DBDupArray(d->entryLeft, d->numEntries);
  old->entryRight = DBDupArray(d->entryRight, d->numEntries);
  old->entryFirstVec = DBDupArray(d->entryFirstVec, d->numEntries);
  old->entryLastVec = DBDupArray(d->entryLastVec, d->numEntries);
  old->catId = DBDupArray(d->catId, d->numCats);
  old->catFirstEntry = DBDupArray(d->catFirstEntry, d->numCats);
  old->catLastEntry = DBDupArray(d->catLastEntry, d->numCats);
  old->numTies = d->numTies;
  old->tieFrom = DBDupArray(d->tieFrom, d->numTies);
  old->tieTo = DBDupArray(d->tieTo, d->numTies);
  old->numIgnored = d->numIgnored;
  old->ignoredCats = DBDupArray(d->ignoredCats, d->numIgnored);
  speaker_speakerAntiData2* converted = antiData3_toAntiData2(old);
  EXPECT_TRUE(sameData(converted, d));
  antiData_destroy(converted);
  Obj_delete(nullptr, old);
  EXPECT_EQ(antiData3_toAntiData2(nullptr), nullptr);

  // Selection for a search that uses b only: b's entries, its tie, searchable alone.
  searchfC* onlyB = twoStateSearch(kCatB, kCatB);
  speaker_speakerAntiData2* sel = antiData_selectForSearch(d, onlyB);
  // The search is gone before the selection is examined, so the selection must not depend on it.
  destroyCompiledSearch(onlyB);
  ASSERT_NE(sel, nullptr);
  EXPECT_TRUE(antiData_validate(sel, nullptr, 0));
  ASSERT_EQ(sel->numCats, 1);
  EXPECT_EQ(sel->catId[0], kCatB);
  // Entry 3 of the source is the one that survives. The tie from b is kept although its target a
  // was left out, and the ignored category is dropped because this search does not use it.
  EXPECT_EQ(sel->numEntries, 1u);
  EXPECT_EQ(sel->numTies, 1);
  EXPECT_EQ(sel->numIgnored, 0);
  // The selection is put in the speaker for a while so that find() can search it. The original
  // pointer must go back before the scope ends, since the speaker releases whatever it holds and
  // the selection is destroyed here.
  speaker_speakerAntiData2* keep = a.speaker->antiData;
  a.speaker->antiData = sel;
  a.speaker->antiData->tieTo[0] = kCatB;  // b's tie points outside the selection; search b itself
  EXPECT_EQ(find(a.speaker, kCatB, 0, 0, 1).rows, (Rows{{9, 9}}));
  EXPECT_EQ(find(a.speaker, kCatA, 0, 0, 1).result, 0);
  a.speaker->antiData = keep;
  antiData_destroy(sel);
}

// One call that must return 0, with the exact log lines it produces. Functions that return a
// pointer are mapped to 1 or 0 inside the lambda.
struct Refusal {
  const char* what;
  std::function<int(Anti&)> call;
  std::vector<std::string> lines;
};

TEST(AntiData, RefusalsAreLogged) {
  const Refusal rows[] = {
      {"add without speaker",
       [](Anti& a) {
         return Speaker_addToAntiDataModel(nullptr, a.names.p, 1, 0, 0, 0, nullptr, 0, nullptr, 0, 2);
       },
       {"Error: Speaker_addToAntiDataModel called with NULL spkr object\n"}},
      {"add without names",
       [](Anti& a) { return Speaker_addToAntiDataModel(a.speaker, nullptr, 1, 0, 0, 0, nullptr, 0, nullptr, 0, 2); },
       {"Error: Speaker_addToAntiDataModel() trying to ignore phonemes, ", "but 'names' is NULL\n"}},
      {"ties without speaker", [](Anti&) { return Speaker_addAntiTies(nullptr, 0, nullptr, nullptr); },
       {"Error: Speaker_addAntiTies called with NULL spkr object\n"}},
      {"ties without data",
       [](Anti& a) {
         antiData_destroy(a.speaker->antiData);
         // Cleared after the destroy so that the speaker's own teardown does not release the same
         // object again.
         a.speaker->antiData = nullptr;
         a.speaker->numAnti = 0;
         return Speaker_addAntiTies(a.speaker, 0, nullptr, nullptr);
       },
       {"Error: Speaker_addAntiTies called with NULL antiData\n"}},
      {"compress nothing", [](Anti&) { return compressAntiData(nullptr, nullptr) ? 1 : 0; },
       {"Error: compressAntiData called with NULL antiData object\n"}},
      {"compress compressed",
       [](Anti& a) {
         a.data()->compressed = 1;
         return compressAntiData(a.data(), nullptr) ? 1 : 0;
       },
       {"Error: compressAntiData called with compressed antiData object\n"}},
      {"compress no vectors",
       [](Anti& a) {
         Speaker_destroy(a.speaker);
         // A new speaker is needed because build() has already stored vectors. An occurrence
         // without frames creates the data object but leaves it with no vectors.
         a.speaker = Speaker_create(kAntiSubject, 4, 500, 10, 2);
         a.add(kCatA, 0, 0, 0, {});
         return compressAntiData(a.data(), nullptr) ? 1 : 0;
       },
       {"Error: compressAntiData called with object with no data\n"}},
      {"compress an entry without frames",
       [](Anti& a) {
         a.data()->entryFirstVec[1] = kAntiNoFrames;
         // Null names produce no signature warning. The dimension warning still comes first, and
         // the location in the error is the entry index changed above.
         return compressAntiData(a.data(), nullptr) ? 1 : 0;
       },
       {"Warning: compressAntiData called with unexpected dimension: 2\n",
        "Error compressAntiData(): no data at location 1\n"}},
      {"find without speaker",
       [](Anti&) {
         std::int16_t** r;
         std::uint32_t n;
         std::uint16_t d;
         return Speaker_findAntiData(nullptr, 0, 1, 0, 0, 1, &r, &n, &d, nullptr);
       },
       {"Error: Speaker_findAntiData called with NULL spkr object\n"}},
      {"find without data",
       [](Anti& a) {
         antiData_destroy(a.speaker->antiData);
         a.speaker->antiData = nullptr;
         return find(a.speaker, kCatA, 0, 0, 1).result;
       },
       {"Error: Speaker_findAntiData called with NULL antiData object\n"}},
      {"find without categories",
       [](Anti& a) {
         a.data()->numCats = 0;
         const int r = find(a.speaker, kCatA, 0, 0, 1).result;
         // The count from build() is restored so that teardown sees the data as it was built.
         a.data()->numCats = 2;
         return r;
       },
       {"Error: no categories in anti-data\n"}},
      {"find an unknown category", [](Anti& a) { return find(a.speaker, 17, 0, 0, 1).result; },
       {"Error: can't find category 17 in anti-speaker data\n"}},
      {"find none wanted", [](Anti& a) { return find(a.speaker, kCatA, 0, 0, 0).result; },
       {"ERROR: bFrIdx = 0, want = 0\n"}},
      {"background without names",
       [](Anti& a) { return Speaker_addAntiData(a.speaker, nullptr, nullptr, kAntiSubject, 1, 0); },
       {"Error: Speaker_addAntiData called with null names obj\n"}},
      {"background with names lacking models",
       [](Anti& a) {
         char* pool = a.names.p->modelPool;
         a.names.p->modelPool = nullptr;
         const int r = Speaker_addAntiData(a.speaker, nullptr, a.names.p, kAntiSubject, 1, 0);
         // The pool pointer is put back because the names object is destroyed with the fixture and
         // has to find its own memory again.
         a.names.p->modelPool = pool;
         return r;
       },
       {"Error: Speaker_addAntiData called with invalid namesObj\n"}},
      {"background for an unknown subject",
       [](Anti& a) { return Speaker_addAntiData(a.speaker, nullptr, a.names.p, 9, 1, 0); },
       {"Error in Speaker_addAntiData(): can't find subject ID 9\n"}},
  };
  for (const Refusal& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row gets a new fixture, so the damage one call does cannot reach the next. The log
    // capture starts after build(), which leaves just the lines of the call itself.
    Anti a;
    a.build();
    kvrtest::LogCapture log;
    EXPECT_EQ(r.call(a), 0);
    EXPECT_EQ(log.texts(), r.lines);
  }
}

}  // namespace
}  // namespace kvr
