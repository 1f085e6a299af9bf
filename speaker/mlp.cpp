#include "speaker/mlp.h"

#include <cmath>
#include <cstring>

#include "core/heap.h"
#include "platform/platform.h"
#include "speaker/base/random.h"

namespace kvr {

namespace {

std::uint64_t layerWeights(std::uint64_t nIn, std::uint64_t nHid, std::uint64_t nOut) {
  return nHid * nIn + nOut * nHid;
}

template <class Net>
void classWeightsFor(TrainingSet* set, const Net* net) {
  if (!set || !net) return;
  const std::uint32_t n = net->dims[2];
  DBFreeAndNull(set->classWeights);
  if (n == 0) return;
  auto* counts = DBAllocArray<std::uint32_t>(n);
  for (std::uint32_t j = 0; set->labels && j < set->numSamples; ++j) {
    const std::int32_t t = set->labels[j];
    if (t >= 0 && static_cast<std::uint32_t>(t) < n) ++counts[t];
  }
  std::uint64_t total = 0;
  for (std::uint32_t k = 0; k < n; ++k) total += counts[k];
  set->classWeights = DBAllocArray<float>(n);
  for (std::uint32_t k = 0; k < n; ++k) {
    // A class holding every sample is never a negative example: its weight
    // is never read, and 1.0 stands in for a division by zero.
    const bool useful = counts[k] > 0 && counts[k] < total;
    set->classWeights[k] = useful ? static_cast<float>(n - 1) * static_cast<float>(counts[k]) /
                                        static_cast<float>(total - counts[k])
                                  : 1.0f;
  }
  DBFree(counts);
}

}  // namespace

TrainingSet* TrainingSet_create(std::uint32_t capacity, std::uint32_t sampleDim) {
  auto* set = DBNew<TrainingSet>();
  set->numSamples = capacity;
  set->capacity = capacity;
  set->sampleDim = sampleDim;
  const std::uint64_t values = std::uint64_t{capacity} * sampleDim;
  set->numSampleValues = values > 0xFFFFFFFFu ? 0 : static_cast<std::uint32_t>(values);
  if (values > 0xFFFFFFFFu) {  // more values than the count can say: an empty set
    set->numSamples = set->capacity = 0;
    return set;
  }
  set->sampleRows = DBAllocArray<std::int32_t*>(capacity ? capacity : 1);
  set->sampleData = DBAllocArray<std::int32_t>(values ? values : 1);
  set->labels = DBAllocArray<std::int16_t>(capacity ? capacity : 1);
  for (std::uint32_t j = 0; j < capacity; ++j) set->sampleRows[j] = set->sampleData + std::uint64_t{j} * sampleDim;
  return set;
}

void TrainingSet_destroy(TrainingSet* set) {
  if (!set) return;
  DBFree(set->sampleRows);
  DBFree(set->sampleData);
  DBFree(set->labels);
  DBFree(set->classWeights);
  DBFree(set);
}

float mlpSigmoid(double z) {
  if (z != z) z = 0.0;
  z = z < -100.0 ? -100.0 : z > 100.0 ? 100.0 : z;
  return static_cast<float>(1.0 / (1.0 + std::exp(-z)));
}

bool nnC_valid(const nn_nnC* net) {
  if (!net || net->dims[0] == 0) return false;
  const std::uint64_t need = layerWeights(net->dims[0], net->dims[1], net->dims[2]);
  return net->numWeights >= need && (need == 0 || net->weights);
}

nn_nn* mlpRunner_create(nn_nnC* net) {
  if (!nnC_valid(net)) return nullptr;
  const std::uint32_t nIn = net->dims[0], nHid = net->dims[1], nOut = net->dims[2];
  auto* r = DBNew<nn_nn>();
  r->net = net;
  r->rowPointers = DBAllocArray<float*>(nHid + nOut ? nHid + nOut : 1);
  for (std::uint32_t h = 0; h < nHid; ++h) r->rowPointers[h] = net->weights + std::uint64_t{h} * nIn;
  for (std::uint32_t k = 0; k < nOut; ++k)
    r->rowPointers[nHid + k] = net->weights + std::uint64_t{nHid} * nIn + std::uint64_t{k} * nHid;
  r->outputRowStart = nHid;
  const std::uint32_t front = nIn > nOut ? nIn : nOut;
  r->buffer = DBAllocArray<float>(front + nHid);
  r->hiddenBuffer = r->buffer + front;
  return r;
}

void mlpRunner_destroy(nn_nn* runner) {
  if (!runner) return;
  DBFree(runner->rowPointers);
  DBFree(runner->buffer);
  DBFree(runner);
}

void mlpForward(nn_nn* r, const float* input, float* output, const std::uint8_t* mask) {
  if (!r || !r->net) return;
  const std::uint32_t nIn = r->net->dims[0], nHid = r->net->dims[1], nOut = r->net->dims[2];
  if (nIn > 1 && !input) return;
  float* x = r->buffer;
  float* a = r->hiddenBuffer;
  if (nIn > 1) std::memcpy(x, input, (nIn - 1) * sizeof(float));
  x[nIn - 1] = 1.0f;
  for (std::uint32_t h = 0; h < nHid; ++h) {
    const float* w = r->rowPointers[h];
    double sum = 0.0;
    for (std::uint32_t i = 0; i < nIn; ++i) sum = std::fma(double{w[i]}, double{x[i]}, sum);
    a[h] = mlpSigmoid(sum);
  }
  // The inputs are spent: the outputs take their place.
  for (std::uint32_t k = 0; k < nOut; ++k) {
    if (mask && mask[k] == 0) {
      x[k] = 0.5f;
      continue;
    }
    const float* w = r->rowPointers[r->outputRowStart + k];
    double sum = 0.0;
    for (std::uint32_t h = 0; h < nHid; ++h) sum = std::fma(double{w[h]}, double{a[h]}, sum);
    x[k] = mlpSigmoid(sum);
  }
  if (output && nOut) std::memcpy(output, x, nOut * sizeof(float));
}

void histogramToWeights(TrainingSet* set, const nn_nnC* net) { classWeightsFor(set, net); }
void histogramToWeights(TrainingSet* set, const nn_cnnC* net) { classWeightsFor(set, net); }

std::uint8_t* trainOutputMask(const std::uint8_t* mask, std::uint32_t nOut, std::uint16_t pairOffset) {
  auto* out = DBAllocArray<std::uint8_t>(nOut ? nOut : 1);
  if (!pairOffset) {
    if (mask)
      std::memcpy(out, mask, nOut);
    else
      std::memset(out, 1, nOut);
  }
  return out;
}

bool trainingSetFits(const char* who, const TrainingSet* set, std::uint32_t nIn, std::uint32_t nOut,
                     std::uint16_t pairOffset) {
  if (!set) {
    plat_logPrint(kLogInfo, kLogTag, "Error: %s called without a training set\n", who);
    return false;
  }
  if (nIn == 0 || set->sampleDim != nIn - 1) {
    plat_logPrint(kLogInfo, kLogTag, "Error: %s: samples of %u values for a network of %u inputs\n", who,
                  set->sampleDim, nIn);
    return false;
  }
  if (set->numSamples == 0) return true;
  const std::uint64_t values = std::uint64_t{set->numSamples} * set->sampleDim;
  if (set->numSamples > set->capacity || !set->labels || !set->sampleRows ||
      (set->sampleDim && (!set->sampleData || values > set->numSampleValues))) {
    plat_logPrint(kLogInfo, kLogTag, "Error: %s: training set holds fewer samples than it counts\n", who);
    return false;
  }
  for (std::uint32_t j = 0; j < set->numSamples; ++j) {
    const std::int32_t* row = set->sampleRows[j];
    if (set->sampleDim &&
        (!row || row < set->sampleData || row - set->sampleData > std::int64_t{set->numSampleValues} - set->sampleDim)) {
      plat_logPrint(kLogInfo, kLogTag, "Error: %s: row of sample %u lies outside the sample data\n", who, j);
      return false;
    }
    const std::int32_t t = set->labels[j];
    if (t < 0 || static_cast<std::uint32_t>(t) >= nOut) {
      plat_logPrint(kLogInfo, kLogTag, "Error: %s: label %d of sample %u outside the %u outputs\n", who, t, j, nOut);
      return false;
    }
    if (pairOffset) {
      const std::uint32_t partner = pairPartner(static_cast<std::uint32_t>(t), pairOffset);
      if (partner >= nOut) {
        plat_logPrint(kLogInfo, kLogTag, "Error: %s: pair partner %u of sample %u outside the %u outputs\n", who,
                      partner, j, nOut);
        return false;
      }
    }
  }
  return true;
}

std::uint32_t mlpTrainFloat(nn_nnC* net, std::uint16_t epochs, TrainingSet* set, std::uint64_t userValue,
                            TrainCallback callback, const std::uint8_t* mask, std::uint16_t pairOffset,
                            std::uint16_t trainHidden, std::uint32_t unweighted, float learningRate, float decay,
                            float dropout) {
  static const char* const kWho = "mlpTrainFloat";
  if (!nnC_valid(net)) {
    plat_logPrint(kLogInfo, kLogTag, "Error: %s called with a missing or incomplete network\n", kWho);
    return 0;
  }
  const std::uint32_t nIn = net->dims[0], nHid = net->dims[1], nOut = net->dims[2];
  if (!trainingSetFits(kWho, set, nIn, nOut, pairOffset)) return 0;

  srandom_srandom* gen = dropout > 0.0f ? srandom_create(kTrainDropoutSeed) : nullptr;
  nn_nn* runner = mlpRunner_create(net);
  std::uint8_t* outMask = trainOutputMask(mask, nOut, pairOffset);
  if (unweighted == 0) histogramToWeights(set, net);
  // Inputs, hidden activations, outputs, output errors, hidden errors.
  auto* work = DBAllocArray<float>(std::uint64_t{nIn} + 2 * nHid + 2 * nOut + 1);
  float* x = work;
  float* a = x + nIn;
  float* y = a + nHid;
  float* delta = y + nOut;
  float* e = delta + nOut;
  float** rows = runner->rowPointers;
  float** outRows = rows + runner->outputRowStart;

  TrainContext ctx{};
  ctx.runner = runner;
  ctx.one = 1;
  ctx.userValue = userValue;
  ctx.callback = callback;
  ctx.numSamples = set->numSamples;
  ctx.set = set;

  float rate = learningRate;
  std::uint32_t done = 0;
  while (done < epochs) {
    ctx.cost = 0.0f;
    ctx.samplesDone = 0;
    for (std::uint32_t j = 0; j < set->numSamples; ++j) {
      for (std::uint32_t i = 0; i + 1 < nIn; ++i)
        x[i] = static_cast<float>(set->sampleRows[j][i]) / kTrainFeatureScale;
      x[nIn - 1] = 1.0f;
      const auto t = static_cast<std::uint32_t>(set->labels[j]);
      std::uint32_t partner = 0;
      if (pairOffset) {
        partner = pairPartner(t, pairOffset);
        outMask[t] = outMask[partner] = 1;
      }

      // Forward: products rounded to single precision, sums kept in double.
      for (std::uint32_t h = 0; h < nHid; ++h) {
        if (dropout >= 0.00001f) {
          const std::uint32_t r = srandom_next(gen);
          if (dropout > static_cast<float>(1024 - (r % 1024)) / 1024.0f) {
            a[h] = 0.5f;
            continue;
          }
        }
        double sum = 0.0;
        for (std::uint32_t i = 0; i < nIn; ++i) sum += double{rows[h][i] * x[i]};
        a[h] = mlpSigmoid(sum);
      }
      for (std::uint32_t k = 0; k < nOut; ++k) {
        if (!outMask[k]) {
          y[k] = 0.5f;
          continue;
        }
        double sum = 0.0;
        for (std::uint32_t h = 0; h < nHid; ++h) sum += double{outRows[k][h] * a[h]};
        y[k] = mlpSigmoid(sum);
      }

      // Output errors: the derivative of the cross-entropy at each output's sum.
      for (std::uint32_t k = 0; k < nOut; ++k) {
        if (!outMask[k]) continue;
        if (k == t) {
          ctx.cost += static_cast<float>(-std::log(y[k] > 1e-38f ? double{y[k]} : 1e-38));
          delta[k] = y[k] - 1.0f;
        } else {
          const double miss = 1.0 - double{y[k]};
          ctx.cost += static_cast<float>(-std::log(miss > 1e-38 ? miss : 1e-38));
          delta[k] = unweighted ? y[k] : set->classWeights[k] * y[k];
        }
      }

      if (trainHidden) std::memset(e, 0, nHid * sizeof(float));
      for (std::uint32_t k = 0; k < nOut; ++k) {
        if (!outMask[k]) continue;
        float* w = outRows[k];
        if (trainHidden)  // before the step: the error flows back through the old weights
          for (std::uint32_t h = 0; h < nHid; ++h) e[h] = static_cast<float>(std::fma(double{delta[k]}, double{w[h]}, double{e[h]}));
        const float step = rate * delta[k];
        for (std::uint32_t h = 0; h < nHid; ++h)
          w[h] = static_cast<float>(std::fma(-double{step}, double{a[h]}, double{w[h]}));
      }
      if (trainHidden) {
        for (std::uint32_t h = 0; h < nHid; ++h) {
          const float g = e[h] * a[h] * (1.0f - a[h]);
          const float step = rate * g;
          float* w = rows[h];
          for (std::uint32_t i = 0; i < nIn; ++i)  // x[nIn - 1] is 1.0: the bias takes the step itself
            w[i] = static_cast<float>(std::fma(-double{step}, double{x[i]}, double{w[i]}));
        }
      }

      if (callback && ctx.samplesDone % 2000 == 0) callback(&ctx, 0, ctx.samplesDone);
      if (pairOffset) outMask[t] = outMask[partner] = 0;
      ++ctx.samplesDone;
    }
    if (callback) callback(&ctx, 1, ctx.samplesDone);
    rate *= decay;
    if (callback && callback(&ctx, 3, ctx.samplesDone) == 0) break;
    ++done;
    ctx.epoch = static_cast<std::uint16_t>(done);
  }

  DBFree(work);
  DBFree(outMask);
  mlpRunner_destroy(runner);
  srandom_destroy(gen);
  return done;
}

}  // namespace kvr
