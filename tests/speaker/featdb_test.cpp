#include "speaker/featdb.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "acoustic/names.h"
#include "core/heap.h"
#include "speaker/base/speaker_free.h"
#include "speaker/speaker_object.h"
#include "support/log_capture.h"
#include "support/names_builder.h"

namespace kvr {
namespace {

constexpr std::int16_t kDim = 4;

// Phones ".pau" (model 0), "x" (full table of 2 parts: the first part's model
// follows the left neighbour, the second's the right one) and "y" (list form:
// left list, middle, right list).
namespace m {
constexpr std::uint16_t pau = 0, x0 = 1, x1 = 4, yL = 7, yMid = 10, yR = 11;  // x0 + left, x1 + right, ...
}

nn_descript3* wordNames() {
  kvrtest::NamesBuilder b;
  for (const char* name : {"pau", "x0-pau", "x0-x", "x0-y", "x1-pau", "x1-x", "x1-y", "yL-pau", "yL-x", "yL-y", "y",
                           "yR-pau", "yR-x", "yR-y"})
    b.base(name);
  b.standardExtras();
  b.phone(".pau", m::pau, 10, 500);
  std::vector<std::uint16_t> table(2 * 3 * 3);
  for (std::uint16_t l = 0; l < 3; ++l)
    for (std::uint16_t r = 0; r < 3; ++r) {
      table[r + l * 3] = static_cast<std::uint16_t>(m::x0 + l);
      table[r + l * 3 + 9] = static_cast<std::uint16_t>(m::x1 + r);
    }
  b.tablePhone("x", 2, table, 20, 200);
  b.phone("y", m::yMid, 20, 200, {m::yL, m::yL + 1, m::yL + 2}, {m::yR, m::yR + 1, m::yR + 2});
  b.map("sil", 0, 10, 500);
  return b.build();
}

// A recording of segments of the given categories and lengths; row f of
// file `file` holds {file, f, category, 7}.
struct File {
  std::vector<std::int16_t> values;
  std::vector<const std::int16_t*> rows;
  std::vector<std::int16_t> cats;
  std::vector<std::uint32_t> starts;
};
File makeFile(std::int16_t file, const std::vector<std::pair<std::int16_t, std::uint32_t>>& segments) {
  File f;
  std::uint32_t n = 0;
  for (const auto& [cat, len] : segments) {
    f.cats.push_back(cat);
    f.starts.push_back(n);
    for (std::uint32_t k = 0; k < len; ++k, ++n)
      f.values.insert(f.values.end(), {file, static_cast<std::int16_t>(n), cat, 7});
  }
  for (std::uint32_t i = 0; i < n; ++i) f.rows.push_back(f.values.data() + std::size_t{i} * kDim);
  return f;
}
int add(speaker_speakerFeatsDB1* db, const File& f) {
  return Speaker_addFileToFeatsDB(db, f.rows.data(), static_cast<std::uint32_t>(f.rows.size()), kDim, f.cats.data(),
                                  f.starts.data(), static_cast<std::int16_t>(f.cats.size()));
}

using Rows = std::vector<std::vector<std::int16_t>>;
Rows take(std::int16_t** rows, std::uint32_t count, std::uint16_t dim) {
  Rows out;
  for (std::uint32_t i = 0; i < count; ++i) out.emplace_back(rows[i], rows[i] + dim);
  featDB_freeRows(rows, count);
  return out;
}

// A speaker object holding a database of the word ".pau x y .pau" in its own
// contexts (file 0) and in others (file 1).
struct Db {
  nn_descript3* names = wordNames();
  speaker_speaker6* speaker = Speaker_create(1, 1, 500, 10, kDim);
  speaker_speakerFeatsDB1* db = nullptr;
  Db() {
    db = featsDB_create(names);
    add(db, makeFile(0, {{m::pau, 3}, {m::x0, 4}, {m::x1 + 2, 2}, {m::yL + 1, 3}, {m::yMid, 5}, {m::yR, 2},
                         {m::pau, 3}}));
    add(db, makeFile(1, {{m::pau, 2}, {m::x0 + 1, 3}, {m::x1 + 1, 2}, {m::yL + 2, 2}, {m::yMid, 4}, {m::yR + 1, 3},
                         {m::pau, 1}}));
    speaker->featDB = db;
    speaker->numFeatDB = 1;
  }
  ~Db() {
    Speaker_destroy(speaker);
    Descript3_destroy(names);
  }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
};

TEST(FeatsDB, FilesAreIndexedBySegmentAndCategory) {
  Db d;
  const speaker_speakerFeatsDB1* db = d.db;
  EXPECT_EQ(db->namesCrc, Descript3_speakerCrc(d.names));
  ASSERT_EQ(db->numFiles, 2u);
  EXPECT_EQ(db->files[1].numFrames, 17u);
  EXPECT_EQ(db->files[1].fileRows[3][1], 3);
  ASSERT_EQ(db->numIndex, 1u + 8u + 8u);
  EXPECT_EQ(db->index[0].idxCat, kDbBoundary);
  EXPECT_EQ(db->index[0].idxFile, -1);
  EXPECT_EQ(db->index[8].idxFrame, 22u);  // the frames of file 0
  EXPECT_EQ(db->index[9].idxCat, m::pau);
  EXPECT_EQ(db->index[9].idxFile, 1);
  EXPECT_EQ(db->index[10].idxFrame, 2u);
  // Categories in order of first appearance; pau occurs four times.
  const std::vector<std::uint16_t> cats(db->dbCatId, db->dbCatId + db->numDbCats);
  EXPECT_EQ(cats, (std::vector<std::uint16_t>{0, 1, 6, 8, 10, 11, 2, 5, 9, 12}));
  EXPECT_EQ(db->catIndex[0].numOccurrences, 4u);
  EXPECT_EQ(db->catIndex[0].occurrences[2], 9u);
}

TEST(FeatsDB, ChunksSplitTheFilesInOrder) {
  speaker_speakerFeatsDB1* db = featsDB_create(nullptr);
  for (std::int16_t f = 0; f < 10; ++f) ASSERT_EQ(add(db, makeFile(f, {{m::pau, 2}})), 1);
  const std::vector<std::vector<std::int16_t>> want = {{0, 1, 2}, {3, 4, 5}, {6, 7, 8, 9}};
  for (std::uint32_t i = 0; i < 3; ++i) {
    std::int16_t** rows = nullptr;
    std::uint32_t n = 0;
    std::uint16_t dim = 0;
    ASSERT_EQ(getFeatsDB(db, i, 3, &rows, &n, &dim), 1);
    EXPECT_EQ(dim, kDim);
    const Rows got = take(rows, n, dim);
    std::vector<std::int16_t> files;
    for (const auto& r : got)
      if (files.empty() || files.back() != r[0]) files.push_back(r[0]);
    EXPECT_EQ(files, want[i]) << i;
    EXPECT_EQ(n, 2 * want[i].size());
  }
  Speaker_destroyFeatDB(db);
}

TEST(FeatsDB, SynthesisedWordIsTheSegmentsOfItsOwnContexts) {
  Db d;
  std::int16_t** rows = nullptr;
  std::uint32_t n = 0;
  std::uint16_t dim = 0;
  alignTrace* level = nullptr;
  ASSERT_EQ(Speaker_generateWord(d.speaker, d.names, ".pau x,20,90 y .pau", nullptr, nullptr, nullptr, &rows, &n,
                                 &dim, &level),
            1);
  EXPECT_EQ(dim, kDim);
  const Rows got = take(rows, n, dim);
  // .pau x y .pau in context: pau, x0-pau, x1-y, yL-x, y, yR-pau, pau; the
  // ends are contexts only, and file 0 holds every inner one in its context.
  const std::vector<std::uint16_t> cats = {m::x0, m::x1 + 2, m::yL + 1, m::yMid, m::yR};
  const std::vector<std::uint32_t> lengths = {4, 2, 3, 5, 2};
  ASSERT_EQ(n, 16u);
  std::uint32_t at = 0;
  ASSERT_TRUE(level);
  ASSERT_EQ(level->count, 5u);
  for (std::uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(level->labelIndex[i], cats[i]) << i;
    EXPECT_EQ(level->startFrame[i], at) << i;
    EXPECT_EQ(level->endFrame[i], at + lengths[i]) << i;
    EXPECT_STREQ(level->labelText[i], Descript3_modelName(d.names, cats[i])) << i;
    for (std::uint32_t k = 0; k < lengths[i]; ++k, ++at) {
      EXPECT_EQ(got[at][0], 0) << at;     // file 0
      EXPECT_EQ(got[at][2], cats[i]) << at;
    }
  }
  freeAlignmentLevel(level);

  // Fewer than three categories: nothing to synthesise.
  ASSERT_EQ(Speaker_generateWord(d.speaker, d.names, ".pau", nullptr, nullptr, nullptr, &rows, &n, &dim, nullptr), 1);
  EXPECT_EQ(rows, nullptr);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(dim, 0);
}

// A category without segments becomes another context variant of the same
// part (table phones: same part, random contexts; list phones: another entry
// of the list), then matches without contexts.
TEST(FeatsDB, MissingCategoriesTakeAnotherContextVariant) {
  Db d;
  struct Case {
    std::int16_t category;
    std::vector<std::int16_t> allowed;
  };
  for (const Case& c : {Case{m::x0 + 2, {m::x0, m::x0 + 1}}, Case{m::x1, {m::x1 + 1, m::x1 + 2}},
                        Case{m::yL, {m::yL + 1, m::yL + 2}}}) {
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE(testing::Message() << c.category << " round " << round);
      std::int16_t** rows = nullptr;
      std::uint32_t n = 0, starts[2] = {7, 7};
      std::uint16_t dim = 0;
      const std::uint32_t seed = d.db->randSeed;
      ASSERT_EQ(Speaker_findDBData(d.speaker, d.names, c.category, 0, 1, m::pau, m::pau, 2, &rows, &n, &dim, starts),
                1);
      EXPECT_NE(d.db->randSeed, seed);
      const Rows got = take(rows, n, dim);
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(starts[0], 0u);
      EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), got[0][2]), c.allowed.end()) << got[0][2];
      // Every row is one segment's or, with a second found, two segments'.
      EXPECT_TRUE(starts[1] == kNoSegmentStart || starts[1] < n);
    }
  }
}

