// The search-creation calls and the pronunciation calls: their refusals, the
// grammar texts they write and the state they leave in a pronunciation
// object, on the tone recogniser and the tone pronunciation object.
#include "grammar/search_create.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/heap.h"
#include "grammar/search_build.h"
#include "pronun/pronun.h"
#include "recog/generalsearch.h"
#include "recog/recog.h"
#include "recog/search.h"
#include "support/expansion_support.h"
#include "support/phonrules_builder.h"
#include "support/temp_dir.h"
#include "support/tone_model.h"
#include "support/tone_pronun.h"
#include "support/tone_run.h"
#include "support/tone_task.h"

namespace {

using namespace kvrtest::tone;

// Paired by index with kPronuns. The three words use the same three phones and differ only in
// their order, so a search tells them apart by sequence alone. Calls that pass a count of 1 see
// just "abc".
const char* const kWords[3] = {"abc", "cba", "bac"};
// Entry i pronounces kWords[i], and the calls take one count for both arrays, so a change to one
// needs the same change in the other.
const char* const kPronuns[3] = {"a [.pau,0,60] b [.pau,0,60] c", "c [.pau,0,60] b [.pau,0,60] a",
                                 "b [.pau,0,60] a [.pau,0,60] c"};

// A session, the committed tone recogniser (no search bound) and pronunciation
// objects with and without letter-to-sound.
struct Fixture {
  // Declared first, so it is destroyed last. The destructor body has released both pronunciation
  // objects by then, while the session they were made on still exists.
  ToneRun run;
  // s and recog are borrowed from run and are not destroyed here. The two pronunciation objects
  // below belong to the fixture.
  kvrSession_t* s = nullptr;
  RecogObject* recog = nullptr;
  pronuns_t* pronun = nullptr;
  // A word that comes without a pronunciation cannot be pronounced through this object, which is
  // how the tests reach the "getting pronunciation for" refusals.
  pronuns_t* noLts = nullptr;
  // Uses EXPECT because a fatal gtest assertion cannot return from a constructor. A failed open
  // therefore carries on, and tests check recog or the result of the first call before relying on
  // it.
  Fixture() {
    EXPECT_TRUE(run.openModel()) << run.error();
    s = run.session();
    recog = run.recog();
    pronun = makeTonePronun(s);
    noLts = makeTonePronun(s, false);
  }
  ~Fixture() {
    kvrPronunDestroy(pronun);
    kvrPronunDestroy(noLts);
  }
  // A recogniser on the tone model without the boundary phone ".", made on
  // first use.
  RecogObject* bare() {
    // A null recogniser in bareRun marks the model as not opened yet, so later calls skip the file
    // work. The recogniser belongs to bareRun, while callers still pass the fixture's own session
    // s and read the message from there.
    if (!bareRun.recog()) {
      // The && opens the file only after it was written.
      EXPECT_TRUE(writeToneModelWithoutBoundary(dir.file("bare.raw")) && bareRun.openModel(dir.file("bare.raw")))
          << bareRun.error();
    }
    return bareRun.recog();
  }

