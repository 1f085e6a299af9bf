// Builds letter-to-sound models (`pronunx/constant4`) and orthographic
// normalisers (`pronunx/ortnorm3`) for tests from readable entries.
//
// Letter-to-sound: letters are UTF-8 characters (id = position); phone 0 is
// the boundary symbol; compounds are extra symbols after the phones, each a
// run of phone names. Letter-rule patterns are letters, with '#' for the word
// boundary; outputs name a phone or a compound ("" outputs nothing). Exception
// phones name phones. Rewrite classes are blank-separated phone names, "=k"
// standing for the symbol matched at pattern position k; replacements are
// phone names, "$k" copying the symbol matched at position k.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/records.h"

namespace kvrtest {

struct LetterRule {
  std::string letter;   // the letter whose rule this is
  std::string pattern;  // "" = default rule
  int before = 0;       // letters before the current one where the pattern begins
  std::string output;   // phone or compound name; "" appends nothing
};

struct ExceptionRecord {
  int category = 0;
  int slot = 0;
  std::string phones;  // blank-separated phone names
};

struct Exception {
  std::string word;
  std::vector<ExceptionRecord> records;  // chain order
};

struct RewriteRule {
  std::vector<std::string> classes;  // one per pattern position
  std::string replacement;
};

struct Compound {
  std::string name;
  std::string phones;  // blank-separated phone names
};

struct LtsEntries {
  std::string letters;
  bool highLetters = false;  // store lettersHigh
  std::vector<std::string> phones;
  std::vector<Compound> compounds;
  std::vector<LetterRule> rules;
  std::vector<Exception> exceptions;
  std::vector<RewriteRule> rewrites;
};

// The model on the engine heap (free with kvr::lts_destroyModel); an entry
// that names an unknown phone or letter fails the test.
kvr::pronunx_constant4* makeLtsModel(const LtsEntries& entries);

// One orthographic context: when `context` (left + 1 + right characters of
// the blank-framed text) is seen, the middle character becomes `result`.
struct OrtContext {
  std::string context;
  std::string result;
};
struct OrtTable {
  int left = 0;
  int right = 0;
  std::vector<OrtContext> contexts;
};
struct OrtEntries {
  std::string input;   // input alphabet, any order (sorted when built)
  std::string output;  // output alphabet
  int symbolBytes = 1;
  int valueBytes = 2;
  int bucketCount = 17;
  std::vector<OrtTable> tables;
};

// The normaliser on the engine heap (free with kvr::ortnorm_destroy).
kvr::pronunx_ortnorm3* makeOrtnorm(const OrtEntries& entries);

// A record's body as the container format stores it.
std::vector<std::uint8_t> recordBody(const kvr::TypeEntry* type, const void* record);

// Code points of a UTF-8 string.
std::vector<std::uint32_t> codePoints(const std::string& text);

}  // namespace kvrtest
