// Acoustic network scoring: one hidden layer of Q12 sigmoid units over the
// feature frame plus a bias input, and one log-sigmoid output per acoustic
// unit. The network (nn/cnnC, "nnetC") is constant and may be shared; each user
// scores through its own runtime (nn/cnn), which borrows the network.
//
// Scores are natural-log probabilities times 1024, never below -11789
// (ln 1e-5 x 1024). The integer arithmetic below is the definition: the
// vector and the scalar inner products give identical scores.
#pragma once

#include <cstdint>

#include "acoustic/nnet_dot.h"
#include "core/records.h"

namespace kvr {

inline constexpr std::uint16_t kNnetTableMin = 64;       // activation entries the forward pass reads

// Checks a network (loaded or built) before anything scores with it: at least
// one input (the bias), activation tables of at least 64 entries, at least
// nHid + nOut scales and nHid x nIn + nOut x nHid weight bytes, each present.
// 0 when it can be scored; otherwise 1 with *reason (when given) set to a
// constant text saying why. Input count against the front end is the caller's check.
int Nnet_validate(const nn_cnnC* net, const char** reason);

// A new runtime over net with its row pointers laid out (hidden row j at
// weights + j x nIn, output row k at weights + nHid x nIn + k x nHid) and one
// buffer block; NULL when net fails Nnet_validate. The runtime borrows net:
// destroy the runtime before the net. Where the weight block and the input
// part of the buffer reach far enough, hidden rows are read in whole steps of
// 16 against zeros past the inputs (the next row's weights then multiply 0),
// so that short input rows have no tail.
nn_cnn* Nnet_createRuntime(const nn_cnnC* net);

// Scores one frame. features: s16[nIn - 1] (may be NULL when nIn is 1); out:
// s16[nOut] or NULL, in which case the scores stay in runtime->inputBuffer
// [0 .. nOut - 1] until the next call; mask: u8[nOut] or NULL, a zero entry
// leaves that output unscored at exactly -11789. Allocates nothing. A NULL
// runtime, or NULL features where features are needed, scores nothing.
void Nnet_forward(nn_cnn* runtime, const std::int16_t* features, std::int16_t* out, const std::uint8_t* mask);

// Nnet_forward with a chosen form of the inner products (one of
// Nnet_kernels); Nnet_forward is this with Nnet_bestKernel.
void Nnet_forwardWith(nn_cnn* runtime, const std::int16_t* features, std::int16_t* out, const std::uint8_t* mask,
                      const NnetKernel& kernel);

// Frees the row pointers, the buffer block and the runtime; NULL is ignored.
void Nnet_destroyRuntime(nn_cnn* runtime);
// Frees the weights, the scales, both tables and the record; NULL is ignored.
void Nnet_destroyConstants(nn_cnnC* net);

}  // namespace kvr
