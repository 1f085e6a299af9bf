/*
 * Converts, compares, joins and prunes two-layer networks whose weights lie in one array: hidden
 * rows first, nIn wide, then output rows, nHid wide, then any trailing bytes. The scales follow
 * the same order, hidden units before outputs. Each public function first puts its networks
 * through usable, and the helpers then index the arrays without further checks. Joining and
 * pruning get a zeroed result from allocNet and fill it block by block, while comparison works on
 * temporary float copies from Nnet_toFloat. Inputs are never modified.
 */
#include "acoustic/nnet_convert.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "acoustic/names.h"
#include "acoustic/nnet.h"
#include "core/heap.h"
#include "core/objects.h"
#include "core/registry.h"
#include "speaker/base/speaker_free.h"

namespace kvr {

namespace {

// The 8-bit and the 16-bit network differ only in their weight type and the
// name of their weight count; everything below works on both.
void setWeightCount(nn_cnnC& n, std::uint32_t c) { n.numWeightBytes = c; }
void setWeightCount(nn_innC& n, std::uint32_t c) { n.numWeights = c; }

// Weights the two layers use: (nIn + nOut) x nHid.
template <class Net>
std::uint64_t layerWeights(const Net& n) {
  // Widened before adding and multiplying because three full 16-bit counts give 131070 x 65535 =
  // 8589672450, past 32 bits. With 40 inputs, 100 hidden units and 10 outputs the result is 5000:
  // 4000 hidden weights and 1000 output weights.
  return (std::uint64_t{n.dims[0]} + n.dims[2]) * n.dims[1];
}

bool usable(const nn_cnnC* net) { return Nnet_validate(net, nullptr) == 0; }

// The 16-bit variant has no scorer here: it is usable when its arrays hold
// what its counts and layers need.
bool usable(const nn_innC* net) {
  if (!net) return false;
  const std::uint32_t units = std::uint32_t{net->dims[1]} + net->dims[2];
  // A null array is accepted only where its count calls for no elements. Surplus scales and
  // weights are accepted too; pruneCategories copies only what the layers use.
  return (net->tableLength == 0 || (net->sigmoidTable && net->logSigmoidTable)) && net->numScales >= units &&
         (units == 0 || net->scales) && net->numWeights >= layerWeights(*net) &&
         (layerWeights(*net) == 0 || net->weights);
}

// n elements from src to dst; nothing (and no pointer touched) when n is 0.
template <class T>
void copyN(T* dst, const T* src, std::uint64_t n) {
  // memcpy must not be given null pointers even for zero bytes, and empty layers may have null
  // arrays. n counts elements, not bytes.
  if (n) std::memcpy(dst, src, n * sizeof(T));
}

// A new network with zeroed arrays of the sizes given; NULL when a count does
// not fit its field.
template <class Net>
Net* allocNet(std::uint64_t nIn, std::uint64_t nHid, std::uint64_t nOut, std::uint16_t tableLength,
              std::uint64_t weights) {
  // The sizes arrive in 64 bits so that sums reach this test unwrapped. nHid + nOut has its own
  // limit because numScales holds it: 40000 + 30000 is refused although each count fits. Testing
  // before allocating leaves nothing to free on refusal.
  if (nIn > 0xFFFF || nHid > 0xFFFF || nOut > 0xFFFF || nHid + nOut > 0xFFFF || weights > 0xFFFFFFFFu)
    return nullptr;
  using W = std::remove_pointer_t<decltype(Net::weights)>;
  auto* n = DBNew<Net>();
  n->dims[0] = static_cast<std::uint16_t>(nIn);
  n->dims[1] = static_cast<std::uint16_t>(nHid);
  n->dims[2] = static_cast<std::uint16_t>(nOut);
  n->tableLength = tableLength;
  n->numScales = static_cast<std::uint16_t>(nHid + nOut);
  setWeightCount(*n, static_cast<std::uint32_t>(weights));
  if (tableLength) {
    n->sigmoidTable = DBAllocArray<std::int16_t>(tableLength);
    n->logSigmoidTable = DBAllocArray<std::int16_t>(tableLength);
  }
  if (nHid + nOut) n->scales = DBAllocArray<std::int16_t>(nHid + nOut);
  if (weights) n->weights = DBAllocArray<W>(weights);
  return n;
}

void destroyNet(nn_cnnC* n) { cnnC_destroy(n); }
void destroyNet(nn_innC* n) { Obj_delete(nullptr, n); }

template <class Net>
void copyTables(Net* dst, const Net* src) {
  if (!src->tableLength) return;
  copyN(dst->sigmoidTable, src->sigmoidTable, src->tableLength);
  copyN(dst->logSigmoidTable, src->logSigmoidTable, src->tableLength);
}

// Equality is byte for byte. A joined network has a single pair of tables for all its units, so
// concatCnnC needs an exact match.
bool sameTables(const nn_cnnC* a, const nn_cnnC* b) {
  if (a->tableLength != b->tableLength) return false;
  const std::size_t bytes = a->tableLength * sizeof(std::int16_t);
  return std::memcmp(a->sigmoidTable, b->sigmoidTable, bytes) == 0 &&
         std::memcmp(a->logSigmoidTable, b->logSigmoidTable, bytes) == 0;
}

// A deep copy, every array in a block of its own.
nn_cnnC* cloneNet(const nn_cnnC* src) {
  return static_cast<nn_cnnC*>(Obj_clone(nullptr, &typeEntryOf<nn_cnnC>(), src));
}

// With nIn 3 and nHid 2, output row 1 starts at 2 x 3 + 1 x 2 = 8. Row 0 is also the start of the
// whole output block, which share copies in one piece.
const std::int8_t* outputRow(const nn_cnnC* n, std::uint32_t k) {
  return n->weights + std::uint64_t{n->dims[1]} * n->dims[0] + std::uint64_t{k} * n->dims[1];
}

// Row correlation of two float rows: 1.0 when identical, else Pearson.
double rowMatch(std::uint32_t n, const float* a, const float* b) {
  // The exact test comes first because pearsonCorrelation gives 0 for constant rows, so two equal
  // all-zero rows would otherwise count as different. An empty row matches with 1.0.
  for (std::uint32_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return pearsonCorrelation(n, a, b);
  return 1.0;
}

// Largest highest set bit over smallest lowest set bit of the hidden scales,
// each sign-extended to 32 bits; 0 when no scale has a bit set.
std::uint32_t scaleBitRatio(const nn_cnnC* n) {
  // Scales 12 and 40 have lowest bits 4 and 8 and highest bits 8 and 32, so the ratio is 32 / 4 =
  // 8. A negative scale has bit 31 set after sign extension, which makes high 0x80000000.
  std::uint32_t low = 0, high = 0;
  for (std::uint32_t j = 0; j < n->dims[1]; ++j) {
    const auto v = static_cast<std::uint32_t>(static_cast<std::int32_t>(n->scales[j]));
    // Zero has to be skipped: __builtin_clz(0) is undefined, and low == 0 marks that no bit has
    // been found yet.
    if (v == 0) continue;
    const std::uint32_t lowBit = v & (~v + 1u);
    const std::uint32_t highBit = 0x80000000u >> __builtin_clz(v);
    if (low == 0 || lowBit < low) low = lowBit;
    if (highBit > high) high = highBit;
  }
  return low == 0 ? 0 : high / low;
}

// Trailing bytes of the joined network: A's when it has any, else B's.
const nn_cnnC* trailingSource(const nn_cnnC* a, const nn_cnnC* b) {
  if (a->numWeightBytes > layerWeights(*a)) return a;
  if (b->numWeightBytes > layerWeights(*b)) return b;
  return nullptr;
}

// The subtraction cannot wrap for a network picked by trailingSource, which returns one only when
// its count exceeds its layer weights.
std::uint64_t trailingBytes(const nn_cnnC* n) { return n ? n->numWeightBytes - layerWeights(*n) : 0; }

void copyTrailing(nn_cnnC* dst, const nn_cnnC* src) {
  if (!src) return;
  // Each side uses its own layer size as offset, since the joined layers are larger than the
  // source's. dst must have been allocated with trailingBytes(src) extra bytes.
  copyN(dst->weights + layerWeights(*dst), src->weights + layerWeights(*src), trailingBytes(src));
}

// With nIn 3, hA 2, hB 1 and one output each, the result has 3 hidden rows of 3 and 2 output rows
// of 3, 15 weights in all. A's output row becomes (a0, a1, 0) and B's (0, 0, b0), so neither
// side's units reach the other's outputs.
nn_cnnC* stack(const nn_cnnC* a, const nn_cnnC* b) {
  const std::uint32_t nIn = a->dims[0], hA = a->dims[1], hB = b->dims[1], oA = a->dims[2], oB = b->dims[2];
  const std::uint64_t nHid = std::uint64_t{hA} + hB, nOut = std::uint64_t{oA} + oB;
  const nn_cnnC* tail = trailingSource(a, b);
  nn_cnnC* n = allocNet<nn_cnnC>(nIn, nHid, nOut, a->tableLength, (nIn + nOut) * nHid + trailingBytes(tail));
  if (!n) return nullptr;
  copyTables(n, a);
  copyN(n->weights, a->weights, std::uint64_t{hA} * nIn);
  copyN(n->weights + std::uint64_t{hA} * nIn, b->weights, std::uint64_t{hB} * nIn);
  // Output rows nHid wide: A's weights over A's hidden units, B's over B's,
  // zeros elsewhere (the allocation is zeroed).
  std::int8_t* out = n->weights + nHid * nIn;
  for (std::uint32_t k = 0; k < oA; ++k) copyN(out + k * nHid, outputRow(a, k), hA);
  for (std::uint32_t k = 0; k < oB; ++k) copyN(out + (oA + k) * nHid + hA, outputRow(b, k), hB);
  // Scales go by layer, not by network: both hidden blocks must come before either output block,
  // in the same order as the weight rows.
  std::int16_t* s = n->scales;
  copyN(s, a->scales, hA);
  copyN(s + hA, b->scales, hB);
  copyN(s + nHid, a->scales + hA, oA);
  copyN(s + nHid + oA, b->scales + hB, oB);
  copyTrailing(n, tail);
  return n;
}

// Equal nHid is required: it makes the output rows of both networks equally wide, so they can be
// copied as blocks. The network that does not supply the hidden layer has its output rows read the
// other's units, so its scores carry over only as far as the two hidden layers agree.
nn_cnnC* share(const nn_cnnC* a, const nn_cnnC* b, const nn_cnnC* hiddenFrom) {
  const std::uint32_t nIn = a->dims[0], nHid = a->dims[1], oA = a->dims[2], oB = b->dims[2];
  const std::uint64_t nOut = std::uint64_t{oA} + oB;
  const nn_cnnC* tail = trailingSource(a, b);
  nn_cnnC* n = allocNet<nn_cnnC>(nIn, nHid, nOut, a->tableLength, (nIn + nOut) * nHid + trailingBytes(tail));
  if (!n) return nullptr;
  copyTables(n, a);
  copyN(n->weights, hiddenFrom->weights, std::uint64_t{nHid} * nIn);
  std::int8_t* out = n->weights + std::uint64_t{nHid} * nIn;
  copyN(out, outputRow(a, 0), std::uint64_t{oA} * nHid);
  copyN(out + std::uint64_t{oA} * nHid, outputRow(b, 0), std::uint64_t{oB} * nHid);
  copyN(n->scales, hiddenFrom->scales, nHid);
  copyN(n->scales + nHid, a->scales + nHid, oA);
  copyN(n->scales + nHid + oA, b->scales + nHid, oB);
  copyTrailing(n, tail);
  return n;
}

// The first base model of `names` whose name is `name`, or -1.
std::int32_t baseModelNamed(const nn_descript3* names, const char* name) {
  // A null name matches nothing, and unnamed entries are passed over.
  for (std::uint32_t j = 0; name && j < names->nBase; ++j) {
    const char* other = Descript3_modelName(names, j);
    if (other && std::strcmp(other, name) == 0) return static_cast<std::int32_t>(j);
  }
  return -1;
}

template <class Net>
Net* pruneCategories(const Net* net, const nn_descript3* names, const nn_descript3* pruned) {
  // The output count must equal names->nBase because an index found in names is used directly as
  // an output row number below.
  if (!usable(net) || !names || !pruned || net->dims[2] != names->nBase) return nullptr;
  const std::uint32_t nIn = net->dims[0], nHid = net->dims[1], nOut = pruned->nBase;
  Net* n = allocNet<Net>(nIn, nHid, nOut, net->tableLength, std::uint64_t{nHid} * (nIn + nOut));
  if (!n) return nullptr;
  copyTables(n, net);
  copyN(n->scales, net->scales, nHid);
  const std::uint64_t hiddenWeights = std::uint64_t{nHid} * nIn;
  copyN(n->weights, net->weights, hiddenWeights);
  for (std::uint32_t i = 0; i < nOut; ++i) {
    const std::int32_t j = baseModelNamed(names, Descript3_modelName(pruned, i));
    // One missing name abandons the whole result, so the partly filled network is released here.
    if (j < 0) {
      std::fputs("Category not found\n", stderr);
      destroyNet(n);
      return nullptr;
    }
    copyN(n->weights + hiddenWeights + std::uint64_t{i} * nHid,
          net->weights + hiddenWeights + static_cast<std::uint64_t>(j) * nHid, nHid);
    // The scale must move with its row, as a stored weight has its value only together with its
    // unit's scale. If names holds a, b, c and pruned holds c, a, the outputs come from rows 2 and
    // 0.
    n->scales[nHid + i] = net->scales[nHid + j];
  }
  return n;
}

}  // namespace

nn_nnC* Nnet_toFloat(const nn_cnnC* net) {
  if (!usable(net)) return nullptr;
  const std::uint32_t nIn = net->dims[0], nHid = net->dims[1], nOut = net->dims[2];
  auto* f = DBNew<nn_nnC>();
  f->dims[0] = net->dims[0];
  f->dims[1] = net->dims[1];
  f->dims[2] = net->dims[2];
  f->nnFlag = 0;
  f->numWeights = net->numWeightBytes;
  // The count includes trailing entries; convertRows does not write them, so they keep the zeros
  // of the allocation.
  if (f->numWeights) f->weights = DBAllocArray<float>(f->numWeights);
  // w x s fits in 23 bits and 1/65536 is a power of two: every value is exact.
  auto convertRows = [&](std::uint64_t first, std::uint32_t rows, std::uint32_t width, const std::int16_t* scales) {
    for (std::uint32_t u = 0; u < rows; ++u)
      for (std::uint32_t i = 0; i < width; ++i) {
        const std::uint64_t at = first + std::uint64_t{u} * width + i;
        // Weight 64 with scale 512 gives 32768 / 65536 = 0.5.
        f->weights[at] = static_cast<float>(std::int32_t{net->weights[at]} * scales[u]) * 1.5258789e-5f;
      }
  };
  convertRows(0, nHid, nIn, net->scales);
  convertRows(std::uint64_t{nHid} * nIn, nOut, nHid, net->scales + nHid);
  return f;
}

// One pass gathers raw sums. For (1, 2, 3) and (2, 4, 6), va is 3 x 14 - 36 = 6, vb is 3 x 56 -
// 144 = 24 and the numerator is 3 x 28 - 72 = 12, which gives 1.
double pearsonCorrelation(std::uint32_t n, const float* a, const float* b) {
  if (n < 1 || !a || !b) return 0.0;
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const double x = a[i], y = b[i];
    sa += x;
    sb += y;
    saa += x * x;
    sbb += y * y;
    sab += x * y;
  }
  if (saa == 0.0 || sbb == 0.0) return 0.0;
  const double va = n * saa - sa * sa, vb = n * sbb - sb * sb;
  // The negated form also catches NaN and a variance that rounding has pushed below zero, before
  // the square roots.
  if (!(va > 0.0) || !(vb > 0.0)) return 0.0;  // a constant array: no correlation to speak of
  return (n * sab - sa * sb) / std::sqrt(va) / std::sqrt(vb);
}

int Nnet_compare(const nn_cnnC* a, const nn_cnnC* b, std::uint32_t* flag, float* rowCorrelation,
                 float* leadCorrelation) {
  // Outputs are set before any check, so every early return leaves them defined.
  if (flag) *flag = 2;
  if (rowCorrelation) *rowCorrelation = 0.0f;
  if (leadCorrelation) *leadCorrelation = 0.0f;
  if (!usable(a) || !usable(b)) return kNnetDifferentModel;
  if (!sameTables(a, b) || a->dims[0] != b->dims[0]) return kNnetDifferentModel;
  if (a->dims[1] != b->dims[1]) return kNnetDifferentWeights;

  nn_nnC* fa = Nnet_toFloat(a);
  nn_nnC* fb = Nnet_toFloat(b);
  const std::uint32_t nIn = a->dims[0], nHid = a->dims[1];
  // Asking for leadCorrelation changes what the row test covers. With nIn 3 a single weight per
  // row remains, and its correlation is 1.0 if equal and 0 otherwise.
  const std::uint32_t skip = leadCorrelation && nIn >= 3 ? 2 : 0;
  double rows = 1.0;
  for (std::uint32_t j = 0; j < nHid; ++j) {
    const std::uint64_t at = std::uint64_t{j} * nIn + skip;
    const double c = rowMatch(nIn - skip, fa->weights + at, fb->weights + at);
    if (c < rows) rows = c;
  }
  double lead = 1.0;
  // Two points alone correlate at 1, -1 or 0 whatever their size, so the leading pairs are judged
  // together over all rows.
  if (skip) {
    // The first two weights of every row, gathered into one vector per net.
    auto* la = DBAllocArray<float>(2 * std::uint64_t{nHid} + 1);
    auto* lb = DBAllocArray<float>(2 * std::uint64_t{nHid} + 1);
    for (std::uint32_t j = 0; j < nHid; ++j)
      for (std::uint32_t i = 0; i < 2; ++i) {
        la[2 * j + i] = fa->weights[std::uint64_t{j} * nIn + i];
        lb[2 * j + i] = fb->weights[std::uint64_t{j} * nIn + i];
      }
    lead = rowMatch(2 * nHid, la, lb);
    DBFree(la);
    DBFree(lb);
  }
  nnC_destroy(fa);
  nnC_destroy(fb);
  if (rowCorrelation) *rowCorrelation = static_cast<float>(rows);
  if (leadCorrelation) *leadCorrelation = static_cast<float>(lead);
  // Exactly 0.99 still counts as different. The correlations are already stored, so the caller can
  // read them with this result too.
  if (rows <= 0.99 || lead <= 0.99) return kNnetDifferentWeights;
  if (flag) *flag = scaleBitRatio(b) > scaleBitRatio(a) ? 1 : 0;
  return kNnetEquivalent;
}

nn_cnnC* concatCnnC(const nn_cnnC* a, const nn_cnnC* b, std::uint32_t mode) {
  if (mode > kConcatStack || (!a && !b)) return nullptr;
  if ((a && !usable(a)) || (b && !usable(b))) return nullptr;
  // Past this line both networks are present, so the code below may dereference either.
  if (!a || !b) return mode == kConcatStack ? nullptr : cloneNet(a ? a : b);
  if (a->dims[0] != b->dims[0] || !sameTables(a, b)) return nullptr;
  // Stacking is decided before the hidden counts are compared, because only sharing needs them
  // equal.
  if (mode == kConcatStack) return stack(a, b);
  if (a->dims[1] != b->dims[1]) return nullptr;
  return share(a, b, mode == kConcatShareHiddenA ? a : b);
}

nn_cnnC* pruneCnnCategories(const nn_cnnC* net, const nn_descript3* names, const nn_descript3* pruned) {
  return pruneCategories(net, names, pruned);
}

nn_innC* pruneInnCategories(const nn_innC* net, const nn_descript3* names, const nn_descript3* pruned) {
  return pruneCategories(net, names, pruned);
}

}  // namespace kvr
