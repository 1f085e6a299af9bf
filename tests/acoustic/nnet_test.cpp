// Acoustic network scoring: hand-computed one-unit networks, the vector inner
// product against the reference and against an independent model of the
// arithmetic written here, masks, validation and the runtime's buffers.
#include "acoustic/nnet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "core/bytes.h"
#include "core/heap.h"
#include "core/objects.h"
#include "core/registry.h"
#include "kvr.h"
#include "platform/platform.h"
#include "support/random_records.h"

namespace {

using namespace kvr;

class NnetTest : public ::testing::Test {
 protected:
  void SetUp() override { session_ = kvrSessionCreate(); }
  void TearDown() override { kvrSessionDestroy(session_); }

  // A network with every pointer field allocated to its count (zeroed).
  nn_cnnC* makeNet(std::uint16_t nIn, std::uint16_t nHid, std::uint16_t nOut, std::uint16_t tableLength = 64,
                   std::uint32_t extraWeights = 0) {
    auto* net = DBNew<nn_cnnC>();
    net->dims[0] = nIn;
    net->dims[1] = nHid;
    net->dims[2] = nOut;
    net->tableLength = tableLength;
    net->numScales = static_cast<std::uint16_t>(nHid + nOut);
    net->numWeightBytes = std::uint32_t{nHid} * nIn + std::uint32_t{nOut} * nHid + extraWeights;
    return static_cast<nn_cnnC*>(Obj_alloc(session_, &typeEntryOf<nn_cnnC>(), net, 1));
  }