TEST(FeatsDB, EqualDatabasesMakeTheSameChoicesAndTheSequenceContinues) {
  Db a, b;
  for (Db* d : {&a, &b}) add(d->db, makeFile(2, {{m::pau, 1}, {m::yMid, 2}, {m::pau, 1}}));
  b.db->randSeed = a.db->randSeed = 12345;
  speaker_speakerFeatsDB1* copy = featsDB_copy(a.db);
  ASSERT_TRUE(copy);
  // The copy has its own values, its rows pointing into them.
  ASSERT_EQ(copy->numFiles, 3u);
  EXPECT_NE(copy->files[0].fileValues, a.db->files[0].fileValues);
  EXPECT_EQ(copy->files[0].fileRows[3], copy->files[0].fileValues + 3 * kDim);
  EXPECT_EQ(copy->files[0].fileRows[3][1], 3);
  Speaker_destroyFeatDB(copy);

  auto choose = [](Db& d) {
    std::int16_t** rows = nullptr;
    std::uint32_t n = 0, start = 0;
    std::uint16_t dim = 0;
    EXPECT_EQ(Speaker_findDBData(d.speaker, d.names, m::yMid, 1, 3, -1, -1, 1, &rows, &n, &dim, &start), 1);
    return take(rows, n, dim);
  };
  std::vector<Rows> first, second;
  for (int i = 0; i < 8; ++i) first.push_back(choose(a));
  for (int i = 0; i < 8; ++i) second.push_back(choose(b));
  EXPECT_EQ(first, second);
  EXPECT_EQ(a.db->randSeed, b.db->randSeed);
  // Three files hold a "y" middle. The walk over its occurrences starts at
  // the draw modulo 3, or at the last for 0, so files 1 and 2 take turns.
  std::vector<int> taken(3);
  for (const Rows& r : first) ++taken[r[0][0]];
  EXPECT_EQ(taken[0], 0);
  EXPECT_GT(taken[1], 0);
  EXPECT_GT(taken[2], 0);
}

