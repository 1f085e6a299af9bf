#include "speaker/base/random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/heap.h"
#include "core/registry.h"

namespace kvr {
namespace {

// Knuth's published rng.c (revised seeding), transcribed with `long` values
// and its buffered reader, as the reference the engine must reproduce.
struct KnuthReference {
  static constexpr int KK = 100, LL = 37, TT = 70, QUALITY = 1009;
  static constexpr long MM = 1L << 30;
  static long modDiff(long x, long y) { return (x - y) & (MM - 1); }

  long ranX[KK];
  long buf[QUALITY];
  long started = -1;
  long* ptr = &started;

  void ranArray(long aa[], int n) {
    int i, j;
    for (j = 0; j < KK; j++) aa[j] = ranX[j];
    for (; j < n; j++) aa[j] = modDiff(aa[j - KK], aa[j - LL]);
    for (i = 0; i < LL; i++, j++) ranX[i] = modDiff(aa[j - KK], aa[j - LL]);
    for (; i < KK; i++, j++) ranX[i] = modDiff(aa[j - KK], ranX[i - LL]);
  }
  void ranStart(long seed) {
    int t, j;
    long x[KK + KK - 1];
    long ss = (seed + 2) & (MM - 2);
    for (j = 0; j < KK; j++) {
      x[j] = ss;
      ss <<= 1;
      if (ss >= MM) ss -= MM - 2;
    }
    x[1]++;
    for (ss = seed & (MM - 1), t = TT - 1; t;) {
      for (j = KK - 1; j > 0; j--) x[j + j] = x[j], x[j + j - 1] = 0;
      for (j = KK + KK - 2; j >= KK; j--)
        x[j - (KK - LL)] = modDiff(x[j - (KK - LL)], x[j]), x[j - KK] = modDiff(x[j - KK], x[j]);
      if (ss & 1) {
        for (j = KK; j > 0; j--) x[j] = x[j - 1];
        x[0] = x[KK];
        x[LL] = modDiff(x[LL], x[KK]);
      }
      if (ss)
        ss >>= 1;
      else
        t--;
    }
    for (j = 0; j < LL; j++) ranX[j + KK - LL] = x[j];
    for (; j < KK; j++) ranX[j - LL] = x[j];
    for (j = 0; j < 10; j++) ranArray(x, KK + KK - 1);
    ptr = &started;
  }
  long cycle() {
    ranArray(buf, QUALITY);
    buf[KK] = -1;
    ptr = buf + 1;
    return buf[0];
  }
  long next() { return *ptr >= 0 ? *ptr++ : cycle(); }
};

// The check value Knuth publishes with the routines: after seeding with
// 310952, the first value of the 2010th batch of 1009 (and of the 1010th
// batch of 2009) is 995235265.
constexpr std::uint32_t kKnuthCheckValue = 995235265;

TEST(RandomGenerator, RanArrayGivesKnuthsPublishedCheckValue) {
  std::vector<std::uint32_t> a(2009);
  srandom_srandom* gen = srandom_create(310952);
  for (int m = 0; m <= 2009; ++m) ASSERT_TRUE(ran_array(gen, a.data(), 1009));
  EXPECT_EQ(a[0], kKnuthCheckValue);
  srandom_destroy(gen);

  gen = srandom_create(310952);
  for (int m = 0; m <= 1009; ++m) ASSERT_TRUE(ran_array(gen, a.data(), 2009));
  EXPECT_EQ(a[0], kKnuthCheckValue);
  srandom_destroy(gen);
}

TEST(RandomGenerator, TheTranscribedReferenceGivesTheCheckValueToo) {
  // Guards the reference that the sequence tests below compare against.
  KnuthReference ref;
  std::vector<long> a(2009);
  ref.ranStart(310952);
  for (int m = 0; m <= 2009; ++m) ref.ranArray(a.data(), 1009);
  EXPECT_EQ(a[0], static_cast<long>(kKnuthCheckValue));
}

TEST(RandomGenerator, DrawsMatchTheReferenceBufferedReaderAcrossBatches) {
  // Seed 2 is the engine's own; the others cover odd/even seeds, 0 and a
  // seed whose +2 wraps 32 bits.
  for (std::uint32_t seed : {2u, 42u, 0u, 1u, 310952u, 0xFFFFFFFFu}) {
    KnuthReference ref;
    ref.ranStart(static_cast<long>(seed));
    srandom_srandom* gen = srandom_create(seed);
    for (int i = 0; i < 1000; ++i) {
      const long want = ref.next();
      const std::uint32_t got = srandom_next(gen);
      ASSERT_EQ(got, static_cast<std::uint32_t>(want)) << "seed " << seed << " draw " << i;
      ASSERT_LE(got, kRandomModulusMask);
    }
    srandom_destroy(gen);
  }
}

TEST(RandomGenerator, FirstDrawsWithTheEngineSeedArePinned) {
  // Taken from the reference above once it reproduced the check value; pins
  // both the generator and the reference against later edits.
  srandom_srandom* gen = srandom_create(2);
  for (std::uint32_t want : {124226297u, 668459728u, 357673534u, 914003576u}) EXPECT_EQ(srandom_next(gen), want);
  srandom_destroy(gen);
}

TEST(RandomGenerator, EachBatchOf1009HandsOutOnlyItsFirst100) {
  // A twin generator drives ran_array directly: draws 1..100 are batch one's
  // first 100 values, draws 101..200 batch two's.
  srandom_srandom* gen = srandom_create(2);
  srandom_srandom* twin = srandom_create(2);
  std::vector<std::uint32_t> batch(kRandomBatch);
  for (int b = 0; b < 3; ++b) {
    ASSERT_TRUE(ran_array(twin, batch.data(), kRandomBatch));
    for (std::uint32_t i = 0; i < kRandomLongLag; ++i)
      ASSERT_EQ(srandom_next(gen), batch[i]) << "batch " << b << " value " << i;
  }
  EXPECT_EQ(gen->position, kRandomLongLag);  // the next draw refills
  srandom_destroy(gen);
  srandom_destroy(twin);
}

TEST(RandomGenerator, OneSeedGivesOneSequenceAndSeedsDiffer) {
  srandom_srandom* a = srandom_create(2);
  srandom_srandom* b = srandom_create(2);
  srandom_srandom* c = srandom_create(3);
  int same = 0;
  for (int i = 0; i < 2500; ++i) {
    const std::uint32_t va = srandom_next(a);
    ASSERT_EQ(va, srandom_next(b)) << "draw " << i;
    same += va == srandom_next(c);
  }
  EXPECT_LT(same, 3);
  srandom_destroy(a);
  srandom_destroy(b);
  srandom_destroy(c);
}

TEST(RandomGenerator, CreationStateAndRefusals) {
  srandom_srandom* gen = srandom_create(7);
  EXPECT_EQ(gen->position, 100u);
  EXPECT_EQ(DBMemSize(gen), typeEntryOf<srandom_srandom>().size);  // one allocation, the whole record
  std::uint32_t small[99] = {};
  EXPECT_FALSE(ran_array(gen, small, 99));  // too short to work in
  EXPECT_FALSE(ran_array(gen, nullptr, 1009));
  EXPECT_FALSE(ran_array(nullptr, small, 99));
  EXPECT_EQ(srandom_next(nullptr), 0u);
  srandom_destroy(gen);
  srandom_destroy(nullptr);
}

}  // namespace
}  // namespace kvr