  kvrSession_t* session_ = nullptr;
};

// Tables of the hand-computed cases: sigmoid S[i] = 128 i + 64 (Q12), log-sigmoid
// L[i] = -180 (63 - i) - 7 (log units x 1024).
void fillHandTables(nn_cnnC* net) {
  for (int i = 0; i < net->tableLength; ++i) {
    net->sigmoidTable[i] = static_cast<std::int16_t>(128 * i + 64);
    net->logSigmoidTable[i] = static_cast<std::int16_t>(-180 * (63 - i) - 7);
  }
}

// One hidden unit over the bias input alone: with bias weight wb and scale s
// the row sum is 4096 wb and the pre-activation x = (s x 32 wb) >> 9.
TEST_F(NnetTest, HiddenUnitFollowsTheTableAndSaturatesAtItsEnds) {
  struct Case {
    std::int8_t wb;
    std::int16_t scale;
    std::int16_t hidden;
    const char* why;
  };
  const Case cases[] = {
      // x = 1000: q = floor(1000 x 116 / 65536) = 1, idx 33, r = 435:
      // (130 x 4288 + 435 x 4416) >> 12 = 605.
      {10, 1600, 605, "interpolated, positive"},
      // x = -1000: q = -2 (floor, not truncation), idx 30, r = 130:
      // (435 x 3904 + 130 x 4032) >> 12 = 542.
      {-10, 1600, 542, "interpolated, negative"},
      // x = 17513: idx 62, r = 563: (2 x 8000 + 563 x 8128) >> 12 = 1121.
      {83, 3376, 1121, "last interpolated index"},
      {84, 3376, 4096, "x = 17724: idx 63, saturated high"},
      // x = -18078: idx 0, r = 2: (563 x 64 + 2 x 192) >> 12 = 8.
      {-69, 4192, 8, "first interpolated index"},
      {-113, 2560, 0, "x = -18080: idx -1, saturated low"},
      {127, 32767, 4096, "far above the table"},
      {-128, 32767, 0, "far below the table"},
  };
  for (const Case& c : cases) {
    nn_cnnC* net = makeNet(1, 1, 1);
    fillHandTables(net);
    net->weights[0] = c.wb;
    net->scales[0] = c.scale;
    nn_cnn* rt = Nnet_createRuntime(net);
    ASSERT_NE(rt, nullptr);
    std::int16_t out = 0;
    Nnet_forward(rt, nullptr, &out, nullptr);
    EXPECT_EQ(rt->hiddenBuffer[0], c.hidden) << c.why;
    Nnet_destroyRuntime(rt);
    Nnet_destroyConstants(net);
  }
}

// One output over one hidden unit held at 4096 (bias weight 127, scale 32767):
// the output row sum is 4096 v, so x = (s x 32 v) >> 9 and t = s x 32 v.
TEST_F(NnetTest, OutputUnitFollowsTheTableTheLinearTailAndItsFloor) {
  struct Case {
    std::int8_t v;
    std::int16_t scale;
    std::int16_t score;
    const char* why;
  };
  const Case cases[] = {
      // x = 1000: q = floor(1000 x 184 / 65536) = 2, idx 34, r = 288:
      // (68 x -5227 + 288 x -5047) >> 10 = -1767.
      {10, 1600, -1767, "interpolated"},
      {-10, 1600, -2119, "x = -1000: idx 29, interpolated"},
      {0, 100, -1943, "x = 0: idx 32, r = 0, exactly L[32]"},
      // x = 11041: idx 62, r = 361: (-5 x -187 + 361 x -7) >> 10 = -2.
      {61, 2896, -2, "last interpolated index"},
      {40, 4417, 0, "x = 11042: idx 63, exactly 0"},
      {127, 32767, 0, "far above the table: exactly 0"},
      // x = -11397: idx 0, r = -5: (361 x -11347 + -5 x -11167) >> 10 = -3946.
      {-87, 2096, -3946, "first interpolated index"},
      // x = -11398: idx -1, t = -5835520, t >> 11 = -2850.
      {-40, 4559, -2850, "just below the table: t >> 11"},
      // t = -10240000: t >> 11 = -5000.
      {-10, 32000, -5000, "below the table: t >> 11"},
      // t = -134213632: t >> 11 = -65534, floored.
      {-128, 32767, -11789, "far below the table: the floor"},
  };
  for (const Case& c : cases) {
    nn_cnnC* net = makeNet(1, 1, 1);
    fillHandTables(net);
    net->weights[0] = 127;
    net->weights[1] = c.v;
    net->scales[0] = 32767;
    net->scales[1] = c.scale;
    nn_cnn* rt = Nnet_createRuntime(net);
    ASSERT_NE(rt, nullptr);
    std::int16_t out = 12345;
    Nnet_forward(rt, nullptr, &out, nullptr);
    ASSERT_EQ(rt->hiddenBuffer[0], 4096);
    EXPECT_EQ(out, c.score) << c.why;
    Nnet_destroyRuntime(rt);
    Nnet_destroyConstants(net);
  }
}

// Units driven so hard that scale x (sum >> 7) passes 32 bits still saturate on
// the side of their sign (a wrapped product would flip them).
TEST_F(NnetTest, StronglyDrivenUnitsSaturateOnTheirOwnSide) {
  // Hidden: 64 features at 32767 with weight 127 plus bias weight 127: sum
  // 266850368, (sum >> 7) x 32767 = 68311593056; wrapped to 32 bits it would be
  // -407883680 and the unit 0.
  {
    nn_cnnC* net = makeNet(65, 1, 1);
    fillHandTables(net);
    std::memset(net->weights, 127, 65);
    net->weights[65] = 1;
    net->scales[0] = 32767;
    net->scales[1] = 100;
    nn_cnn* rt = Nnet_createRuntime(net);
    std::vector<std::int16_t> features(64, 32767);
    std::int16_t out;
    Nnet_forward(rt, features.data(), &out, nullptr);
    EXPECT_EQ(rt->hiddenBuffer[0], 4096);
    // And the mirror image.
    std::memset(net->weights, -128, 65);
    Nnet_forward(rt, features.data(), &out, nullptr);
    EXPECT_EQ(rt->hiddenBuffer[0], 0);
    Nnet_destroyRuntime(rt);
    Nnet_destroyConstants(net);
  }
  // Output: 64 hidden units at 4096 with weight 127: (sum >> 7) x 32767 =
  // 8522565632, wrapped -67368960, which would give the floor instead of 0.
  {
    nn_cnnC* net = makeNet(1, 64, 1);
    fillHandTables(net);
    std::memset(net->weights, 127, 64 + 64);
    for (int j = 0; j < 65; ++j) net->scales[j] = 32767;
    nn_cnn* rt = Nnet_createRuntime(net);
    std::int16_t out = 1;
    Nnet_forward(rt, nullptr, &out, nullptr);
    for (int j = 0; j < 64; ++j) ASSERT_EQ(rt->hiddenBuffer[j], 4096);
    EXPECT_EQ(out, 0);
    std::memset(net->weights + 64, -128, 64);
    Nnet_forward(rt, nullptr, &out, nullptr);
    EXPECT_EQ(out, kNnetScoreFloor);
    Nnet_destroyRuntime(rt);
    Nnet_destroyConstants(net);
  }
}

// ---------------------------------------------------------------------------
// An independent model of the forward pass, written from the arithmetic's
// definition: 64-bit sums reduced modulo 2^32, floors by division.

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int32_t mod32(std::int64_t v) {
  std::uint32_t u = static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
  return u >= 0x80000000u ? static_cast<std::int32_t>(static_cast<std::int64_t>(u) - 4294967296LL)
                          : static_cast<std::int32_t>(u);
}

struct BranchCounts {
  int hidLow = 0, hidHigh = 0, hidTable = 0, outLow = 0, outHigh = 0, outTable = 0, masked = 0;
};

struct ModelResult {
  std::vector<std::int16_t> hidden, scores;
};

ModelResult modelForward(const nn_cnnC& net, const std::int16_t* features, const std::uint8_t* mask,
                         BranchCounts& bc) {
  const int nIn = net.dims[0], nHid = net.dims[1], nOut = net.dims[2];
  std::vector<std::int64_t> in(nIn);
  for (int i = 0; i < nIn - 1; ++i) in[i] = features[i];
  in[nIn - 1] = 4096;
  ModelResult res;
  res.hidden.resize(nHid);
  for (int j = 0; j < nHid; ++j) {
    std::int64_t sum = 0;
    for (int i = 0; i < nIn; ++i) sum += std::int64_t{net.weights[j * nIn + i]} * in[i];
    const std::int64_t acc = mod32(sum);
    const std::int64_t x = floorDiv(net.scales[j] * floorDiv(acc, 128), 512);
    const std::int64_t q = floorDiv(x * 116, 65536);
    const std::int64_t idx = q + 32;
    std::int64_t h;
    if (idx < 0) {
      h = 0;
      ++bc.hidLow;
    } else if (idx > 62) {
      h = 4096;
      ++bc.hidHigh;
    } else {
      const std::int64_t r = x - 565 * q;
      h = floorDiv((565 - r) * net.sigmoidTable[idx] + r * net.sigmoidTable[idx + 1], 4096);
      ++bc.hidTable;
    }
    res.hidden[j] = static_cast<std::int16_t>(h);
  }
  const std::int8_t* outW = net.weights + nHid * nIn;
  res.scores.resize(nOut);
  for (int k = 0; k < nOut; ++k) {
    if (mask && mask[k] == 0) {
      res.scores[k] = -11789;
      ++bc.masked;
      continue;
    }
    std::int64_t sum = 0;
    for (int j = 0; j < nHid; ++j) sum += std::int64_t{outW[k * nHid + j]} * res.hidden[j];
    const std::int64_t acc = mod32(sum);
    const std::int64_t t = net.scales[nHid + k] * floorDiv(acc, 128);
    const std::int64_t x = floorDiv(t, 512);
    const std::int64_t q = floorDiv(x * 184, 65536);
    const std::int64_t idx = q + 32;
    std::int64_t s;
    if (idx < 0) {
      s = std::max<std::int64_t>(floorDiv(t, 2048), -11789);
      ++bc.outLow;
    } else if (idx > 62) {
      s = 0;
      ++bc.outHigh;
    } else {
      const std::int64_t r = x - 356 * q;
      s = floorDiv((356 - r) * net.logSigmoidTable[idx] + r * net.logSigmoidTable[idx + 1], 1024);
      ++bc.outTable;
    }
    res.scores[k] = static_cast<std::int16_t>(s);
  }
  return res;
}

// Random values that reach every regime: extremes, small values, full range.
std::int16_t randomS16(std::mt19937& rng) {
  switch (rng() % 6) {
    case 0: return rng() % 2 ? 32767 : -32768;
    case 1: return static_cast<std::int16_t>(static_cast<int>(rng() % 201) - 100);
    default: return static_cast<std::int16_t>(rng());
  }
}
std::int8_t randomS8(std::mt19937& rng) {
  switch (rng() % 5) {
    case 0: return rng() % 2 ? 127 : -128;
    case 1: return 0;
    default: return static_cast<std::int8_t>(rng());
  }
}
// Scales of every magnitude, so pre-activations land inside and outside the tables.
std::int16_t randomScale(std::mt19937& rng) {
  const int mag = static_cast<int>(rng() % 16);
  const int v = static_cast<int>(rng() % (1u << mag));
  return static_cast<std::int16_t>(rng() % 2 ? v : -v);
}

TEST_F(NnetTest, VectorAndScalarPathsGiveIdenticalScoresOnRandomNetworks) {
  const std::uint32_t seed = 20240517;
  std::mt19937 rng(seed);
  BranchCounts bc;
  constexpr std::int16_t kGuard = 0x5A5A;
  constexpr int kGuardCount = 16;
  for (int netNo = 0; netNo < 300; ++netNo) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " network " << netNo);
    const bool big = rng() % 10 == 0;
    const auto nIn = static_cast<std::uint16_t>(1 + rng() % (big ? 300 : 70));
    const auto nHid = static_cast<std::uint16_t>(rng() % (big ? 300 : 70));
    const auto nOut = static_cast<std::uint16_t>(rng() % (big ? 300 : 70));
    nn_cnnC* net = makeNet(nIn, nHid, nOut, static_cast<std::uint16_t>(64 + rng() % 3), rng() % 5);
    for (int i = 0; i < net->tableLength; ++i) {
      net->sigmoidTable[i] = randomS16(rng);
      net->logSigmoidTable[i] = randomS16(rng);
    }
    for (int i = 0; i < net->numScales; ++i) net->scales[i] = randomScale(rng);
    for (std::uint32_t i = 0; i < net->numWeightBytes; ++i) net->weights[i] = randomS8(rng);
    nn_cnn* rt = Nnet_createRuntime(net);
    ASSERT_NE(rt, nullptr);
    const NnetKernel* kernels = nullptr;
    const std::uint32_t kernelCount = Nnet_kernels(&kernels);
    for (int frame = 0; frame < 6; ++frame) {
      std::vector<std::int16_t> features(nIn - 1);
      for (auto& f : features) f = randomS16(rng);
      std::vector<std::uint8_t> mask(nOut);
      for (auto& m : mask) m = rng() % 4 ? 1 : 0;
      const std::uint8_t* maskArg = frame % 2 ? mask.data() : nullptr;
      const ModelResult model = modelForward(*net, features.data(), maskArg, bc);
      for (std::uint32_t k = 0; k < kernelCount; ++k) {
        SCOPED_TRACE(kernels[k].name);
        std::vector<std::int16_t> out(nOut + kGuardCount, kGuard);
        Nnet_forwardWith(rt, features.data(), out.data(), maskArg, kernels[k]);
        ASSERT_EQ(std::vector<std::int16_t>(rt->hiddenBuffer, rt->hiddenBuffer + nHid), model.hidden);
        ASSERT_EQ(std::vector<std::int16_t>(out.begin(), out.begin() + nOut), model.scores);
        for (int g = 0; g < kGuardCount; ++g) ASSERT_EQ(out[nOut + g], kGuard) << "guard " << g;
      }
      std::vector<std::int16_t> best(nOut + kGuardCount, kGuard);
      Nnet_forward(rt, features.data(), best.data(), maskArg);
      ASSERT_EQ(std::vector<std::int16_t>(best.begin(), best.begin() + nOut), model.scores);
    }
    Nnet_destroyRuntime(rt);
    Nnet_destroyConstants(net);
  }
  // Every branch of both activations was exercised.
  EXPECT_GT(bc.hidLow, 100);
  EXPECT_GT(bc.hidHigh, 100);
  EXPECT_GT(bc.hidTable, 100);
  EXPECT_GT(bc.outLow, 100);
  EXPECT_GT(bc.outHigh, 100);
  EXPECT_GT(bc.outTable, 100);
  EXPECT_GT(bc.masked, 100);
}