// What Speaker_addFileToFeatsDB builds passes the check; each damage a file
// could carry fails it.
TEST(FeatsDB, ValidationRefusesEveryInconsistency) {
  {
    Db d;
    const File bare = makeFile(2, {{m::pau, 3}});
    ASSERT_EQ(Speaker_addFileToFeatsDB(d.db, bare.rows.data(), 3, kDim, nullptr, nullptr, 0), 1);  // no segments
    ASSERT_EQ(d.db->numFiles, 3u);
    char reason[96] = "";
    EXPECT_TRUE(featsDB_validate(d.db, reason, sizeof reason)) << reason;
    speaker_speakerFeatsDB1* empty = featsDB_create(nullptr);
    EXPECT_TRUE(featsDB_validate(empty, nullptr, 0));
    Speaker_destroyFeatDB(empty);
  }
  struct Case {
    const char* what;
    std::function<void(speaker_speakerFeatsDB1*)> damage;
  };
  const std::vector<Case> cases = {
      {"value count", [](speaker_speakerFeatsDB1* db) { db->files[0].numFileValues -= 1; }},
      {"shape", [](speaker_speakerFeatsDB1* db) { db->files[1].fileShape[1] = 3; }},
      {"first entry", [](speaker_speakerFeatsDB1* db) { db->index[0].idxFrame = 1; }},
      {"segment file", [](speaker_speakerFeatsDB1* db) { db->index[3].idxFile = 1; }},
      {"segment order", [](speaker_speakerFeatsDB1* db) { db->index[3].idxFrame = 1; }},
      {"segment past its file", [](speaker_speakerFeatsDB1* db) { db->index[9].idxFrame = 30; }},
      {"boundary frames", [](speaker_speakerFeatsDB1* db) { db->index[8].idxFrame = 21; }},
      {"unclosed file", [](speaker_speakerFeatsDB1* db) { db->numIndex -= 1; }},
      {"boundary category", [](speaker_speakerFeatsDB1* db) { db->dbCatId[1] = kDbBoundary; }},
      {"occurrence of another category", [](speaker_speakerFeatsDB1* db) { db->catIndex[0].occurrences[0] = 2; }},
      {"occurrence past the index", [](speaker_speakerFeatsDB1* db) { db->catIndex[0].occurrences[1] = 17; }},
      {"occurrence that wraps", [](speaker_speakerFeatsDB1* db) { db->catIndex[0].occurrences[1] = 0xFFFFFFFFu; }},
  };
  for (const Case& c : cases) {
    Db d;
    c.damage(d.db);
    char reason[96] = "";
    EXPECT_FALSE(featsDB_validate(d.db, reason, sizeof reason)) << c.what;
    EXPECT_STRNE(reason, "") << c.what;
  }
  EXPECT_FALSE(featsDB_validate(nullptr, nullptr, 0));
}

