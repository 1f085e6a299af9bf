// Word writers and support routines of the embedded export. Every number the
// exporters produce goes through one of the word writers, which write it as
// bytes of the binary image (when a binary stream is given) and as one line
// of the generated C array (when a text stream is given): a decimal column
// and a hexadecimal comment of the same value. The target descriptor decides
// the word form and byte order.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/records.h"
#include "export/targets.h"

namespace kvr {

// Result codes both exporters share.
inline constexpr int kExportFileError = 12;  // a file given by path could not be created or written
inline constexpr int kExportTooLarge = 13;   // a value, reference or size the image's words cannot hold

// The maker's notice in the second comment line of every generated file.
inline constexpr const char* kExportNotice = "Generated for embedded use; do not edit";

// Opens a caller's path as given (NULL: no file, true). False when it cannot be opened.
bool exportOpen(const char* path, const char* mode, std::FILE** f);
// Closes *f (NULL is fine) and clears it; false when the stream had a write
// error or did not close cleanly.
bool exportClose(std::FILE** f);

// One 16-bit value in the target's word form (target may be NULL: plain
// little-endian 16-bit words).
//   NULL target       "%5u,\t // 0x%04x\n"   low, high
//   word32 (family 5) "%12u,\t // 0x%08x\n"  0, 0, high, low
//   word24 (family 4) "%9u,\t // 0x%06x\n"   low, high, 0
//   byteSwap          "%5u,\t // 0x%04x\n"   high, low
//   others            "%5u,\t // 0x%04x\n"   low, high
void exportWord16(const EmbeddedTarget* target, std::uint16_t value, std::FILE* bin, std::FILE* text);

// Four bytes least significant first. Text: with flag32 one line
// "%12u,\t // 0x%08x\n" of the value with its bytes reversed, otherwise two
// 16-bit lines, low half first.
void exportWord32(const EmbeddedTarget* target, std::uint32_t value, std::FILE* bin, std::FILE* text);

// Three bytes (bits 0-7, 8-15, 16-23); text "%10d,\t // 0x%06x\n" of the signed value.
void exportWord24(std::int32_t value, std::FILE* bin, std::FILE* text);

// The word writer of the older network layout: two bytes (high first with
// byteSwap) and a 16-bit line, in arrays of at most 32768 words. The first
// array holds 32767 words; for family 13 each further one is opened in the
// text as "_EXTMEM u16 _nn_<label><chunk>[] = {" (xVariant) or
// "NDATA u16 _nn_<label><chunk>[] = {" after closing the previous one.
void exportNetWord(EmbeddedTarget* target, std::uint16_t value, std::FILE* bin, std::FILE* text,
                   const char* netLabel);

// value clamped to -128..127. Below -128 counts one underflow, above 128 one
// overflow; 128 becomes 127 uncounted. Counters may be NULL.
std::int32_t clampInt8Count(std::int32_t value, std::uint32_t* overflow, std::uint32_t* underflow);

// A 1/32 log value in the unit of search formats below 38: value / -0.0625 x
// 0.03125 (double), 16384 above 16384, else rounded half up; negative gives 0.
std::uint16_t exportOldLogValue(std::int16_t value);

// A C-name form of text, same length: letters, digits, '_' and '-' stay
// (lower-case letters upper-cased with `upper`), everything else becomes 'X'.
// NULL gives "". The result is a heap block the caller frees (DBFree).
char* exportCName(const char* text, int upper);

// Zero weights at the start (end) of output row `row` of the network
// (nHid int8 weights) when there are at least `minimum`, else 0. An all-zero
// row counts its full length.
std::uint32_t rowLeadingZeros(const nn_cnn* runtime, std::uint32_t row, std::uint32_t minimum);
std::uint32_t rowTrailingZeros(const nn_cnn* runtime, std::uint32_t row, std::uint32_t minimum);

// The neighbour lists of one state as the search exporter keeps them.
struct ExportStateLists {
  const std::uint32_t* left;   // left (predecessor) states
  std::uint32_t leftCount;
  const std::uint32_t* right;  // right (successor) states
  std::uint32_t rightCount;
};

// Where a list of n states equal to `list` was stored for a state before s:
// walks t = 0 .. s-1, left list then right list, over lists of more than one
// member, adding the length of every stored one (recorded offset below 1) to
// the running offset; returns the running offset at the first equal list, or
// 0 when there is none. Recorded offsets: 0 or minus the offset for a list
// stored for its state, the copy's offset for a list that reuses one. (A list
// equal to the very first stored one comes back as 0, so it is stored again.)
std::uint32_t exportPronunOffset(std::uint32_t s, const ExportStateLists* states, std::uint32_t n,
                                 const std::uint32_t* list, const std::int32_t* leftOffsets,
                                 const std::int32_t* rightOffsets);

// The lines that open the C array `<prefix>_<label>` for the target's family
// (include, segment and type lines); the caller writes the words and "};\n".
void exportArrayPreamble(const EmbeddedTarget* target, std::FILE* text, const char* prefix, const char* label);

}  // namespace kvr
