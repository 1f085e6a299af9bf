/*
 * Recordings are copied into flat pools inside a store, and training turns the recordings of one
 * group into per-state means and variances plus, when the constants carry a matrix, one mean and
 * inverse covariance of the transformed frames. Training picks a reference recording, cuts it into
 * states of framesPerState frames, warps the group's other recordings onto it and sums their
 * frames state by state. The scoring functions then read those pools, so recordings must be added
 * and a group trained before its scores mean anything. Pools are addressed by offsets; whatever
 * removes a range also moves the later offsets down.
 */
#include "acoustic/dtw.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/fixed.h"
#include "core/heap.h"

namespace kvr {
namespace {

constexpr std::uint64_t kPoolLimit = INT32_MAX;  // pool offsets are i32
constexpr double kEdgeCost = 1e12;               // warping may not leave the first row/column except at (0, 0)
// Multiplies the mean square before the squared mean is subtracted, so a feature that never varies
// but is not zero still gets a positive variance: a constant 100 gives 10013.334 - 10000 = 13.334.
constexpr double kVarianceCorrection = 1.0013334;
constexpr double kPivotFloor = 1e-20;

// The sign test comes first because -1, the mark for an absent range, would turn into a huge value
// when cast to unsigned. An empty range may start exactly at the end of the pool.
bool inPool(std::int64_t offset, std::uint64_t count, std::uint64_t poolSize) {
  return offset >= 0 && static_cast<std::uint64_t>(offset) + count <= poolSize;
}

// Resizes a heap array from oldN to newN elements, zeroing the new tail.
template <class T>
void resizeArray(T*& p, std::uint64_t oldN, std::uint64_t newN) {
  // An empty array is held as NULL, so the element count and not the pointer tells how much may be
  // read.
  if (newN == 0) {
    DBFreeAndNull(p);
    return;
  }
  // The block may move here, which is why the store keeps offsets into its pools; a pointer taken
  // before a resize must not be used after it.
  p = static_cast<T*>(DBRealloc(p, newN * sizeof(T)));
  if (newN > oldN) std::memset(static_cast<void*>(p + oldN), 0, static_cast<std::size_t>(newN - oldN) * sizeof(T));
}

// Keeps the first newN elements of a heap array.
template <class T>
void shrinkArray(T*& p, std::uint64_t newN) {
  // Survivors must already sit at the front, since everything from newN on is lost.
  if (newN == 0)
    DBFreeAndNull(p);
  else
    p = static_cast<T*>(DBRealloc(p, newN * sizeof(T)));
}

// Removes n elements at `at` from a pool of `count` elements.
template <class T>
void eraseRange(T*& p, std::uint32_t& count, std::uint64_t at, std::uint64_t n) {
  if (n == 0) return;
  // The tail has to move before the array shrinks, or it would be cut off. With 10 elements, at =
  // 2 and n = 3, elements 5 to 9 move to 2 and the count becomes 7.
  std::memmove(p + at, p + at + n, (count - at - n) * sizeof(T));
  shrinkArray(p, count - n);
  count = static_cast<std::uint32_t>(count - n);
}

// Appends n zeroed elements; returns where they start.
template <class T>
std::int32_t appendZeros(T*& p, std::uint32_t& count, std::uint64_t n) {
  // The old count is the new range's start. It fits 32 bits signed because addRecording and
  // forcedAlign compare the grown size with kPoolLimit before they append.
  std::int32_t at = static_cast<std::int32_t>(count);
  resizeArray(p, count, count + n);
  count = static_cast<std::uint32_t>(count + n);
  return at;
}

// Removes element r of an array of n per-recording or per-group entries.
template <class T>
void eraseEntry(T*& p, std::uint64_t n, std::uint64_t r) {
  // n is the length before the removal. The caller passes the same n and r for each parallel array
  // and lowers the shared count once, after the last of them.
  std::memmove(p + r, p + r + 1, (n - r - 1) * sizeof(T));
  shrinkArray(p, n - 1);
}

// The constants' transform can run: counts agree and every pair index names a
// value already computed.
bool transformUsable(const dtwsv_dtwc7* c) {
  // Refusing extDim < inDim here keeps the unsigned difference E - D below from wrapping.
  if (!c || c->outDim == 0 || c->extDim < c->inDim) return false;
  std::uint32_t D = c->inDim, E = c->extDim, K = c->outDim;
  if (c->matrixCount != std::uint64_t{K} * E || !c->matrix || !c->mean) return false;
  if (c->pairCount < E - D || (E > D && (!c->pairFirst || !c->pairSecond))) return false;
  // Product k is stored at x[D + k], so its factors must lie below that index. With D = 3 the
  // first pair may name 0 to 2 and the second 0 to 3, which lets products build on earlier
  // products in one pass.
  for (std::uint32_t k = 0; k < E - D; ++k) {
    if (c->pairFirst[k] < 0 || static_cast<std::uint32_t>(c->pairFirst[k]) >= D + k) return false;
    if (c->pairSecond[k] < 0 || static_cast<std::uint32_t>(c->pairSecond[k]) >= D + k) return false;
  }
  return true;
}

// Separates constants without a transform, for which training skips that stage, from constants
// whose transform is present but unusable, for which forcedAlign refuses the group.
bool hasMatrix(const dtwsv_dtwc7* c) { return c && c->matrixCount > 0; }

// transformFeatures for usable constants, with x (extDim floats) as scratch.
void transformWith(const std::int16_t* features, float* out, const dtwsv_dtwc7* c, float* x) {
  std::uint32_t D = c->inDim, E = c->extDim, K = c->outDim;
  for (std::uint32_t d = 0; d < D; ++d) x[d] = static_cast<float>(features[d]);
  // The division keeps products of 16-bit features in a moderate range: 300 and 200 give 60000 /
  // 10000 = 6.
  for (std::uint32_t k = 0; k < E - D; ++k) x[D + k] = x[c->pairFirst[k]] * x[c->pairSecond[k]] / 10000.0f;
  // Means come off only after all products exist, because the products are formed from the raw
  // values; the mean vector therefore covers the products as well.
  for (std::uint32_t e = 0; e < E; ++e) x[e] -= c->mean[e];
  for (std::uint32_t r = 0; r < K; ++r) {
    float acc = 0.0f;
    const float* row = c->matrix + std::uint64_t{r} * E;
    for (std::uint32_t e = 0; e < E; ++e) acc += row[e] * x[e];
    out[r] = acc;
  }
}

// Per-group and per-recording arrays exist for their counts, and every
// recording's frames and name lie inside their pools.
bool storeConsistent(const dtwsv_dtwv0* s) {
  // The constants are needed first, since a recording's length in the data pool is its frame count
  // times inDim.
  const dtwsv_dtwc7* c = s->constants;
  if (!c) return false;
  if (s->numGroups && (!s->statesPerGroup || !s->meanOffset || !s->varOffset || !s->transMeanOffset ||
                       !s->transCovOffset))
    return false;
  if (s->numRecordings && (!s->recGroup || !s->recFrames || !s->recStart || !s->recEnd || !s->recDataOffset ||
                           !s->recNameOffset))
    return false;
  if ((s->dataCount && !s->data) || (s->namePoolSize && !s->names) || (s->meanCount && !s->means) ||
      (s->varCount && !s->variances) || (s->transMeanCount && !s->transMeans) ||
      (s->transCovCount && !s->transInvCov))
    return false;
  for (std::uint32_t r = 0; r < s->numRecordings; ++r) {
    if (!inPool(s->recDataOffset[r], std::uint64_t{s->recFrames[r]} * c->inDim, s->dataCount)) return false;
    std::int32_t at = s->recNameOffset[r];
    // The search for the terminator is bounded by the rest of the pool, so that later strcmp and
    // strlen calls on a stored name end inside it.
    if (!inPool(at, 1, s->namePoolSize) || !std::memchr(s->names + at, 0, s->namePoolSize - at)) return false;
  }
  return true;
}

// The four pool ranges of a group: offset and length in each pool.
struct GroupRanges {
  // These point into the store's own offset arrays, so a write through them changes the store,
  // while lengths and sizes are copies from the time of the call. Index 0 is means, 1 variances, 2
  // transformed means, 3 inverse covariance; dropTraining relies on that order. The pointers go
  // stale when the offset arrays are resized.
  std::int32_t* offsets[4];
  std::uint64_t lengths[4];
  std::uint32_t sizes[4];
};

GroupRanges rangesOf(dtwsv_dtwv0* s, std::uint32_t g) {
  const dtwsv_dtwc7* c = s->constants;
  std::uint64_t states = s->statesPerGroup[g], K = c->outDim;
  return {{&s->meanOffset[g], &s->varOffset[g], &s->transMeanOffset[g], &s->transCovOffset[g]},
          {states * c->inDim, states * c->inDim, K, K * K},
          {s->meanCount, s->varCount, s->transMeanCount, s->transCovCount}};
}

// Takes group g's earlier training out of the pools, moving later groups' offsets down.
// A group without states has never been trained, whatever its (zeroed) offsets say.
void dropTraining(dtwsv_dtwv0* s, std::uint32_t g) {
  if (s->statesPerGroup[g] == 0) return;
  GroupRanges gr = rangesOf(s, g);
  std::int32_t* allOffsets[4] = {s->meanOffset, s->varOffset, s->transMeanOffset, s->transCovOffset};
  for (int p = 0; p < 4; ++p) {
    std::int32_t at = *gr.offsets[p];
    // A negative offset means that the group has nothing in this pool.
    if (at < 0) continue;
    std::uint64_t n = gr.lengths[p];
    switch (p) {
      case 0: eraseRange(s->means, s->meanCount, at, n); break;
      case 1: eraseRange(s->variances, s->varCount, at, n); break;
      case 2: eraseRange(s->transMeans, s->transMeanCount, at, n); break;
      default: eraseRange(s->transInvCov, s->transCovCount, at, n); break;
    }
    // The comparison is strict, so the group's own offset is left for the next statement and
    // offsets of -1 stay as they are. If ranges start at 0, 60 and 160 and the one at 60 with
    // length 100 goes, 160 becomes 60.
    for (std::uint32_t h = 0; h < s->numGroups; ++h)
      if (allOffsets[p][h] > at) allOffsets[p][h] -= static_cast<std::int32_t>(n);
    *gr.offsets[p] = -1;
  }
  // Cleared only after the ranges are gone, because their lengths were derived from this count.
  // Zero marks the group as untrained.
  s->statesPerGroup[g] = 0;
}

// Inverts the n x n matrix a in place (Gauss-Jordan, partial pivoting).
// Returns false, a unchanged, when a pivot is not above 1e-20 in magnitude.
bool invert(double* a, std::uint32_t n) {
  // Holds a beside the identity matrix, in rows of 2n values. The row operations that turn the
  // left half into the identity turn the right half into the inverse, and working on a copy leaves
  // a intact on failure.
  double* w = DBAllocArray<double>(std::uint64_t{n} * 2 * n);
  std::uint64_t W = 2 * std::uint64_t{n};
  for (std::uint32_t r = 0; r < n; ++r) {
    for (std::uint32_t k = 0; k < n; ++k) w[r * W + k] = a[std::uint64_t{r} * n + k];
    w[r * W + n + r] = 1.0;
  }
  for (std::uint32_t col = 0; col < n; ++col) {
    std::uint32_t best = col;
    for (std::uint32_t r = col + 1; r < n; ++r)
      if (std::fabs(w[r * W + col]) > std::fabs(w[best * W + col])) best = r;
    // Written as a negated comparison so that a NaN pivot is refused too.
    if (!(std::fabs(w[best * W + col]) > kPivotFloor)) {
      DBFree(w);
      return false;
    }
    if (best != col)
      for (std::uint64_t k = 0; k < W; ++k) std::swap(w[best * W + k], w[col * W + k]);
    // The pivot is copied out first, because the loop below overwrites its cell with 1 while later
    // columns still have to be divided by it.
    double pivot = w[col * W + col];
    for (std::uint64_t k = 0; k < W; ++k) w[col * W + k] /= pivot;
    // Rows above the pivot are cleared as well as those below, so no back substitution is needed.
    for (std::uint32_t r = 0; r < n; ++r) {
      if (r == col) continue;
      double f = w[r * W + col];
      if (f == 0.0) continue;
      for (std::uint64_t k = 0; k < W; ++k) w[r * W + k] -= f * w[col * W + k];
    }
  }
  for (std::uint32_t r = 0; r < n; ++r)
    for (std::uint32_t k = 0; k < n; ++k) a[std::uint64_t{r} * n + k] = w[r * W + n + k];
  DBFree(w);
  return true;
}

// Running sums of one group's training.
struct Accumulators {
  double* sum;    // S x D
  double* sumsq;  // S x D
  double* count;  // S
  double* tsum;   // K
  double* outer;  // K x K
  float* y;       // K: one transformed frame
  float* x;       // E: transform scratch
  // Path steps added to tsum and outer over all states of the group; it stays 0 when there is no
  // transform.
  double total;
};

// Adds one step of an alignment path. A recording frame matched to several reference frames comes
// in once per step and so weighs more in the statistics.
void accumulate(Accumulators& a, const dtwsv_dtwc7* c, bool matrix, std::uint32_t state, const std::int16_t* frame) {
  std::uint32_t D = c->inDim, K = c->outDim;
  for (std::uint32_t d = 0; d < D; ++d) {
    double v = frame[d];
    a.sum[std::uint64_t{state} * D + d] += v;
    a.sumsq[std::uint64_t{state} * D + d] += v * v;
  }
  a.count[state] += 1.0;
  if (!matrix) return;
  transformWith(frame, a.y, c, a.x);
  for (std::uint32_t p = 0; p < K; ++p) {
    a.tsum[p] += a.y[p];
    for (std::uint32_t q = 0; q < K; ++q) a.outer[std::uint64_t{p} * K + q] += double{a.y[p]} * a.y[q];
  }
  a.total += 1.0;
}

}  // namespace

// Writes one score per state, group after group, so out and a given mask need as many entries as
// all groups have states together. A score is the average over the dimensions of -0.5 x diff x
// diff / variance, with no term for the size of the variances.
dtwsv_dtwv0* diagGaussScoreFrame(dtwsv_dtwv0* store, const std::int16_t* features, std::int16_t* out,
                                 const std::uint8_t* mask) {
  if (!store || !features || !out || !store->constants) return store;
  std::uint32_t D = store->constants->inDim;
  if (store->numGroups && (!store->statesPerGroup || !store->meanOffset || !store->varOffset)) return store;
  std::uint32_t k = 0;
  for (std::uint32_t g = 0; g < store->numGroups; ++g) {
    std::uint32_t states = store->statesPerGroup[g];
    std::uint64_t values = std::uint64_t{states} * D;
    // A group whose ranges do not fit the pools still fills its slots with kGaussMasked, which
    // keeps k in step for the groups after it.
    bool usable = D > 0 && inPool(store->meanOffset[g], values, store->meanCount) &&
                  inPool(store->varOffset[g], values, store->varCount);
    for (std::uint32_t e = 0; e < states; ++e, ++k) {
      if (!usable || (mask && mask[k] == 0)) {
        out[k] = kGaussMasked;
        continue;
      }
      const float* m = store->means + store->meanOffset[g] + std::uint64_t{e} * D;
      const float* v = store->variances + store->varOffset[g] + std::uint64_t{e} * D;
      float s = 0.0f;
      for (std::uint32_t d = 0; d < D; ++d) {
        float diff = static_cast<float>(features[d]) - m[d];
        s += -0.5f * diff * diff / v[d];
      }
      s /= static_cast<float>(D);
      // With two dimensions, differences 10 and 20 and variances of 100, the sum is -0.5 - 2.0 =
      // -2.5, the average -1.25 and the output -1280. Averages below -20 take the floor value
      // instead.
      out[k] = s < -20.0f ? kGaussFloor : satRound<std::int16_t>(1024.0 * s);
    }
  }
  return store;
}

// The store keeps the constants pointer without owning it, so the constants must outlive the
// store. Groups counted here start with 0 states, meaning untrained.
dtwsv_dtwv0* DtwStore_create(const dtwsv_dtwc7* constants, std::uint8_t framesPerState, std::uint8_t numGroups) {
  if (!constants || framesPerState == 0) return nullptr;
  dtwsv_dtwv0* s = DBNew<dtwsv_dtwv0>();
  s->constants = constants;
  s->framesPerState = framesPerState;
  s->numGroups = numGroups;
  if (numGroups) {
    s->statesPerGroup = DBAllocArray<std::uint16_t>(numGroups);
    for (std::int32_t** p : {&s->meanOffset, &s->varOffset, &s->transMeanOffset, &s->transCovOffset})
      *p = DBAllocArray<std::int32_t>(numGroups);
  }
  return s;
}

// Frees the arrays and the record but not the constants, which several stores may share.
void DtwStore_destroy(dtwsv_dtwv0* store) {
  if (!store) return;
  DBFree(store->statesPerGroup);
  DBFree(store->meanOffset);
  DBFree(store->varOffset);
  DBFree(store->transMeanOffset);
  DBFree(store->transCovOffset);
  DBFree(store->recGroup);
  DBFree(store->recFrames);
  DBFree(store->recStart);
  DBFree(store->recEnd);
  DBFree(store->recDataOffset);
  DBFree(store->recNameOffset);
  DBFree(store->data);
  DBFree(store->names);
  DBFree(store->means);
  DBFree(store->variances);
  DBFree(store->transMeans);
  DBFree(store->transInvCov);
  DBFree(store);
}

// To be called only when no store that points to these constants will be used again.
void DtwConst_destroy(dtwsv_dtwc7* constants) {
  if (!constants) return;
  DBFree(constants->matrix);
  DBFree(constants->mean);
  DBFree(constants->pairFirst);
  DBFree(constants->pairSecond);
  // The network is embedded, so the constants own its arrays.
  DBFree(constants->net.sigmoidTable);
  DBFree(constants->net.logSigmoidTable);
  DBFree(constants->net.scales);
  DBFree(constants->net.weights);
  DBFree(constants);
}

// The bounds are inclusive frame indices, clamped into the recording: 100 frames with start -5 and
// end 200 become 0 and 99. The result is end minus start, here 99, or -1 on refusal. All frames
// are stored, not just those between the bounds.
std::int32_t DtwStore_addRecording(std::uint32_t frameCount, const std::int16_t* const* frames, std::int32_t* start,
                                   std::int32_t* end, const char* name, std::uint8_t group, dtwsv_dtwv0* store) {
  // Frame counts and bounds are stored in 16 bits, hence the upper limit.
  if (!store || !frames || !name || !store->constants || frameCount == 0 || frameCount > 65535) return -1;
  std::int32_t last = static_cast<std::int32_t>(frameCount) - 1;
  std::int32_t first = start ? std::clamp(*start, 0, last) : 0;
  std::int32_t final = end ? std::clamp(*end, 0, last) : last;
  if (final < first) return -1;
  for (std::uint32_t f = 0; f < frameCount; ++f)
    if (!frames[f]) return -1;
  // Handed back before the single-frame case returns 0, so the caller sees the clamped bounds
  // although nothing is stored then.
  if (start) *start = first;
  if (end) *end = final;
  if (final == first) return 0;
  std::uint32_t D = store->constants->inDim;
  std::uint64_t values = std::uint64_t{frameCount} * D;
  std::uint64_t nameBytes = std::strlen(name) + 1;
  // Everything that can refuse the recording is tested before the first array grows, so a refusal
  // leaves the store unchanged.
  if (store->numRecordings == 65535 || store->dataCount + values > kPoolLimit ||
      store->namePoolSize + nameBytes > kPoolLimit)
    return -1;
  std::uint32_t R = store->numRecordings;
  resizeArray(store->recGroup, R, R + 1);
  resizeArray(store->recFrames, R, R + 1);
  resizeArray(store->recStart, R, R + 1);
  resizeArray(store->recEnd, R, R + 1);
  resizeArray(store->recDataOffset, R, R + 1);
  resizeArray(store->recNameOffset, R, R + 1);
  store->recGroup[R] = group;
  store->recFrames[R] = static_cast<std::uint16_t>(frameCount);
  store->recStart[R] = static_cast<std::uint16_t>(first);
  store->recEnd[R] = static_cast<std::uint16_t>(final);
  store->recDataOffset[R] = appendZeros(store->data, store->dataCount, values);
  // The frames may be scattered in the caller's memory; here they become one contiguous block,
  // which alignment and getSegment step through by inDim.
  for (std::uint32_t f = 0; f < frameCount; ++f)
    std::memcpy(store->data + store->recDataOffset[R] + std::uint64_t{f} * D, frames[f], D * sizeof(std::int16_t));
  store->recNameOffset[R] = appendZeros(store->names, store->namePoolSize, nameBytes);
  std::memcpy(store->names + store->recNameOffset[R], name, nameBytes);
  // Raised last, once entry R is complete in all six arrays.
  store->numRecordings = static_cast<std::uint16_t>(R + 1);
  return final - first;
}

// Removes the first recording with this name and leaves later ones of the same name. The result is
// 0 whether or not one was found. Statistics already trained from the recording stay until
// forcedAlign runs again for its group.
int removeNamedEntry(const char* name, dtwsv_dtwv0* store) {
  if (!name || !store || !storeConsistent(store)) return 0;
  std::uint32_t R = store->numRecordings, D = store->constants->inDim;
  for (std::uint32_t r = 0; r < R; ++r) {
    std::int32_t nameAt = store->recNameOffset[r];
    if (std::strcmp(store->names + nameAt, name) != 0) continue;
    std::int32_t dataAt = store->recDataOffset[r];
    std::uint64_t values = std::uint64_t{store->recFrames[r]} * D;
    // Both lengths must be read before the erasures, which move other bytes to these positions.
    std::uint64_t nameBytes = std::strlen(store->names + nameAt) + 1;
    eraseRange(store->data, store->dataCount, dataAt, values);
    eraseRange(store->names, store->namePoolSize, nameAt, nameBytes);
    // The strict comparisons skip the removed recording itself. If it held 300 values at offset
    // 200, a recording at 500 moves to 200.
    for (std::uint32_t q = 0; q < R; ++q) {
      if (store->recDataOffset[q] > dataAt) store->recDataOffset[q] -= static_cast<std::int32_t>(values);
      if (store->recNameOffset[q] > nameAt) store->recNameOffset[q] -= static_cast<std::int32_t>(nameBytes);
    }
    // Later recordings move down one place, so an index kept for getSegment may now name a
    // different recording.
    eraseEntry(store->recGroup, R, r);
    eraseEntry(store->recFrames, R, r);
    eraseEntry(store->recStart, R, r);
    eraseEntry(store->recEnd, R, r);
    eraseEntry(store->recDataOffset, R, r);
    eraseEntry(store->recNameOffset, R, r);
    store->numRecordings = static_cast<std::uint16_t>(R - 1);
    return 0;
  }
  return 0;
}

// The returned frames and name point into the store's pools, so they hold only until a recording
// is added or removed. The count is in frames, not values.
const std::int16_t* getSegment(std::uint32_t index, std::uint32_t skipStart, std::uint32_t skipEnd,
                               std::int32_t* count, const char** name, const dtwsv_dtwv0* store) {
  if (!store || !storeConsistent(store) || index >= store->numRecordings) return nullptr;
  std::uint32_t frames = store->recFrames[index];
  if (frames <= skipStart) return nullptr;
  // A skipEnd of 65535 or more, or one that reaches the recording's length, counts as no skip.
  // With 100 frames and skipStart 10, skipEnd 20 leaves 70 frames and skipEnd 150 leaves 90.
  std::int64_t n = std::int64_t{frames} - skipStart - (skipEnd < 65535 && skipEnd < frames ? skipEnd : 0);
  // Two skips that overlap give a count of 0 with a pointer that is not NULL: 100 frames,
  // skipStart 60 and skipEnd 50 come to -10. Callers have to go by the count.
  if (count) *count = static_cast<std::int32_t>(n < 0 ? 0 : n);
  if (name) *name = store->names + store->recNameOffset[index];
  return store->data + store->recDataOffset[index] + std::uint64_t{skipStart} * store->constants->inDim;
}

// Fills path with (reference frame, recording frame) pairs from (0, 0) to the last frame of both
// and returns the number of pairs, or 0 when refused. There can be up to refFrames + frames - 1
// pairs, so path needs room for twice that many values.
std::uint32_t dtwPath(const std::int16_t* ref, std::uint32_t refFrames, const std::int16_t* rec, std::uint32_t frames,
                      std::uint32_t inDim, std::uint32_t* path, double* score) {
  if (!ref || !rec || !path || refFrames == 0 || frames == 0) return 0;
  std::uint64_t L = refFrames, M = frames;
  if (L * M > kDtwMaxCells) return 0;
  double* C = DBAllocArray<double>(L * M);
  for (std::uint64_t i = 0; i < L; ++i) {
    for (std::uint64_t j = 0; j < M; ++j) {
      if (i == 0 || j == 0) {
        // Edge cells hold this flat cost instead of a running sum. Cell (1, 1) therefore continues
        // from (0, 0) at cost 0, while entering the interior anywhere else along an edge costs
        // 1e12.
        C[i * M + j] = (i == 0 && j == 0) ? 0.0 : kEdgeCost;
        continue;
      }
      double cost = 0.0;
      for (std::uint32_t d = 0; d < inDim; ++d) {
        // Computed in double, so a difference of two 16-bit values cannot overflow. A difference
        // of 8192 becomes 2.0 and adds 4.0 to the cost.
        double diff = (static_cast<double>(ref[i * inDim + d]) - rec[j * inDim + d]) / 4096.0;
        cost += diff * diff;
      }
      // Filling row by row guarantees that the three predecessors are finished before they are
      // read.
      C[i * M + j] = cost + std::min({C[(i - 1) * M + j - 1], C[(i - 1) * M + j], C[i * M + j - 1]});
    }
  }
  std::uint64_t i = L - 1, j = M - 1;
  std::uint32_t n = 0;
  for (;;) {
    path[2 * n] = static_cast<std::uint32_t>(i);
    path[2 * n + 1] = static_cast<std::uint32_t>(j);
    ++n;
    if (i == 0 && j == 0) break;
    // On the first row or column only one direction is left, and taking it here keeps the unsigned
    // indices from going below 0.
    if (i == 0) {
      --j;
    } else if (j == 0) {
      --i;
    } else {
      double diag = C[(i - 1) * M + j - 1], up = C[(i - 1) * M + j], left = C[i * M + j - 1];
      // The trace repeats the minimum from the stored sums. Ties go to the diagonal, which gives
      // the shorter path, and then to the previous reference frame.
      if (diag <= up && diag <= left) {
        --i;
        --j;
      } else if (up <= left) {
        --i;
      } else {
        --j;
      }
    }
  }
  // Dividing by the number of steps makes scores of recordings with different lengths comparable.
  if (score) *score = C[L * M - 1] / n;
  DBFree(C);
  // The trace ran from the end to the start, so the pairs are reversed into time order.
  for (std::uint32_t a = 0, b = n - 1; a < b; ++a, --b) {
    std::swap(path[2 * a], path[2 * b]);
    std::swap(path[2 * a + 1], path[2 * b + 1]);
  }
  return n;
}

// Trains one group from all its recordings, replacing earlier training, and returns 1, or 0 with
// the store unchanged. Groups not counted yet are added.
int forcedAlign(std::uint32_t group, dtwsv_dtwv0* store) {
  // numGroups is 8-bit, so group 255 could not be counted.
  if (!store || group >= 255 || store->framesPerState == 0 || !storeConsistent(store)) return 0;
  const dtwsv_dtwc7* c = store->constants;
  bool matrix = hasMatrix(c);
  if (matrix && !transformUsable(c)) return 0;
  std::uint32_t D = c->inDim, K = matrix ? c->outDim : 0, fps = store->framesPerState;
  std::int64_t best = -1;
  std::int32_t bestSpan = 0;
  for (std::uint32_t r = 0; r < store->numRecordings; ++r) {
    if (store->recGroup[r] != group) continue;
    // The marked span serves only to choose the reference; alignment and statistics use whole
    // recordings. On equal spans the earlier recording stays the reference.
    std::int32_t span = std::int32_t{store->recEnd[r]} - store->recStart[r];
    if (best < 0 || span > bestSpan) best = r, bestSpan = span;
  }
  if (best < 0) return 0;
  std::uint32_t L = store->recFrames[best];
  std::uint32_t longest = L;
  for (std::uint32_t r = 0; r < store->numRecordings; ++r) {
    if (store->recGroup[r] != group || r == best) continue;
    // dtwPath would return no steps for a pair this large and the recording would drop out of the
    // statistics, so the whole call is refused while nothing has changed.
    if (std::uint64_t{L} * store->recFrames[r] > kDtwMaxCells) return 0;
    longest = std::max<std::uint32_t>(longest, store->recFrames[r]);
  }
  // Rounded up, so that a short last state covers the rest: 25 frames at 10 per state give 3
  // states, the last for frames 20 to 24.
  std::uint32_t S = (L + fps - 1) / fps;
  if (group < store->numGroups && store->statesPerGroup[group] > 0) {
    // dropTraining erases these ranges without checking them, so they are checked here, while the
    // call can still be refused.
    GroupRanges gr = rangesOf(store, group);
    for (int p = 0; p < 4; ++p)
      if (*gr.offsets[p] >= 0 && !inPool(*gr.offsets[p], gr.lengths[p], gr.sizes[p])) return 0;
  }
  std::uint64_t sd = std::uint64_t{S} * D;
  // The last refusal; from here on the store is modified and the training runs to its end.
  if (store->meanCount + sd > kPoolLimit || store->varCount + sd > kPoolLimit ||
      store->transMeanCount + K > kPoolLimit || store->transCovCount + std::uint64_t{K} * K > kPoolLimit)
    return 0;

  if (group >= store->numGroups) {
    std::uint32_t G = store->numGroups;
    resizeArray(store->statesPerGroup, G, group + 1);
    // Groups skipped on the way to this one get offsets of -1 and, from the zeroed tail, 0 states,
    // so they read as untrained.
    for (std::int32_t** p : {&store->meanOffset, &store->varOffset, &store->transMeanOffset, &store->transCovOffset}) {
      resizeArray(*p, G, group + 1);
      for (std::uint32_t h = G; h <= group; ++h) (*p)[h] = -1;
    }
    store->numGroups = static_cast<std::uint8_t>(group + 1);
  }
  // Must run before the state count is overwritten, because the old count gives the lengths of the
  // ranges to remove.
  dropTraining(store, group);
  store->statesPerGroup[group] = static_cast<std::uint16_t>(S);
  store->meanOffset[group] = appendZeros(store->means, store->meanCount, sd);
  store->varOffset[group] = appendZeros(store->variances, store->varCount, sd);
  if (matrix) {
    store->transMeanOffset[group] = appendZeros(store->transMeans, store->transMeanCount, K);
    store->transCovOffset[group] = appendZeros(store->transInvCov, store->transCovCount, std::uint64_t{K} * K);
  }

  // Value-initialised, so the transform's arrays stay NULL and total stays 0 when there is no
  // matrix.
  Accumulators a{};
  a.sum = DBAllocArray<double>(sd);
  a.sumsq = DBAllocArray<double>(sd);
  a.count = DBAllocArray<double>(S);
  if (matrix) {
    a.tsum = DBAllocArray<double>(K);
    a.outer = DBAllocArray<double>(std::uint64_t{K} * K);
    a.y = DBAllocArray<float>(K);
    a.x = DBAllocArray<float>(c->extDim);
  }
  // Two values per pair. A path has at most L + M - 1 pairs, so sizing by the longest recording of
  // the group lets one buffer serve them all.
  std::uint32_t* path = DBAllocArray<std::uint32_t>(2 * (std::uint64_t{L} + longest));
  const std::int16_t* refData = store->data + store->recDataOffset[best];
  for (std::uint32_t r = 0; r < store->numRecordings; ++r) {
    if (store->recGroup[r] != group) continue;
    const std::int16_t* rec = store->data + store->recDataOffset[r];
    std::uint32_t M = store->recFrames[r], n = 0;
    double score = 0.0;
    // The reference is matched to itself frame by frame without a cost table, which is why the
    // cell limit above leaves it out.
    if (r == best) {
      for (; n < L; ++n) path[2 * n] = path[2 * n + 1] = n;
    } else {
      n = dtwPath(refData, L, rec, M, D, path, &score);
    }
    std::fprintf(stderr, "Aligned %i score=%g\n", static_cast<int>(r), score);
    // The reference frame decides the state and the recording supplies the features: at 10 frames
    // per state, a frame matched to reference frame 23 counts for state 2.
    for (std::uint32_t p = 0; p < n; ++p)
      accumulate(a, c, matrix, path[2 * p] / fps, rec + std::uint64_t{path[2 * p + 1]} * D);
  }
  // Taken only after the appends, which may have moved the pools.
  float* means = store->means + store->meanOffset[group];
  float* vars = store->variances + store->varOffset[group];
  for (std::uint32_t e = 0; e < S; ++e) {
    double n = a.count[e];
    for (std::uint32_t d = 0; d < D; ++d) {
      std::uint64_t at = std::uint64_t{e} * D + d;
      double mean = n > 0 ? a.sum[at] / n : 0.0;
      means[at] = static_cast<float>(mean);
      vars[at] = static_cast<float>(n > 0 ? a.sumsq[at] * kVarianceCorrection / n - mean * mean : 0.0);
    }
  }
  if (matrix && a.total > 0) {
    float* tm = store->transMeans + store->transMeanOffset[group];
    float* cov = store->transInvCov + store->transCovOffset[group];
    // The sums become means first, since the covariance below is the mean outer product minus the
    // product of these means.
    for (std::uint32_t p = 0; p < K; ++p) a.tsum[p] /= a.total;
    for (std::uint32_t p = 0; p < K; ++p)
      for (std::uint32_t q = 0; q < K; ++q)
        a.outer[std::uint64_t{p} * K + q] = a.outer[std::uint64_t{p} * K + q] / a.total - a.tsum[p] * a.tsum[q];
    for (std::uint32_t p = 0; p < K; ++p) tm[p] = static_cast<float>(a.tsum[p]);
    // A singular covariance ends the training with the covariance itself kept.
    invert(a.outer, K);
    for (std::uint64_t p = 0; p < std::uint64_t{K} * K; ++p) cov[p] = static_cast<float>(a.outer[p]);
  }
  DBFree(path);
  for (double* p : {a.sum, a.sumsq, a.count, a.tsum, a.outer}) DBFree(p);
  DBFree(a.y);
  DBFree(a.x);
  return 1;
}

// Input frame t stands for time t + offset, and segEnd is exclusive, unlike a recording's end. The
// result is the average distance of the frames in the segments from the group's transformed mean,
// scaled to an integer. It is 0 on refusal and also when no frame was scored.
std::uint32_t scoreFramesGaussian(std::uint32_t frameCount, const std::int16_t* const* frames, std::int32_t offset,
                                  std::uint32_t segmentCount, const std::int32_t* segStart, const std::int32_t* segEnd,
                                  std::uint32_t group, const dtwsv_dtwv0* store) {
  if (!store || !frames || (segmentCount && (!segStart || !segEnd))) return 0;
  const dtwsv_dtwc7* c = store->constants;
  if (!transformUsable(c) || group >= store->numGroups || !store->statesPerGroup || !store->transMeanOffset ||
      !store->transCovOffset || store->statesPerGroup[group] == 0)
    return 0;
  std::uint32_t K = c->outDim;
  std::int32_t tmAt = store->transMeanOffset[group], covAt = store->transCovOffset[group];
  // An offset of -1, left where a group has no transform statistics, fails here.
  if (!inPool(tmAt, K, store->transMeanCount) || !inPool(covAt, std::uint64_t{K} * K, store->transCovCount)) return 0;
  const float* tm = store->transMeans + tmAt;
  const float* inv = store->transInvCov + covAt;
  float* x = DBAllocArray<float>(c->extDim);
  float* y = DBAllocArray<float>(K);
  double total = 0.0;
  std::uint64_t scored = 0;
  for (std::uint32_t s = 0; s < segmentCount; ++s) {
    // Only frames inside the input can be scored, so the loop runs over those alone.
    std::int64_t lo = std::max<std::int64_t>(std::int64_t{segStart[s]} - offset, 0);
    // With offset 100, 20 input frames and a segment from 90 to 130, the times relative to the
    // input are -10 to 30 and frames 0 to 19 are scored.
    std::int64_t hi = std::min<std::int64_t>(std::int64_t{segEnd[s]} - offset, frameCount);
    for (std::int64_t t = lo; t < hi; ++t) {
      // A NULL frame is left out of both the sum and the count, so it does not pull the average
      // down.
      if (!frames[t]) continue;
      transformWith(frames[t], y, c, x);
      for (std::uint32_t p = 0; p < K; ++p) y[p] -= tm[p];
      // The quadratic form of the centred frame with the stored matrix, divided by K below so that
      // the output dimension does not set the scale.
      double q = 0.0;
      for (std::uint32_t p = 0; p < K; ++p)
        for (std::uint32_t r = 0; r < K; ++r) q += double{y[p]} * inv[std::uint64_t{p} * K + r] * y[r];
      total += q / K;
      ++scored;
    }
  }
  DBFree(x);
  DBFree(y);
  if (scored == 0) return 0;
  // An average of 2.0 gives 819200000. Averages above about 10.4 no longer fit 32 bits and are
  // left to satRound.
  return satRound<std::uint32_t>(total / static_cast<double>(scored) * 100000.0 * 4096.0);
}

// Validates the constants and allocates scratch on each call; the frame loops in this code do both
// once and call transformWith directly.
int transformFeatures(const std::int16_t* features, float* out, const dtwsv_dtwc7* constants) {
  if (!features || !out || !transformUsable(constants)) return 0;
  float* x = DBAllocArray<float>(constants->extDim);
  transformWith(features, out, constants, x);
  DBFree(x);
  return 1;
}

// Builds one model per trained state, numbered group by group in the order in which
// diagGaussScoreFrame writes its scores, followed by three fixed extra models. The result is a new
// record that the caller owns.
nn_descript3* createGarbageNames(const dtwsv_dtwv0* store) {
  if (!store || (store->numGroups && !store->statesPerGroup)) return nullptr;
  std::uint32_t T = 0;
  for (std::uint32_t g = 0; g < store->numGroups; ++g) T += store->statesPerGroup[g];
  // Model numbers and counts are 16-bit, and the three extras need room as well.
  if (T + 3 > 65535) return nullptr;
  static constexpr const char* kExtraPhones[3] = {"*garbage", "*any", "*nota"};
  static constexpr const char* kExtraModels[3] = {".garbage", ".any", ".nota"};
  static constexpr std::uint16_t kExtraMaxDur[3] = {1000, 100, 1000};
  std::uint32_t n = T + 3;
  // "~255:65535" is the longest state name: 11 bytes with its terminator.
  std::uint64_t poolRoom = std::uint64_t{T} * 12 + 32;
  nn_descript3* names = DBNew<nn_descript3>();
  names->nPhones = names->nModels = static_cast<std::uint16_t>(n);
  names->nBase = static_cast<std::uint16_t>(T);
  names->nExtra = 3;
  names->phones = DBAllocArray<nn_triphone>(n);
  names->modelNameOffsets = DBAllocArray<std::uint32_t>(n);
  // The three extra names take 20 bytes with their terminators in either pool, within the 32 added
  // to the room for the states.
  char* units = DBAllocArray<char>(poolRoom);
  char* models = DBAllocArray<char>(poolRoom);
  std::uint32_t unitAt = 0, modelAt = 0;
  // A state may last 1.4 times its trained length: 10 frames per state allow 14.
  std::uint16_t stateMax = satRound<std::uint16_t>(1.4 * store->framesPerState);
  // Appends both names to the scratch pools. Offsets are noted before the positions advance, so
  // they name the start of each string.
  auto add = [&](std::uint32_t m, const char* phone, const char* model, std::uint16_t maxDur) {
    nn_triphone& p = names->phones[m];
    p.midModel = static_cast<std::uint16_t>(m);
    p.minDur = 1;
    p.maxDur = maxDur;
    p.nameOffset = unitAt;
    names->modelNameOffsets[m] = modelAt;
    std::size_t pl = std::strlen(phone) + 1, ml = std::strlen(model) + 1;
    std::memcpy(units + unitAt, phone, pl);
    std::memcpy(models + modelAt, model, ml);
    unitAt += static_cast<std::uint32_t>(pl);
    modelAt += static_cast<std::uint32_t>(ml);
  };
  std::uint32_t m = 0;
  for (std::uint32_t g = 0; g < store->numGroups; ++g) {
    for (std::uint32_t e = 0; e < store->statesPerGroup[g]; ++e, ++m) {
      char phone[16], model[16];
      std::snprintf(phone, sizeof phone, "~%u:%u", g, e);
      std::snprintf(model, sizeof model, ".%u:%u", g, e);
      add(m, phone, model, stateMax);
    }
  }
  for (int x = 0; x < 3; ++x) add(T + x, kExtraPhones[x], kExtraModels[x], kExtraMaxDur[x]);
  names->unitPoolSize = unitAt;
  names->modelPoolSize = modelAt;
  // Copies cut to the bytes really used replace the generously sized scratch pools.
  names->unitPool = DBDupArray(units, unitAt);
  names->modelPool = DBDupArray(models, modelAt);
  DBFree(units);
  DBFree(models);
  return names;
}

double zeroScore() { return 0.0; }

// Hands out a string literal, which the caller must not free.
int getUnknownName(const char** out) {
  if (out) *out = "unknown";
  return 0;
}

}  // namespace kvr
