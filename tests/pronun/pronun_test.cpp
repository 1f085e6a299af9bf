// Pronunciation objects from pronunciation files and from application tables.
#include "pronun/pronun.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/container.h"
#include "core/heap.h"
#include "core/objects.h"
#include "core/session.h"
#include "kvr.h"
#include "platform/platform.h"
#include "support/phonrules_builder.h"
#include "support/temp_dir.h"

namespace kvr {
namespace {

using kvrtest::ModelFile;

// Builds pronuns_t objects from a record file or from an application's pointer table, then checks
// which parts they hold, how they normalise and pronounce text, and what error text a refusal
// leaves. Each test gets its own session and temporary directory. A ModelFile is assembled in
// memory, write() puts it on disk and load() hands the path to kvrPronunCreateFromFile, so damage
// planted in a part travels through the real reader. Leak checks compare
// plat_allocStats().liveBlocks before and after, so whatever a test needs for itself has to exist
// before the first reading.
class PronunFile : public ::testing::Test {
 protected:
  void SetUp() override { s = kvrSessionCreate(); }
  void TearDown() override { kvrSessionDestroy(s); }
  std::string error() const { return kvrGetLastError(s); }
  // The default name makes successive calls share one path; a test that needs a file to stay in
  // place passes another name.
  std::string write(const ModelFile& f, const char* name = "pronun.bin") {
    const std::string path = dir.file(name);
    EXPECT_TRUE(f.write(path));
    return path;
  }
  // The caller owns the result and releases it with kvrPronunDestroy. A refused file gives null,
  // with the reason in error().
  pronuns_t* load(const ModelFile& f, std::uint16_t dialect = 0) {
    return kvrPronunCreateFromFile(s, write(f).c_str(), dialect);
  }
  // Mask 0 turns on no optional rules. "<NULL>" keeps a failed call distinct from an empty result.
  std::string normalize(pronuns_t* p, const char* text) {
    char* out = kvrTextNormalize(s, p, text, 0);
    if (!out) return "<NULL>";
    std::string r = out;
    kvrFree(out);
    return r;
  }
  kvrSession_t* s = nullptr;
  kvrtest::TempDir dir;
};

// Calls the letter-to-sound runtime directly, so p->lts must not be null. This text comes from the
// internal heap and goes back through DBFree, unlike the kvrFree used for text from the public
// call.
std::string pronounce(const pronuns_t* p, const char* text) {
  char* out = lts_textPronunciations(p->lts, text, nullptr, 0, 0);
  if (!out) return "<NULL>";
  std::string r = out;
  DBFree(out);
  return r;
}

// The pointer comparisons show that the runtime and the matchers refer to the object's own parts
// rather than to copies, so those parts have to outlive them.
TEST_F(PronunFile, TakesEveryPart) {
  pronuns_t* p = load(kvrtest::samplePronunFile(), 2);
  ASSERT_NE(p, nullptr) << error();
  EXPECT_EQ(p->furtherCount, 1);
  EXPECT_EQ(p->further, nullptr);
  EXPECT_EQ(p->dialect, 2);
  EXPECT_EQ(p->isStatic, 0u);
  EXPECT_EQ(p->phonology, nullptr);
  ASSERT_NE(p->phonRules, nullptr);
  EXPECT_EQ(p->phonRules->groupCount, 3);
  ASSERT_NE(p->lts, nullptr);
  EXPECT_EQ(p->lts->model, p->ltsModel);
  EXPECT_EQ(p->lts->normaliser, p->ortnorm);
  ASSERT_NE(p->lts->matcher, nullptr);
  EXPECT_EQ(p->lts->matcher->rules, p->preRules);
  ASSERT_NE(p->textnormMatcher, nullptr);
  EXPECT_EQ(p->textnormMatcher->rules, p->textnormRules);
  // The text normaliser is selector 1's rule set; the runtime normalises case
  // and splits at "-" before it pronounces.
  EXPECT_EQ(normalize(p, "colour&tab"), "color and tab");
  EXPECT_EQ(pronounce(p, "CAB-TAB"), "# K AE B # # T AE B #");
  // Two variants come back as bracketed alternatives separated by "|". They stem from the model's
  // exception list, which is why their ends are marked "." and not "#" as in the rule-made words
  // above.
  EXPECT_EQ(pronounce(p, "cat"), "(. K AE T . | . K AE T S .)");
  kvrPronunDestroy(p);
}

// Reads the file into a list of generic objects and writes that list out again. Equal bytes mean
// that record order and encoding both survive, which matters because a selector takes its meaning
// from its position.
TEST_F(PronunFile, ContainerRoundTripIsByteExact) {
  const ModelFile f = kvrtest::samplePronunFile();
  const std::string path = write(f);
  const std::vector<unsigned char> original = kvrtest::readFile(path);
  ASSERT_FALSE(original.empty());
  kvrObjList_t* list = kvrObjRead(s, path.c_str());
  ASSERT_NE(list, nullptr) << error();
  std::vector<std::string> types;
  for (const ObjListNode* n = list; n; n = n->next) types.push_back(n->handle->type->name);
  // Each "raw" record is the selector for the rule set that comes after it: the first marks the
  // text normaliser, the second the pre-normalisation rules.
  EXPECT_EQ(types, (std::vector<std::string>{"pronunx/constant4", "usearch/phonrules", "raw", "textnorm/regexpC4",
                                             "raw", "textnorm/regexpC4", "pronunx/ortnorm3"}));
  const std::string copy = dir.file("copy.bin");
  ASSERT_EQ(kvrObjWrite(s, list, copy.c_str()), 0) << error();
  kvrObjListDestroy(s, list);
  EXPECT_EQ(kvrtest::readFile(copy), original);
  // The copy makes the same object.
  pronuns_t* p = kvrPronunCreateFromFile(s, copy.c_str(), 0);
  ASSERT_NE(p, nullptr) << error();
  EXPECT_EQ(normalize(p, "colour"), "color");
  kvrPronunDestroy(p);
}

TEST_F(PronunFile, SelectorsChooseTheRuleSets) {
  using kvrtest::makeRules;
  // Each case appends its records to a file that so far holds only phonology rules. The output for
  // "ab" tells which rule set became the text normaliser: "xb" means a->x ran, "ab" means none
  // did.
  struct Case {
    const char* what;
    std::function<void(ModelFile&)> records;
    const char* normalised;  // kvrTextNormalize("ab")
    bool preRules;
  };
  const Case cases[] = {
      {"a selector survives records in between",
       [](ModelFile& f) {
         // The selector stays pending across the orthographic normaliser and is used by the next
         // rule set.
         kvrtest::addSelector(f, 1).add("pronunx/ortnorm3", kvrtest::makeOrtnorm(kvrtest::sampleOrtEntries()));
         f.add("textnorm/regexpC4", makeRules({{"a", "x"}}));
       },
       "xb", false},
      {"the first text normaliser wins",
       [](ModelFile& f) {
         // Had the second set replaced the first, the result would be "ay"; had both run, it would
         // be "xy".
         kvrtest::addSelector(f, 1).add("textnorm/regexpC4", makeRules({{"a", "x"}}));
         kvrtest::addSelector(f, 1).add("textnorm/regexpC4", makeRules({{"b", "y"}}));
       },
       "xb", false},
      {"pre-normalisation rules are not the text normaliser",
       [](ModelFile& f) { kvrtest::addSelector(f, 2).add("textnorm/regexpC4", makeRules({{"a", "x"}})); }, "ab",
       true},
      {"an unknown selector discards the rule set",
       [](ModelFile& f) { kvrtest::addSelector(f, 7).add("textnorm/regexpC4", makeRules({{"a", "x"}})); }, "ab",
       false},
      {"ignored record types",
       [](ModelFile& f) {
         // These types are accepted but add nothing to the object, in contrast to the unknown type
         // in RefusalTexts, which fails the load.
         f.add("utterance/word", Obj_new<utterance_word>(nullptr));
         f.add("hts3/db", Obj_new<hts3_db>(nullptr));
         f.add("hts2/phonrules1", Obj_new<hts2_phonrules1>(nullptr));
       },
       "ab", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModelFile f;
    // Needed in every case: without a phonology rule group even dialect 0 is refused.
    f.add("usearch/phonrules", kvrtest::makePhonRules(kvrtest::samplePhonRuleEntries()));
    c.records(f);
    pronuns_t* p = load(f);
    ASSERT_NE(p, nullptr) << error();
    EXPECT_EQ(normalize(p, "ab"), c.normalised);
    EXPECT_EQ(p->preRules != nullptr, c.preRules);
    EXPECT_EQ(p->lts, nullptr);  // no letter-to-sound model in these files
    kvrPronunDestroy(p);
  }
}

// Phonology rules, pre-normalisation rules and letter-to-sound models are each given twice and the
// last one is kept. The text normaliser goes the other way and keeps its first set.
TEST_F(PronunFile, LaterPartsReplaceEarlierOnes) {
  ModelFile f;
  kvrtest::PhonRuleEntries one = kvrtest::samplePhonRuleEntries();
  // With one group left, only dialect 0 exists in this set, so loading with dialect 2 fails unless
  // the second set has taken its place.
  one.groups.resize(1);
  one.bestGroupCount = 1;
  f.add("usearch/phonrules", kvrtest::makePhonRules(one));
  f.add("usearch/phonrules", kvrtest::makePhonRules(kvrtest::samplePhonRuleEntries()));
  kvrtest::addSelector(f, 2).add("textnorm/regexpC4", kvrtest::makeRules({{"a", "x"}}));
  kvrtest::addSelector(f, 2).add("textnorm/regexpC4", kvrtest::makeRules({{"b", "y"}}));
  kvrtest::LtsEntries other = kvrtest::sampleLtsEntries();
  // Without exceptions this model cannot give the two variants of "cat" expected below, so the
  // result identifies the later model.
  other.exceptions.clear();
  f.add("pronunx/constant4", kvrtest::makeLtsModel(other));
  f.add("pronunx/constant4", kvrtest::makeLtsModel(kvrtest::sampleLtsEntries()));
  pronuns_t* p = load(f, 2);  // only the second rule set has group 2
  ASSERT_NE(p, nullptr) << error();
  EXPECT_EQ(p->phonRules->groupCount, 3);
  ASSERT_NE(p->preRules, nullptr);
  // A pool of one character, 'b', shows that the second set replaced the first and was not merged
  // with it, as the pattern "a" would have added a character.
  EXPECT_EQ(p->preRules->charPoolSize, 1);
  EXPECT_EQ(p->preRules->charPool[0], 'b');
  EXPECT_EQ(pronounce(p, "cat"), "(. K AE T . | . K AE T S .)");
  kvrPronunDestroy(p);
}

TEST_F(PronunFile, DialectMustNameARuleGroup) {
  // The sample rules have three groups, so 0 to 2 are valid and 3 is the first index refused.
  for (std::uint16_t dialect = 0; dialect < 3; ++dialect) {
    pronuns_t* p = load(kvrtest::samplePronunFile(), dialect);
    EXPECT_NE(p, nullptr) << error();
    kvrPronunDestroy(p);
  }
  EXPECT_EQ(load(kvrtest::samplePronunFile(), 3), nullptr);
  // The two spaces after the colon are part of the exact text.
  EXPECT_EQ(error(), "kvrcompileSearch failed:  bad dialect index");
}

TEST_F(PronunFile, WithoutLetterToSoundTextNormalisationStillWorks) {
  ModelFile f = kvrtest::samplePronunFile();
  // Removing the model leaves the object without a runtime, but the text normaliser has its own
  // matcher and does not depend on it.
  f.remove(f.find("pronunx/constant4"));
  pronuns_t* p = load(f);
  ASSERT_NE(p, nullptr) << error();
  EXPECT_EQ(p->lts, nullptr);
  EXPECT_EQ(normalize(p, "colour"), "color");
  kvrPronunDestroy(p);
}

TEST_F(PronunFile, SuccessLeavesTheErrorTextAlone) {
  // Plants an error text first. The successful load that follows must neither clear nor replace
  // it.
  EXPECT_EQ(kvrPronunCreateFromFile(s, nullptr, 0), nullptr);
  pronuns_t* p = load(kvrtest::samplePronunFile());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(error(), "kvrPronunCreateFromFile failed: filename argument is NULL");
  kvrPronunDestroy(p);
  // Without a session there is nowhere to store a message, so null is the whole answer.
  EXPECT_EQ(kvrPronunCreateFromFile(nullptr, "x", 0), nullptr);
  EXPECT_EQ(kvrPronunCreateFromStatic(nullptr, nullptr, 0, 0), nullptr);
  kvrPronunDestroy(nullptr);
}

// An application's table of the sample parts, which it owns.
struct StaticParts {
  // Members are initialised in declaration order: the parts must come before entries, which copies
  // their pointers, and entries before table, which takes its size and address.
  pronunx_constant4* model = kvrtest::makeLtsModel(kvrtest::sampleLtsEntries());
  usearch_phonrules* rules = kvrtest::makePhonRules(kvrtest::samplePhonRuleEntries());
  textnorm_regexpC4* textnorm = kvrtest::makeRules(kvrtest::sampleTextnormRules());
  textnorm_regexpC4* pre = kvrtest::makeRules(kvrtest::samplePreRules());
  pronunx_ortnorm3* ortnorm = kvrtest::makeOrtnorm(kvrtest::sampleOrtEntries());
  // A second set at index 5, without phonology rules.
  std::vector<void*> entries = {model, rules, textnorm, pre, ortnorm, model, nullptr, nullptr, nullptr, nullptr};
  // Points into the vector's storage, so entries may be changed in place, as noModel does below,
  // but must not grow while the table is in use.
  kvrPronunStaticTable_t table{static_cast<std::uint32_t>(entries.size()), entries.data()};
  // Frees through the named members and not through entries, because the model is listed twice
  // there and a test may have cleared its slot.
  ~StaticParts() {
    lts_destroyModel(model);
    phonrules_destroy(rules);
    textnorm_destroyRules(textnorm);
    textnorm_destroyRules(pre);
    ortnorm_destroy(ortnorm);
  }
};

// Every refusal of both creation calls, and that none leaves anything behind.
TEST_F(PronunFile, RefusalTexts) {
  using kvrtest::addSelector;
  // Gives a fresh sample file with one change applied, so each refusal has a single cause.
  auto damaged = [](std::function<void(ModelFile&)> change) {
    ModelFile f = kvrtest::samplePronunFile();
    change(f);
    return f;
  };
  // Appended at the end, after both sample selectors have been used up by their own rule sets.
  const ModelFile unidentified =
      damaged([](ModelFile& f) { f.add("textnorm/regexpC4", kvrtest::makeRules({{"a", "b"}})); });
  // One selector serves one rule set: the first set uses it, leaving the second unidentified.
  const ModelFile selectorUsedUp = damaged([](ModelFile& f) {
    addSelector(f, 1).add("textnorm/regexpC4", kvrtest::makeRules({{"a", "b"}}));
    f.add("textnorm/regexpC4", kvrtest::makeRules({{"a", "b"}}));
  });
  // A selector record with no bytes counts as no selector at all.
  const ModelFile emptySelector = damaged([](ModelFile& f) {
    f.raw({});
    f.add("textnorm/regexpC4", kvrtest::makeRules({{"a", "b"}}));
  });
  const ModelFile unknown = damaged([](ModelFile& f) { f.add("oneint", Obj_new<oneint>(nullptr)); });
  const ModelFile noRules = damaged([](ModelFile& f) { f.remove(f.find("usearch/phonrules")); });
  // The part is altered before it is written, so the file itself stays well formed and the refusal
  // comes from validating the decoded part.
  const ModelFile badRules = damaged([](ModelFile& f) {
    f.recordAs<usearch_phonrules>(f.find("usearch/phonrules"))->phoneNameOffsets[0] = 9999;
  });
  const ModelFile badLts = damaged([](ModelFile& f) {
    auto* m = f.recordAs<pronunx_constant4>(f.find("pronunx/constant4"));
    // Offsets run from 0 to poolSize - 1, so this is the smallest one outside the pool.
    m->phoneNames[1] = m->poolSize;
  });
  const ModelFile badTextnorm = damaged([](ModelFile& f) {
    f.recordAs<textnorm_regexpC4>(f.find("textnorm/regexpC4"))->ruleTemplate[0] = 60000;
  });
  // Index 1 picks the second rule set in the file, the pre-normalisation rules; the case above
  // damages the first.
  const ModelFile badPreRules = damaged([](ModelFile& f) {
    f.recordAs<textnorm_regexpC4>(f.find("textnorm/regexpC4", 1))->ruleTemplate[0] = 60000;
  });
  const ModelFile badOrtnorm = damaged([](ModelFile& f) {
    f.recordAs<pronunx_ortnorm3>(f.find("pronunx/ortnorm3"))->symbolBytes = 0;
  });
  const std::string empty = dir.file("empty.bin");
  kvrtest::writeFile(empty, {});
  StaticParts parts;
  // A set takes five consecutive entries, so four are one too few even at index 0.
  kvrPronunStaticTable_t shortTable{4, parts.entries.data()};
  kvrPronunStaticTable_t noParts{10, nullptr};
  StaticParts broken;
  broken.rules->groupNameOffsets[0] = 9999;
  StaticParts noModel;
  // Slot 0 of a set holds the letter-to-sound model. A static set must have one, although a file
  // may do without.
  noModel.entries[0] = nullptr;

  const std::string file = "kvrPronunCreateFromFile failed: ";
  const std::string range = "kvrPronunCreateFromStatic failed: Pronun index is out of range";
  struct Case {
    const char* what;
    std::function<pronuns_t*()> create;
    std::string text;  // exact, or the prefix when it ends with ": "
  };
  // The table has ten entries: a set at index 5 just fits (5 + 5 = 10), while index 6 would need
  // eleven. An empty file is not a read error; it yields no parts and fails only at the dialect
  // check. A missing file keeps the message of kvrObjRead.
  const Case cases[] = {
      {"NULL path", [&] { return kvrPronunCreateFromFile(s, nullptr, 0); }, file + "filename argument is NULL"},
      {"missing file", [&] { return kvrPronunCreateFromFile(s, dir.file("none").c_str(), 0); },
       "kvrObjRead failed: Could not open raw file \"" + dir.file("none") + "\""},
      {"rule set without selector", [&] { return load(unidentified); }, file + "Unidentified textnorm object"},
      {"selector used by the previous rule set", [&] { return load(selectorUsedUp); },
       file + "Unidentified textnorm object"},
      {"empty selector record", [&] { return load(emptySelector); }, file + "Unidentified textnorm object"},
      {"unknown record type", [&] { return load(unknown); }, file + "Unknown pronunciation object in file"},
      {"no phonology rules", [&] { return load(noRules); }, "kvrcompileSearch failed:  bad dialect index"},
      {"empty file", [&] { return kvrPronunCreateFromFile(s, empty.c_str(), 0); },
       "kvrcompileSearch failed:  bad dialect index"},
      {"dialect past the groups", [&] { return load(kvrtest::samplePronunFile(), 3); },
       "kvrcompileSearch failed:  bad dialect index"},
      {"damaged phonology rules", [&] { return load(badRules); },
       file + "Invalid phonology rules: phone 0: name outside the pool"},
      {"damaged letter-to-sound model", [&] { return load(badLts); }, file + "Invalid letter-to-sound model: "},
      {"damaged text normaliser", [&] { return load(badTextnorm); }, file + "Invalid text normaliser rules: "},
      {"damaged pre-normalisation rules", [&] { return load(badPreRules); },
       file + "Invalid pre-normalisation rules: "},
      {"damaged orthographic normaliser", [&] { return load(badOrtnorm); },
       file + "Invalid orthographic normaliser: "},
      {"NULL table", [&] { return kvrPronunCreateFromStatic(s, nullptr, 0, 0); }, range},
      {"table without parts", [&] { return kvrPronunCreateFromStatic(s, &noParts, 0, 0); }, range},
      {"set past the end", [&] { return kvrPronunCreateFromStatic(s, &parts.table, 6, 0); }, range},
      {"table shorter than a set", [&] { return kvrPronunCreateFromStatic(s, &shortTable, 0, 0); }, range},
      {"set without phonology rules", [&] { return kvrPronunCreateFromStatic(s, &parts.table, 5, 0); },
       "kvrcompileSearch failed:  bad dialect index"},
      {"static dialect past the groups", [&] { return kvrPronunCreateFromStatic(s, &parts.table, 0, 3); },
       "kvrcompileSearch failed:  bad dialect index"},
      {"damaged static rules", [&] { return kvrPronunCreateFromStatic(s, &broken.table, 0, 0); },
       "kvrPronunCreateFromStatic failed: Invalid phonology rules: group 0: name outside the pool"},
      {"set without a model", [&] { return kvrPronunCreateFromStatic(s, &noModel.table, 0, 0); },
       "kvrPronunCreateFromStatic failed: Invalid letter-to-sound model: no letter-to-sound model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken after all the files and tables are built, so a difference can only come from the call
    // under test.
    const std::int64_t before = plat_allocStats().liveBlocks;
    EXPECT_EQ(c.create(), nullptr);
    EXPECT_EQ(plat_allocStats().liveBlocks, before);
    // For a text ending in ": " only the prefix is compared, and the next check requires that some
    // detail follows it.
    if (c.text.size() > 2 && c.text.compare(c.text.size() - 2, 2, ": ") == 0) {
      EXPECT_EQ(error().substr(0, c.text.size()), c.text);
      EXPECT_GT(error().size(), c.text.size());
    } else {
      EXPECT_EQ(error(), c.text);
    }
  }
}

// A file cut anywhere loads only where whole records up to the phonology
// rules remain (the reader takes up to three stray bytes after the last
// record as the end); every other cut, and a byte flipped anywhere, is refused
// or read as what it still says, without a crash or a leak.
TEST_F(PronunFile, TruncatedAndCorruptFiles) {
  const std::vector<unsigned char> bytes = kvrtest::readFile(write(kvrtest::samplePronunFile(), "whole.bin"));
  std::vector<std::size_t> ends;  // where each record ends
  // Walks the records by their four-byte length, high byte first, then the payload. Length bytes
  // 00 00 01 02 mean 258 bytes of payload, so pos moves on by 262.
  for (std::size_t pos = 0; pos + 4 <= bytes.size();) {
    pos += 4 + ((std::size_t{bytes[pos]} << 24) | (bytes[pos + 1] << 16) | (bytes[pos + 2] << 8) | bytes[pos + 3]);
    ends.push_back(pos);
  }
  // Seven records, as in the round-trip list, and the last must end exactly at the file's end;
  // otherwise the expectations below would rest on wrong boundaries.
  ASSERT_EQ(ends.size(), 7u);
  ASSERT_EQ(ends.back(), bytes.size());
  const std::string path = dir.file("cut.bin");
  const std::int64_t before = plat_allocStats().liveBlocks;
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    kvrtest::writeFile(path, std::vector<unsigned char>(bytes.begin(), bytes.begin() + n));
    bool whole = false;
    // If record 1 ended at byte 100, cuts at 100 to 103 would load and 104 would not, since four
    // stray bytes already form a length whose payload is missing. A cut right after a selector
    // also loads, as a selector with no rule set after it is no error.
    for (std::size_t r = 1; r < ends.size(); ++r) whole |= n >= ends[r] && n - ends[r] <= 3;  // rules are record 1
    pronuns_t* p = kvrPronunCreateFromFile(s, path.c_str(), 0);
    EXPECT_EQ(p != nullptr, whole) << "cut at " << n << ": " << error();
    if (!p) {
      EXPECT_NE(error(), "") << "cut at " << n;
    }
    kvrPronunDestroy(p);
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::vector<unsigned char> bad = bytes;
    // XOR with a nonzero value changes every byte it is applied to. The load may succeed or fail,
    // so only the block count after the loop is checked.
    bad[i] ^= 0xA5;
    kvrtest::writeFile(path, bad);
    kvrPronunDestroy(kvrPronunCreateFromFile(s, path.c_str(), 0));
  }
  EXPECT_EQ(plat_allocStats().liveBlocks, before);
}

// ---------------------------------------------------------------- application tables

TEST_F(PronunFile, StaticObjectBorrowsTheApplicationsParts) {
  StaticParts parts;
  // Counts the application's parts as already present, so the final comparison covers just what
  // the object allocated.
  const std::int64_t before = plat_allocStats().liveBlocks;
  pronuns_t* p = kvrPronunCreateFromStatic(s, &parts.table, 0, 1);
  ASSERT_NE(p, nullptr) << error();
  EXPECT_EQ(p->isStatic, 1u);
  EXPECT_EQ(p->furtherCount, 1);
  EXPECT_EQ(p->dialect, 1);
  EXPECT_EQ(p->phonRules, parts.rules);
  EXPECT_EQ(p->ltsModel, parts.model);
  EXPECT_EQ(normalize(p, "colour"), "color");
  EXPECT_EQ(pronounce(p, "CAB-TAB"), "# K AE B # # T AE B #");
  // A context made on first use is the object's; the parts stay the application's.
  p->phonology = phonology_createContext(p->phonRules, "uk", 0, nullptr, 0, nullptr, 0, nullptr, nullptr);
  kvrPronunDestroy(p);
  EXPECT_EQ(plat_allocStats().liveBlocks, before);
  // The parts must still validate after the object is gone. StaticParts frees them afterwards, so
  // a destroy that also freed them would release them twice.
  EXPECT_TRUE(phonrules_validate(parts.rules, nullptr, 0));
  EXPECT_TRUE(lts_validateModel(parts.model, nullptr, 0));
  EXPECT_TRUE(textnorm_validateRules(parts.textnorm, nullptr, 0));
  EXPECT_TRUE(ortnorm_validate(parts.ortnorm, nullptr, 0));
}

}  // namespace
}  // namespace kvr