// A damaged database (as a file could carry one) gives no segment outside
// its files.
TEST(FeatsDB, DamagedEntriesAreNeverRead) {
  Db d;
  speaker_speakerFeatsDB1* db = d.db;
  for (std::uint32_t e = 1; e + 1 < db->numIndex; ++e)
    if (db->index[e].idxCat == m::yMid) db->index[e].idxFile = 99;  // no such file
  for (std::uint32_t e = 1; e + 1 < db->numIndex; ++e)
    if (db->index[e].idxCat == m::x0) db->index[e + 1].idxFrame = 500;  // past the file's end
  const std::int32_t ySlot = 4;  // dbCatId order: 0, 1, 6, 8, 10, ...
  ASSERT_EQ(db->dbCatId[ySlot], m::yMid);
  db->catIndex[ySlot].occurrences[0] = 0xFFFFFFFFu;  // past the index, and wraps when one is added
  for (const std::int16_t cat : {m::yMid, m::x0}) {
    kvrtest::LogCapture log;
    std::int16_t** rows = nullptr;
    std::uint32_t n = 0, start = 0;
    std::uint16_t dim = 0;
    EXPECT_EQ(Speaker_findDBData(d.speaker, d.names, cat, 0, 1, -1, -1, 1, &rows, &n, &dim, &start), 0) << cat;
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Error: can't find data\n"}) << cat;
    EXPECT_EQ(rows, nullptr);
  }
  std::int16_t** kept = db->files[1].fileRows;
  db->files[1].fileRows = nullptr;
  kvrtest::LogCapture log;
  std::int16_t** rows = nullptr;
  std::uint32_t n = 0;
  std::uint16_t dim = 0;
  EXPECT_EQ(getFeatsDB(db, 1, 2, &rows, &n, &dim), 0);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"Error: file 1 of the DB has no frame rows\n"});
  db->files[1].fileRows = kept;
}