// The inner products alone, every form this processor runs against the
// reference and the exact sum, on edge lengths, misaligned rows and extreme
// values. Rows sit at the very end of their own heap blocks so an over-read
// shows under the sanitizer build; the row sums are followed by guard words.
TEST(NnetDot, EveryFormEqualsReferenceAndExactSumModulo32Bits) {
  const std::uint32_t seed = 777;
  std::mt19937 rng(seed);
  const NnetKernel* kernels = nullptr;
  const std::uint32_t kernelCount = Nnet_kernels(&kernels);
  ASSERT_GE(kernelCount, 1u);
  EXPECT_STREQ(kernels[0].name, "c");
  EXPECT_EQ(&Nnet_bestKernel(), &kernels[kernelCount - 1]);
  constexpr std::int32_t kGuard = 0x5A5A5A5A;
  // `rows` rows of n weights against one x, each row at a different misalignment.
  auto check = [&](const std::vector<std::vector<std::int8_t>>& ws, const std::vector<std::int16_t>& x,
                   const char* what) {
    const auto n = static_cast<std::uint32_t>(x.size());
    const auto rows = static_cast<std::uint32_t>(ws.size());
    std::vector<std::int32_t> exact(rows);
    for (std::uint32_t r = 0; r < rows; ++r) {
      std::int64_t e = 0;
      for (std::uint32_t i = 0; i < n; ++i) e += std::int64_t{ws[r][i]} * x[i];
      exact[r] = mod32(e);
    }
    for (std::uint32_t xOff = 0; xOff < 8; xOff += 3) {
      // Exactly sized blocks: offset bytes, then the row, nothing after.
      std::vector<std::int8_t*> blocks(rows);
      std::vector<const std::int8_t*> rowPtrs(rows);
      for (std::uint32_t r = 0; r < rows; ++r) {
        const std::uint32_t wOff = (r * 5 + xOff) % 16;
        blocks[r] = static_cast<std::int8_t*>(DBMalloc(wOff + n + 1));
        rowPtrs[r] = blocks[r] + 1 + wOff;  // +1: odd addresses too
        if (n) std::memcpy(blocks[r] + 1 + wOff, ws[r].data(), n);
      }
      auto* xb = static_cast<std::int16_t*>(DBMalloc((xOff + n + 1) * sizeof(std::int16_t)));
      std::int16_t* xp = xb + 1 + xOff;
      if (n) std::memcpy(xp, x.data(), n * sizeof(std::int16_t));
      for (std::uint32_t k = 0; k < kernelCount; ++k) {
        for (std::uint32_t r = 0; r < rows; ++r)
          ASSERT_EQ(kernels[k].dot(rowPtrs[r], xp, n), exact[r])
              << what << " n " << n << " row " << r << " seed " << seed << " form " << kernels[k].name;
        std::vector<std::int32_t> sums(rows + 4, kGuard);
        kernels[k].rows(rowPtrs.data(), rows, xp, n, sums.data());
        for (std::uint32_t r = 0; r < rows; ++r)
          ASSERT_EQ(sums[r], exact[r]) << what << " rows " << rows << " n " << n << " row " << r << " form "
                                       << kernels[k].name;
        for (std::uint32_t g = rows; g < rows + 4; ++g) ASSERT_EQ(sums[g], kGuard) << "guard " << g;
      }
      for (std::int8_t* b : blocks) DBFree(b);
      DBFree(xb);
    }
  };
  auto randomRows = [&](std::uint32_t rows, std::uint32_t n) {
    std::vector<std::vector<std::int8_t>> ws(rows, std::vector<std::int8_t>(n));
    for (auto& w : ws)
      for (auto& v : w) v = randomS8(rng);
    return ws;
  };
  for (std::uint32_t n = 0; n <= 70; ++n) {
    std::vector<std::int16_t> x(n);
    for (auto& v : x) v = randomS16(rng);
    const std::uint32_t rows = 1 + n % 14;  // groups of eight, of four and what is left over
    check(randomRows(rows, n), x, "random");
    check(std::vector<std::vector<std::int8_t>>(rows, std::vector<std::int8_t>(n, -128)),
          std::vector<std::int16_t>(n, -32768), "largest products");
    check(std::vector<std::vector<std::int8_t>>(rows, std::vector<std::int8_t>(n, 127)),
          std::vector<std::int16_t>(n, -32768), "most negative products");
    // Both ends of both ranges side by side: each pair of products mixes signs.
    std::vector<std::vector<std::int8_t>> ends(rows, std::vector<std::int8_t>(n));
    std::vector<std::int16_t> xEnds(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      xEnds[i] = i % 3 == 0 ? std::int16_t{32767} : std::int16_t{-32768};
      for (std::uint32_t r = 0; r < rows; ++r) ends[r][i] = (i + r) % 2 ? std::int8_t{127} : std::int8_t{-128};
    }
    check(ends, xEnds, "mixed ends");
  }
  // Long rows whose sum passes 32 bits in both directions.
  for (std::uint32_t n : {1024u, 1031u, 4096u, 65535u}) {
    check(std::vector<std::vector<std::int8_t>>(13, std::vector<std::int8_t>(n, -128)),
          std::vector<std::int16_t>(n, -32768), "wrapping up");
    check(std::vector<std::vector<std::int8_t>>(13, std::vector<std::int8_t>(n, -128)),
          std::vector<std::int16_t>(n, 32767), "wrapping down");
    std::vector<std::int16_t> x(n);
    for (auto& v : x) v = randomS16(rng);
    check(randomRows(13, n), x, "random long");
  }
  // Hand value: 1024 x 127 x 32767 = 4261282816, which is -33684480 in 32 bits.
  std::vector<std::int8_t> w(1024, 127);
  std::vector<std::int16_t> x(1024, 32767);
  for (std::uint32_t k = 0; k < kernelCount; ++k) EXPECT_EQ(kernels[k].dot(w.data(), x.data(), 1024), -33684480);
}

