// The enrollment-check parameter block: 12 single-precision thresholds, held
// by every recogniser and by the user-defined-trigger object. Entries 1 to 11
// each belong to one check, selected by one bit of a 16-bit mask; entry 0 (the
// clip level) has no bit and is written only by checkParams_setDefaults.
//
//   entry  bit     check              default
//   0      -       clip level         32000 (sample magnitude)
//   1      0x40    clipping_percent   0.01
//   2      0x80    clipping_msec      0.2
//   3      0x1     energy_min         30
//   4      0x2     energy_std_dev     2.5
//   5      0x4     sil_beg_msec       180
//   6      0x8     sil_end_msec       180
//   7      0x10    snr                7
//   8      0x20    score_diff         50
//   9      0x100   poor_recordings    -150
//   10     0x200   spot               0
//   11     0x400   vowel_dur          150
//
// A block of measured check values has the same layout. Every call returns 1,
// or 0 (doing nothing) for a NULL block.
#pragma once

#include <cstdint>

namespace kvr {

inline constexpr std::uint32_t kCheckParamCount = 12;

// Writes the defaults of the table above into all 12 entries.
int checkParams_setDefaults(float* block);
// Sets all 12 entries to NaN (a value no check produced).
int checkParams_clear(float* block);
// Stores the value into every entry whose bit is in `bits` (several at once).
int checkParams_set(float* block, std::uint16_t bits, float value);
// Writes the entry of the first bit present, testing the bits in entry order
// (0x40, 0x80, 0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x100, 0x200, 0x400); with none
// of them present *value is left unchanged. A NULL value also returns 0.
int checkParams_get(const float* block, std::uint16_t bits, float* value);

}  // namespace kvr
