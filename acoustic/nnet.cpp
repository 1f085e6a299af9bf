#include "acoustic/nnet.h"

#include <cstring>

#include "core/fixed.h"
#include "core/heap.h"

namespace kvr {

namespace {

// Linear interpolation between table entries idx and idx + 1, r of `step`
// along: ((step - r) x T[idx] + r x T[idx + 1]) >> shift, truncated to 16
// bits. With idx in 0..62 and r within a step (-5..566) the sum stays below
// 2^26 and the result in 16 bits. The activations below form it for every
// unit, with the index clamped into the table, and keep it only when the
// unit lies inside the table: selections instead of branches, whose outcome
// a random-looking stream of units would make unpredictable.
std::int16_t interpolate(const std::int16_t* table, std::int32_t idx, std::int32_t r, std::int32_t step, int shift) {
  const std::int64_t sum = std::int64_t{step - r} * table[idx] + std::int64_t{r} * table[idx + 1];
  return static_cast<std::int16_t>(asr64(sum, shift));
}

std::int32_t clampIndex(std::int32_t idx) { return idx < 0 ? 0 : idx > 62 ? 62 : idx; }

// Hidden unit from its row sum: Q12 sigmoid. Table entry i stands for a
// pre-activation of (i - 32) x 565 in Q12; 116 / 65536 is 1 / 565 to 0.01 %.
// Below the table 0, above it 4096.
std::int16_t hiddenActivation(const std::int16_t* sigmoid, std::int16_t scale, std::int32_t acc) {
  // scale x (acc >> 7) >> 9: the row sum in Q12, weights scaled by scale / 65536.
  // The product is formed in 64 bits, so a unit driven far past the table
  // saturates on the side of its sign instead of wrapping.
  const std::int64_t x = mulShift(scale, asr32(acc, 7), 9);
  const std::int64_t q = mulShift(x, 116, 16);  // floor(x / 565)
  const std::int16_t idx = sat16(q + 32);
  const auto r = static_cast<std::int16_t>(x - 565 * q);  // position within the step, Q12
  std::int16_t v = interpolate(sigmoid, clampIndex(idx), r, 565, 12);
  v = idx > 62 ? kNnetBiasQ12 : v;
  return idx < 0 ? std::int16_t{0} : v;
}

// Output unit from its row sum: log-sigmoid in log units x 1024. Entry i stands
// for (i - 32) x 356 in Q10 (x is Q12 here; 184 / 65536 is 1 / 356). Above the
// table 0; far below it the log-sigmoid equals its argument, x / 4 in Q10,
// never below the floor.
std::int16_t outputActivation(const std::int16_t* logSigmoid, std::int16_t scale, std::int32_t acc) {
  const std::int64_t t = std::int64_t{scale} * asr32(acc, 7);
  const std::int64_t x = asr64(t, 9);
  const std::int64_t q = mulShift(x, 184, 16);  // floor(x / 356)
  const std::int16_t idx = sat16(q + 32);
  const std::int64_t linear = asr64(t, 11);  // below -2849 where it is used
  const auto below = static_cast<std::int16_t>(linear < kNnetScoreFloor ? kNnetScoreFloor : linear);
  const auto r = static_cast<std::int16_t>(x - 356 * q);
  std::int16_t v = interpolate(logSigmoid, clampIndex(idx), r, 356, 10);
  v = idx > 62 ? std::int16_t{0} : v;
  return idx < 0 ? below : v;
}

}  // namespace

int Nnet_validate(const nn_cnnC* net, const char** reason) {
  const char* why = nullptr;
  if (!net) {
    why = "no network";
  } else {
    const std::uint64_t nIn = net->dims[0], nHid = net->dims[1], nOut = net->dims[2];
    const std::uint64_t weightsNeeded = nHid * nIn + nOut * nHid;
    if (nIn == 0)
      why = "network has no inputs";
    else if (net->tableLength < kNnetTableMin)
      why = "activation tables hold fewer than 64 entries";
    else if (!net->sigmoidTable || !net->logSigmoidTable)
      why = "activation table missing";
    else if (net->numScales < nHid + nOut)
      why = "fewer scales than units";
    else if (nHid + nOut > 0 && !net->scales)
      why = "scales missing";
    else if (net->numWeightBytes < weightsNeeded)
      why = "fewer weights than the layers need";
    else if (weightsNeeded > 0 && !net->weights)
      why = "weights missing";
  }
  if (reason) *reason = why;
  return why ? 1 : 0;
}

namespace {

constexpr std::uint32_t kStep = 16;  // weights a vector step reads

std::uint32_t roundUp(std::uint32_t n) { return (n + kStep - 1) / kStep * kStep; }

// Weights read per hidden row: nIn rounded up to a step when the last row
// can read that far inside the weight block and the rounded inputs fit the
// front of the buffer (`front` values), else nIn.
std::uint32_t hiddenSpanFor(const nn_cnnC* net, std::uint32_t front) {
  const std::uint32_t nIn = net->dims[0], nHid = net->dims[1];
  const std::uint32_t span = roundUp(nIn);
  if (nHid == 0 || !net->weights || span > front) return nIn;
  const std::uint64_t end = std::uint64_t{nHid - 1} * nIn + span;
  return end <= net->numWeightBytes ? span : nIn;
}

}  // namespace

nn_cnn* Nnet_createRuntime(const nn_cnnC* net) {
  if (Nnet_validate(net, nullptr) != 0) return nullptr;
  const std::uint32_t nIn = net->dims[0], nHid = net->dims[1], nOut = net->dims[2];
  auto* rt = DBNew<nn_cnn>();
  rt->net = net;
  rt->nIn = net->dims[0];
  rt->nHid = net->dims[1];
  rt->nOut = net->dims[2];
  rt->rowPointers = DBAllocArray<const std::int8_t*>(nHid + nOut ? nHid + nOut : 1);
  if (net->weights) {  // absent only when there are no weights to read (nHid 0)
    for (std::uint32_t j = 0; j < nHid; ++j) rt->rowPointers[j] = net->weights + std::uint64_t{j} * nIn;
    const std::int8_t* outputWeights = net->weights + std::uint64_t{nHid} * nIn;
    for (std::uint32_t k = 0; k < nOut; ++k) rt->rowPointers[nHid + k] = outputWeights + std::uint64_t{k} * nHid;
  }
  rt->outputRows = rt->rowPointers + nHid;
  // Inputs first (later overwritten by the scores), hidden activations last.
  const std::uint32_t front = nIn > nOut ? nIn : nOut;
  rt->inputBuffer = DBAllocArray<std::int16_t>(front + nHid);
  rt->hiddenBuffer = rt->inputBuffer + front;
  rt->hiddenSpan = hiddenSpanFor(net, front);
  rt->hiddenScales = net->scales;
  rt->outputScales = net->scales ? net->scales + nHid : nullptr;
  rt->sums = DBAllocArray<std::int32_t>(nHid > nOut ? nHid : (nOut ? nOut : 1));
  rt->maskedRows = DBAllocArray<const std::int8_t*>(nOut ? nOut : 1);
  return rt;
}

void Nnet_forwardWith(nn_cnn* rt, const std::int16_t* features, std::int16_t* out, const std::uint8_t* mask,
                      const NnetKernel& kernel) {
  if (!rt || !rt->net || !rt->inputBuffer) return;
  const std::uint32_t nIn = rt->nIn, nHid = rt->nHid, nOut = rt->nOut;
  if (nIn > 1 && !features) return;
  const nn_cnnC* net = rt->net;
  std::int16_t* in = rt->inputBuffer;
  std::int16_t* hidden = rt->hiddenBuffer;
  std::int32_t* sums = rt->sums;

  if (nIn > 1) std::memcpy(in, features, (nIn - 1) * sizeof(std::int16_t));
  in[nIn - 1] = kNnetBiasQ12;
  // The last step's inputs past nIn are 0 (the last frame's scores may lie there).
  for (std::uint32_t i = nIn; i < rt->hiddenSpan; ++i) in[i] = 0;

  kernel.rows(rt->rowPointers, nHid, in, rt->hiddenSpan, sums);
  for (std::uint32_t j = 0; j < nHid; ++j)
    hidden[j] = hiddenActivation(net->sigmoidTable, rt->hiddenScales[j], sums[j]);

  // The inputs are no longer needed: the scores take their place. Masked-out
  // outputs are not summed.
  if (!mask) {
    kernel.rows(rt->outputRows, nOut, hidden, nHid, sums);
    for (std::uint32_t k = 0; k < nOut; ++k)
      in[k] = outputActivation(net->logSigmoidTable, rt->outputScales[k], sums[k]);
  } else {
    std::uint32_t kept = 0;
    for (std::uint32_t k = 0; k < nOut; ++k)
      if (mask[k]) rt->maskedRows[kept++] = rt->outputRows[k];
    kernel.rows(rt->maskedRows, kept, hidden, nHid, sums);
    for (std::uint32_t k = 0, i = 0; k < nOut; ++k) {
      in[k] = mask[k] ? outputActivation(net->logSigmoidTable, rt->outputScales[k], sums[i++]) : kNnetScoreFloor;
    }
  }
  if (out && nOut) std::memcpy(out, in, nOut * sizeof(std::int16_t));
}

void Nnet_forward(nn_cnn* rt, const std::int16_t* features, std::int16_t* out, const std::uint8_t* mask) {
  Nnet_forwardWith(rt, features, out, mask, Nnet_bestKernel());
}

void Nnet_destroyRuntime(nn_cnn* rt) {
  if (!rt) return;
  DBFree(rt->rowPointers);
  DBFree(rt->inputBuffer);
  DBFree(rt->sums);
  DBFree(rt->maskedRows);
  DBFree(rt);
}

void Nnet_destroyConstants(nn_cnnC* net) {
  if (!net) return;
  DBFree(net->weights);
  DBFree(net->scales);
  DBFree(net->sigmoidTable);
  DBFree(net->logSigmoidTable);
  DBFree(net);
}

}  // namespace kvr