// Every refusal of the database operations with its line.
TEST(FeatsDB, RefusalsAreLogged) {
  Db d;
  nn_descript3* other = wordNames();
  other->phones[0].minDur = 11;  // another signature
  speaker_speaker6* bare = Speaker_create(1, 1, 500, 10, kDim);
  const File f = makeFile(0, {{m::pau, 2}, {m::x0, 2}});
  std::int16_t** rows = nullptr;
  std::uint32_t n = 0, starts[1] = {0};
  std::uint16_t dim = 0;
  const std::int16_t badCats[2] = {0, -1};
  const std::uint32_t badStarts[2] = {2, 1};
  speaker_speakerFeatsDB1* mixed = featsDB_create(nullptr);
  add(mixed, f);
  const File wide = makeFile(1, {{m::pau, 2}});
  Speaker_addFileToFeatsDB(mixed, wide.rows.data(), 2, 3, wide.cats.data(), wide.starts.data(), 1);
  struct Case {
    const char* what;
    std::function<int()> call;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"add: no database", [&] { return add(nullptr, f); }, {"Error: featsDB is NULL in Speaker_addFileToFeatsDB\n"}},
      {"add: no dimension",
       [&] { return Speaker_addFileToFeatsDB(d.db, f.rows.data(), 4, 0, f.cats.data(), f.starts.data(), 2); },
       {"Error: dimension of features is zero\n"}},
      {"add: boundary category",
       [&] { return Speaker_addFileToFeatsDB(d.db, f.rows.data(), 4, kDim, badCats, f.starts.data(), 2); },
       {"Error: segments do not fit the 4 frames of the file\n"}},
      {"add: starts out of order",
       [&] { return Speaker_addFileToFeatsDB(d.db, f.rows.data(), 4, kDim, f.cats.data(), badStarts, 2); },
       {"Error: segments do not fit the 4 frames of the file\n"}},
      {"chunks: no database",
       [&] { return getFeatsDB(nullptr, 0, 1, &rows, &n, &dim); },
       {"Error: featsDB is NULL in getFeatsDB\n"}},
      {"chunks: index",
       [&] { return getFeatsDB(d.db, 2, 2, &rows, &n, &dim); },
       {"Error: chunk index 2 >= number of chunks 2\n"}},
      {"chunks: none",
       [&] { return getFeatsDB(d.db, 0, 0, &rows, &n, &dim); },
       {"Error: chunk index 0 >= number of chunks 0\n"}},
      {"chunks: too many",
       [&] { return getFeatsDB(d.db, 0, 3, &rows, &n, &dim); },
       {"Error: numChunks (3) is too large; DB allows max of 2\n"}},
      {"chunks: dimensions",
       [&] { return getFeatsDB(mixed, 0, 1, &rows, &n, &dim); },
       {"Error: different dimensions in DB: 4 and 3\n"}},
      {"find: no speaker",
       [&] { return Speaker_findDBData(nullptr, d.names, 0, 0, 1, -1, -1, 1, &rows, &n, &dim, starts); },
       {"Error: Speaker_findDBData called with NULL spkr object\n"}},
      {"find: no database",
       [&] { return Speaker_findDBData(bare, d.names, 0, 0, 1, -1, -1, 1, &rows, &n, &dim, starts); },
       {"Error: Speaker_findDBData called with NULL featsDB object\n"}},
      {"find: no names",
       [&] { return Speaker_findDBData(d.speaker, nullptr, 0, 0, 1, -1, -1, 1, &rows, &n, &dim, starts); },
       {"Error: Speaker_findDBData called with NULL names object\n"}},
      {"find: other names",
       [&] { return Speaker_findDBData(d.speaker, other, 0, 0, 1, -1, -1, 1, &rows, &n, &dim, starts); },
       {"Error: Speaker_findDBData CRC mismatch: " + std::to_string(d.db->namesCrc) +
        " != " + std::to_string(Descript3_speakerCrc(other)) + "\n"}},
      {"find: no phone holds it",
       [&] { return Speaker_findDBData(d.speaker, d.names, 15, 0, 1, -1, -1, 1, &rows, &n, &dim, starts); },
       {"Error: can't find phoneme corresponding to category 15\n"}},
      {"word: no speaker",
       [&] { return Speaker_generateWord(nullptr, d.names, "x", nullptr, nullptr, nullptr, &rows, &n, &dim, nullptr); },
       {"Error: Speaker_generateWord called with NULL spkr object\n"}},
      {"word: no database",
       [&] { return Speaker_generateWord(bare, d.names, "x", nullptr, nullptr, nullptr, &rows, &n, &dim, nullptr); },
       {"Error: Speaker_generateWord called with NULL featsDB object\n"}},
      {"word: no names",
       [&] {
         return Speaker_generateWord(d.speaker, nullptr, "x", nullptr, nullptr, nullptr, &rows, &n, &dim, nullptr);
       },
       {"Error: Speaker_generateWord called with NULL names object\n"}},
      {"word: no text",
       [&] {
         return Speaker_generateWord(d.speaker, d.names, nullptr, nullptr, nullptr, nullptr, &rows, &n, &dim, nullptr);
       },
       {"Error: Speaker_generateWord called with NULL pronun string\n"}},
      {"word: empty text",
       [&] {
         return Speaker_generateWord(d.speaker, d.names, "", nullptr, nullptr, nullptr, &rows, &n, &dim, nullptr);
       },
       {"Error: Speaker_generateWord called with zero-length pronun\n"}},
      {"word: unknown phone",
       [&] {
         return Speaker_generateWord(d.speaker, d.names, "x q y", nullptr, nullptr, nullptr, &rows, &n, &dim, nullptr);
       },
       {"Error: can't find phoneme 'q' in names obj\n"}},
      {"destroy: nothing",
       [&] { return Speaker_destroyFeatDB(nullptr); },
       {"Error: Speaker_destroyFeatDB called with NULL object\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvrtest::LogCapture log;
    rows = nullptr;
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(log.texts(), c.lines);
    EXPECT_EQ(rows, nullptr);
  }
  EXPECT_EQ(d.db->numFiles, 2u);  // refused files were not added
  EXPECT_EQ(names_findPhoneme(d.names, "sil"), 0);  // a tied unit gives its unit
  EXPECT_EQ(names_findPhoneme(d.names, "y"), 2);
  // An empty database hands out nothing and succeeds.
  speaker_speakerFeatsDB1* empty = featsDB_create(nullptr);
  rows = reinterpret_cast<std::int16_t**>(1);
  EXPECT_EQ(getFeatsDB(empty, 0, 1, &rows, &n, &dim), 1);
  EXPECT_EQ(rows, reinterpret_cast<std::int16_t**>(1));
  EXPECT_EQ(Speaker_addFileToFeatsDB(empty, nullptr, 0, kDim, nullptr, nullptr, 0), 1);
  EXPECT_EQ(empty->numFiles, 0u);
  Speaker_destroyFeatDB(empty);
  Speaker_destroyFeatDB(mixed);
  Speaker_destroy(bare);
  Descript3_destroy(other);
}

}  // namespace
}  // namespace kvr
