// Export of a phrase-spotting search for an embedded target: a binary image
// of 16-bit values (24- or 32-bit words on some targets), optionally the same
// words as a C array (the grammar text file) and a C header of word
// identifiers (the vocabulary file).
//
// Image: a 51-word header of counts, parameters and section starts, then the
// sections: per-word spotting values, shared neighbour lists, word-name pool,
// entry states, word table, per-state scores and floors, duration pairs,
// word-end entries, exit states, exit weights, unit pairs and the state
// table. Formats 36 and 38 differ in how log values are written (older unit,
// see exportOldLogValue, below 38; negated at 38); format 34 packs duration
// pairs, word-end entries and state flags more tightly.
//
// Neighbour references in the state table: 0xFFFF none, a state number for a
// single neighbour, 0x8000 + offset into the shared list table for a longer
// list, whose last member carries 0x8000.
#pragma once

#include <cstdint>

namespace kvr {

struct FastSearch;

// Result codes of deepOutputFastUSearch, besides kExportFileError and
// kExportTooLarge (export/words.h).
inline constexpr int kSearchExportNoDecoder = 1;
inline constexpr int kSearchExportTooManyStates = 3;   // 65531 states or more
inline constexpr int kSearchExportUnknownTarget = 5;
inline constexpr int kSearchExportBadFormat = 7;       // below 34
inline constexpr int kSearchExportBadCategory = 8;     // above 65530
inline constexpr int kSearchExportUnknownWord = 10;    // neither in the vocabulary nor "*nota"
inline constexpr int kSearchExportBadWordId = 11;      // above the number of words

// What deepOutputFastUSearch writes and where. Paths may be NULL (no such
// file); NULL labels and comment are taken as empty.
struct SearchExportOptions {
  const char* grammarLabel = nullptr;  // the image's C name (gs_<label>) and the vocabulary's prefix
  const char* netLabel = nullptr;      // the network's C name in the vocabulary file
  const char* comment = nullptr;       // a comment line of every text file
  std::int16_t special[3] = {};        // the three special scores, as the header takes them
  const char* textPath = nullptr;      // the image as a C array
  const char* binPath = nullptr;       // the binary image
  const char* vocabPath = nullptr;     // the C header of word identifiers
  std::int32_t format = 38;            // 34, 36 or 38 (others write the comments and vocabulary only)
  const char* targetCode = nullptr;    // an embedded target (export/targets.h)
  std::int32_t flagA = 0, flagB = 0, flagC = 0;  // header flags 0x80, 0x10 and 0x08 when non-zero
  // The vocabulary (vocabCount names, empty ones skipped in numbering) gives
  // the word identifiers; vocab2 replaces it in the vocabulary file, numbered
  // without skipping, and is used for identifiers when vocab is NULL.
  const char* const* vocab = nullptr;
  const char* const* vocab2 = nullptr;
  std::uint8_t vocabCount = 0;
  std::int32_t valueP = 0;             // header word 16 (above 65505: 250, or 30 for two words or fewer)
  std::int32_t valueD = 0;             // decision delay, ms
  float valueT = 0.0f;                 // ms
  std::uint16_t gain = 0, spotDelta = 0, exportValue = 0;  // header words 32 to 34 as they are
};

// Writes the decoder's search as `options` say (see the header layout in
// search_export.cpp). Returns 0 or one of the codes above. On any code but 1,
// 5 and 7 the files opened are closed as they stand; every failure prints
// "deepOutputFastUSearch err = <code>" on standard error, an unknown target
// also "ERROR: UNKNOWN TARGET" on standard output. A format other than 34,
// 36 or 38 writes only the comment lines and the vocabulary file.
int deepOutputFastUSearch(const FastSearch* decoder, const SearchExportOptions& options);

}  // namespace kvr
