// Word pronunciation: the one routine that gives a word without a listed
// pronunciation its pronunciation text, for the pronunciation call and for
// search creation. The special words have fixed pronunciations; every other
// word is normalised and pronounced by letter-to-sound.
#pragma once

#include <cstdint>

#include "pronun/lts.h"
#include "pronun/textnorm.h"

namespace kvr {

// The pronunciation of the special words "*sil", "*any" and "*nota", or NULL
// for any other word.
const char* specialWordPronunciation(const char* word);

// Writes the pronunciation of word into *buffer, a tagged-heap text of
// *capacity bytes that the caller owns and keeps between calls (made with
// capacity 1 when *buffer is NULL, grown or replaced as needed; both are
// updated). Special words take their fixed pronunciation and no suffix. Other
// words are normalised by matcher (may be NULL; every rule, condition mask 0)
// and pronounced by runtime with tag (may be NULL) and at most maxVariants
// variants (0: all; counts above 255 mean 255), then followed by " " and
// suffix when one is given. A word letter-to-sound cannot pronounce leaves the
// text empty. Returns *buffer, or NULL (the buffer kept, emptied) without a
// runtime for a non-special word, when normalisation fails, or when the text
// would not fit a 16-bit capacity.
char* pronounceWord(char** buffer, std::uint16_t* capacity, const LtsRuntime* runtime, TextnormMatcher* matcher,
                    const char* word, std::uint16_t maxVariants, const char* suffix, const char* tag);

}  // namespace kvr
