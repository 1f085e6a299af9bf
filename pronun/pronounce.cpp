/*
 * Builds the pronunciation text of one word in a buffer that the caller reuses. pronounceWord
 * first tries the fixed texts of specialWordPronunciation; otherwise it copies the word, runs the
 * copy through the text normaliser and hands the result to letter-to-sound. The buffer is emptied
 * before any of this, so a failure on the way leaves an empty text and not the previous word's.
 */
#include "pronun/pronounce.h"

#include <cstring>

#include "core/heap.h"

namespace kvr {

namespace {

// Largest text a buffer with a 16-bit capacity holds, terminator included.
constexpr std::uint64_t kMaxCapacity = 0xFFFF;

// Makes *buffer hold at least size bytes.
void reserve(char** buffer, std::uint16_t* capacity, std::uint64_t size) {
  if (*capacity >= size) return;
  *buffer = static_cast<char*>(DBRealloc(*buffer, size));
  *capacity = static_cast<std::uint16_t>(size);
}

}  // namespace

const char* specialWordPronunciation(const char* word) {
  if (!word) return nullptr;
  if (std::strcmp(word, "*sil") == 0) return ". .pau .";
  if (std::strcmp(word, "*any") == 0) return ". .any .";
  if (std::strcmp(word, "*nota") == 0) return ". .nota .";
  return nullptr;
}

char* pronounceWord(char** buffer, std::uint16_t* capacity, const LtsRuntime* runtime, TextnormMatcher* matcher,
                    const char* word, std::uint16_t maxVariants, const char* suffix, const char* tag) {
  if (!buffer || !capacity || !word) return nullptr;
  if (!*buffer) {
    *buffer = static_cast<char*>(DBMalloc(1));
    *capacity = 1;
  }
  (*buffer)[0] = '\0';
  if (const char* fixed = specialWordPronunciation(word)) {
    // The length of word plus 5 is exactly the fixed text's size: "*sil" gives 4 + 5 = 9 bytes for
    // 8 characters and the NUL, "*nota" gives 10.
    reserve(buffer, capacity, std::strlen(word) + 5);
    std::memcpy(*buffer, fixed, std::strlen(fixed) + 1);
    return *buffer;
  }
  if (!runtime) return nullptr;
  const std::uint64_t wordSize = std::strlen(word) + 1;
  auto* normalised = static_cast<char*>(DBMalloc(wordSize));
  std::memcpy(normalised, word, wordSize);
  if (matcher) {
    // Starts as NULL because textnorm_apply sets it only after accepting the text.
    std::uint16_t* trace = nullptr;
    normalised = textnorm_apply(normalised, matcher, -1, 0, &trace, nullptr);
    DBFree(trace);
    if (!normalised) return nullptr;
  }
  const auto variants = static_cast<std::uint8_t>(maxVariants > 0xFF ? 0xFF : maxVariants);
  char* text = lts_textPronunciations(runtime, normalised, tag, variants, 0);
  DBFree(normalised);
  if (!text) return *buffer;
  const std::uint64_t textLength = std::strlen(text);
  if (suffix) {
    const std::uint64_t suffixLength = std::strlen(suffix);
    // One byte for the space and one for the NUL: 5 characters and a suffix of 3 need 10.
    const std::uint64_t size = textLength + suffixLength + 2;
    if (size > kMaxCapacity) {
      DBFree(text);
      return nullptr;
    }
    reserve(buffer, capacity, size);
    std::memcpy(*buffer, text, textLength);
    (*buffer)[textLength] = ' ';
    std::memcpy(*buffer + textLength + 1, suffix, suffixLength + 1);
    DBFree(text);
    return *buffer;
  }
  if (textLength + 1 > kMaxCapacity) {
    DBFree(text);
    return nullptr;
  }
  // Without a suffix the block from letter-to-sound itself becomes the buffer, so a pointer
  // returned earlier is dead.
  DBFree(*buffer);
  *buffer = text;
  *capacity = static_cast<std::uint16_t>(textLength + 1);
  return *buffer;
}

}  // namespace kvr
