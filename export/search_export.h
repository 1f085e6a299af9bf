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

// Writes the decoder's search. Paths may be NULL (no such file). The
// vocabulary (vocabCount names, empty ones skipped in numbering) gives the
// word identifiers; vocab2 replaces it in the vocabulary file, numbered
// without skipping, and is used for identifiers when vocab is NULL. The three
// special scores, gain, spot delta and export value go into the header as
// they are (see the header layout in search_export.cpp); valueP, valueD
// (decision delay, ms) and valueT (ms) are converted there. `ignored`,
// `label1` and `label2` are not used.
// Returns 0 or one of the codes above. On any code but 1, 5 and 7 the files
// opened are closed as they stand; every failure prints
// "deepOutputFastUSearch err = <code>" on standard error, an unknown target
// also "ERROR: UNKNOWN TARGET" on standard output. A format other than 34,
// 36 or 38 writes only the comment lines and the vocabulary file.
int deepOutputFastUSearch(const FastSearch* decoder, const char* grammarLabel, const char* netLabel,
                          const char* comment, std::int16_t special0, std::int16_t special1, std::int16_t special2,
                          const char* textPath, const char* binPath, const char* vocabPath, std::int32_t format,
                          const char* targetCode, std::int32_t flagA, std::int32_t ignored, std::int32_t flagB,
                          std::int32_t flagC, const char* const* vocab, const char* const* vocab2,
                          std::uint8_t vocabCount, std::int32_t valueP, const char* label1, const char* label2,
                          std::int32_t valueD, std::uint16_t gain, std::uint16_t spotDelta, std::uint16_t exportValue,
                          float valueT);

}  // namespace kvr
