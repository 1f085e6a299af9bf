// Network copies for speaker adaptation: quantising a trained float network
// (nn/nnC) into the 8-bit form the recogniser runs (nn/cnnC), a deep copy,
// doubling the output layer for speaker-specific training (one output per
// category for the subject, one for everyone else) and splitting the trained
// doubled network back into its halves.
//
// Every result is a new network that the caller frees with cnnC_destroy.
// Networks that fail Nnet_validate (or nnC_valid), and shapes whose counts
// would not fit their 16-bit fields, are refused with NULL.
#pragma once

#include <cstdint>

#include "core/records.h"

namespace kvr {

inline constexpr std::uint16_t kQuantTableLength = 64;
// Largest unit scale the 8-bit network can carry: scales are read as signed
// 16-bit values when the network is scored.
inline constexpr std::int32_t kMaxUnitScale = 32767;

// Logistic and log-logistic tables of a quantised network (64 entries each):
// T[i] = trunc(sigma((i - 32) x 4 / 29) x 4096 / 565 x 4096 + 0.5), capped at
// 32767; L[i] = floor(ln sigma((i - 32) x 2 / 23) x 1024 / 356 x 1024 + 0.5),
// within -11789 .. 32767. One step is 565 (hidden) or 356 (output) in Q12.
void quantTables(std::int16_t* logistic, std::int16_t* logLogistic);

// The 8-bit form of a float network: same dims, numWeightBytes = numWeights
// (entries beyond the two layers become 0), the tables above. Each row (hidden
// rows of nIn, then output rows of nHid) gets the scale
// m = max over the row of ceil(|w| x 512), capped at 32767 (0 for an all-zero
// row), and each weight floor(w x 128 / (m / 512) + 0.5) within -128 .. 127.
nn_cnnC* quantizeNet(const nn_nnC* net);

// A deep copy.
nn_cnnC* Speaker_cloneCnn(const nn_cnnC* net);
// The hidden layer and tables of net under 2 x nOut outputs: rows 0 .. nOut-1
// and again nOut .. 2 nOut - 1 are copies of net's output rows with their
// scales. Weights beyond the two layers are not carried. NULL when 2 x nOut
// or nHid + 2 x nOut passes 65535.
nn_cnnC* Speaker_doubleCnn(const nn_cnnC* net);
// The first half of a doubled network: the hidden layer and output rows
// 0 .. nOut/2 - 1 (nOut/2 rounded down).
nn_cnnC* Speaker_splitCnnTarget(const nn_cnnC* net);
// The second half: the hidden layer and output rows nOut/2 .. 2 (nOut/2) - 1.
nn_cnnC* Speaker_splitCnnOthers(const nn_cnnC* net);

}  // namespace kvr
