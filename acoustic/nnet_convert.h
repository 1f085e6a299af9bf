// Tools over the 8-bit acoustic network (nn/cnnC): a float copy for training
// and comparison (nn/nnC), a comparison that tells whether two networks are the
// same model, the joining of two networks into one (so that searches built for
// different acoustic models run as one combined search), and the cutting of a
// network's output layer down to a pruned names object.
//
// Weights beyond the two layers (numWeightBytes - (nIn + nOut) x nHid bytes)
// are trailing data: carried along byte for byte, never read.
//
// Every network argument must pass Nnet_validate; one that does not is refused
// (NULL or result 0) rather than read past its arrays. Results are new records
// on the engine heap that the caller frees (cnnC_destroy / Nnet_destroyConstants
// for nn/cnnC, nnC_destroy for nn/nnC).
#pragma once

#include <cstdint>

#include "core/records.h"

namespace kvr {

// Results of Nnet_compare.
inline constexpr int kNnetDifferentModel = 0;   // tables or input count differ
inline constexpr int kNnetDifferentWeights = 1;  // same shape, other weights (or other nHid)
inline constexpr int kNnetEquivalent = 2;

// Modes of concatCnnC.
inline constexpr std::uint32_t kConcatShareHiddenA = 0;  // one hidden layer, A's
inline constexpr std::uint32_t kConcatShareHiddenB = 1;  // one hidden layer, B's
inline constexpr std::uint32_t kConcatStack = 2;         // both hidden layers side by side

// A float copy: same dims, nnFlag 0, numWeights = numWeightBytes; each weight
// of the two layers is w x scale / 65536 with its unit's scale (exact in single
// precision), trailing entries 0. NULL for NULL or an invalid network.
nn_nnC* Nnet_toFloat(const nn_cnnC* net);

// Pearson correlation of a[0..n-1] and b[0..n-1], accumulated in double. 0
// when n < 1, when either sum of squares is 0, or when either array is
// constant (the correlation is then undefined, not a number).
double pearsonCorrelation(std::uint32_t n, const float* a, const float* b);

// Whether two networks are the same model. Outputs (each may be NULL) start
// as flag 2 and correlations 0. Result 0 when the activation tables or nIn
// differ (or a network is NULL or invalid); 1 when nHid differs or the hidden
// rows do not correlate above 0.99; else 2, with flag 1 when B's hidden scales
// span a larger range of bits than A's (else 0). rowCorrelation is the worst
// hidden row (from input 2 on when leadCorrelation is asked for and nIn >= 3);
// leadCorrelation compares the first two weights of every row together, and
// is 1.0 when they were not taken apart. Output weights are not examined.
int Nnet_compare(const nn_cnnC* netA, const nn_cnnC* netB, std::uint32_t* flag, float* rowCorrelation,
                 float* leadCorrelation);

// One network that scores A's outputs, then B's. Stack (mode 2): both needed,
// equal nIn and identical tables; hidden layers side by side, each side's
// outputs reading only its own hidden units. Share (modes 0 and 1): equal nIn
// and nHid and identical tables; A's (mode 0) or B's (mode 1) hidden layer
// under both output layers; with one network NULL, a deep copy of the other.
// Tables are A's; trailing data is A's when A has any, else B's. NULL when
// both are NULL, the mode is above 2, the shapes do not fit, or a sum passes
// what the 16-bit counts or 32-bit weight count can hold.
nn_cnnC* concatCnnC(const nn_cnnC* netA, const nn_cnnC* netB, std::uint32_t mode);

// A network for the pruned names object: the hidden layer and tables as they
// are, output i taken from the first base model of `names` named like base
// model i of `pruned`. NULL (silently) when nOut is not names->nBase; NULL
// after "Category not found\n" on standard error when a name has no match.
// Trailing data is not kept.
nn_cnnC* pruneCnnCategories(const nn_cnnC* net, const nn_descript3* names, const nn_descript3* pruned);
// The same for the variant with 16-bit weights.
nn_innC* pruneInnCategories(const nn_innC* net, const nn_descript3* names, const nn_descript3* pruned);

}  // namespace kvr
