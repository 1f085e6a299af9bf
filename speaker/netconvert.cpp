/*
 * Builds new 8-bit networks, either by quantising a float network or by copying a quantised one
 * under a different number of outputs. Each row has its own scale, so withOutputs can duplicate or
 * drop output rows without requantising them, as long as row and scale move together. Doubling
 * repeats the output block, and the two splits cut it at the same boundary, so each half keeps the
 * original output order. Sources are read and left unchanged.
 */
#include "speaker/netconvert.h"

#include <cmath>
#include <cstring>

#include "acoustic/nnet.h"
#include "core/fixed.h"
#include "core/heap.h"
#include "core/objects.h"
#include "core/registry.h"
#include "speaker/base/speaker_free.h"
#include "speaker/mlp.h"

namespace kvr {

namespace {

double logistic(double z) { return 1.0 / (1.0 + std::exp(-z)); }

// A zeroed network of these sizes with every array allocated to its count;
// NULL when a count does not fit its field.
nn_cnnC* newNet(std::uint32_t nIn, std::uint32_t nHid, std::uint32_t nOut, std::uint16_t tableLength,
                std::uint64_t weightBytes) {
  // The single limits are tested before the sum, so nHid + nOut cannot wrap, and all of them
  // before the narrowing casts below, which would otherwise cut a large count silently.
  if (nIn > 0xFFFF || nHid > 0xFFFF || nOut > 0xFFFF || nHid + nOut > 0xFFFF || weightBytes > 0xFFFFFFFFu)
    return nullptr;
  auto* n = DBNew<nn_cnnC>();
  n->dims[0] = static_cast<std::uint16_t>(nIn);
  n->dims[1] = static_cast<std::uint16_t>(nHid);
  n->dims[2] = static_cast<std::uint16_t>(nOut);
  n->tableLength = tableLength;
  n->numScales = static_cast<std::uint16_t>(nHid + nOut);
  n->numWeightBytes = static_cast<std::uint32_t>(weightBytes);
  // The counts have to be set before this call, since the arrays are allocated from them.
  return static_cast<nn_cnnC*>(Obj_alloc(nullptr, &typeEntryOf<nn_cnnC>(), n, 0));
}

// Quantises `width` float weights into one 8-bit row and returns its scale.
std::int16_t quantizeRow(const float* w, std::uint32_t width, std::int8_t* out) {
  std::int32_t m = 0;
  for (std::uint32_t i = 0; i < width; ++i) {
    // Rounding up keeps the row's largest weight within 128 steps: 1.5 gives m = 768, and a weight
    // of 0.75 in that row becomes 64.
    const std::int32_t need = satTrunc<std::int32_t>(std::ceil(std::fabs(double{w[i]}) * 512.0));
    if (need > m) m = need;
  }
  // A larger scale would read back as a negative one: such weights saturate instead.
  if (m > kMaxUnitScale) m = kMaxUnitScale;
  for (std::uint32_t i = 0; i < width; ++i) {
    // Happens for a row of zeros or an empty one; it avoids a division by zero below.
    if (m == 0) {
      out[i] = 0;
      continue;
    }
    // Halves round upwards here, so -2.5 becomes -2, unlike fixedWriteRow, which rounds them away
    // from zero.
    const double q = std::floor(double{w[i]} * 128.0 / (m / 512.0) + 0.5);
    // The positive maximum of a row can reach 128 and is stored as 127, while the negative one
    // fits as -128.
    out[i] = static_cast<std::int8_t>(clampTo(satTrunc<std::int32_t>(q), -128, 127));
  }
  return static_cast<std::int16_t>(m);
}

const std::int8_t* outputRows(const nn_cnnC* n) { return n->weights + std::uint64_t{n->dims[1]} * n->dims[0]; }

// The hidden layer and tables of `net` under `nOut` outputs, output row r
// taken from source row first + (r mod period).
nn_cnnC* withOutputs(const nn_cnnC* net, std::uint32_t nOut, std::uint32_t first, std::uint32_t period) {
  // Callers pass a NULL net through to this check, so it must come before the first read of a
  // field.
  if (Nnet_validate(net, nullptr) != 0) return nullptr;
  const std::uint32_t nIn = net->dims[0], nHid = net->dims[1];
  nn_cnnC* n = newNet(nIn, nHid, nOut, net->tableLength, (std::uint64_t{nIn} + nOut) * nHid);
  if (!n) return nullptr;
  std::memcpy(n->sigmoidTable, net->sigmoidTable, net->tableLength * sizeof(std::int16_t));
  std::memcpy(n->logSigmoidTable, net->logSigmoidTable, net->tableLength * sizeof(std::int16_t));
  // Without hidden units there are no weight bytes to copy, and the output rows have a scale but
  // no content.
  if (nHid) {
    std::memcpy(n->weights, net->weights, std::uint64_t{nHid} * nIn);
    std::memcpy(n->scales, net->scales, nHid * sizeof(std::int16_t));
  }
  std::int8_t* out = n->weights ? n->weights + std::uint64_t{nHid} * nIn : nullptr;
  for (std::uint32_t r = 0; r < nOut; ++r) {
    // Doubling 3 outputs uses first 0 and period 3, so r = 4 copies row 1; the second half of 6
    // uses first 3, so r = 1 copies row 4.
    const std::uint32_t src = first + r % period;
    if (nHid) std::memcpy(out + std::uint64_t{r} * nHid, outputRows(net) + std::uint64_t{src} * nHid, nHid);
    n->scales[nHid + r] = net->scales[nHid + src];
  }
  return n;
}

}  // namespace

void quantTables(std::int16_t* t, std::int16_t* l) {
  for (int i = 0; i < kQuantTableLength; ++i) {
    const double x = i - 32;
    // Entry 32 is 0.5 x 4096 / 565 x 4096, stored as 14847. The factor 1 / 565 is undone by the
    // interpolation, whose two weights add up to 565.
    const double v = logistic(x * 4.0 / 29.0) * 4096.0 / 565.0 * 4096.0 + 0.5;
    t[i] = static_cast<std::int16_t>(clampTo(satTrunc<std::int32_t>(v), 0, 32767));
    // Logarithms of the logistic are negative, so the floor matters: entry 32 is -2041.62 and
    // becomes -2042 after the 0.5 is added, where truncation would give -2041.
    const double lv = std::floor(std::log(logistic(x * 2.0 / 23.0)) * 1024.0 / 356.0 * 1024.0 + 0.5);
    l[i] = static_cast<std::int16_t>(clampTo(satTrunc<std::int32_t>(lv), std::int32_t{kNnetScoreFloor}, 32767));
  }
}

nn_cnnC* quantizeNet(const nn_nnC* net) {
  if (!nnC_valid(net)) return nullptr;
  const std::uint32_t nIn = net->dims[0], nHid = net->dims[1], nOut = net->dims[2];
  nn_cnnC* n = newNet(nIn, nHid, nOut, kQuantTableLength, net->numWeights);
  if (!n) return nullptr;
  quantTables(n->sigmoidTable, n->logSigmoidTable);
  for (std::uint32_t h = 0; h < nHid; ++h) {
    // Float weights and weight bytes share the same order, so one offset serves both.
    const std::uint64_t at = std::uint64_t{h} * nIn;
    n->scales[h] = quantizeRow(net->weights + at, nIn, n->weights + at);
  }
  for (std::uint32_t k = 0; k < nOut; ++k) {
    const std::uint64_t at = std::uint64_t{nHid} * nIn + std::uint64_t{k} * nHid;
    n->scales[nHid + k] = quantizeRow(net->weights + at, nHid, n->weights + at);
  }
  return n;
}

nn_cnnC* Speaker_cloneCnn(const nn_cnnC* net) {
  if (Nnet_validate(net, nullptr) != 0) return nullptr;
  return static_cast<nn_cnnC*>(Obj_clone(nullptr, &typeEntryOf<nn_cnnC>(), net));
}

nn_cnnC* Speaker_doubleCnn(const nn_cnnC* net) {
  // Nothing is copied for 0 outputs; the period of 1 merely keeps the divisor non-zero.
  if (!net || net->dims[2] == 0) return withOutputs(net, 0, 0, 1);
  return withOutputs(net, 2u * net->dims[2], 0, net->dims[2]);
}

nn_cnnC* Speaker_splitCnnTarget(const nn_cnnC* net) {
  // An odd count rounds down: with 7 outputs this half takes rows 0 to 2, the other takes 3 to 5,
  // and row 6 is in neither.
  const std::uint32_t half = net ? net->dims[2] / 2u : 0;
  return withOutputs(net, half, 0, half ? half : 1);
}

nn_cnnC* Speaker_splitCnnOthers(const nn_cnnC* net) {
  const std::uint32_t half = net ? net->dims[2] / 2u : 0;
  return withOutputs(net, half, half, half ? half : 1);
}

}  // namespace kvr
