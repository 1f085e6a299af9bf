// Automatic phrase-spotting values: when a grammar leaves a phrase's prior,
// garbage and duration weight to the engine, they are chosen from the length
// of the phrases. Each phrase's vowel (syllable) count is estimated from the
// phone graph, averaged per slot, and the matching row of a table of
// operating points is copied into every phone node.
//
// Runs on the phone graph right after words are expanded into phones (phone
// nodes first, word markers at the end). A leading node asks for automatic
// values with a negative `garbage` (its slot is -garbage) and a prior that
// isAutoPrior accepts; values written by the grammar always win: one leading
// node that asks for nothing leaves the whole graph unchanged.
#pragma once

#include <cstdint>

#include "core/records.h"

namespace kvr {

// Columns of a row of the operating-point table.
enum AutoPhraseColumn : int {
  kAutoSyllables = 0,  // 1..17, rows grouped in ascending order
  kAutoVariant = 1,    // 0: the default row of its syllable count
  kAutoPrior = 2,
  kAutoGarbage = 3,
  kAutoDurW = 4,
  kAutoRateFigure = 5,  // compared with the rate
  kAutoMissFigure = 6   // hundredths
};

inline constexpr int kAutoPhraseRows = 80;
extern const std::int16_t kAutoPhraseTable[kAutoPhraseRows][7];

// 1 when value - 5 is a multiple of 20 (25, 5, -15, ...): the priors a
// grammar writes to ask for automatic values.
int isAutoPrior(std::int32_t value);

// 1 when the phone name of node (the names object of its model: unit id,
// else tied unit id - unit count, else "*?*"), with one final digit removed,
// is one of the vowel names. A model without a names object names "*?*".
int isVowelPhone(const usearch_graph5* g, const nn_descript3* const* namesPerModel, std::uint16_t modelCount,
                 std::uint32_t node);

// Writes `garbage`, `prior` and `durW` of every leading node (those before
// the first word node) from the table row of its slot's average syllable
// count (rounded, clamped to 1..17): with rate 0 the default row, otherwise
// the row whose figures lie closest to the rate. Changes nothing when a
// leading node does not ask for automatic values, or when the estimate
// cannot be completed (a cycle among the leading nodes, or a predecessor that
// is not a leading node). A leading node without predecessor entries counts
// as a phrase start; a slot with no phrase end uses the 1-syllable rows.
void setAutoPhraseParams(usearch_graph5* g, const nn_descript3* const* namesPerModel, std::uint16_t modelCount,
                         std::uint16_t rate);

}  // namespace kvr
