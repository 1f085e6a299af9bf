// The committed English pronunciation model (models/en/pronun.raw) with the
// committed acoustic model: every word gets phones the acoustic model knows,
// case does not matter, and typed command texts become spoken words.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "acoustic/names.h"
#include "core/container.h"
#include "core/registry.h"
#include "en_corpus.h"
#include "kvr.h"
#include "support/tone_task.h"

namespace {

using namespace kvr;

std::string pronunPath() { return std::string(KVR_SOURCE_DIR) + "/models/en/pronun.raw"; }
std::string acousticPath() { return std::string(KVR_SOURCE_DIR) + "/models/en/acoustic.raw"; }

// Each test gets its own session, pronunciation model and set of acoustic phone names, so no state
// passes from one test to the next. gtest runs TearDown even when an assertion in SetUp fails, and
// the members not reached by then are still null.
class EnPronun : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = kvrSessionCreate();
    pronun_ = kvrPronunCreateFromFile(session_, pronunPath().c_str(), 0);
    ASSERT_NE(pronun_, nullptr) << kvrGetLastError(session_);
    list_ = kvrObjRead(session_, acousticPath().c_str());
    ASSERT_NE(list_, nullptr) << kvrGetLastError(session_);
    // The file is read as a plain list of records, not as a recogniser, because only the unit
    // names are wanted. A record may be cast to nn_descript3 only after its type name has matched.
    for (const ObjListNode* n = list_; n; n = n->next)
      if (!std::strcmp(Obj_typeName(n->handle->type), "nn/descript3")) {
        const auto* names = static_cast<const nn_descript3*>(n->handle->record);
        for (std::uint16_t p = 0; p < names->nPhones; ++p)
          phones_.insert(Descript3_unitName(names, names->phones[p].nameOffset));
      }
    // With no names collected, check() would blame every pronunciation for an unknown phone, so
    // the test stops here instead.
    ASSERT_FALSE(phones_.empty());
  }
  void TearDown() override {
    // The session goes last because the object list is destroyed through it.
    kvrPronunDestroy(pronun_);
    objListDestroy(session_, list_);
    kvrSessionDestroy(session_);
  }
  // A failure comes back as text rather than ending the test. Its first token, "(failed:", is no
  // phone name, so check() reports it along with the library's message.
  std::string compute(const std::string& word) {
    const char* p = kvrPronunCompute(session_, pronun_, word.c_str(), 1, nullptr, nullptr);
    return p ? p : std::string("(failed: ") + kvrGetLastError(session_) + ")";
  }
  // Empty when the pronunciation holds a phone besides "." and only phones
  // of the acoustic model; else what is wrong.
  std::string check(const std::string& pron) {
    std::istringstream in(pron);
    bool phone = false;
    for (std::string t; in >> t;) {
      // The boundary "." is looked up like any other token, so it too has to be a unit name of the
      // acoustic model.
      if (!phones_.count(t)) return "unknown phone \"" + t + "\" in " + pron;
      phone = phone || t != ".";
    }
    // A string of boundaries alone, such as ". .", or an empty one ends up here.
    return phone ? "" : "no phone in \"" + pron + "\"";
  }

  kvrSession_t* session_ = nullptr;
  pronuns_t* pronun_ = nullptr;
  ObjListNode* list_ = nullptr;
  std::set<std::string> phones_;
};

TEST_F(EnPronun, EveryWordOfTheWordListAndRandomStringsGetModelPhones) {
  std::size_t words = 0, bad = 0;
  for (const std::string& w : entrain::dictionaryWords()) {
    const std::string why = check(compute(w));
    ++words;
    // `bad` grows only when `why` is not empty, and it counts past 10 although only the first ten
    // are printed.
    if (!why.empty() && ++bad <= 10) ADD_FAILURE() << w << ": " << why;
  }
  // Keeps the test from passing on an empty or cut-off word list.
  EXPECT_GT(words, 50000u);
  kvrtest::tone::Random rng(30);
  for (int i = 0; i < 1000; ++i) {
    std::string w(1 + rng.below(12), 'a');
    for (char& c : w) c = static_cast<char>('a' + rng.below(26));
    const std::string why = check(compute(w));
    // `bad` carries on from the word list: after 10 failures there, ten more can be printed here,
    // and after 20 or more none. The final check still fails in either case.
    if (!why.empty() && ++bad <= 20) ADD_FAILURE() << w << ": " << why;
  }
  EXPECT_EQ(bad, 0u);
}

TEST_F(EnPronun, CaseAndSeparatorsDoNotChangeThePronunciation) {
  // `hey` is checked first, since otherwise two identical failure texts would count as equal
  // pronunciations below.
  const std::string hey = compute("hey computer");
  EXPECT_EQ(check(hey), "");
  EXPECT_EQ(compute("Hey Computer"), hey);
  EXPECT_EQ(compute("HEY COMPUTER"), hey);
  EXPECT_EQ(compute("hey-computer"), hey);
  // The blank is kept: the two words are not one.
  EXPECT_NE(compute("heycomputer"), hey);
  // The demo's trigger phrases and special words.
  EXPECT_EQ(check(compute("open sesame")), "");
  EXPECT_EQ(check(compute("lights on")), "");
  EXPECT_EQ(compute("*nota"), ". .nota .");
}

