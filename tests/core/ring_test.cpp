/*
 * Exercises the ring buffer first with small fixed cases and then with long random sequences
 * compared to a std::deque. A ring has a fixed capacity and element size, and a mode that decides
 * whether a write to a full ring is cut short (0) or pushes out the oldest elements (1). Data goes
 * in through ringWrite, or through a reservation that is filled in place and then committed. It
 * leaves through reads, consumes and transfers, while peeks and copies leave the source as it was.
 */
#include "core/ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

namespace kvr {
namespace {

using Elem = std::uint32_t;

// Consumes the ring's contents. The vector is cut to the number ringRead reports, so a short read
// shows up as a length mismatch in the caller's comparison.
std::vector<Elem> readAll(RingBuffer* r) {
  std::vector<Elem> out(ringCount(r));
  out.resize(ringRead(r, out.data(), out.size()));
  return out;
}

TEST(RingBuffer, FullRingRefusesOrOverwrites) {
  const Elem six[6] = {1, 2, 3, 4, 5, 6};
  RingBuffer* keep = ringCreate(4, sizeof(Elem), 0);
  // With mode 0 the first four elements stay, and the return value tells the caller that two were
  // not taken.
  EXPECT_EQ(ringWrite(keep, six, 6), 4u);
  EXPECT_EQ(readAll(keep), (std::vector<Elem>{1, 2, 3, 4}));
  RingBuffer* over = ringCreate(4, sizeof(Elem), 1);
  // With mode 1 the return value counts all six elements accepted, although just the last four can
  // still be read.
  EXPECT_EQ(ringWrite(over, six, 6), 6u);
  EXPECT_EQ(readAll(over), (std::vector<Elem>{3, 4, 5, 6}));
  ringDestroy(keep);
  ringDestroy(over);
  ringDestroy(nullptr);
}

// Dropping everything readable: the ring reads empty, a pending reservation
// stays reserved and becomes readable when committed, and writing goes on
// from the same place, across the wrap.
TEST(RingBuffer, DropAllEmptiesTheReadableElementsOnly) {
  RingBuffer* r = ringCreate(4, sizeof(Elem), 0);
  const Elem a[3] = {1, 2, 3};
  ringWrite(r, a, 3);
  std::uint64_t got = 0;
  // Three of the four slots are filled, so the reservation is the last slot, index 3, and the
  // writes after the commit must wrap to index 0.
  auto* slot = static_cast<Elem*>(ringReserveWrite(r, 1, &got));
  ASSERT_EQ(got, 1u);
  *slot = 4;
  ringDropAll(r);
  EXPECT_EQ(ringCount(r), 0u);
  // The read position moves up to the write position, 3, and not past the reserved slot.
  EXPECT_EQ(ringReadPos(r), 3u);
  EXPECT_EQ(ringReserved(r), 1u);
  ringCommitWrite(r, 1);
  const Elem b[3] = {5, 6, 7};
  // The committed 4 plus these three fill the ring exactly, so all three are accepted.
  EXPECT_EQ(ringWrite(r, b, 3), 3u);
  EXPECT_EQ(readAll(r), (std::vector<Elem>{4, 5, 6, 7}));
  ringDropAll(r);  // an empty ring stays empty
  EXPECT_EQ(ringCount(r), 0u);
  EXPECT_EQ(ringWrite(r, a, 3), 3u);
  EXPECT_EQ(readAll(r), (std::vector<Elem>{1, 2, 3}));
  ringDestroy(r);
}

TEST(RingBuffer, WrapSplitsTheReadableStretch) {
  RingBuffer* r = ringCreate(4, sizeof(Elem), 0);
  const Elem a[3] = {1, 2, 3}, b[3] = {4, 5, 6};
  ringWrite(r, a, 3);
  // Reading two leaves the 3 alone at index 2. The next write then puts 4 at index 3 and wraps 5
  // and 6 to indexes 0 and 1.
  Elem two[2];
  EXPECT_EQ(ringRead(r, two, 2), 2u);
  EXPECT_EQ(ringWrite(r, b, 3), 3u);
  std::uint64_t n = 0;
  const auto* p = static_cast<const Elem*>(ringPeekContiguous(r, &n));
  EXPECT_EQ(n, 2u);  // index 2 to the end of the storage
  EXPECT_EQ(p[0], 3u);
  EXPECT_EQ(ringCount(r), 4u);
  EXPECT_EQ(readAll(r), (std::vector<Elem>{3, 4, 5, 6}));
  ringDestroy(r);
}

TEST(RingBuffer, ReservationRules) {
  RingBuffer* r = ringCreate(8, sizeof(Elem), 0);
  std::uint64_t n = 0;
  auto* w = static_cast<Elem*>(ringReserveWrite(r, 3, &n));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(n, 3u);
  // Starts at a nonzero value, so the check below shows that a refused reservation sets the count
  // to 0.
  std::uint64_t m = 9;
  EXPECT_EQ(ringReserveWrite(r, 1, &m), nullptr);  // one reservation at a time
  EXPECT_EQ(m, 0u);
  w[0] = 7, w[1] = 8, w[2] = 9;
  ringCommitWrite(r, 10);  // only the reservation is committed
  EXPECT_EQ(ringCount(r), 3u);
  EXPECT_EQ(ringReserved(r), 0u);
  ringConsume(r, 100);  // never past the write position
  EXPECT_EQ(ringCount(r), 0u);
  EXPECT_EQ(ringReadPos(r), 3u);
  ringReset(r);
  EXPECT_EQ(ringReadPos(r), 0u);
  EXPECT_EQ(ringWritePos(r), 0u);
  ringDestroy(r);
}

TEST(RingBuffer, PeekAtAndCopyDoNotConsume) {
  RingBuffer* r = ringCreate(4, sizeof(Elem), 0);
  const Elem a[3] = {1, 2, 3};
  ringWrite(r, a, 3);
  Elem out[4] = {0, 0, 0, 0};
  EXPECT_EQ(ringPeekAt(out, sizeof out, r, 3, 1), 0u);  // offset at the count
  // Five are asked for from offset 1, but only two of the three elements lie there.
  EXPECT_EQ(ringPeekAt(out, sizeof out, r, 1, 5), 2u);
  EXPECT_EQ(out[0], 2u);
  EXPECT_EQ(out[1], 3u);
  EXPECT_EQ(ringPeekAt(out, sizeof(Elem), r, 0, 3), 1u);  // bounded by the destination
  EXPECT_EQ(ringCount(r), 3u);
  // Elements of 2 bytes against 4: transfer and copy both refuse with 0 rather than convert.
  RingBuffer* other = ringCreate(4, 2, 0);
  EXPECT_EQ(ringTransfer(other, r, 3), 0u);  // element sizes differ
  EXPECT_EQ(ringCopyFrom(other, r, 0, 3), 0u);
  ringDestroy(other);
  ringDestroy(r);
  EXPECT_EQ(ringCreate(0, 4, 0), nullptr);
  EXPECT_EQ(ringCreate(4, 0, 0), nullptr);
  // The element count fits in 64 bits, but four times it does not, so creation has to fail rather
  // than allocate a wrapped size.
  EXPECT_EQ(ringCreate(UINT64_MAX / 2, 4, 0), nullptr);
}

// Random operation sequences against a plain deque, in both modes.
TEST(RingBuffer, MatchesAReferenceQueue) {
  for (int mode : {0, 1}) {
    const unsigned seed = 1234 + mode;
    SCOPED_TRACE("mode " + std::to_string(mode) + " seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // Requests go up to 9 elements, so a capacity of 7 also meets requests larger than the whole
    // ring.
    const std::uint64_t cap = 7;
    RingBuffer* r = ringCreate(cap, sizeof(Elem), mode);
    RingBuffer* side = ringCreate(5, sizeof(Elem), mode);
    std::deque<Elem> ref, sideRef;
    Elem next = 1;
    for (int step = 0; step < 20000; ++step) {
      const int op = static_cast<int>(rng() % 7);
      const std::uint64_t n = rng() % 10;
      switch (op) {
        case 0: {  // write
          std::vector<Elem> in(n);
          // Values keep counting up, so a lost, repeated or reordered element shows as a wrong
          // number.
          for (auto& e : in) e = next++;
          const std::uint64_t w = ringWrite(r, in.data(), n);
          std::uint64_t expect = 0;
          for (Elem e : in) {
            // A full ring ends the model's write in mode 0, whereas in mode 1 the oldest goes and
            // the element still counts: 9 written into 7 slots gives 9.
            if (ref.size() == cap) {
              if (mode != 1) break;
              ref.pop_front();
            }
            ref.push_back(e);
            ++expect;
          }
          ASSERT_EQ(w, expect);
          break;
        }
        case 1: {  // read
          std::vector<Elem> out(n);
          const std::uint64_t got = ringRead(r, out.data(), n);
          ASSERT_EQ(got, std::min<std::uint64_t>(n, ref.size()));
          for (std::uint64_t i = 0; i < got; ++i) {
            ASSERT_EQ(out[i], ref.front());
            ref.pop_front();
          }
          break;
        }
        case 2: {  // reserve and commit part
          std::uint64_t k = 0;
          auto* p = static_cast<Elem*>(ringReserveWrite(r, n, &k));
          const std::uint64_t use = k ? rng() % (k + 1) : 0;
          // Room is made when reserving, not when committing: with 6 held and k = 3, the two
          // oldest are gone even if use turns out to be 0.
          if (mode == 1 && p) {
            // Overwrite mode drops the oldest to make room for the whole reservation.
            while (ref.size() + k > cap) ref.pop_front();
          }
          for (std::uint64_t i = 0; i < use; ++i) {
            p[i] = next;
            ref.push_back(next++);
          }
          ringCommitWrite(r, use);
          break;
        }
        case 3: {  // peek at an offset
          // One element more than requested, so the destination size never limits the result.
          std::vector<Elem> out(n + 1);
          const std::uint64_t off = rng() % 8;
          const std::uint64_t got = ringPeekAt(out.data(), out.size() * sizeof(Elem), r, off, n);
          // The offset is compared first because the unsigned subtraction would wrap for an offset
          // past the end.
          const std::uint64_t expect = off >= ref.size() ? 0 : std::min<std::uint64_t>(n, ref.size() - off);
          ASSERT_EQ(got, expect);
          for (std::uint64_t i = 0; i < got; ++i) ASSERT_EQ(out[i], ref[off + i]);
          break;
        }
        case 4:
          ringConsume(r, n);
          for (std::uint64_t i = 0; i < n && !ref.empty(); ++i) ref.pop_front();
          break;
        case 5: {  // move some into the side ring and copy some back
          const std::uint64_t moved = ringTransfer(side, r, n);
          // The model follows the count the ring reports; that count is then checked separately
          // below.
          for (std::uint64_t i = 0; i < moved; ++i) {
            if (sideRef.size() == 5) sideRef.pop_front();
            sideRef.push_back(ref.front());
            ref.pop_front();
          }
          ASSERT_LE(moved, n);
          if (mode != 1) {
            // Adding and subtracting moved restores the sizes from before the transfer. With n =
            // 6, 4 elements in the source and 3 in the side ring, the limit is min(6, 4, 2) = 2.
            ASSERT_EQ(moved, std::min<std::uint64_t>({n, ref.size() + moved, 5 - (sideRef.size() - moved)}));
          }
          break;
        }
        case 6: {
          const std::uint64_t off = rng() % 3;
          // The copy leaves the side ring unchanged. It is also how the side ring's contents, and
          // not just its count, get compared with the model.
          const std::uint64_t w = ringCopyFrom(r, side, off, n);
          std::uint64_t expect = 0;
          for (std::uint64_t i = 0; off < sideRef.size() && i < std::min<std::uint64_t>(n, sideRef.size() - off); ++i) {
            if (ref.size() == cap) {
              if (mode != 1) break;
              ref.pop_front();
            }
            ref.push_back(sideRef[off + i]);
            ++expect;
          }
          ASSERT_EQ(w, expect);
          break;
        }
      }
      ASSERT_EQ(ringCount(r), ref.size());
      ASSERT_EQ(ringCount(side), sideRef.size());
    }
    ringDestroy(r);
    ringDestroy(side);
  }
}

}  // namespace
}  // namespace kvr