// The activations alone, every form against the reference, on row sums where
// the scaled product crosses the 32-bit range and the table's ends, for
// scales of every size; an odd count leaves a tail to the scalar code.
TEST(NnetActivations, EveryFormEqualsReferenceAtTheEdgesOfItsRanges) {
  const NnetKernel* kernels = nullptr;
  const std::uint32_t kernelCount = Nnet_kernels(&kernels);
  std::mt19937 rng(4242);
  std::vector<std::int16_t> table(64);
  for (auto& t : table) t = randomS16(rng);
  const std::int16_t scales[] = {0, 1, -1, 2, -3, 116, 565, -999, 12345, 32767, -32768};
  std::vector<std::int16_t> unitScales;
  std::vector<std::int32_t> sums;
  auto add = [&](std::int16_t scale, std::int64_t acc) {
    unitScales.push_back(scale);
    sums.push_back(static_cast<std::int32_t>(std::clamp<std::int64_t>(acc, INT32_MIN, INT32_MAX)));
  };
  for (const std::int16_t scale : scales) {
    for (const std::int64_t acc : {std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}, std::int64_t{127},
                                   std::int64_t{-129}, std::int64_t{INT32_MAX}, std::int64_t{INT32_MIN}})
      add(scale, acc);
    if (scale == 0) continue;
    // Products (scale x (acc >> 7)) near +-2^31, and pre-activations (>> 9)
    // near the ends of both tables (+-32 steps of 565 and of 356).
    for (const std::int64_t target : {std::int64_t{1} << 31, std::int64_t{32 * 565} << 9, std::int64_t{31 * 565} << 9,
                                      std::int64_t{32 * 356} << 9, std::int64_t{31 * 356} << 9,
                                      std::int64_t{-kNnetScoreFloor} << 11}) {
      for (const std::int64_t sign : {1, -1}) {
        const std::int64_t a = sign * target / scale;
        for (std::int64_t d = -3; d <= 3; ++d) add(scale, (a + d) * 128 + static_cast<std::int64_t>(rng() % 128));
      }
    }
  }
  // Pre-activations at and next to the last ones each table covers, where
  // floor(x * 116 / 65536) and floor(x * 184 / 65536) reach -32 and 30: with
  // scale +-512 the pre-activation is +-(sum >> 7).
  for (const std::int64_t x : {-18079, -18078, 17513, 17514, -11398, -11397, 11041, 11042}) {
    for (std::int64_t d = -1; d <= 1; ++d) {
      add(512, (x + d) * 128 + static_cast<std::int64_t>(rng() % 128));
      add(-512, -(x + d) * 128 + static_cast<std::int64_t>(rng() % 128));
    }
  }
  for (int i = 0; i < 301; ++i) add(randomScale(rng), static_cast<std::int32_t>(rng()) >> (rng() % 31));
  const auto n = static_cast<std::uint32_t>(sums.size());
  std::vector<std::int16_t> wantHidden(n), wantOutput(n);
  nnet_hidden_c(table.data(), unitScales.data(), sums.data(), n, wantHidden.data());
  nnet_output_c(table.data(), unitScales.data(), sums.data(), n, wantOutput.data());
  for (std::uint32_t k = 0; k < kernelCount; ++k) {
    SCOPED_TRACE(kernels[k].name);
    std::vector<std::int16_t> hidden(n), output(n);
    kernels[k].hidden(table.data(), unitScales.data(), sums.data(), n, hidden.data());
    kernels[k].output(table.data(), unitScales.data(), sums.data(), n, output.data());
    for (std::uint32_t i = 0; i < n; ++i) {
      ASSERT_EQ(hidden[i], wantHidden[i]) << "unit " << i << " scale " << unitScales[i] << " sum " << sums[i];
      ASSERT_EQ(output[i], wantOutput[i]) << "unit " << i << " scale " << unitScales[i] << " sum " << sums[i];
    }
  }
}

