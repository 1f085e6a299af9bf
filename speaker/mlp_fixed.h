// The fixed-point trainer: trains the recogniser's own 8-bit network (nn/cnnC)
// in integer arithmetic, the default path of speaker adaptation. The network
// is widened to 32-bit weights, trained with the same per-sample
// cross-entropy descent as the float trainer (speaker/mlp.h), and written back
// as 8-bit weights with a new scale per unit.
//
// Formats: weights Q24 (an 8-bit weight q of a unit with scale s is
// q x s x 256); inputs and hidden activations Q12 (the bias input is 4096);
// outputs and output errors Q24; learning rate and decay Q7 (floor(x x 128)).
// The logistic comes from the network's 64-entry table by linear
// interpolation, one table step being 565 in Q12.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "speaker/mlp.h"

namespace kvr {

inline constexpr std::int32_t kQ24One = 1 << 24;
inline constexpr std::int32_t kQ12One = 4096;
inline constexpr std::int32_t kQ12Half = 2048;  // a dropped hidden unit
inline constexpr std::int32_t kTableStepQ12 = 565;

// The working copy the fixed trainer trains (handed to the callback as the
// context's runner).
struct FixedTrainNet {
  std::uint16_t dims[3];      // inputs with bias, hidden units, outputs
  std::uint32_t numWeights;   // (inputs + outputs) x hidden
  std::int32_t* weights;      // Q24: hidden rows, then output rows
  std::int32_t* logistic;     // the network's tables widened to 32 bits
  std::int32_t* logLogistic;
  std::int32_t** rows;        // hidden rows, then output rows
  std::int32_t* activations;  // max(inputs, outputs) + hidden: inputs, then outputs; hidden last
  std::int32_t* hidden;       // activations + max(inputs, outputs)
};

// Interpolated logistic of a Q12 argument z: k = ((z x 116) >> 16) + 32 (116 /
// 65536 is about 1 / 565); 0 for k < 0, 1.0 for k > 62, else
// (565 - f) x T[k] + f x T[k + 1] with f = z - (k - 32) x 565, which is Q24
// (the output form) or, shifted right by 12, Q12 (the hidden form).
std::int32_t fixedLogistic(const std::int32_t* table, std::int32_t z, bool output);

// e-term of back-propagation, delta (Q24) x weight (Q24) -> Q24:
// (a >> 12) x (b >> 12), recomputed as (small >> 12) x (large >> 17) x 32 and
// then (small >> 12) x (large >> 21) x 512 when a product does not fit 32 bits
// (the weight counts as the larger on equal magnitudes); saturated when none fits.
std::int32_t fixedErrorTerm(std::int32_t delta, std::int32_t weight);

// Output weight step, step (Q24) x activation (Q12) -> Q24: (g x a) >> 12, or,
// when g x a does not fit 32 bits, the larger operand shifted right by 12
// before the product (the activation counts as the larger on equal
// magnitudes); saturated when that does not fit either.
std::int32_t fixedWeightStep(std::int32_t step, std::int32_t activation);

// Writes one row of Q24 weights back as 8-bit weights and returns its scale:
// d = the largest of 1 and ceil(|W| / 2^24) over the row, at most 63 (so that
// the scale 512 d stays a positive 16-bit value), and each weight is
// ((W / 4096) x 128 / d) / 4096 rounded half away from zero (divisions
// truncating), within -128 .. 127.
std::int16_t fixedWriteRow(const std::int32_t* w, std::uint32_t width, std::int8_t* out);

// Trains `net` in place (weights and scales; tables and shape stay) and
// returns the epochs completed. Arguments as mlpTrainFloat, except that there
// is no stop request (code 3) and progress comes every 1000 samples. With
// trainHidden the hidden layer takes the step the float trainer would give it
// (in Q24). Returns 0 without touching the network (logged) when it fails
// Nnet_validate or the set does not fit it.
std::uint32_t mlpTrainFixed(nn_cnnC* net, std::uint16_t epochs, TrainingSet* set, std::uint64_t userValue,
                            TrainCallback callback, const std::uint8_t* mask, std::uint16_t pairOffset,
                            std::uint16_t trainHidden, std::uint32_t unweighted, float learningRate, float decay,
                            float dropout);

}  // namespace kvr
