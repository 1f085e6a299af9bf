// Embedded targets: the small processors (and toolchain variants) that a
// recogniser and its spotting search can be exported for. A target code is
// two lower-case letters, a format number (34, 36 or 38) and optionally one
// variant letter (u, L, x or t). The code decides the width and byte order of
// the exported words, how network weights are packed and which include and
// type lines the generated C text carries; the writers in export/ read those
// properties from an EmbeddedTarget filled by embeddedTargetLookup.
#pragma once

#include <cstdint>

namespace kvr {

inline constexpr std::uint16_t kEmbeddedTargetCount = 56;

// Families with their own treatment in the writers.
inline constexpr std::uint16_t kFamilyWord24 = 4;      // 24-bit words
inline constexpr std::uint16_t kFamilyWord32 = 5;      // 32-bit words, no include line
inline constexpr std::uint16_t kFamilyAltMem = 6;      // own include, segment and type lines
inline constexpr std::uint16_t kFamilyOffsetPack = 11; // weights four to a word, offset binary
inline constexpr std::uint16_t kFamilyPack4 = 12;      // weights four to a word
inline constexpr std::uint16_t kFamilyLongPtr = 13;    // long-pointer arrays split into chunks

struct EmbeddedTarget {
  const char* code;         // borrowed: the code it was filled from
  std::uint16_t flag32;     // family 5: 32-bit values print byte-reversed in one line
  std::uint16_t packed24;   // family 4 without u: three network weights per 24-bit word
  std::uint16_t family;     // 1..14; 0 for an unknown code
  std::uint16_t codeWord;   // first character x 256 + second character
  std::uint16_t uVariant;   // one network weight per word
  std::uint16_t wordBits;   // 8, 16, 24 or 32
  std::uint16_t byteSwap;   // 16-bit words most significant byte first
  std::uint16_t word32;     // family 5: 16-bit values written as 32-bit words
  std::uint16_t word24;     // family 4: 16-bit values written as 24-bit words
  std::uint16_t xVariant;   // family 13 with the letter x
  std::uint32_t wordCount;  // words in the current array chunk (older network layout)
  std::uint16_t chunkIndex; // number of the current array chunk
};

// The constant table of codes (the caller must not change it) and its count.
// Returns 0.
int embeddedTargetList(const char* const** table, std::uint16_t* count);

// Fills *target from code (exact, case-sensitive match against the table).
// 0 for a known code; 1 otherwise, with family 0. The descriptor starts zeroed
// with wordBits 8 and code and codeWord set (codeWord 0 for a NULL or short code).
int embeddedTargetLookup(const char* code, EmbeddedTarget* target);

// Search-image format of a code: 34 when it contains "34", else 38 when it
// contains "38", else 36.
std::int32_t embeddedSearchFormat(const char* code);

}  // namespace kvr