TEST_F(NnetTest, MaskedOutputsAreExactlyTheFloorAndOthersUnchanged) {
  std::mt19937 rng(99);
  nn_cnnC* net = makeNet(40, 32, 20);
  for (int i = 0; i < 64; ++i) {
    net->sigmoidTable[i] = randomS16(rng);
    net->logSigmoidTable[i] = static_cast<std::int16_t>(1000 + i);  // every table score is positive
  }
  for (int i = 0; i < net->numScales; ++i) net->scales[i] = randomScale(rng);
  for (std::uint32_t i = 0; i < net->numWeightBytes; ++i) net->weights[i] = randomS8(rng);
  nn_cnn* rt = Nnet_createRuntime(net);
  std::vector<std::int16_t> features(39);
  for (auto& f : features) f = randomS16(rng);
  std::vector<std::int16_t> all(20), masked(20);
  Nnet_forward(rt, features.data(), all.data(), nullptr);
  std::vector<std::uint8_t> mask(20, 1);
  for (int k = 0; k < 20; k += 3) mask[k] = 0;
  mask[19] = 0;
  Nnet_forward(rt, features.data(), masked.data(), mask.data());
  for (int k = 0; k < 20; ++k) {
    if (mask[k])
      EXPECT_EQ(masked[k], all[k]) << k;
    else
      EXPECT_EQ(masked[k], -11789) << k;
  }
  // Whatever the weights: with every unit driven far up, unmasked scores are
  // exactly 0 and masked ones still -11789.
  std::memset(net->weights, 127, net->numWeightBytes);
  for (int i = 0; i < net->numScales; ++i) net->scales[i] = 32767;
  std::fill(features.begin(), features.end(), 1000);
  Nnet_forward(rt, features.data(), all.data(), nullptr);
  for (int k = 0; k < 20; ++k) ASSERT_EQ(all[k], 0) << k;
  std::vector<std::uint8_t> none(20, 0);
  Nnet_forward(rt, features.data(), masked.data(), none.data());
  for (int k = 0; k < 20; ++k) EXPECT_EQ(masked[k], -11789) << k;
  Nnet_destroyRuntime(rt);
  Nnet_destroyConstants(net);
}

