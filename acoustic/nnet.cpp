#include "acoustic/nnet.h"

#include <bit>
#include <cstring>

#include "core/fixed.h"
#include "core/heap.h"

namespace kvr {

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

// Bit j set when mask[j] is not 0, j < 64.
std::uint64_t keptBits(const std::uint8_t* mask) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Fu;
  std::uint64_t bits = 0;
  for (int g = 0; g < 8; ++g) {
    std::uint64_t w;
    std::memcpy(&w, mask + 8 * g, sizeof w);
    // The top bit of each byte set when the byte is not 0 (no carry leaves a byte).
    const std::uint64_t tops = (((w & kLow7) + kLow7) | w) & ~kLow7;
    // Byte b's top bit lands at bit 56 + b; no two partial products overlap.
    bits |= ((tops >> 7) * 0x0102040810204080u >> 56) << (8 * g);
  }
  return bits;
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
  rt->maskedScales = DBAllocArray<std::int16_t>(nOut ? nOut : 1);
  rt->maskWords = DBAllocArray<std::uint64_t>(nOut / 64 ? nOut / 64 : 1);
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
  kernel.hidden(net->sigmoidTable, rt->hiddenScales, sums, nHid, hidden);

  // The inputs are no longer needed: the scores take their place. Masked-out
  // outputs are not summed.
  if (!mask) {
    kernel.rows(rt->outputRows, nOut, hidden, nHid, sums);
    kernel.output(net->logSigmoidTable, rt->outputScales, sums, nOut, in);
  } else {
    // Which outputs a search needs looks random from one output to the next,
    // and few are needed: the mask is read 64 entries at a time as a word of
    // bits and only the kept outputs are visited, lowest first (a branch per
    // output, or even a pass over every output, costs more than the few
    // rows summed). The last entries (fewer than 64) go one by one, without
    // branches: each is written at the next free place (never past its own
    // index) and only the kept ones move it on. The words are kept, so that
    // the scores go back to their places without reading the mask again.
    const std::int8_t** keptRows = rt->maskedRows;
    std::int16_t* keptScales = rt->maskedScales;
    std::uint64_t* words = rt->maskWords;
    const std::int8_t* const* rows = rt->outputRows;
    const std::int16_t* scales = rt->outputScales;
    const std::uint32_t whole = nOut & ~63u;
    std::uint32_t kept = 0;
    for (std::uint32_t k = 0; k < whole; k += 64) {
      words[k / 64] = keptBits(mask + k);
      for (std::uint64_t bits = words[k / 64]; bits != 0; bits &= bits - 1) {
        const std::uint32_t unit = k + static_cast<std::uint32_t>(std::countr_zero(bits));
        keptRows[kept] = rows[unit];
        keptScales[kept] = scales[unit];
        ++kept;
      }
    }
    for (std::uint32_t k = whole; k < nOut; ++k) {
      keptRows[kept] = rows[k];
      keptScales[kept] = scales[k];
      kept += mask[k] != 0;
    }
    kernel.rows(keptRows, kept, hidden, nHid, sums);
    kernel.output(net->logSigmoidTable, keptScales, sums, kept, keptScales);
    std::uint32_t i = 0;
    for (std::uint32_t k = 0; k < whole; k += 64) {
      for (std::uint32_t j = 0; j < 64; ++j) in[k + j] = kNnetScoreFloor;
      for (std::uint64_t bits = words[k / 64]; bits != 0; bits &= bits - 1)
        in[k + static_cast<std::uint32_t>(std::countr_zero(bits))] = keptScales[i++];
    }
    for (std::uint32_t k = whole; k < nOut; ++k) {
      const bool on = mask[k] != 0;
      in[k] = on ? keptScales[i] : kNnetScoreFloor;
      i += on;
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
  DBFree(rt->maskedScales);
  DBFree(rt->maskWords);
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