TEST_F(EnPronun, TypedPhrasesBecomeSpokenWords) {
  // The two expected columns differ only for "St.". Capitals survive ("Smith"), as lower-casing is
  // not part of this step. Numbers depend on their form: 7:00 gains "o'clock", 9:05 gains "oh",
  // 2024 is read in pairs, but 2005 as "two thousand five".
  const struct {
    const char* typed;
    const char* mask0;
    const char* names;  // with the names list's mask 0x3800
  } cases[] = {
      {"call Dr. Smith at 5", "call doctor Smith at five", "call doctor Smith at five"},
      {"set alarm for 7:30", "set alarm for seven thirty", "set alarm for seven thirty"},
      {"play track 12", "play track twelve", "play track twelve"},
      {"wake me at 7:00", "wake me at seven o'clock", "wake me at seven o'clock"},
      {"meet at 9:05", "meet at nine oh five", "meet at nine oh five"},
      {"the year 2024", "the year twenty twenty four", "the year twenty twenty four"},
      {"in 1900", "in nineteen hundred", "in nineteen hundred"},
      {"2005", "two thousand five", "two thousand five"},
      {"room 101", "room one hundred one", "room one hundred one"},
      {"the 1st and the 21st", "the first and the twenty first", "the first and the twenty first"},
      {"the 12th", "the twelfth", "the twelfth"},
      {"50% off", "fifty percent off", "fifty percent off"},
      {"rock & roll", "rock and roll", "rock and roll"},
      {"Mr. Brown", "mister Brown", "mister Brown"},
      {"call St. John", "call street John", "call saint John"},
      {"  lights   on ", "lights on", "lights on"},
      {"0 1 2 3 4 5 6 7 8 9", "zero one two three four five six seven eight nine",
       "zero one two three four five six seven eight nine"},
      {"*nota", "*nota", "*nota"},
  };
  for (const auto& c : cases) {
    for (const std::uint16_t mask : {std::uint16_t{0}, std::uint16_t{0x3800}}) {
      char* out = kvrTextNormalize(session_, pronun_, c.typed, mask);
      ASSERT_NE(out, nullptr) << kvrGetLastError(session_);
      EXPECT_STREQ(out, mask ? c.names : c.mask0) << "\"" << c.typed << "\", mask " << mask;
      // The caller owns the returned text. The comparison above is an EXPECT, so a mismatch still
      // reaches this release.
      kvrFree(out);
    }
  }
}

// The two models together build the searches the demos build: a word list
// pronounced by the model, and the time grammar with its own pronunciations.
TEST_F(EnPronun, BuildsAWordListAndTheTimeGrammarWithTheAcousticModel) {
  kvrRecog_t* recog = kvrRecogCreateFromFile(session_, acousticPath().c_str(), 250, 65535, 0);
  ASSERT_NE(recog, nullptr) << kvrGetLastError(session_);
  const char* words[] = {"hey computer", "open sesame", "lights on", "call John Smith", "*nota"};
  // The 5 is the length of `words` and has to change with it.
  kvrSearch_t* list = kvrSearchCreateFromList(session_, recog, pronun_, words, nullptr, 5, 3);
  // EXPECT rather than ASSERT, so the grammar is still tried and the recogniser still destroyed
  // when the list fails.
  EXPECT_NE(list, nullptr) << kvrGetLastError(session_);
  kvrSearchDestroy(list);

  // "seven thirty pm" runs through $hour, $subhour and $ampm, and "twelve noon" through the
  // optional "twelve" and $halfday.
  const char* grammar =
      "hour = one | two | three | four | five | six | seven | eight | nine | ten | eleven | twelve; "
      "ampm = am | pm; halfday = noon | midnight; subhour = thirty | oclock; "
      "gra = *sil%% (*nota | [twelve] $halfday | $hour [$subhour] [$ampm]) *sil%%;";
  // Holds every word the grammar uses: 18 spoken ones plus "*sil" and "*nota".
  const char* gw[] = {"oclock", "am",  "pm",     "one",  "two",    "three",    "four",   "five",  "six",  "seven",
                      "eight",  "nine", "ten",   "eleven", "twelve", "noon",   "midnight", "thirty", "*sil", "*nota"};
  // Paired with `gw` by position: entry 17, ". T 3r1 . t i .", belongs to "thirty". Adding or
  // moving a word means the same change in both arrays, and the count of 20 in the call below must
  // follow.
  const char* gp[] = {". oU . k l A1 k .", ". eI1 . E1 m .", ". p i1 . E1 m .", ". w ^1 n .", ". t u1 .",
                      ". T 9 i1 .", ". f >1 9 .", ". f aI1 v .", ". s I1 k s .", ". s E1 . v ix n .",
                      ". eI1 t .", ". n aI1 n .", ". t E1 n .", ". I . l E1 . v ix n .", ". t w E1 l v .",
                      ". n u1 n .", ". m I1 d . n aI t .", ". T 3r1 . t i .", ". .pau .", ". .nota ."};
  kvrSearch_t* time = kvrSearchCreateFromGrammar(session_, recog, pronun_, grammar, gw, gp, 20, 3, 0);
  EXPECT_NE(time, nullptr) << kvrGetLastError(session_);
  // Both searches are destroyed before the recogniser they were created with.
  kvrSearchDestroy(time);
  kvrRecogDestroy(recog);
}

}  // namespace