 private:
  // Must stay above bareRun: members are destroyed in reverse order, so the recogniser goes before
  // the directory that holds its model file.
  kvrtest::TempDir dir;
  ToneRun bareRun;
};

// One row of the refusal table. The call gets a fresh Fixture, and its result is reduced to a bool
// so that calls returning texts, graphs and searches fit the same table.
struct Refusal {
  const char* what;
  // For kvrPronunCompute the returned pointer itself converts to bool, so an empty but non-NULL
  // text would count as something returned.
  std::function<bool(Fixture&)> call;  // true when the call returned something
  const char* message;
};

// Every refusal of the calls: NULL (nothing made) with exactly this text.
TEST(SearchCreate, RefusesBadInputWithItsMessage) {
  // A list that is present but whose single entry is NULL. It gets past a check of the list
  // pointer and is refused at index 0. Static storage lets the lambdas below use it without a
  // capture.
  static const char* none[1] = {nullptr};
  static const char* abc[1] = {"abc"};
  // Texts are compared character by character, so the function name, double blanks and missing
  // blanks in them are all part of the expectation. Where a call builds through another one, the
  // prefix is that of the inner call.
  const std::vector<Refusal> table = {
      {"compute without pronun", [](Fixture& f) { return kvrPronunCompute(f.s, nullptr, "abc", 1, nullptr, nullptr); },
       "kvrPronunCompute failed: pronun object not found"},
      {"compute without letter-to-sound",
       [](Fixture& f) { return kvrPronunCompute(f.s, f.noLts, "abc", 1, nullptr, nullptr); },
       "kvrPronunCompute failed: object contains no pronunciation model; "
       "probably a task-specific model."},
      {"compute NULL word", [](Fixture& f) { return kvrPronunCompute(f.s, f.pronun, nullptr, 1, nullptr, nullptr); },
       "kvrPronunCompute failed: no input provided"},
      {"compute empty word", [](Fixture& f) { return kvrPronunCompute(f.s, f.pronun, "", 1, nullptr, nullptr); },
       "kvrPronunCompute failed: no input provided"},
      {"graph without word",
       [](Fixture& f) { return kvrPronunToGraph(f.s, f.recog, f.pronun, "g", nullptr, "a b") != nullptr; },
       "kvrPronunToGraph failed: No word specified."},
      {"graph without pronunciation",
       [](Fixture& f) { return kvrPronunToGraph(f.s, f.recog, f.pronun, "g", "abc", nullptr) != nullptr; },
       "kvrPronunToGraph failed: No pronunciation for word: \"abc\""},
      {"graph of an unknown phone",
       [](Fixture& f) { return kvrPronunToGraph(f.s, f.recog, f.pronun, "g", "abc", "a q c") != nullptr; },
       "kvrPronunToGraph failed: When compiling pronunciation for word: "
       "\"abc\" from pronunciation \"a q c\": "
       "undefined token: \"q\""},
      {"graph without recogniser",
       [](Fixture& f) { return kvrPronunToGraph(f.s, nullptr, f.pronun, "g", "abc", "a b") != nullptr; },
       "kvrPronunToGraph failed: recog object not found"},
      {"graph without name",
       [](Fixture& f) { return kvrPronunToGraph(f.s, f.recog, f.pronun, nullptr, "abc", "a b") != nullptr; },
       "kvrPronunToGraph failed: No name specified."},

      {"list without recogniser",
       [](Fixture& f) { return kvrSearchCreateFromList(f.s, nullptr, f.pronun, kWords, nullptr, 3, 1) != nullptr; },
       "kvrSearchCreateFromList failed: recog object not found."},
      {"list without pronun",
       [](Fixture& f) { return kvrSearchCreateFromList(f.s, f.recog, nullptr, kWords, nullptr, 3, 1) != nullptr; },
       "kvrSearchCreateFromList failed: pronun object not found"},
      {"list nbest 6",
       [](Fixture& f) { return kvrSearchCreateFromList(f.s, f.recog, f.pronun, kWords, nullptr, 3, 6) != nullptr; },
       "kvrSearchCreateFromList failed: Param nbest(6) exceeds MAXBEST(5)"},
      {"list NULL word",
       [](Fixture& f) { return kvrSearchCreateFromList(f.s, f.recog, f.pronun, none, nullptr, 1, 1) != nullptr; },
       "kvrSearchCreateFromList failed: No word specified at index: 0."},
      {"list word letter-to-sound cannot reach",
       [](Fixture& f) { return kvrSearchCreateFromList(f.s, f.recog, f.noLts, kWords, nullptr, 3, 1) != nullptr; },
       "kvrSearchCreateFromList failed:  getting pronunciation for \"abc\""},
      // Without the boundary unit generated pronunciations do not compile.
      {"list pronounced on a model without \".\"",
       [](Fixture& f) { return kvrSearchCreateFromList(f.s, f.bare(), f.pronun, kWords, nullptr, 3, 1) != nullptr; },
       "kvrSearchCreateFromList failed: When compiling pronunciation for word: "
       "\"abc\" from pronunciation "
       "\". a b c . . .pau .\": undefined token: \".\""},
      {"list special words on a model without \".\"",
       [](Fixture& f) { return kvrSearchCreateFromList(f.s, f.bare(), f.pronun, kWords, kPronuns, 3, 1) != nullptr; },
       "kvrSearchCreateFromList failed:  on buildWord for *any, *sil or *nota"},

      {"grammar without recogniser",
       [](Fixture& f) {
         return kvrSearchCreateFromGrammar(f.s, nullptr, f.pronun, "g = abc;", kWords, kPronuns, 1, 1, 0) != nullptr;
       },
       "kvrSearchCreateFromGrammar failed: recog object does not exist"},
      {"grammar nbest 6",
       [](Fixture& f) {
         // 6 is the first value above the limit of 5, and the message prints both numbers.
         return kvrSearchCreateFromGrammar(f.s, f.recog, f.pronun, "g = abc;", kWords, kPronuns, 1, 6, 0) != nullptr;
       },
       "kvrSearchCreateFromGrammar failed: Param nbest(6) exceeds MAXBEST(5)"},
      {"grammar with an unmatched bracket",
       [](Fixture& f) {
         // The message ends with what follows the open bracket, without the semicolon: "(abc;" is
         // reported as "abc".
         return kvrSearchCreateFromGrammar(f.s, f.recog, f.pronun, "g = (abc;", kWords, kPronuns, 1, 1, 0) != nullptr;
       },
       "kvrSearchCreateFromGrammar failed: When compiling grammar. expression "
       "syntax errorNo matching \")\" in: abc"},
      {"grammar with an undefined variable",
       [](Fixture& f) {
         return kvrSearchCreateFromGrammar(f.s, f.recog, f.pronun, "g = $h;", kWords, kPronuns, 1, 1, 0) != nullptr;
       },
       "kvrSearchCreateFromGrammar failed: When compiling grammar. undefined "
       "variable \"$h\" in grammar."},
      {"grammar without a text",
       [](Fixture& f) {
         // The words and pronunciations are good here, so the refusal comes from compiling the
         // missing text.
         return kvrSearchCreateFromGrammar(f.s, f.recog, f.pronun, nullptr, kWords, kPronuns, 1, 1, 0) != nullptr;
       },
       "kvrSearchCreateFromGrammar failed: When compiling grammar. Code "
       "parameter error"},
      {"grammar NULL listed word",
       [](Fixture& f) {
         return kvrSearchCreateFromGrammar(f.s, f.recog, f.pronun, "g = abc;", none, kPronuns, 1, 1, 0) != nullptr;
       },
       "kvrSearchCreateFromGrammar failed: No word specified at index: 0."},
      {"grammar word without pronunciation",
       [](Fixture& f) {
         // The pronunciation object has letter-to-sound, yet the word is refused: this call wants
         // a pronunciation for each listed word. kvrSearchCreateFromList differs and generates one
         // when its pronunciation list is NULL.
         return kvrSearchCreateFromGrammar(f.s, f.recog, f.pronun, "g = abc;", kWords, nullptr, 1, 1, 0) != nullptr;
       },
       "kvrSearchCreateFromGrammar failed: No pronunciation for word \"abc\" "
       "at index: 0."},
      {"grammar pronunciation of an unknown phone",
       [](Fixture& f) {
         // "a" and "b" are known phones, so the message names "x", the first token that cannot be
         // resolved, after quoting the whole pronunciation.
         const char* bad[1] = {"a b x"};
         return kvrSearchCreateFromGrammar(f.s, f.recog, f.pronun, "g = abc;", kWords, bad, 1, 1, 0) != nullptr;
       },
       "kvrSearchCreateFromGrammar failed: When compiling pronunciation for "
       "word: \"abc\" from pronunciation "
       "\"a b x\": undefined token: \"x\""},
      // Expansion reports through the status alone.
      {"grammar word that no list pronounces",
       [](Fixture& f) {
         // The count of 1 leaves "abc" as the only pronounced word, so "xyz" parses as a word of
         // the grammar but has nothing to expand to. The message carries no function name.
         return kvrSearchCreateFromGrammar(f.s, f.recog, f.pronun, "g = abc | xyz;", kWords, kPronuns, 1, 1, 0) !=
                nullptr;
       },
       "undefined token: \"xyz\""},

      {"phrases missing",
       [](Fixture& f) {
         return kvrPhrasespotCreateFromList(f.s, f.recog, f.pronun, nullptr, 1, nullptr, nullptr, 0, 0) != nullptr;
       },
       "kvrPhrasespotCreateFromList failed: must provide phrases. phraseCount "
       "cannot be zero"},
      {"phrase count 0",
       [](Fixture& f) {
         // A valid list with count 0 gets the same text as a NULL list with count 1 in the row
         // above.
         return kvrPhrasespotCreateFromList(f.s, f.recog, f.pronun, abc, 0, nullptr, nullptr, 0, 0) != nullptr;
       },
       "kvrPhrasespotCreateFromList failed: must provide phrases. phraseCount "
       "cannot be zero"},
      {"phrase words without pronunciations",
       [](Fixture& f) {
         // One word is announced but its pronunciation list is NULL. Leaving out both lists with a
         // count of 0 is accepted, as the rows below get past this check.
         return kvrPhrasespotCreateFromList(f.s, f.recog, f.pronun, abc, 1, kWords, nullptr, 1, 0) != nullptr;
       },
       "kvrPhrasespotCreateFromList failed: word/pronun mismatch"},
      {"phrases without recogniser",
       [](Fixture& f) {
         return kvrPhrasespotCreateFromList(f.s, nullptr, f.pronun, abc, 1, nullptr, nullptr, 0, 0) != nullptr;
       },
       "kvrPhrasespotCreateFromList failed: recog object not found."},
      {"phrases without pronun",
       [](Fixture& f) {
         return kvrPhrasespotCreateFromList(f.s, f.recog, nullptr, abc, 1, nullptr, nullptr, 0, 0) != nullptr;
       },
       "kvrPhrasespotCreateFromList failed: pronun object not found"},
      {"phrase word letter-to-sound cannot reach",
       [](Fixture& f) {
         return kvrPhrasespotCreateFromList(f.s, f.recog, f.noLts, abc, 1, nullptr, nullptr, 0, 0) != nullptr;
       },
       "kvrPhrasespotCreateFromList failed:  getting pronunciation for "
       "\"abc\""},
      {"phrases pronounced on a model without \".\"",
       [](Fixture& f) {
         // The prefix names kvrSearchCreateFromGrammar because the phrases are turned into a
         // grammar and built through that call. The generated pronunciation is ". a b c .",
         // without the ". .pau ." ending that the word list call adds in its own message.
         return kvrPhrasespotCreateFromList(f.s, f.bare(), f.pronun, abc, 1, nullptr, nullptr, 0, 0) != nullptr;
       },
       "kvrSearchCreateFromGrammar failed: When compiling pronunciation for "
       "word: \"abc\" from pronunciation "
       "\". a b c .\": undefined token: \".\""},
      {"malformed phrase",
       [](Fixture& f) {
         // The phrase is copied into a grammar, so its syntax error surfaces from the grammar
         // compiler. Nothing follows the open bracket, hence the empty end of the message.
         const char* bad[1] = {"abc ("};
         return kvrPhrasespotCreateFromList(f.s, f.recog, f.pronun, bad, 1, kWords, kPronuns, 1, 0) != nullptr;
       },
       "kvrSearchCreateFromGrammar failed: When compiling grammar. expression "
       "syntax errorNo matching \")\" in: "},

      {"graphs without recogniser",
       [](Fixture& f) {
         return kvrSearchCreateGrammarFromGraphs(f.s, nullptr, f.pronun, "g = abc;", nullptr, 0, 1) != nullptr;
       },
       "kvrSearchCreateGrammarFromGraphs failed: recog object not found"},
      {"graphs without pronun",
       [](Fixture& f) {
         return kvrSearchCreateGrammarFromGraphs(f.s, f.recog, nullptr, "g = abc;", nullptr, 0, 1) != nullptr;
       },
       "kvrSearchCreateGrammarFromGraphs failed: pronun object not found"},
      {"graphs grammar malformed",
       [](Fixture& f) {
         return kvrSearchCreateGrammarFromGraphs(f.s, f.recog, f.pronun, "g = (abc;", nullptr, 0, 1) != nullptr;
       },
       "kvrSearchCreateGrammarGraphs failed: When compiling grammar. "
       "expression syntax errorNo matching \")\" in: abc"},
      {"graphs nbest 6",
       [](Fixture& f) {
         return kvrSearchCreateGrammarFromGraphs(f.s, f.recog, f.pronun, "g = abc;", nullptr, 0, 6) != nullptr;
       },
       "kvrSearchCreateGrammarFromGraphs failed: Param nbest(6) exceeds "
       "MAXBEST(5)"},
      {"graphs missing a word",
       [](Fixture& f) {
         // No graphs are passed, so "abc" has no expansion. As with an unpronounced word in a
         // grammar, the message has no function prefix, and the pronunciation object is not used
         // to fill the gap.
         return kvrSearchCreateGrammarFromGraphs(f.s, f.recog, f.pronun, "g = abc;", nullptr, 0, 1) != nullptr;
       },
       "undefined token: \"abc\""},

      {"incremental without recogniser",
       [](Fixture& f) {
         return kvrSearchCreateIncremental(f.s, nullptr, nullptr, f.pronun, nullptr, 0, nullptr, 0, nullptr, nullptr, 0,
                                           1) != nullptr;
       },
       "kvrSearchCreateIncremental failed: recog object not found."},
      {"incremental without pronun",
       [](Fixture& f) {
         return kvrSearchCreateIncremental(f.s, f.recog, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, 0,
                                           1) != nullptr;
       },
       "kvrSearchCreateIncremental failed: pronun object not found"},
      {"incremental nbest 6",
       [](Fixture& f) {
         return kvrSearchCreateIncremental(f.s, f.recog, nullptr, f.pronun, nullptr, 0, nullptr, 0, nullptr, nullptr, 0,
                                           6) != nullptr;
       },
       "kvrSearchCreateIncremental failed: Param nbest(6) exceeds MAXBEST(5)"},
      {"incremental word letter-to-sound cannot reach",
       [](Fixture& f) {
         // The word list alone is enough to trigger pronouncing: no grammar is added or removed
         // here, and the call still fails on "abc".
         return kvrSearchCreateIncremental(f.s, f.recog, nullptr, f.noLts, nullptr, 0, nullptr, 0, kWords, nullptr, 1,
                                           1) != nullptr;
       },
       "kvrSearchCreateIncremental failed:  getting pronunciation for \"abc\""},
      {"incremental adding a grammar that does not parse",
       [](Fixture& f) {
         const char* add[1] = {"g = (abc;"};
         return kvrSearchCreateIncremental(f.s, f.recog, nullptr, f.pronun, nullptr, 0, add, 1, kWords, kPronuns, 1,
                                           1) != nullptr;
       },
       "kvrSearchCreateIncremental failed: When adding grammar"},
      {"incremental adding a word without pronunciation",
       [](Fixture& f) {
         // The grammar parses, but "cab" is not in the one-word list. The message is the same as
         // for a syntax error, so the caller cannot tell the two apart from the text.
         const char* add[1] = {"g = abc | cab;"};
         return kvrSearchCreateIncremental(f.s, f.recog, nullptr, f.pronun, nullptr, 0, add, 1, kWords, kPronuns, 1,
                                           1) != nullptr;
       },
       "kvrSearchCreateIncremental failed: When adding grammar"},
      {"incremental removing a grammar that does not parse",
       [](Fixture& f) {
         // A removal needs a search to remove from, so a good one is built first. The text to
         // remove differs from the added one by its missing semicolon, which is what keeps it from
         // parsing.
         const char* add[1] = {"g = abc;"};
         kvrSearch_t* made =
             kvrSearchCreateIncremental(f.s, f.recog, nullptr, f.pronun, nullptr, 0, add, 1, kWords, kPronuns, 1, 1);
         // Not an ASSERT, since that returns void and this lambda returns a bool.
         EXPECT_NE(made, nullptr) << kvrGetLastError(f.s);
         const char* remove[1] = {"g = abc"};
         return kvrSearchCreateIncremental(f.s, f.recog, made, f.pronun, remove, 1, nullptr, 0, kWords, kPronuns, 1,
                                           1) != nullptr;
       },
       "kvrSearchCreateIncremental failed: When removing grammar"},
  };
  for (const Refusal& r : table) {
    SCOPED_TRACE(r.what);
    // A new session for each row, so a message left by an earlier row cannot satisfy the
    // comparison.
    Fixture f;
    // A missing object would trigger a different refusal from the one the row is about, so the
    // test stops here.
    ASSERT_TRUE(f.recog && f.pronun && f.noLts);
    EXPECT_FALSE(r.call(f));
    EXPECT_STREQ(kvrGetLastError(f.s), r.message);
  }
}

// Refusals that depend on the recogniser's kind: its model information is
// changed for the call and restored afterwards.
TEST(SearchCreate, RefusesHybridTaskSpecificAndNamelessModels) {
  // Static, so that taskSpecific can store its address without capturing it and the pointer stays
  // valid while the model information refers to it.
  static char* predefined[1] = {const_cast<char*>("abc")};
  struct Case {
    const char* what;
    // Alters the recogniser's model information in place. The loop below undoes it, so a change
    // must stay within the fields of RecogModelInfo itself.
    std::function<void(RecogObject*)> change;
    std::function<bool(Fixture&)> call;
    const char* message;
  };
  // A non-NULL list of predefined words is what makes the calls treat the model as task-specific.
  const auto taskSpecific = [](RecogObject* r) { r->modelInfo->predefinedWords = predefined; };
  const auto nameless = [](RecogObject* r) { r->modelInfo->names = nullptr; };
  const auto list = [](Fixture& f) { return kvrSearchCreateFromList(f.s, f.recog, f.pronun, kWords, kPronuns, 3, 1); };
  const auto grammar = [](Fixture& f) {
    return kvrSearchCreateFromGrammar(f.s, f.recog, f.pronun, "g = abc;", kWords, kPronuns, 1, 1, 0);
  };
  // Leaves out the words but keeps the pronunciations. With both given, as in the lambda above,
  // the word list is refused first and the check on pronunciations would not be reached.
  const auto grammarPronuns = [](Fixture& f) {
    return kvrSearchCreateFromGrammar(f.s, f.recog, f.pronun, "g = abc;", nullptr, kPronuns, 1, 1, 0);
  };
  // There is nothing to build from here, which alone would return NULL without a message. That a
  // message is expected shows that the checks on the model run earlier.
  const auto incremental = [](Fixture& f) {
    return kvrSearchCreateIncremental(f.s, f.recog, nullptr, f.pronun, nullptr, 0, nullptr, 0, nullptr, nullptr, 0, 1);
  };
  const auto phrases = [](Fixture& f) {
    const char* p[1] = {"abc"};
    return kvrPhrasespotCreateFromList(f.s, f.recog, f.pronun, p, 1, kWords, kPronuns, 1, 0);
  };
  const auto graphs = [](Fixture& f) {
    return kvrSearchCreateGrammarFromGraphs(f.s, f.recog, f.pronun, "g = abc;", nullptr, 0, 1);
  };
  // The wrappers capture the lambdas above by reference, which holds because the table is used
  // only inside this test.
  const std::vector<Case> cases = {
      {"list on a task-specific model", taskSpecific, [&](Fixture& f) { return list(f) != nullptr; },
       "kvrSearchCreateFromList failed: The task-specific acoustic model is "
       "not supported by "
       "kvrSearchCreateFromList(); Use kvrSearchCreateFromGrammar() instead."},
      {"grammar words on a task-specific model", taskSpecific, [&](Fixture& f) { return grammar(f) != nullptr; },
       "kvrSearchCreateFromGrammar failed: The task-specific acoustic model "
       "uses a pre-defined word list; Do not "
       "specify a word list."},
      {"grammar pronunciations on a task-specific model", taskSpecific,
       [&](Fixture& f) { return grammarPronuns(f) != nullptr; },
       "kvrSearchCreateFromGrammar failed: The task-specific acoustic model "
       "uses pre-defined pronuciations; Do not "
       "specify a pronunciation list."},
      {"incremental on a task-specific model", taskSpecific, [&](Fixture& f) { return incremental(f) != nullptr; },
       "kvrSearchCreateIncremental failed: task-specific acoustic model not "
       "supported; Use "
       "kvrSearchCreateFromGrammar instead."},
      {"list without names", nameless, [&](Fixture& f) { return list(f) != nullptr; },
       "kvrSearchCreateFromList failed: undefined Acoustic model state names"},
      {"phrases without names", nameless, [&](Fixture& f) { return phrases(f) != nullptr; },
       "kvrPhrasespotCreateFromList failed: undefined Acoustic model state "
       "names"},
      {"incremental without names", nameless, [&](Fixture& f) { return incremental(f) != nullptr; },
       "kvrSearchCreateIncremental failed: undefined Acoustic model state "
       "names"},
      {"grammar without names", nameless, [&](Fixture& f) { return grammar(f) != nullptr; },
       "kvrSearchCreateFromGrammar failed: Acoustic model names undefined"},
      {"graphs without names", nameless, [&](Fixture& f) { return graphs(f) != nullptr; },
       "kvrSearchCreaterammarFromGraphs failed: Acoustic model names "
       "undefined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    ASSERT_TRUE(f.recog);
    // A shallow copy of the struct: it keeps the original pointers, not what they point to. That
    // is enough, as the changes replace pointers and leave the data behind them alone.
    const RecogModelInfo saved = *f.recog->modelInfo;
    c.change(f.recog);
    // Must not become an ASSERT: leaving the test here would skip the restore on the next line,
    // and the fixture would be torn down with the altered model information.
    EXPECT_FALSE(c.call(f));
    *f.recog->modelInfo = saved;
    EXPECT_STREQ(kvrGetLastError(f.s), c.message);
  }
  // A hybrid of two models: the recogniser twice.
  for (int k = 0; k < 3; ++k) {
    // k selects the call: 0 is the word list, 1 the grammar with words, 2 the incremental call.
    // The message below is chosen by the same numbers.
    Fixture f;
    // A local array that ends before f does, so the recogniser must stop pointing at it before the
    // end of the loop body.
    RecogObject* subs[2] = {f.recog, f.recog};
    f.recog->subRecogs = subs;
    f.recog->numSubRecogs = 2;
    // The result is kept and checked after the recogniser is back to a single model, so no check
    // stands between the change and its undoing.
    const bool made = k == 0 ? list(f) != nullptr : k == 1 ? grammar(f) != nullptr : incremental(f) != nullptr;
    f.recog->subRecogs = nullptr;
    f.recog->numSubRecogs = 1;
    EXPECT_FALSE(made);
    EXPECT_STREQ(kvrGetLastError(f.s), k == 0   ? "kvrSearchCreateFromList failed: hybrid recogs not "
                                                  "supported; Use kvrCreateFromGrammar instead"
                                       : k == 1 ? "kvrSearchCreateFromGrammar failed: Hybrid "
                                                  "acoustic model uses a pre-defined word list; Do "
                                                  "not specify a word list."
                                                : "kvrSearchCreateIncremental failed: hybrid recogs "
                                                  "not supported; Use kvrCreateFromGrammar "
                                                  "instead");
  }
}

TEST(PronunCompute, PronouncesSpecialWordsDictionaryWordsAndLetters) {
  // maxVariants of 0 is accepted as well as 1. A suffix goes after the framed phones with a blank
  // between: ". a b c ." and ". .pau ." give ". a b c . . .pau .". The special words ignore it.
  struct Case {
    const char* word;
    std::uint16_t maxVariants;
    const char* suffix;
    const char* want;
  };
  const Case cases[] = {
      {"*sil", 1, "x y", ". .pau ."},  // the suffix is not used
      {"*any", 0, nullptr, ". .any ."},
      {"*nota", 0, nullptr, ". .nota ."},
      {"abc", 1, nullptr, ". a b c ."},
      {"CBA", 1, nullptr, ". c b a ."},  // normalised first
      {"abc", 1, ". .pau .", ". a b c . . .pau ."},
      {"   ", 1, nullptr, ""},  // nothing to pronounce: an empty text, not a failure
  };
  // No recogniser is needed: computing a pronunciation takes just a session and a pronunciation
  // object.
  kvrSession_t* s = kvrSessionCreate();
  pronuns_t* p = makeTonePronun(s);
  for (const Case& c : cases) {
    const char* got = kvrPronunCompute(s, p, c.word, c.maxVariants, c.suffix, nullptr);
    // Tests the pointer, not the text. The blank word returns a non-NULL empty text and passes,
    // while a refusal returns NULL.
    ASSERT_TRUE(got) << c.word << ": " << kvrGetLastError(s);
    EXPECT_STREQ(got, c.want) << c.word;
  }
  // Letter rules frame the phones with the boundary phone.
  const char* letters = kvrPronunCompute(s, p, "cab", 1, nullptr, nullptr);
  ASSERT_TRUE(letters);
  // The text has the same shape as that of the dictionary words above, with one "." before and one
  // after the phones.
  EXPECT_STREQ(letters, ". c a b .");
  kvrPronunDestroy(p);
  EXPECT_EQ(kvrPronunCompute(nullptr, p, "abc", 1, nullptr, nullptr), nullptr);
  kvrSessionDestroy(s);
}

TEST(PronunGraph, CompilesAPronunciationAndMakesThePhonologyContextOnce) {
  Fixture f;
  // A new pronunciation object has no phonology context; the first compilation below creates it.
  ASSERT_EQ(f.pronun->phonology, nullptr);
  kvrPronunGraph_t* g = kvrPronunToGraph(f.s, f.recog, f.pronun, "first", "abc", kPronuns[0]);
  ASSERT_TRUE(g) << kvrGetLastError(f.s);
  EXPECT_STREQ(kvrPronunGraphGetName(f.s, g), "first");
  // A NULL graph gives a NULL name instead of a failure.
  EXPECT_EQ(kvrPronunGraphGetName(f.s, nullptr), nullptr);
  kvr::PhonologyContext* context = f.pronun->phonology;
  ASSERT_TRUE(context);
  // Pointer equality: the context refers to the recogniser's own names object and holds no copy.
  // It is therefore usable only while that recogniser lives or until it is bound to another.
  EXPECT_EQ(context->names, f.recog->modelInfo->names);
  kvrPronunGraph_t* h = kvrPronunToGraph(f.s, f.recog, f.pronun, "second", "cba", kPronuns[1]);
  ASSERT_TRUE(h);
  // The second compilation reuses the context. A new one would leave the first leaked or dangling
  // for anyone who kept the pointer.
  EXPECT_EQ(f.pronun->phonology, context);
  // A refused pronunciation keeps no graph (the sanitizer build sees a leak).
  EXPECT_EQ(kvrPronunToGraph(f.s, f.recog, f.pronun, "bad", "abc", "(a"), nullptr);
  kvrPronunGraphDestroy(g);
  kvrPronunGraphDestroy(h);
  kvrPronunGraphDestroy(nullptr);
}

// A grammar search over the caller's graphs: the graphs stay the caller's
// and serve again; nbest 0 gives a decoder of one result.
TEST(PronunGraph, GrammarFromGraphsRecognisesEachWordAndKeepsTheGraphs) {
  // The three word graphs go through several calls below, and the searches are built from them
  // without taking them over. The test destroys the graphs itself at the end.
  Fixture f;
  std::vector<kvrPronunGraph_t*> graphs;
  for (int i = 0; i < 3; ++i)
    graphs.push_back(kvrPronunToGraph(f.s, f.recog, f.pronun, kWords[i], kWords[i], kPronuns[i]));
  for (auto* g : graphs) ASSERT_TRUE(g) << kvrGetLastError(f.s);
  // The last argument is nbest: 0 is raised to 1, as checked below.
  kvrSearch_t* once =
      kvrSearchCreateGrammarFromGraphs(f.s, f.recog, f.pronun, "g = abc | cba | bac;", graphs.data(), 3, 0);
  ASSERT_TRUE(once) << kvrGetLastError(f.s);
  ASSERT_TRUE(once->general);
  EXPECT_EQ(once->general->nbest, 1);
  EXPECT_EQ(once->garbagePenalty, f.recog->modelInfo->garbagePenalty);
  // Destroying the search leaves the graphs usable; the next calls pass the same array again.
  kvrSearchDestroy(once);
  kvrSearch_t* s = kvrSearchCreateGrammarFromGraphs(f.s, f.recog, f.pronun, "g = [*sil%%] (abc | cba | bac) [*sil%%];",
                                                    graphs.data(), 3, 3);
  // "*sil" has no graph here: the special words are not pronounced for graphs.
  EXPECT_FALSE(s);
  // Supplies the missing word by hand, as a graph named "*sil" and pronounced ".pau". The same
  // grammar then builds with a graph count of 4.
  graphs.push_back(kvrPronunToGraph(f.s, f.recog, f.pronun, "*sil", "*sil", ".pau"));
  s = kvrSearchCreateGrammarFromGraphs(f.s, f.recog, f.pronun, "g = [*sil%%] (abc | cba | bac) [*sil%%];",
                                       graphs.data(), 4, 3);
  ASSERT_TRUE(s) << kvrGetLastError(f.s);
  ASSERT_TRUE(f.run.bind(s)) << f.run.error();
  // A fixed seed, so the scenes are the same on each run. One generator serves all three words.
  Random rng(5);
  for (int n = 0; n < 3; ++n) {
    // 32000 samples give room to place the word. The length is cut down once the end of the word
    // is known.
    Scene scene = emptyScene(16000 * 2, Background::kSilence, -200.0);
    const std::uint32_t end = addItem(scene, rng, kWords[n], kSamplesPerMs * 400, -15.0);
    // Keeps 400 ms after the word and drops the rest of the scene.
    scene.length = end + kSamplesPerMs * 400;
    std::vector<Hypothesis> list;
    // The same bound search hears all three scenes, so what the previous one left behind must be
    // cleared first.
    ASSERT_TRUE(f.run.reset());
    ASSERT_TRUE(f.run.recognise(renderScene(scene, 9).samples, 160, &list)) << f.run.error();
    ASSERT_FALSE(list.empty());
    // The first hypothesis must be the spoken word alone: the optional "*sil%%" on both sides
    // leaves nothing in the text.
    EXPECT_EQ(list[0].text, kWords[n]);
  }
  for (auto* g : graphs) kvrPronunGraphDestroy(g);
}

// The incremental call with a search and nothing to change rebuilds the
// search's network; without a search it has nothing to build from.
TEST(SearchCreate, IncrementalRebuildsTheSearchItIsGiven) {
  Fixture f;
  // Copied into a string, since the text behind the returned pointer may change with a later call.
  // The comparison below shows that this NULL result leaves the last error as it was.
  const std::string before = kvrGetLastError(f.s);
  EXPECT_EQ(kvrSearchCreateIncremental(f.s, f.recog, nullptr, f.pronun, nullptr, 0, nullptr, 0, nullptr, nullptr, 0, 1),
            nullptr);
  EXPECT_EQ(before, kvrGetLastError(f.s));
  kvrSearch_t* given =
      kvrSearchCreateFromGrammar(f.s, f.recog, f.pronun, "g = abc | cba | bac;", kWords, kPronuns, 3, 3, 0);
  ASSERT_TRUE(given) << kvrGetLastError(f.s);
  // Read before the incremental call, so the comparison needs nothing from the given search
  // afterwards.
  const std::uint32_t states = kvr::searchCompiled(given)->stateCount;
  // No grammars or words change, so the network keeps its state and word counts. nbest comes from
  // this call: the given search had 3, the new one has 2.
  kvrSearch_t* again =
      kvrSearchCreateIncremental(f.s, f.recog, given, f.pronun, nullptr, 0, nullptr, 0, nullptr, nullptr, 0, 2);
  ASSERT_TRUE(again) << kvrGetLastError(f.s);
  ASSERT_TRUE(again->general);
  EXPECT_EQ(again->general->nbest, 2);
  EXPECT_EQ(kvr::searchCompiled(again)->stateCount, states);
  EXPECT_EQ(kvr::searchCompiled(again)->wordCount, 3);
  kvrSearchDestroy(again);
}

// The phonology context of a build: the dialect's group selects the modes,
// the context stays in the object and a later build binds it again.
TEST(SearchCreate, BuildsKeepThePhonologyContextOfTheDialect) {
  for (std::uint16_t dialect : {0, 1}) {
    Fixture f;
    // A separate object, because the fixture's own is made without choosing a dialect. It is
    // destroyed by hand before the fixture and its session go.
    pronuns_t* p = makeTonePronun(f.s, true, dialect);
    const char* phrases[1] = {"abc"};
    kvrSearch_t* s = kvrPhrasespotCreateFromList(f.s, f.recog, p, phrases, 1, kWords, kPronuns, 1, 0);
    ASSERT_TRUE(s) << kvrGetLastError(f.s);
    ASSERT_TRUE(p->phonology);
    // The same rule, at index 0, is ignored in dialect 0 and rewrites in dialect 1, so the mode
    // shows which group was selected.
    EXPECT_EQ(p->phonology->modes[0], dialect == 0 ? kvr::kPhonologyIgnore : kvr::kPhonologyRewrite);
    EXPECT_EQ(p->phonology->names, f.recog->modelInfo->names);
    kvr::PhonologyContext* first = p->phonology;
    // A different creation call from the first, so the context is shared across the calls and not
    // kept per kind of build.
    kvrSearch_t* t = kvrSearchCreateFromGrammar(f.s, f.recog, p, "g = abc;", kWords, kPronuns, 1, 1, 0);
    ASSERT_TRUE(t) << kvrGetLastError(f.s);
    EXPECT_EQ(p->phonology, first);
    kvrSearchDestroy(s);
    kvrSearchDestroy(t);
    kvrPronunDestroy(p);
  }
}

// Spotting builds score entries from the grammar's priors alone (entry base 0);
// general builds have no entry scores.
TEST(SearchCreate, SpottingEntriesScoreThePhrasePriors) {
  Fixture f;
  // entryScore is compared only when spotting is 1; the 0 in the last row is a filler.
  struct Case {
    const char* grammar;
    std::uint8_t spotting;
    std::int16_t entryScore;
  };
  // The second and third rows share one grammar. With spotting its -128 for $g becomes the entry
  // score, without spotting there is no entry to hold it.
  for (const Case c : {Case{"g = abc;", 1, 0}, Case{"g = abc;\nparamA: $g -128;\n", 1, -128},
                       Case{"g = abc;\nparamA: $g -128;\n", 0, 0}}) {
    SCOPED_TRACE(c.grammar);
    kvrSearch_t* s = kvrSearchCreateFromGrammar(f.s, f.recog, f.pronun, c.grammar, kWords, kPronuns, 1, 1, c.spotting);
    ASSERT_TRUE(s) << kvrGetLastError(f.s);
    // The spotting flag decides which search is made: fast is set for a spotting build and NULL
    // for a general one.
    EXPECT_EQ(s->fast != nullptr, c.spotting == 1);
    const kvr::searchfC* compiled = kvr::searchCompiled(s);
    if (c.spotting) {
      // Fatal, because the next line reads entry 0.
      ASSERT_EQ(compiled->entryScoreCount, 1);
      EXPECT_EQ(compiled->entryScores[0], c.entryScore);
    } else {
      EXPECT_EQ(compiled->entryScoreCount, 0);
    }
    kvrSearchDestroy(s);
  }
}

// A listed word of two parts is one word whose name has '_' for the blank.
TEST(SearchCreate, ListWordOfTwoPartsIsNamedWithAnUnderscore) {
  ToneRun run;
  ASSERT_TRUE(run.openModel()) << run.error();
  pronuns_t* p = makeTonePronun(run.session());
  // No pronunciations are passed with these, so both words are pronounced through p, the first one
  // across its blank.
  const char* words[2] = {"abc cba", "bac"};
  kvrSearch_t* s = kvrSearchCreateFromList(run.session(), run.recog(), p, words, nullptr, 2, 0);
  ASSERT_TRUE(s) << kvrGetLastError(run.session());
  ASSERT_TRUE(s->general);
  EXPECT_EQ(s->general->nbest, 1);
  const kvr::searchfC* c = kvr::searchCompiled(s);
  std::set<std::string> names;
  // Names lie in one pool, and nameOffsets[k] is where the name of word k starts.
  for (std::uint16_t k = 0; k < c->wordCount; ++k) names.insert(c->namePool + c->nameOffsets[k]);
  // Two listed words give three entries, as the compiled search also has one with an empty name.
  // The set ignores order and merges equal names, so this count is what rules out a duplicate.
  EXPECT_EQ(c->wordCount, 3);
  EXPECT_EQ(names, (std::set<std::string>{"", "abc_cba", "bac"}));
  kvrSearchDestroy(s);
  kvrPronunDestroy(p);
}

// The phonology context only borrows a names object: a build for another
// recogniser binds it to that one's, also after the first is gone.
TEST(SearchCreate, ABuildBindsThePhonologyContextToItsOwnRecogniser) {
  // A session of its own, so that recognisers can come and go while the pronunciation object lives
  // on.
  kvrSession_t* session = kvrSessionCreate();
  pronuns_t* p = makeTonePronun(session);
  const char* phrases[1] = {"abc"};
  for (int k = 0; k < 2; ++k) {
    kvrRecog_t* r = kvrRecogCreateFromFile(session, committedModelPath().c_str(), kLargestPiece, 0, 0);
    ASSERT_TRUE(r) << kvrGetLastError(session);
    kvrSearch_t* s = kvrPhrasespotCreateFromList(session, r, p, phrases, 1, kWords, kPronuns, 1, 0);
    ASSERT_TRUE(s) << kvrGetLastError(session);
    ASSERT_TRUE(p->phonology);
    EXPECT_EQ(p->phonology->names, r->modelInfo->names) << k;
    kvrSearchDestroy(s);
    // From here until the next build the context in p still points at the names of a destroyed
    // recogniser. The next build has to bind it again before reading them.
    kvrRecogDestroy(r);
  }
  kvrPronunDestroy(p);
  kvrSessionDestroy(session);
}

// The state sequences that the one-word grammar "abc" pronounced `text`
// accepts, built with pronunciation object p (empty when the build fails).
std::set<std::string> wordSequences(Fixture& f, pronuns_t* p, const char* text) {
  // The word is "abc" whatever the text, so two results differ by pronunciation and rules and not
  // by the word itself.
  const char* words[1] = {"abc"};
  const char* pronuns[1] = {text};
  kvrSearch_t* s = kvrSearchCreateFromGrammar(f.s, f.recog, p, "g = abc;", words, pronuns, 1, 1, 0);
  EXPECT_TRUE(s) << text << ": " << kvrGetLastError(f.s);
  // The failure is already recorded above. The empty set returned here equals any other empty set,
  // so a caller comparing two results must also check that one is not empty.
  if (!s) return {};
  std::set<std::string> out = kvrtest::searchSequences(kvr::searchCompiled(s), 40);
  kvrSearchDestroy(s);
  return out;
}

// The phone rules of the pronunciation object rewrite the built search: a
// rewrite rule accepts what the rewritten pronunciation would, an optional
// one both, an ignored one the pronunciation as it is.
TEST(SearchCreate, PhoneRulesOfThePronunciationRewriteTheBuiltSearch) {
  struct Case {
    const char* what;
    // Name, the phones to match, and the phones that replace them.
    kvrtest::PhonRule rule;
    std::uint16_t mode;
    std::vector<const char*> accepted;  // pronunciations whose searches together accept the same
  };
  // Each rule meets the pronunciation "a b c". The swap turns "a b" into "b a" and gives "b a c";
  // the insertion turns "b c" into "b a c" and gives "a b a c". In the word-final drop "#" matches
  // the end of the word, so "c" goes and "a b" remains. The last rule looks for "b a", which does
  // not occur.
  const Case cases[] = {
      {"swap", {"swap", {"a", "b"}, {"b", "a"}}, kvr::kPhonologyRewrite, {"b a c"}},
      {"drop after a", {"drop", {"a", "b"}, {"a"}}, kvr::kPhonologyRewrite, {"a c"}},
      {"drop word-final", {"drop", {"c", "#"}, {"#"}}, kvr::kPhonologyRewrite, {"a b"}},
      {"insert", {"ins", {"b", "c"}, {"b", "a", "c"}}, kvr::kPhonologyRewrite, {"a b a c"}},
      {"optional swap", {"swap", {"a", "b"}, {"b", "a"}}, kvr::kPhonologyOptional, {"a b c", "b a c"}},
      {"ignored swap", {"swap", {"a", "b"}, {"b", "a"}}, kvr::kPhonologyIgnore, {"a b c"}},
      {"no match", {"swap", {"b", "a"}, {"a", "b"}}, kvr::kPhonologyRewrite, {"a b c"}},
  };
  // Shared by all rows: they build and destroy searches but leave the recogniser unchanged.
  Fixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvrtest::PhonRuleEntries r;
    // Lists the symbols that the rules may use, with the "#" of the word-final rule among them.
    r.phones = {"#", "a", "b", "c"};
    r.rules = {c.rule};
    r.groups = {{"only", {{c.rule.name, c.mode}}}};
    // Holds phone rules and nothing else. That is enough here because wordSequences passes each
    // pronunciation as text.
    kvrtest::ModelFile file;
    file.add("usearch/phonrules", kvrtest::makePhonRules(r));
    pronuns_t* ruled = kvr::pronun_createFromObjects(f.s, file.list(), 0);
    ASSERT_TRUE(ruled) << kvrGetLastError(f.s);
    std::set<std::string> expected;
    // The expectation is built with the fixture's object from pronunciations already rewritten by
    // hand. For the optional swap it is the union of the sequences of "a b c" and "b a c".
    for (const char* text : c.accepted) expected.merge(wordSequences(f, f.pronun, text));
    const std::set<std::string> built = wordSequences(f, ruled, "a b c");
    // Without this check, builds that failed on both sides would compare equal as two empty sets.
    EXPECT_FALSE(built.empty());
    EXPECT_EQ(built, expected);
    kvrPronunDestroy(ruled);
  }
}

TEST(MergeGrammarTexts, PrefixesEveryGrammarAndJoinsTheirTopRules) {
  // Both grammars define "top", so joining them unchanged would clash. The second has extra blanks
  // to show that spacing is carried over.
  const char* grammars[2] = {"w = abc;\ntop = $w | cba;", "  top = bac ;"};
  char* merged = kvr::mergeGrammarTexts(grammars, 2);
  ASSERT_TRUE(merged);
  // Definitions and their $ references get the same prefix, gram0__ or gram1__, while plain words
  // such as cba stay as they are. The last rule of each grammar is its top rule, and gramTot__
  // offers these as alternatives.
  EXPECT_STREQ(merged,
               "gram0__w = abc;\n\ngram0__top = $gram0__w | cba;\n  gram1__top = bac ;\n"
               "gramTot__ = $gram0__top | $gram1__top;\n");
  // The merged text belongs to the caller and is released with DBFree.
  kvr::DBFree(merged);
  // The comparison is by plain characters, brackets included. An empty ending matches, an ending
  // longer than the text does not, and a NULL text gives 0.
  EXPECT_EQ(kvr::text_endsWith("a b . .pau .", ". .pau ."), 1);
  EXPECT_EQ(kvr::text_endsWith("a [. .pau .]", "[. .pau .]"), 1);
  EXPECT_EQ(kvr::text_endsWith("a", ""), 1);
  EXPECT_EQ(kvr::text_endsWith(".pau", ". .pau ."), 0);
  EXPECT_EQ(kvr::text_endsWith(nullptr, "x"), 0);
}

}  // namespace