// Masks over output counts below, at and past whole words of 64 entries:
// every form scores exactly the kept outputs as an unmasked pass does and
// leaves the others at the floor, whatever non-zero byte keeps an output.
TEST_F(NnetTest, MasksOfEveryDensityKeepExactlyTheirOutputs) {
  const NnetKernel* kernels = nullptr;
  const std::uint32_t kernelCount = Nnet_kernels(&kernels);
  std::mt19937 rng(2024);
  for (const std::uint16_t nOut : {1, 63, 64, 65, 130, 1000}) {
    nn_cnnC* net = makeNet(12, 24, nOut);
    for (int i = 0; i < 64; ++i) {
      net->sigmoidTable[i] = randomS16(rng);
      net->logSigmoidTable[i] = static_cast<std::int16_t>(-3000 + 40 * i);
    }
    for (int i = 0; i < net->numScales; ++i) net->scales[i] = randomScale(rng);
    for (std::uint32_t i = 0; i < net->numWeightBytes; ++i) net->weights[i] = randomS8(rng);
    nn_cnn* rt = Nnet_createRuntime(net);
    ASSERT_NE(rt, nullptr);
    std::vector<std::int16_t> features(11);
    for (auto& f : features) f = randomS16(rng);
    std::vector<std::int16_t> all(nOut);
    Nnet_forwardWith(rt, features.data(), all.data(), nullptr, kernels[0]);
    const std::vector<std::vector<std::uint8_t>> masks = [&] {
      std::vector<std::vector<std::uint8_t>> m;
      m.emplace_back(nOut, 0);
      m.emplace_back(nOut, 1);
      m.emplace_back(nOut, 0x80);
      for (const int percent : {2, 10, 50, 90}) {
        std::vector<std::uint8_t> v(nOut);
        for (auto& b : v) b = static_cast<int>(rng() % 100) < percent ? static_cast<std::uint8_t>(1 + rng() % 255) : 0;
        m.push_back(v);
      }
      for (const std::uint32_t only : {0u, 63u, 64u, nOut - 1u}) {
        if (only >= nOut) continue;
        std::vector<std::uint8_t> v(nOut, 0);
        v[only] = 0xFF;
        m.push_back(v);
      }
      return m;
    }();
    for (std::uint32_t k = 0; k < kernelCount; ++k) {
      for (std::size_t m = 0; m < masks.size(); ++m) {
        std::vector<std::int16_t> got(nOut, 12345);
        Nnet_forwardWith(rt, features.data(), got.data(), masks[m].data(), kernels[k]);
        for (std::uint32_t u = 0; u < nOut; ++u)
          ASSERT_EQ(got[u], masks[m][u] ? all[u] : std::int16_t{-11789})
              << "outputs " << nOut << " mask " << m << " unit " << u << " form " << kernels[k].name;
      }
    }
    Nnet_destroyRuntime(rt);
    Nnet_destroyConstants(net);
  }
}

