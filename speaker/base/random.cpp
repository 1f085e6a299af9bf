#include "speaker/base/random.h"

#include "core/heap.h"

namespace kvr {
namespace {

constexpr std::uint32_t KK = kRandomLongLag;
constexpr std::uint32_t LL = kRandomShortLag;
constexpr std::uint32_t kMM = 1u << 30;
constexpr std::uint32_t kSeparation = 70;  // TT: guaranteed separation between seeded streams

// Subtraction modulo 2^30 (unsigned wrap, then mask: the same as Knuth's signed form).
constexpr std::uint32_t modDiff(std::uint32_t x, std::uint32_t y) { return (x - y) & kRandomModulusMask; }

void ranArrayRaw(std::uint32_t* ranX, std::uint32_t* aa, std::uint32_t n) {
  std::uint32_t i = 0;
  std::uint32_t j = 0;
  for (j = 0; j < KK; ++j) aa[j] = ranX[j];
  for (; j < n; ++j) aa[j] = modDiff(aa[j - KK], aa[j - LL]);
  for (i = 0; i < LL; ++i, ++j) ranX[i] = modDiff(aa[j - KK], aa[j - LL]);
  for (; i < KK; ++i, ++j) ranX[i] = modDiff(aa[j - KK], ranX[i - LL]);
}

// Knuth's revised ran_start: the seed bootstraps a polynomial that is
// "squared" and shifted by the seed's bits, then ten warm-up batches of
// 2 KK - 1 values are discarded.
void ranStart(std::uint32_t* ranX, std::uint32_t seed) {
  std::uint32_t x[KK + KK - 1];
  std::uint32_t ss = (seed + 2u) & (kMM - 2);
  for (std::uint32_t j = 0; j < KK; ++j) {
    x[j] = ss;
    ss <<= 1;  // cyclic shift of 29 bits
    if (ss >= kMM) ss -= kMM - 2;
  }
  for (std::uint32_t j = KK; j < KK + KK - 1; ++j) x[j] = 0;
  x[1]++;  // x[1], and only x[1], is odd
  ss = seed & (kMM - 1);
  std::uint32_t t = kSeparation - 1;
  while (t) {
    for (std::uint32_t j = KK - 1; j > 0; --j) {  // "square"
      x[j + j] = x[j];
      x[j + j - 1] = 0;
    }
    for (std::uint32_t j = KK + KK - 2; j >= KK; --j) {
      x[j - (KK - LL)] = modDiff(x[j - (KK - LL)], x[j]);
      x[j - KK] = modDiff(x[j - KK], x[j]);
    }
    if (ss & 1u) {  // "multiply by z"
      for (std::uint32_t j = KK; j > 0; --j) x[j] = x[j - 1];
      x[0] = x[KK];  // shift the buffer cyclically
      x[LL] = modDiff(x[LL], x[KK]);
    }
    if (ss)
      ss >>= 1;
    else
      --t;
  }
  std::uint32_t j = 0;
  for (; j < LL; ++j) ranX[j + KK - LL] = x[j];
  for (; j < KK; ++j) ranX[j - LL] = x[j];
  for (j = 0; j < 10; ++j) ranArrayRaw(ranX, x, KK + KK - 1);  // warm up
}

}  // namespace

srandom_srandom* srandom_create(std::uint32_t seed) {
  auto* gen = DBNew<srandom_srandom>();
  ranStart(gen->state, seed);
  gen->position = KK;  // the first draw refills the batch
  return gen;
}

std::uint32_t srandom_next(srandom_srandom* gen) {
  if (!gen) return 0;
  if (gen->position > KK - 1) {
    ranArrayRaw(gen->state, gen->batch, kRandomBatch);
    gen->position = 1;
    return gen->batch[0];
  }
  return gen->batch[gen->position++];
}

void srandom_destroy(srandom_srandom* gen) { DBFree(gen); }

bool ran_array(srandom_srandom* gen, std::uint32_t* out, std::uint32_t count) {
  if (!gen || !out || count < KK) return false;
  ranArrayRaw(gen->state, out, count);
  return true;
}

}  // namespace kvr
