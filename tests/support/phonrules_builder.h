// Builds phonology rule sets (`usearch/phonrules`) for tests from readable
// rules, and pronunciation files around them.
//
// A rule's pattern is one class per position: blank-separated rule phone
// names, "=k" standing for the phone matched at position k. Its output is
// phone names, "$k" copying the phone matched at position k. Phones are
// numbered in order of first use (after `phones`, which may list unused ones);
// equal classes share one `usearch/phonelement`. Rule-name columns are
// numbered in order of first use: a rule's column is `column`, or its own name
// when that is empty (a dependent rule names the column it follows). Each
// group gives the default mode of the columns it lists (others 0).
//
// It checks nothing: a broken set is a sound one changed afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/records.h"
#include "support/lts_builder.h"
#include "support/model_builder.h"
#include "support/textnorm_builder.h"

namespace kvrtest {

struct PhonRule {
  std::string name;
  std::vector<std::string> pattern;
  std::vector<std::string> output;
  std::uint16_t mode = 0;  // the rule's own mode (flags bits 0-1)
  bool fixed = false;
  bool dependent = false;
  std::string column{};    // "" = the rule's own name
};

struct PhonGroup {
  std::string name;
  std::map<std::string, std::uint16_t> defaults;  // column -> mode
};

struct PhonRuleEntries {
  std::vector<std::string> phones;
  std::vector<PhonRule> rules;
  std::vector<PhonGroup> groups;
  std::uint16_t bestGroupCount = 1;
};

// The rule set on the engine heap (free with kvr::phonrules_destroy).
kvr::usearch_phonrules* makePhonRules(const PhonRuleEntries& entries);

// A set of three rules over phones "#", "t", "d", "s", "ax" in three groups
// "us", "uk", "fast" (bestGroupCount 2):
//   flap  "t" before "ax" -> "d"      us 1, uk 0, fast 3
//   drop  "t" "#" -> "#"              us 0, uk 0, fast 1
//   gem   "s" "=0" -> "$0"            fixed, own mode 3 (us 3, uk 3, fast 0)
PhonRuleEntries samplePhonRuleEntries();

// The parts of a small pronunciation model: the letter-to-sound entries of
// letters "abcst" with phones "#" "AE" "B" "K" "S" "T", a text normaliser
// ("colour" -> "color", "&" -> " and "), pre-normalisation rules ("-" -> " ")
// and an orthographic normaliser that lower-cases "ABCST" and keeps "-".
LtsEntries sampleLtsEntries();
std::vector<Rule> sampleTextnormRules();
std::vector<Rule> samplePreRules();
OrtEntries sampleOrtEntries();

// A pronunciation file of every part, in the order: model, phonology rules,
// selector 1, text normaliser, selector 2, pre-normalisation rules,
// orthographic normaliser.
ModelFile samplePronunFile();
// The selector record that precedes a rule set.
ModelFile& addSelector(ModelFile& file, std::uint8_t selector);

}  // namespace kvrtest
