// Export of the acoustic network for an embedded target: a binary image of
// the int8 network with its 16-bit unit scales and, when asked, a C array of
// the same words.
//
// Layout V14 (the normal one): a header (14 or 16 + 4 per segment words:
// header size, 3, nIn, nHid, nOut, the starts of hidden scales, hidden
// weights, output scales and output weights, the target's code word; with
// segments their count, three zeros and per segment width, lead, first and
// last unit), then the hidden scales and rows, then the output scales and
// rows. Weights are packed by target (one, two, three or four per word).
// Output rows with long leading zero runs are grouped into segments that
// store only a window of each row.
// Layout V12 (older; targets whose code has "34" in third and fourth place):
// a five-word header, then per unit its scale and its row two weights per
// word, in arrays of at most 32768 words.
#pragma once

#include <cstdint>

#include "core/records.h"

namespace kvr {

// Result codes of exportNeuralNet besides the shared file and size codes
// (kExportFileError, kExportTooLarge in export/search_export.h).
inline constexpr int kNetExportClamped = 1;      // no target code, or a weight had to be clamped
inline constexpr int kNetExportUnknownTarget = 5;

// Writes the network of `runtime`. names and the unknown-target text are as
// the search export's; textPath NULL writes no C file, binPath NULL writes
// nothing (the C file, if opened, stays empty) and returns 0. version 12, or
// a code with "34" in third and fourth place, selects V12, else V14.
// Returns 0, kNetExportClamped, kNetExportUnknownTarget (after printing
// "ERROR: UNKNOWN TARGET" on standard output), kExportFileError when a given
// file cannot be created or written, or kExportTooLarge when a count or a
// section start does not fit the header's 16-bit words.
int exportNeuralNet(const nn_cnn* runtime, const nn_descript3* names, const char* netLabel, const char* comment,
                    const char* textPath, const char* binPath, std::int32_t version, const char* targetCode);

}  // namespace kvr
