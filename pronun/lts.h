// Dictionary and letter-to-sound: written words become pronunciation texts.
//
// Three model parts of a pronunciation object take part: the orthographic
// normaliser (`pronunx/ortnorm3`), which rewrites each character after its
// neighbours; the letter-to-sound model (`pronunx/constant4`): an exception
// dictionary of whole words, letter rules, phone rewrite rules and an optional
// stress correction; and pre-normalisation rules (`textnorm/regexpC4`).
//
// A pronunciation text is phone names separated by single blanks, framed by
// the boundary symbol's name (rule decoding) or "." (dictionary); variants of
// one word read "(" p1 " | " p2 ... ")", words are separated by one blank.
//
// Everything below except the validators expects parts that their validator
// accepted. Word and text lengths are 16-bit: longer texts are refused.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/records.h"
#include "pronun/textnorm.h"

namespace kvr {

// Longest word or text handled (ids and UTF-8 positions are 16-bit, and a
// word's id string adds two boundary ids).
inline constexpr std::uint32_t kLtsMaxTextBytes = 65533;
// Variant slots of an exception record (bits 0-2 of its flags).
inline constexpr std::uint8_t kLtsSlots = 8;
// Longest symbol string that phone rewriting may grow a word to.
inline constexpr std::uint32_t kLtsMaxSymbols = 65535;
// Runtime flag word: bit 0 switches the stress correction on.
inline constexpr std::uint16_t kLtsStressFlag = 1;

struct LtsRuntime {
  const pronunx_constant4* model;      // borrowed from the pronunciation object
  TextnormMatcher* matcher;            // owned; over the pre-normalisation rules, NULL without them
  const pronunx_ortnorm3* normaliser;  // borrowed; NULL without one
  std::uint16_t flags;                 // kLtsStressFlag
};

// The pronunciations of one word by variant slot; count is the highest slot
// used + 1, every slot below it filled. Texts are heap blocks.
struct LtsPronunciations {
  char* slots[kLtsSlots];
  std::uint8_t count;
};

// Checks a normaliser from outside before it is used: arrays present for
// their counts, symbolBytes and valueBytes 1 to 4, every table with at least
// one bucket inside its bytes and a key longer than zero, every stored value
// an offset of the result pool, the pool NUL-terminated. Returns true when it
// may be used; otherwise false with the reason in `reason` (cut to reasonSize;
// may be NULL).
bool ortnorm_validate(const pronunx_ortnorm3* normaliser, char* reason, std::size_t reasonSize);
// Checks a letter-to-sound model from outside before it is used: arrays
// present; at least the boundary phone; phone names and compound strings
// terminated in their pools, compound runs of phones ended by 255; rule,
// bucket, rewrite and class ranges ascending and inside their arrays; letter
// patterns inside the pool; exception keys and chains inside the exception
// pool, chains of bounded length with phone indices naming a phone or a
// compound; rewrite patterns of at least one class, replacements naming a
// phone or a pattern position. Same result convention as ortnorm_validate.
bool lts_validateModel(const pronunx_constant4* model, char* reason, std::size_t reasonSize);

// The normalised text as a new heap string (possibly empty).
char* ortnorm_apply(const pronunx_ortnorm3* normaliser, const char* text);
// Frees the tables, alphabets, pool and record; NULL is ignored.
void ortnorm_destroy(pronunx_ortnorm3* normaliser);

// A runtime over the parts (preRules and normaliser may be NULL); the stress
// flag is set when a phone name ends with '1'. The parts stay the caller's.
LtsRuntime* lts_createRuntime(const pronunx_constant4* model, const textnorm_regexpC4* preRules,
                              const pronunx_ortnorm3* normaliser);
// Destroys the matcher and the runtime; NULL is ignored.
void lts_destroyRuntime(LtsRuntime* runtime);
// Frees the eighteen arrays of the model and the record; NULL is ignored.
void lts_destroyModel(pronunx_constant4* model);

// The word's id string (boundary, one id per known character, boundary) as a
// new heap array in *ids; returns its length, or -1 (nothing allocated) for a
// byte that does not decode, an unknown character with failOnUnknown set, or a
// word longer than kLtsMaxTextBytes.
int lts_toGraphemeIds(const char* word, const LtsRuntime* runtime, std::uint8_t** ids, std::uint8_t failOnUnknown);
// Exception-pool offset of the word's pronunciation chain, or -1.
std::int64_t lts_exceptionLookup(const pronunx_constant4* model, const std::uint8_t* ids, int count);
// Fills list with the word's pronunciations (free with lts_freePronunciations);
// returns their number (at least 1), or -1 with the list empty.
int lts_wordPronunciations(const LtsRuntime* runtime, const char* word, const char* tag, LtsPronunciations* list,
                           std::uint8_t failOnUnknown);
// Frees the texts of a list and empties it.
void lts_freePronunciations(LtsPronunciations* list);
// Rule decoding of an id string: a new heap pronunciation text.
char* lts_decode(const LtsRuntime* runtime, const std::uint8_t* ids, int count);
// The pronunciation text of a whole text as a new heap string; NULL when a
// word fails or the text has no word. maxVariants 0 keeps every variant.
char* lts_textPronunciations(const LtsRuntime* runtime, const char* text, const char* tag, std::uint8_t maxVariants,
                             std::uint8_t failOnUnknown);
// The exception categories of a word: 4-bit groups in bits 0-27 (the latest
// lowest), their number in bits 28-31; 0 without an exception entry; -1 when
// the word fails to convert.
std::int64_t lts_wordCategories(const LtsRuntime* runtime, const char* word, std::uint8_t failOnUnknown);

// Helpers open to tests.

// Exception category selected by a part-of-speech tag (NULL gives 0).
std::uint8_t lts_tagCategory(const char* tag);

}  // namespace kvr
