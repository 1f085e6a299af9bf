/*
 * Trains an 8-bit network in integer arithmetic on a widened working copy. mlpTrainFixed checks
 * the network and the samples before it allocates, expands each weight to Q24, and then runs a
 * forward, an error and an update pass per sample on the copy. The callback gets this copy as the
 * runner; the caller's weights and scales are rewritten in the final loop, row by row. Inputs and
 * outputs share one buffer, so the hidden layer must be computed before the outputs are stored.
 */
#include "speaker/mlp_fixed.h"

#include <cmath>
#include <cstring>

#include "acoustic/nnet.h"
#include "core/fixed.h"
#include "core/heap.h"
#include "platform/platform.h"
#include "speaker/base/random.h"

namespace kvr {

namespace {

constexpr std::int32_t kMaxWriteBackD = 63;  // 512 x 63 is the largest scale below 32768
constexpr std::uint32_t kDropMask = (1u << 24) - 1;

constexpr bool fits32(std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }
constexpr std::int32_t sat32(std::int64_t v) { return satNarrow<std::int32_t>(v); }
constexpr std::int32_t satAdd32(std::int32_t a, std::int64_t b) { return sat32(std::int64_t{a} + b); }
// Widened before the negation, so INT32_MIN gives 2147483648 where a 32-bit negation would
// overflow.
constexpr std::int64_t magnitude(std::int32_t v) { return v < 0 ? -std::int64_t{v} : v; }

// sum of (w[i] >> 12) x x[i]: Q24 x Q12 >> 12 = Q24, wrapping as 32-bit sums do.
std::int32_t rowSum(const std::int32_t* w, const std::int32_t* x, std::uint32_t n) {
  // Q24 in 32 bits spans -128 to just under 128; a sum past that wraps to the other sign and does
  // not saturate.
  std::int32_t sum = 0;
  for (std::uint32_t i = 0; i < n; ++i) sum = wrapAdd32(sum, wrapMul32(asr32(w[i], 12), x[i]));
  return sum;
}

void destroyCopy(FixedTrainNet& c) {
  DBFree(c.weights);
  DBFree(c.logistic);
  DBFree(c.logLogistic);
  DBFree(c.rows);
  DBFree(c.activations);
}

// Widens the network: weight q of a unit with scale s becomes q x s x 256 (Q24).
void expand(const nn_cnnC* net, FixedTrainNet& c) {
  const std::uint32_t nIn = net->dims[0], nHid = net->dims[1], nOut = net->dims[2];
  std::memcpy(c.dims, net->dims, sizeof c.dims);
  c.numWeights = (nIn + nOut) * nHid;
  c.weights = DBAllocArray<std::int32_t>(c.numWeights ? c.numWeights : 1);
  c.logistic = DBAllocArray<std::int32_t>(net->tableLength);
  c.logLogistic = DBAllocArray<std::int32_t>(net->tableLength);
  for (std::uint32_t i = 0; i < net->tableLength; ++i) {
    c.logistic[i] = net->sigmoidTable[i];
    c.logLogistic[i] = net->logSigmoidTable[i];
  }
  c.rows = DBAllocArray<std::int32_t*>(nHid + nOut ? nHid + nOut : 1);
  for (std::uint32_t u = 0; u < nHid + nOut; ++u) {
    const std::uint32_t width = u < nHid ? nIn : nHid;
    const std::uint64_t at = u < nHid ? std::uint64_t{u} * nIn : std::uint64_t{nHid} * nIn + std::uint64_t{u - nHid} * nHid;
    c.rows[u] = c.weights + at;
    const std::int32_t scale = net->scales[u];  // signed, as the scorer and the float copy read it
    // For q = 64 and s = 512 this is 64 x 512 x 256 = 8388608, or 0.5 in Q24. The extreme, -128 x
    // -32768 x 256 = 2^30, still fits 32 bits.
    for (std::uint32_t i = 0; i < width; ++i) c.rows[u][i] = std::int32_t{net->weights[at + i]} * scale * 256;
  }
  // The hidden activations sit behind the larger of the two layers, so storing outputs over the
  // inputs cannot reach them.
  const std::uint32_t front = nIn > nOut ? nIn : nOut;
  c.activations = DBAllocArray<std::int32_t>(front + nHid);
  c.hidden = c.activations + front;
}

}  // namespace

std::int32_t fixedLogistic(const std::int32_t* table, std::int32_t z, bool output) {
  // z = 4096 (1.0) gives k = 7 + 32 = 39 and f = 4096 - 7 x 565 = 141, so the result is 424 x
  // T[39] + 141 x T[40]. As 116 / 65536 is slightly above 1 / 565, f can fall just outside 0..565:
  // z = 16949 gives k = 62 and f = -1.
  const std::int64_t k = ((std::int64_t{z} * 116) >> 16) + 32;
  if (k < 0) return 0;
  if (k > 62) return output ? kQ24One : kQ12One;
  const std::int64_t f = z - (k - 32) * kTableStepQ12;
  const std::int64_t v = (kTableStepQ12 - f) * table[k] + f * table[k + 1];
  return sat32(output ? v : v >> 12);
}

std::int32_t fixedErrorTerm(std::int32_t delta, std::int32_t weight) {
  const std::int64_t p = std::int64_t{asr32(delta, 12)} * asr32(weight, 12);
  if (fits32(p)) return static_cast<std::int32_t>(p);
  const bool weightLarger = magnitude(weight) >= magnitude(delta);
  const std::int32_t small = weightLarger ? delta : weight, large = weightLarger ? weight : delta;
  // This approximates the same product with coarser operands, so it helps where the dropped bits
  // bring a result at the limit back into range. 2.0 x 64.0 is 2^31 in all three forms and
  // saturates to 2147483647.
  const std::int64_t p1 = std::int64_t{asr32(small, 12)} * asr32(large, 17) * 32;
  if (fits32(p1)) return static_cast<std::int32_t>(p1);
  return sat32(std::int64_t{asr32(small, 12)} * asr32(large, 21) * 512);
}

std::int32_t fixedWeightStep(std::int32_t step, std::int32_t activation) {
  const std::int64_t p = std::int64_t{step} * activation;
  if (fits32(p)) return asr32(static_cast<std::int32_t>(p), 12);
  // With a full activation of 4096 this path starts at a step of 2^19. A step of 1048576 then
  // gives (1048576 >> 12) x 4096 = 1048576, at the price of the step's low 12 bits.
  const bool activationLarger = magnitude(activation) >= magnitude(step);
  return sat32(activationLarger ? std::int64_t{step} * asr32(activation, 12)
                                : std::int64_t{asr32(step, 12)} * activation);
}

std::int16_t fixedWriteRow(const std::int32_t* w, std::uint32_t width, std::int8_t* out) {
  std::int32_t d = 1;
  for (std::uint32_t i = 0; i < width; ++i) {
    const auto top = static_cast<std::int32_t>((magnitude(w[i]) + kQ24One - 1) >> 24);  // ceil(|W| / 2^24)
    if (top > d) d = top;
  }
  // Weights beyond 63 in magnitude no longer fit the scale and end at the clamp below.
  if (d > kMaxWriteBackD) d = kMaxWriteBackD;
  for (std::uint32_t i = 0; i < width; ++i) {
    const std::int32_t a = w[i] / 4096;  // Q12, truncated toward zero
    const std::int32_t u = a * 128 / d;
    // The shift floors, so negative values take 2047 to send halves away from zero: u = -2048
    // gives -1, as u = 2048 gives 1.
    const std::int32_t q = w[i] > 0 ? asr32(u + 2048, 12) : asr32(u + 2047, 12);
    // A weight of exactly 1.0 has d = 1 and q = 128, which becomes 127; -1.0 keeps its exact -128.
    out[i] = static_cast<std::int8_t>(clampTo(q, -128, 127));
  }
  return static_cast<std::int16_t>(512 * d);
}

std::uint32_t mlpTrainFixed(nn_cnnC* net, std::uint16_t epochs, TrainingSet* set, std::uint64_t userValue,
                            TrainCallback callback, const std::uint8_t* mask, std::uint16_t pairOffset,
                            std::uint16_t trainHidden, std::uint32_t unweighted, float learningRate, float decay,
                            float dropout) {
  static const char* const kWho = "mlpTrainFixed";
  if (Nnet_validate(net, nullptr) != 0) {
    plat_logPrint(kLogInfo, kLogTag, "Error: %s called with a missing or incomplete network\n", kWho);
    return 0;
  }
  const std::uint32_t nIn = net->dims[0], nHid = net->dims[1], nOut = net->dims[2];
  if (!trainingSetFits(kWho, set, nIn, nOut, pairOffset)) return 0;

  srandom_srandom* gen = dropout > 0.0f ? srandom_create(kTrainDropoutSeed) : nullptr;
  // The floor makes the rate coarse: 0.1 becomes 12, or 0.09375, and a rate below 1 / 128 becomes
  // 0, with which no weight moves.
  std::int32_t rate = satTrunc<std::int32_t>(std::floor(double{learningRate} * 128.0));  // Q7
  const std::int32_t decayQ7 = satTrunc<std::int32_t>(std::floor(double{decay} * 128.0));
  FixedTrainNet c{};
  expand(net, c);
  std::uint8_t* outMask = trainOutputMask(mask, nOut, pairOffset);
  if (unweighted == 0) histogramToWeights(set, net);
  const std::uint32_t front = nIn > nOut ? nIn : nOut;
  auto* errors = DBAllocArray<std::int32_t>(front + nHid);  // output errors, then hidden errors
  std::int32_t* delta = errors;
  std::int32_t* e = errors + front;
  std::int32_t* x = c.activations;  // the inputs, later the outputs
  std::int32_t* a = c.hidden;
  std::int32_t** outRows = c.rows + nHid;

  TrainContext ctx{};
  ctx.runner = &c;
  ctx.one = 1;
  ctx.userValue = userValue;
  ctx.callback = callback;
  ctx.numSamples = set->numSamples;
  ctx.set = set;
  ctx.learningRateQ7 = rate;

  std::uint32_t done = 0;
  while (done < epochs) {
    ctx.samplesDone = 0;
    // A draw's low 24 bits are compared with this bound, so a dropout of 0.25 gives 4194304, a
    // quarter of the 2^24 possible values.
    const std::uint32_t dropBelow = satTrunc<std::uint32_t>(std::floor(double{dropout} * kQ24One));
    for (std::uint32_t j = 0; j < set->numSamples; ++j) {
      const std::int32_t* sample = set->sampleRows[j];
      const auto t = static_cast<std::uint32_t>(set->labels[j]);
      std::uint32_t partner = 0;
      // The base mask is all 0 in pair mode. Each sample opens its two outputs here and must close
      // them again at the end, or later samples would train them too.
      if (pairOffset) {
        partner = pairPartner(t, pairOffset);
        outMask[t] = outMask[partner] = 1;
      }
      if (nIn > 1) std::memcpy(x, sample, (nIn - 1) * sizeof(std::int32_t));
      x[nIn - 1] = kNnetBiasQ12;

      for (std::uint32_t h = 0; h < nHid; ++h) {
        // One number is drawn per hidden unit and sample, so the sequence depends on the layer's
        // size. A dropped unit still feeds the outputs with 0.5 and still learns, with slope 0.25.
        if (gen && (srandom_next(gen) & kDropMask) < dropBelow) {
          a[h] = kQ12Half;
          continue;
        }
        a[h] = fixedLogistic(c.logistic, asr32(rowSum(c.rows[h], x, nIn), 12), false);
      }
      // The inputs are spent (step 7 reads them from the sample again).
      for (std::uint32_t k = 0; k < nOut; ++k)
        x[k] = outMask[k] ? fixedLogistic(c.logistic, asr32(rowSum(outRows[k], a, nHid), 12), true) : 0;

      for (std::uint32_t k = 0; k < nOut; ++k) {
        if (!outMask[k]) continue;
        if (k == t)
          delta[k] = x[k] - kQ24One;
        else if (unweighted)
          delta[k] = x[k];
        else  // Q12 weight x (Q24 >> 12) = Q24
          delta[k] = sat32(std::int64_t{satTrunc<std::int32_t>(double{set->classWeights[k]} * 4096.0)} * (x[k] / 4096));
      }

      std::memset(e, 0, nHid * sizeof(std::int32_t));
      for (std::uint32_t k = 0; k < nOut; ++k) {
        if (!outMask[k]) continue;
        // The minus makes the later additions descend. With delta = -8388608 (-0.5) and rate 12, g
        // is 65536 x 12 = 786432, or 0.046875.
        const std::int32_t g = sat32((-std::int64_t{delta[k]} >> 7) * rate);  // Q24 x Q7 >> 7 = Q24
        std::int32_t* w = outRows[k];
        if (trainHidden)  // through the weights as they were before this step
          for (std::uint32_t h = 0; h < nHid; ++h) e[h] = satAdd32(e[h], fixedErrorTerm(delta[k], w[h]));
        for (std::uint32_t h = 0; h < nHid; ++h) w[h] = satAdd32(w[h], fixedWeightStep(g, a[h]));
      }
      if (trainHidden) {
        for (std::uint32_t h = 0; h < nHid; ++h) {
          // Q12 error x Q12 slope = Q24; then -rate x it in Q12 units.
          const std::int64_t g = std::int64_t{asr32(e[h], 12)} * ((a[h] * (kQ12One - a[h])) >> 12);
          // With e = 0.25, a = 2048 and rate 12, g is 1024 x 1024 = 2^20, and the step is -(12 x
          // 256) >> 7 = -24. The minus binds before the shift, so the result rounds downwards.
          const std::int64_t step = -(std::int64_t{rate} * (sat32(g) >> 12)) >> 7;  // Q12
          std::int32_t* w = c.rows[h];
          // Q12 step x Q12 input = Q24, the weights' own format.
          for (std::uint32_t i = 0; i + 1 < nIn; ++i) w[i] = satAdd32(w[i], step * sample[i]);
          // The sample holds no bias value, and x may already hold an output in this place.
          w[nIn - 1] = satAdd32(w[nIn - 1], step * kNnetBiasQ12);
        }
      }

      // The count is tested before it is raised, so the first call of an epoch comes with 0. The
      // pair's mask entries are still set here.
      if (callback && ctx.samplesDone % 1000 == 0) callback(&ctx, 0, ctx.samplesDone);
      if (pairOffset) outMask[t] = outMask[partner] = 0;
      ++ctx.samplesDone;
    }
    // During this call ctx still shows the rate of the epoch just run, and its epoch field does
    // not yet count that epoch.
    if (callback) callback(&ctx, 1, ctx.samplesDone);
    ++done;
    ctx.epoch = static_cast<std::uint16_t>(done);
    // Flooring wears the rate down faster than decay alone: at 0.9 (115), 12 becomes 1380 >> 7 =
    // 10, and 1 becomes 0, after which further epochs change nothing.
    rate = sat32((std::int64_t{decayQ7} * rate) >> 7);
    ctx.learningRateQ7 = rate;
  }

  // This also runs for 0 epochs, so even untrained rows are requantised to a scale that is a
  // multiple of 512.
  for (std::uint32_t u = 0; u < nHid + nOut; ++u) {
    const std::uint32_t width = u < nHid ? nIn : nHid;
    // Both weight arrays share one layout, so a row's offset in the copy is its offset in the
    // network.
    std::int8_t* out = net->weights + (c.rows[u] - c.weights);
    net->scales[u] = fixedWriteRow(c.rows[u], width, out);
  }

  DBFree(errors);
  DBFree(outMask);
  destroyCopy(c);
  srandom_destroy(gen);
  return done;
}

}  // namespace kvr