TEST_F(NnetTest, WithoutAnOutputArrayTheScoresStayInTheInputBuffer) {
  std::mt19937 rng(5);
  // More outputs than inputs, so the scores reach past the inputs' part.
  nn_cnnC* net = makeNet(5, 7, 12);
  for (int i = 0; i < 64; ++i) {
    net->sigmoidTable[i] = randomS16(rng);
    net->logSigmoidTable[i] = randomS16(rng);
  }
  for (int i = 0; i < net->numScales; ++i) net->scales[i] = randomScale(rng);
  for (std::uint32_t i = 0; i < net->numWeightBytes; ++i) net->weights[i] = randomS8(rng);
  nn_cnn* rt = Nnet_createRuntime(net);
  const std::int16_t features[4] = {100, -2000, 32767, -32768};
  std::int16_t out[12];
  Nnet_forward(rt, features, out, nullptr);
  const std::vector<std::int16_t> hidden(rt->hiddenBuffer, rt->hiddenBuffer + 7);
  std::memset(rt->inputBuffer, 0x33, 12 * sizeof(std::int16_t));
  Nnet_forward(rt, features, nullptr, nullptr);
  EXPECT_EQ(std::vector<std::int16_t>(rt->inputBuffer, rt->inputBuffer + 12), std::vector<std::int16_t>(out, out + 12));
  // The hidden activations lie after the scores and are not overwritten by them.
  EXPECT_EQ(std::vector<std::int16_t>(rt->hiddenBuffer, rt->hiddenBuffer + 7), hidden);
  EXPECT_EQ(rt->hiddenBuffer, rt->inputBuffer + 12);
  Nnet_destroyRuntime(rt);
  Nnet_destroyConstants(net);
}

TEST_F(NnetTest, RuntimeLaysOutRowsOverTheWeightsAndScales) {
  nn_cnnC* net = makeNet(40, 6, 9, 64, 3);  // 3 trailing weight bytes are ignored
  nn_cnn* rt = Nnet_createRuntime(net);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->net, net);
  for (int j = 0; j < 6; ++j) EXPECT_EQ(rt->rowPointers[j], net->weights + j * 40);
  for (int k = 0; k < 9; ++k) EXPECT_EQ(rt->outputRows[k], net->weights + 240 + k * 6);
  EXPECT_EQ(rt->outputRows, rt->rowPointers + 6);
  EXPECT_EQ(rt->hiddenBuffer, rt->inputBuffer + 40);
  EXPECT_GE(DBMemSize(rt->inputBuffer), (40u + 6u) * sizeof(std::int16_t));
  EXPECT_EQ(rt->hiddenScales, net->scales);
  EXPECT_EQ(rt->outputScales, net->scales + 6);
  Nnet_destroyRuntime(rt);
  Nnet_destroyConstants(net);
  Nnet_destroyRuntime(nullptr);
  Nnet_destroyConstants(nullptr);
}

TEST_F(NnetTest, ValidatorRefusesNetworksThatCannotBeScored) {
  struct Case {
    const char* what;
    void (*spoil)(nn_cnnC*);
    bool valid;
  };
  const Case cases[] = {
      {"as made", [](nn_cnnC*) {}, true},
      {"63 table entries", [](nn_cnnC* n) { n->tableLength = 63; }, false},
      {"no tables", [](nn_cnnC* n) { n->tableLength = 0; }, false},
      {"one scale short", [](nn_cnnC* n) { n->numScales = static_cast<std::uint16_t>(n->numScales - 1); }, false},
      {"one weight short", [](nn_cnnC* n) { n->numWeightBytes = 8 * 40 + 5 * 8 - 1; }, false},
      {"more hidden units than scales", [](nn_cnnC* n) { n->dims[1] = static_cast<std::uint16_t>(n->dims[1] + 1); },
       false},
      {"more outputs than weights", [](nn_cnnC* n) {
         n->dims[2] = static_cast<std::uint16_t>(n->dims[2] + 1);
         n->numScales = static_cast<std::uint16_t>(n->numScales + 1); }, false},
      {"no inputs at all", [](nn_cnnC* n) { n->dims[0] = 0; }, false},
      {"weight count near 2^32 from large dims", [](nn_cnnC* n) {
         n->dims[0] = 65535; n->dims[1] = 65535; n->dims[2] = 65535; }, false},
      {"table pointer missing", [](nn_cnnC* n) { DBFreeAndNull(n->logSigmoidTable); }, false},
      {"weights missing", [](nn_cnnC* n) { DBFreeAndNull(n->weights); }, false},
      {"fewer inputs than made for", [](nn_cnnC* n) { n->dims[0] = 39; }, true},
  };
  for (const Case& c : cases) {
    nn_cnnC* net = makeNet(40, 8, 5, 64, 2);
    c.spoil(net);
    const char* reason = nullptr;
    const int rc = Nnet_validate(net, &reason);
    nn_cnn* rt = Nnet_createRuntime(net);
    if (c.valid) {
      EXPECT_EQ(rc, 0) << c.what;
      EXPECT_EQ(reason, nullptr) << c.what;
      EXPECT_NE(rt, nullptr) << c.what;
    } else {
      EXPECT_EQ(rc, 1) << c.what;
      EXPECT_NE(reason, nullptr) << c.what;
      EXPECT_EQ(rt, nullptr) << c.what;
    }
    Nnet_destroyRuntime(rt);
    Nnet_destroyConstants(net);
  }
  EXPECT_EQ(Nnet_validate(nullptr, nullptr), 1);
  EXPECT_EQ(Nnet_createRuntime(nullptr), nullptr);
}

