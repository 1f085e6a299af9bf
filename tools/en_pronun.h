// The English pronunciation model (models/en/pronun.raw): an exception
// dictionary pronounced by espeak-ng and mapped onto the acoustic model's
// inventory (en_phones.h), letter-to-sound rules learnt from it, an
// orthographic normaliser, a phonology rule set and text-normalisation rules.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/lts_builder.h"
#include "support/textnorm_builder.h"

namespace entrain {

// A word and its phones (inventory names; the primary-stressed vowel with
// "1"; espeak-ng's secondary stress dropped).
struct DictEntry {
  std::string word;
  std::vector<std::string> phones;
};

// The letters of the model: a-z and the apostrophe.
inline constexpr const char* kLetters = "abcdefghijklmnopqrstuvwxyz'";

// espeak-ng's American English phonemes of one word, mapped; false when the
// word has a character outside kLetters or a phoneme the table does not know.
bool pronounceWithEspeak(const std::string& word, DictEntry* out);

// The dictionary's words: the corpus text's words by frequency (ties in
// alphabetical order), the letters a-z alone, then words of the word list's
// lower-case alphabetic words in a seeded random order, `total` in all.
std::vector<std::string> dictionaryWordList(std::uint32_t total, std::uint32_t seed);

// Learnt letter-to-sound rules: letter-to-phone alignment (each letter
// gives nothing, one phone or a pair of phones, by iterated Viterbi
// alignment), then per letter a context tree over the letters around it
// (right, left, right, ... up to four each side) whose nodes become rules
// where their majority output differs from the one they would inherit.
struct LtsLearnt {
  std::vector<kvrtest::Compound> compounds;
  std::vector<kvrtest::LetterRule> rules;
};
LtsLearnt learnLetterToSound(const std::vector<DictEntry>& dict);

// The model's entries: symbol 0 "." (the boundary), every phone of the
// inventory (stressed and unstressed vowels), the learnt compounds and rules,
// and the exceptions.
kvrtest::LtsEntries ltsEntries(const LtsLearnt& learnt, const std::vector<DictEntry>& exceptions);

// The orthographic normaliser: upper case to lower case, letters and the
// apostrophe kept, blanks and the other separators ("-", "_", "/", tab) to
// a blank, everything else dropped.
kvrtest::OrtEntries ortEntries();

// Text-normalisation rules for typed command lists: abbreviations, symbols,
// times, ordinals and numbers to words, blanks tidied. Mask 0 runs the
// search builders' set; the bits 0x0800 of the names list (mask 0x3800) read
// "St." as "saint" rather than "street".
std::vector<kvrtest::Rule> textNormRules();

}  // namespace entrain
