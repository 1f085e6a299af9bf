/*
 * Checks the type registry against a hand-written table of names and field counts, then checks its
 * order, its lookups and the layout that its field descriptors give. getTypeRegistry hands out one
 * shared table, and Obj_findType returns 0 with a pointer into that table, or 1 with a clause
 * appended to the session's error text. The descriptor test walks each type's fields and uses
 * offset, kind and count to work out which bytes of the struct a field covers. What count and
 * subSize mean depends on the kind, so the checks branch on kind first.
 */
#include "core/objects.h"
#include "core/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/heap.h"
#include "core/session.h"

namespace kvr {
namespace {

// Every record type with its field count, as the file formats define them.
struct NameCount {
  const char* name;
  std::uint32_t fields;
};
// Row order carries no meaning here, since the rows are looked up by name: zvdet3 stands near the
// top although it is last in the registry. A type added to the registry needs a row here as well
// as new totals in the test below.
const NameCount kCatalogue[] = {
    {"dtwsv/dtwc7", 10},
    {"dtwsv/dtwv0", 26},
    {"ezvdet1", 26},
    {"zvdet3", 21},
    {"hts2/phonrules1", 15},
    {"hts3/auxdb2", 28},
    {"hts3/cliptriphone", 4},
    {"hts3/copyprosph", 2},
    {"hts3/copyprosst", 3},
    {"hts3/copysynth", 4},
    {"hts3/db", 29},
    {"hts3/gwave", 5},
    {"hts3/node", 3},
    {"keyed/double", 5},
    {"keyed/float", 5},
    {"keyed/object", 5},
    {"keyed/s32", 5},
    {"keyed/string", 5},
    {"match", 7},
    {"mfccdd/constant", 28},
    {"mfccdd/iconstant", 28},
    {"mfccdd/iconstant5", 30},
    {"mfccdd/ivariable2", 3},
    {"mfccdd/variable", 5},
    {"nn/cnn", 0},
    {"nn/cnnC", 8},
    {"nn/descript", 11},
    {"nn/descript2", 15},
    {"nn/descript3", 15},
    {"nn/durmodel", 4},
    {"nn/durmodele", 5},
    {"nn/inn", 0},
    {"nn/innC", 8},
    {"nn/map", 4},
    {"nn/nn", 0},
    {"nn/nnC", 4},
    {"nn/nnm", 0},
    {"nn/nnmC", 10},
    {"nn/phone", 9},
    {"nn/triphone", 12},
    {"objfile", 0},
    {"oneint", 1},
    {"phonerec/const", 17},
    {"phonerec/const2", 25},
    {"phonerec/var", 4},
    {"phonerec/var1", 11},
    {"phonerec/var2", 3},
    {"pronun3/constant", 56},
    {"pronun3/cstring", 3},
    {"pronun3/variable", 7},
    {"pronun4/phone2", 9},
    {"pronun4/phonelement", 2},
    {"pronun4/phoneme", 7},
    {"pronun4/phonrule", 6},
    {"pronun4/phonrules", 8},
    {"pronun4/phrase", 7},
    {"pronun4/syllable", 7},
    {"pronun4/token", 8},
    {"pronun4/utt3", 19},
    {"pronun4/word", 10},
    {"pronunx/constant01", 17},
    {"pronunx/constant1", 17},
    {"pronunx/constant2", 29},
    {"pronunx/constant3", 32},
    {"pronunx/constant4", 32},
    {"pronunx/g2element", 2},
    {"pronunx/g2prule0", 7},
    {"pronunx/g2rewrite", 4},
    {"pronunx/hash", 5},
    {"pronunx/ngram", 6},
    {"pronunx/ortnorm", 13},
    {"pronunx/ortnorm3", 10},
    {"pronunx/variable1", 2},
    {"pronunx/variable2", 2},
    {"pronunx/variable3", 5},
    {"pronunx/xtbl", 4},
    {"raw", 2},
    {"speaker/catIdxList1", 2},
    {"speaker/enrollCache1", 24},
    {"speaker/featCache1", 8},
    {"speaker/idxInfo1", 3},
    {"speaker/line1", 2},
    {"speaker/modlist1", 5},
    {"speaker/segCache1", 4},
    {"speaker/sfa1", 12},
    {"speaker/sfaMatrix1", 6},
    {"speaker/sfaTrain1", 6},
    {"speaker/speaker1", 18},
    {"speaker/speaker2", 20},
    {"speaker/speaker4", 22},
    {"speaker/speaker5", 22},
    {"speaker/speaker6", 22},
    {"speaker/speakerAntiData1", 19},
    {"speaker/speakerAntiData2", 20},
    {"speaker/speakerAntiData3", 21},
    {"speaker/speakerAntiVec1", 2},
    {"speaker/speakerDBFeats1", 6},
    {"speaker/speakerFeatsDB1", 16},
    {"speaker/speakerTriCatList1", 17},
    {"speaker/speakerVecShort1", 4},
    {"speaker/spkrSubject2", 21},
    {"speaker/spkrSubject3", 21},
    {"speaker/userCache1", 14},
    {"srandom/srandom", 0},
    {"textnorm/graph", 6},
    {"textnorm/graph1", 7},
    {"textnorm/group", 2},
    {"textnorm/node", 5},
    {"textnorm/regexp1", 2},
    {"textnorm/regexp2", 2},
    {"textnorm/regexp3", 3},
    {"textnorm/regexpC", 8},
    {"textnorm/regexpC1", 21},
    {"textnorm/regexpC2", 6},
    {"textnorm/regexpC3", 20},
    {"textnorm/regexpC4", 22},
    {"usearch/amodel", 4},
    {"usearch/amodelLS", 3},
    {"usearch/asearch1", 8},
    {"usearch/asearchC", 24},
    {"usearch/complexFile1", 4},
    {"usearch/complexPhrase1", 6},
    {"usearch/complexPriors1", 1},
    {"usearch/complexStats1", 3},
    {"usearch/csearchC", 16},
    {"usearch/csearchV", 21},
    {"usearch/csearchfV3", 15},
    {"usearch/fileSpots2", 7},
    {"usearch/fileSpots3", 7},
    {"usearch/garbages2", 9},
    {"usearch/garbages3", 10},
    {"usearch/garbages4", 11},
    {"usearch/garbages5", 11},
    {"usearch/garbages6", 11},
    {"usearch/graph4", 5},
    {"usearch/graph5", 5},
    {"usearch/incremental", 2},
    {"usearch/lsearchC16.2", 30},
    {"usearch/lsearchC7", 30},
    {"usearch/lsearchV16.5", 10},
    {"usearch/lsearchV8", 10},
    {"usearch/node4", 10},
    {"usearch/node5", 10},
    {"usearch/parserC16.0", 6},
    {"usearch/parserC32.0", 6},
    {"usearch/phonelement", 2},
    {"usearch/phonrule", 6},
    {"usearch/phonrules", 14},
    {"usearch/phonrulesV", 0},
    {"usearch/phraseData2", 11},
    {"usearch/phraseData3", 11},
    {"usearch/phraseData4", 11},
    {"usearch/phraseData5", 11},
    {"usearch/phraseData6", 11},
    {"usearch/pruneStats1", 4},
    {"usearch/pruneStats2", 4},
    {"usearch/searchC", 18},
    {"usearch/searchV", 20},
    {"usearch/searchcfC2", 29},
    {"usearch/searchfC10", 33},
    {"usearch/searchfC11", 31},
    {"usearch/searchfC12", 33},
    {"usearch/searchfC13", 37},
    {"usearch/searchfC14", 37},
    {"usearch/searchfV5", 15},
    {"usearch/searchfV6", 21},
    {"usearch/tuneC0", 11},
    {"usearch/tuneC1", 24},
    {"usearch/tuneC2", 24},
    {"usearch/tuneC3", 24},
    {"usearch/tuning3", 20},
    {"usearch/tuning4", 21},
    {"usearch/tuning5", 23},
    {"usearch/tuning6", 24},
    {"usearch/tuning7", 24},
    {"usearch/tuning8", 24},
    {"usearch/tuning9", 24},
    {"usearch/wordgraph16.1", 17},
    {"usearch/wordgraph4", 17},
    {"utterance/utt", 16},
    {"utterance/word", 7},
    {"wave", 4},
};

TEST(TypeRegistry, HoldsEveryTypeWithItsFieldCount) {
  std::uint32_t n = 0;
  const TypeEntry* reg = getTypeRegistry(&n);
  ASSERT_EQ(n, 182u);
  // The count output is optional, and repeated calls give the same table address.
  EXPECT_EQ(getTypeRegistry(nullptr), reg);
  std::map<std::string, std::uint32_t> have;
  std::uint32_t descriptors = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    // A repeated name would overwrite its earlier entry and leave fewer than 182 keys, so one of
    // the catalogue names would then be reported as absent.
    have[reg[i].name] = reg[i].fieldCount;
    descriptors += reg[i].fieldCount;
  }
  EXPECT_EQ(descriptors, 2205u);
  ASSERT_EQ(std::size(kCatalogue), 182u);
  for (const auto& c : kCatalogue) {
    // This has to come before the indexing below: operator[] inserts a 0 for an absent name, so a
    // missing type with no fields, such as objfile, would otherwise pass.
    ASSERT_TRUE(have.count(c.name)) << c.name;
    EXPECT_EQ(have[c.name], c.fields) << c.name;
  }
}

TEST(TypeRegistry, SortedByteWiseWithZvdetLast) {
  std::uint32_t n = 0;
  const TypeEntry* reg = getTypeRegistry(&n);
  // Strictly less, so a duplicate name fails as well as a misplaced one. The order is by byte and
  // not by number: usearch/lsearchC16.2 comes before usearch/lsearchC7 because '1' is less than
  // '7'.
  for (std::uint32_t i = 1; i < n; ++i) EXPECT_LT(std::strcmp(reg[i - 1].name, reg[i].name), 0) << reg[i].name;
  EXPECT_STREQ(reg[0].name, "dtwsv/dtwc7");
  EXPECT_STREQ(reg[n - 1].name, "zvdet3");
  EXPECT_STREQ(reg[n - 2].name, "wave");
}

TEST(TypeRegistry, FindsEveryEntry) {
  std::uint32_t n = 0;
  const TypeEntry* reg = getTypeRegistry(&n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const TypeEntry* e = nullptr;
    // A null session is accepted here; the result comes back through the return code and e alone.
    ASSERT_EQ(Obj_findType(nullptr, reg[i].name, &e), 0) << reg[i].name;
    // Compares addresses, so the lookup must return the registry's own entry and not a copy of it.
    EXPECT_EQ(e, &reg[i]);
    EXPECT_STREQ(Obj_typeName(e), reg[i].name);
  }
}

TEST(TypeRegistry, NearMissesAreMissesWithTheirClause) {
  // The names probe both ends of the order ("a" sorts before the first entry, "zzz" after the
  // last), changed case, trailing spaces, cut-off names and numbers next to real ones. For
  // example, usearch/searchfC1 is a prefix of searchfC10, and searchfC15 is one past searchfC14.
  const char* misses[] = {
      "",          "a",           "zzz",           "nn/cnnc",       "NN/cnnC",     "nn/cnn ",
      "nn/cnnC ",  "nn/cnnCC",    "nn/cn",         "nn/",           "usearch/searchfC15", "usearch/searchfC1",
      "wave0",     "wav",         "zvdet",         "dtwsv/dtwc",    "keyed/floa",  "speaker/spkrSubject1",
  };
  kvrSession_t* s = kvrSessionCreate();
  for (const char* m : misses) {
    // Misses append to the text, so without this reset the second name's text would still begin
    // with the first name's clause.
    kvrResetLastError(s);
    const TypeEntry* e = nullptr;
    EXPECT_EQ(Obj_findType(s, m, &e), 1) << m;
    EXPECT_EQ(std::string(kvrGetLastError(s)), std::string("container \"") + m + "\" not found");
  }
  // The clause is appended, not written over.
  kvrResetLastError(s);
  const TypeEntry* e = nullptr;
  Obj_findType(s, "x/a", &e);
  Obj_findType(s, "x/b", &e);
  EXPECT_STREQ(kvrGetLastError(s), "container \"x/a\" not foundcontainer \"x/b\" not found");
  // Prefix and exact names are distinct types.
  ASSERT_EQ(Obj_findType(s, "nn/cnn", &e), 0);
  EXPECT_STREQ(e->name, "nn/cnn");
  // nn/cnn has no fields and nn/cnnC has 8, so a lookup that stopped at the shorter name would
  // hand back the wrong layout.
  ASSERT_EQ(Obj_findType(s, "nn/cnnC", &e), 0);
  EXPECT_STREQ(e->name, "nn/cnnC");
  kvrSessionDestroy(s);
}

TEST(TypeRegistry, MissClauseThatDoesNotFitEmptiesTheText) {
  kvrSession_t* s = kvrSessionCreate();
  // The clause adds 11 characters before the name and 11 after it, so 250 + 22 = 272, more than
  // the 255 characters a session text can hold.
  std::string longName(250, 'q');
  const TypeEntry* e = nullptr;
  // The return code still reports the miss although the text is lost, so callers must test the
  // code and not the text.
  EXPECT_EQ(Obj_findType(s, longName.c_str(), &e), 1);
  EXPECT_STREQ(kvrGetLastError(s), "");
  kvrSessionDestroy(s);
}

std::uint32_t widthOf(std::uint32_t kind) { return Obj_kindWidth(kind); }

// Checks every descriptor against its struct: in bounds, no two fields share
// bytes, length and dimension fields of a usable kind, sub-types registered
// with the stride of their own record.
TEST(TypeRegistry, DescriptorsMatchTheirStructs) {
  std::uint32_t n = 0;
  const TypeEntry* reg = getTypeRegistry(&n);
  for (std::uint32_t t = 0; t < n; ++t) {
    const TypeEntry& te = reg[t];
    SCOPED_TRACE(te.name);
    // Offset and byte length of each field of this type, gathered for the overlap check after the
    // field loop.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
    for (std::uint32_t f = 0; f < te.fieldCount; ++f) {
      const FieldDesc& d = te.fields[f];
      SCOPED_TRACE(d.member);
      // Valid kinds are 0 to 12. This is an ASSERT because the width lookup and the branches below
      // depend on the kind.
      ASSERT_LT(d.kind, 13u);
      std::uint32_t bytes = 0;
      // Records stored inside the struct: count is the number of records and subSize the stride,
      // so 3 records of 16 bytes cover 48.
      if (d.kind == kSub) {
        bytes = d.count * d.subSize;
      } else if (Obj_isInlineKind(d.kind)) {
        bytes = d.count * widthOf(d.kind);
        EXPECT_GT(d.count, 0u);
      } else {
        // The other kinds store just a pointer in the struct, whatever the length of the data it
        // points to.
        bytes = sizeof(void*);
      }
      // The offset is signed, so a negative one has to be ruled out before it is added to an
      // unsigned length and cast.
      ASSERT_GE(d.offset, 0);
      EXPECT_LE(d.offset + bytes, te.size);
      spans.push_back({static_cast<std::uint32_t>(d.offset), bytes});
      // For these pointer kinds count is no element count but the index of the field in the same
      // type that holds the length. It must be in range before it is used as an index.
      if (d.kind == kBytesPtr || d.kind == kU16Ptr || d.kind == kI32Ptr || d.kind == kF32Ptr || d.kind == kF64Ptr ||
          d.kind == kSubPtr) {
        ASSERT_LT(d.count, te.fieldCount);
        const std::uint32_t lk = te.fields[d.count].kind;
        EXPECT_TRUE(lk == kBytes || lk == kU16 || lk == kI32) << "length field kind " << lk;
      }
      // Here both count and subSize are field indexes: count leads to the dimensions, and subSize
      // to the field whose kind fixes the element width.
      if (d.kind == kNdArray) {
        ASSERT_LT(d.count, te.fieldCount);
        ASSERT_LT(d.subSize, te.fieldCount);
        const std::uint32_t dk = te.fields[d.count].kind;
        EXPECT_TRUE(dk == kI32 || dk == kI32Ptr);
        EXPECT_EQ(d.elemSize, widthOf(te.fields[d.subSize].kind));
      }
      if (d.kind == kSub || d.kind == kSubPtr) {
        const TypeEntry* sub = nullptr;
        // This name has no registry entry, as the near-miss test also expects, so there is no
        // record size to compare with.
        if (std::strcmp(d.subType, "speaker/spkrSubject1") == 0) continue;
        ASSERT_EQ(Obj_findType(nullptr, d.subType, &sub), 0) << d.subType;
        // The stride is written down in the descriptor as well as in the sub-type's own entry, so
        // both must change together when that record grows.
        EXPECT_EQ(d.subSize, sub->size);
      }
    }
    // Once sorted by offset, comparing neighbours is enough. Spans (0, 4) and (4, 8) pass since 0
    // + 4 <= 4, while (0, 8) and (4, 4) fail.
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); ++i)
      EXPECT_LE(spans[i - 1].first + spans[i - 1].second, spans[i].first) << "fields overlap";
  }
}

TEST(TypeRegistry, FieldFlagsAndInlineKinds) {
  // Runs one past the last valid kind, so 13 must also be reported as not inline.
  for (std::uint32_t k = 0; k < 14; ++k)
    EXPECT_EQ(Obj_isInlineKind(k), (k == 0 || k == 2 || k == 4 || k == 6 || k == 8 || k == 11) ? 1 : 0) << k;
  // The flags start at zero, one per field, and the caller frees the block with DBFree.
  std::uint32_t* flags = Obj_newFieldFlags(5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(flags[i], 0u);
  DBFree(flags);
  flags = Obj_newFieldFlags(0);  // a type without fields still gets a block
  EXPECT_NE(flags, nullptr);
  DBFree(flags);
}

}  // namespace
}  // namespace kvr