// A network read back from its serialised form passes the validator and
// scores exactly as the original; a read one with short tables is refused.
TEST_F(NnetTest, LoadedNetworkIsValidatedAndScoresLikeTheOriginal) {
  std::mt19937 rng(17);
  nn_cnnC* net = makeNet(40, 16, 10);
  for (int i = 0; i < 64; ++i) {
    net->sigmoidTable[i] = randomS16(rng);
    net->logSigmoidTable[i] = randomS16(rng);
  }
  for (int i = 0; i < net->numScales; ++i) net->scales[i] = randomScale(rng);
  for (std::uint32_t i = 0; i < net->numWeightBytes; ++i) net->weights[i] = randomS8(rng);
  const TypeEntry* type = &typeEntryOf<nn_cnnC>();
  auto roundTrip = [&](const nn_cnnC* src) -> nn_cnnC* {
    const std::vector<std::uint8_t> body = kvrtest::serialise(session_, type, src);
    ByteReader r{body.data(), body.size(), 0};
    return static_cast<nn_cnnC*>(Obj_read(session_, type, nullptr, r));
  };
  nn_cnnC* loaded = roundTrip(net);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(Nnet_validate(loaded, nullptr), 0);
  nn_cnn* a = Nnet_createRuntime(net);
  nn_cnn* b = Nnet_createRuntime(loaded);
  std::vector<std::int16_t> features(39, 1234), outA(10), outB(10);
  Nnet_forward(a, features.data(), outA.data(), nullptr);
  Nnet_forward(b, features.data(), outB.data(), nullptr);
  EXPECT_EQ(outA, outB);
  Nnet_destroyRuntime(a);
  Nnet_destroyRuntime(b);
  Nnet_destroyConstants(loaded);

  // The same network stored with 32-entry tables reads fine and is refused.
  nn_cnnC* shortTables = makeNet(40, 16, 10, 32);
  nn_cnnC* loadedShort = roundTrip(shortTables);
  ASSERT_NE(loadedShort, nullptr);
  const char* reason = nullptr;
  EXPECT_EQ(Nnet_validate(loadedShort, &reason), 1);
  EXPECT_STREQ(reason, "activation tables hold fewer than 64 entries");
  Nnet_destroyConstants(loadedShort);
  Nnet_destroyConstants(shortTables);
  Nnet_destroyConstants(net);
}

TEST_F(NnetTest, ForwardAllocatesNothing) {
  nn_cnnC* net = makeNet(40, 64, 100);
  nn_cnn* rt = Nnet_createRuntime(net);
  std::vector<std::int16_t> features(39, 7), out(100);
  std::vector<std::uint8_t> mask(100, 1);
  const AllocStats before = plat_allocStats();
  for (int i = 0; i < 50; ++i) {
    Nnet_forward(rt, features.data(), out.data(), i % 2 ? mask.data() : nullptr);
    Nnet_forward(rt, features.data(), nullptr, nullptr);
  }
  const AllocStats after = plat_allocStats();
  EXPECT_EQ(after.mallocs, before.mallocs);
  EXPECT_EQ(after.reallocs, before.reallocs);
  EXPECT_EQ(after.frees, before.frees);
  Nnet_destroyRuntime(rt);
  Nnet_destroyConstants(net);
}

TEST_F(NnetTest, NullArgumentsScoreNothing) {
  nn_cnnC* net = makeNet(3, 2, 2);
  nn_cnn* rt = Nnet_createRuntime(net);
  std::int16_t out[2] = {77, 77};
  Nnet_forward(nullptr, nullptr, out, nullptr);
  Nnet_forward(rt, nullptr, out, nullptr);  // two features needed, none given
  EXPECT_EQ(out[0], 77);
  EXPECT_EQ(out[1], 77);
  Nnet_destroyRuntime(rt);
  Nnet_destroyConstants(net);
}

}  // namespace
