/*
 * Adapts a network to one subject by training a copy of it on labelled recordings and installing
 * the result in that subject. The phases run in a fixed order and pass their results on through
 * one Adaptation object: masks, frame counts, class list, row regions, sampled rows, training,
 * installation. Each phase returns false to stop the chain. The subject's mask and ignored
 * categories are replaced in the first phase, its networks only in the last, so a failure in
 * between leaves the old networks in place. Anti mode trains on the subject's own frames;
 * speaker-specific mode sets them against the other subjects' frames in a doubled range of class
 * numbers.
 */
#include "speaker/adapt.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "acoustic/names.h"
#include "acoustic/nnet.h"
#include "acoustic/nnet_convert.h"
#include "core/fixed.h"
#include "core/heap.h"
#include "core/heaparray.h"
#include "core/owned.h"
#include "platform/platform.h"
#include "speaker/base/random.h"
#include "speaker/base/speaker_free.h"
#include "speaker/base/speaker_log.h"
#include "speaker/features.h"
#include "speaker/mlp_fixed.h"
#include "speaker/netconvert.h"

namespace kvr {
namespace {

// Sampling divides by this scale, so a draw of 2^30 - 1 gives exactly 1.0. The noise uses
// kDrawUnit instead, where the same draw stays just below 1.
constexpr double kDrawScale = 1073741823.0;  // 2^30 - 1: a draw as a fraction of 1
constexpr double kDrawUnit = 1.0 / 1073741824.0;  // 2^-30

const char* const kDefaultIgnore = ".pau .garbage .any .nota";
const char* const kIgnorePause = ".pau";
const char* const kIgnoreRta =
    ".pau M m m-j M: m: n n-j n: n[ ng ng: nj nj: Nq nr nr: ? ?: b b-j b: b_c c c' c-h d d-j d: d_c dr dr: g g-j "
    "g: g_c J K k k' k-h k-j K: k: k_c k_h p p' p-h p-j p: p_c p_h t t' t-h t-j t: t_c t_h tq tq: tr tr:";

// The blank-separated names of the units to ignore, for a text or its alias.
std::string_view ignoreList(const char* text) {
  // A null text picks the default list. A text that matches no alias exactly is itself taken as
  // the list, so callers can pass their own unit names.
  if (!text) text = kDefaultIgnore;
  else if (std::strcmp(text, "IGNORE_PAUSE") == 0) text = kIgnorePause;
  else if (std::strcmp(text, "IGNORE_SV_DEFAULT") == 0) text = kIgnoreSvDefault;
  else if (std::strcmp(text, "IGNORE_RTA_DEFAULT") == 0) text = kIgnoreRta;
  return text;
}

// Whether `name` is one of the list's names (runs of blanks separate them).
bool onList(std::string_view list, std::string_view name) {
  for (std::size_t at = 0; at < list.size();) {
    // At the last name find() gives npos, which min() cuts to the list's size. For ".pau .any" (9
    // characters) the pieces are 0 to 4 and 5 to 9, then at becomes 10 and the loop ends. Two
    // blanks in a row give end == at, which the next line skips.
    const std::size_t end = std::min(list.find(' ', at), list.size());
    if (end > at && list.substr(at, end - at) == name) return true;
    at = end + 1;
  }
  return false;
}

// Flags the categories (below nOut) of every unit named on the list.
void flagIgnored(const nn_descript3* names, std::string_view list, std::uint8_t* ignored, std::uint32_t nOut) {
  // An id is first resolved through the descriptor. Results at or above nOut are dropped, because
  // ignored has just nOut entries.
  auto flag = [&](std::uint16_t id) {
    const std::uint16_t m = resolveModel(id, names);
    if (m < nOut) ignored[m] = 1;
  };
  for (std::uint32_t u = 0; names->phones && u < names->nPhones; ++u) {
    const nn_triphone& t = names->phones[u];
    const char* name = Descript3_unitName(names, t.nameOffset);
    if (!name || !onList(list, name)) continue;
    // One named unit can cover many categories: its left and right context models, its middle
    // model and, when it has positions, its whole table. Null tables are passed over.
    for (std::uint32_t j = 0; t.leftModels && j < t.nLeft; ++j) flag(t.leftModels[j]);
    for (std::uint32_t j = 0; t.rightModels && j < t.nRight; ++j) flag(t.rightModels[j]);
    if (t.midModel < names->nBase) flag(t.midModel);
    if (t.nPositions != 0)
      for (std::uint32_t j = 0; t.table && j < t.tableLen; ++j) flag(t.table[j]);
  }
}

std::uint16_t anyCategory(const nn_descript3* names) {
  // The first model called ".any" wins. Without one the result is kNoAntiClass, which listClasses
  // takes to mean that no anti data is required.
  for (std::uint32_t m = 0; m < names->nModels; ++m) {
    const char* n = Descript3_modelName(names, m);
    if (n && std::strcmp(n, ".any") == 0) return static_cast<std::uint16_t>(m);
  }
  return kNoAntiClass;
}

// Whole frames of a recording (featDim + 1 values each).
std::uint32_t framesOf(const speaker_speakerVecShort1& r, std::uint32_t stride) {
  // The integer division drops an incomplete last frame: 100 values with a stride of 40 give 2
  // frames.
  return r.values ? r.numValues / stride : 0;
}

// The result is the position k that also indexes the counts, quotas, cursors and region starts, so
// these arrays must keep the order of the class list.
std::int32_t classIndex(const std::uint16_t* classes, std::uint32_t n, std::uint32_t c) {
  for (std::uint32_t k = 0; k < n; ++k)
    if (classes[k] == c) return static_cast<std::int32_t>(k);
  return -1;
}

// Clears the weights that lead from masked inputs to every hidden unit, so the installed network
// disregards whatever those dimensions hold. The weights are stored as one row of nIn values per
// hidden unit. The bound i + 1 < nIn leaves the last input's weights alone, even if the mask is
// longer. A null network, as the ubm is in anti mode, is passed over.
void zeroMaskedInputs(nn_cnnC* n, const speaker_spkrSubject2& s) {
  if (!n || !s.featMask) return;
  const std::uint32_t nIn = n->dims[0], nHid = n->dims[1];
  for (std::uint32_t h = 0; h < nHid; ++h)
    for (std::uint32_t i = 0; i + 1 < nIn && i < s.featMaskLen; ++i)
      if (s.featMask[i] == 0) n->weights[std::size_t{h} * nIn + i] = 0;
}

}  // namespace

// Copies a random share of one subject's frames into the row regions of their classes, and
// advances quota, framesLeft and cursor so that the next subject's call carries on from there.
// With quota 2 and 5 frames left the first frame's chance is 2/5, then 1/4 if it was taken or 2/4
// if not. Once the quota reaches the frames left, the chance is 1 or more and the rest are taken.
// Quota still unused at the end is left for collectSamples to fill.
int addTrainingSamples(const speaker_spkrSubject2* subjects, std::uint16_t subjectIdx, std::uint16_t antiClass,
                       std::uint32_t labelOffset, const std::uint8_t* ignored, std::uint16_t featDim,
                       std::uint32_t stride, std::uint32_t total, std::uint32_t numClasses,
                       const std::uint16_t* classes, std::uint32_t* quota, float* framesLeft, std::uint32_t* cursor,
                       float* const* rows, std::uint16_t* labels, const nn_cnnC* net, srandom_srandom* gen) {
  const std::uint32_t nOut = net->dims[2];
  const speaker_spkrSubject2& s = subjects[subjectIdx];
  for (std::uint32_t r = 0; s.recordings && r < s.numFiles; ++r) {
    const speaker_speakerVecShort1& rec = s.recordings[r];
    const std::uint32_t n = framesOf(rec, stride);
    for (std::uint32_t f = 0; f < n; ++f) {
      const std::int16_t* frame = rec.values + std::size_t{f} * stride;
      const std::uint16_t t = static_cast<std::uint16_t>(frame[0]);
      // The anti class is tested first, since countFrames may have flagged its category as
      // ignored. The bound on t protects the index, and larger categories go on to the error
      // below.
      if (t != antiClass && t < nOut && ignored[t]) continue;
      // The offset separates the other subjects' classes from the subject's own: with 50 outputs,
      // category 7 becomes class 57. The anti class is never shifted.
      const std::uint32_t cls = t == antiClass ? antiClass : t + labelOffset;
      if (cls != antiClass && t >= nOut) return logFail("Error: adding category %d >= max %d\n", t, nOut);
      const std::int32_t k = classIndex(classes, numClasses, cls);
      if (k < 0)
        return logFail("Error: classIdx %d >= numClass %d, antiCategory=%i\n", 65535, numClasses, antiClass);
      // Selection sampling: take the frame with probability quota / frames left.
      const double p = framesLeft[k];
      const double q = quota[k];
      // The count drops and a number is drawn before the quota is looked at, so a frame that gets
      // this far uses exactly one draw whether it is taken or not.
      framesLeft[k] -= 1.0f;
      const double r01 = srandom_next(gen) / kDrawScale;
      const double chance = p > 0.0 ? q / p : 0.0;
      // The test for a zero quota is needed on its own: a draw of 0 is not above a chance of 0,
      // and taking that frame would wrap the unsigned quota.
      if (quota[k] == 0 || r01 > chance) continue;
      if (cursor[k] >= total) continue;  // the regions are full; only a miscount could get here
      float* out = rows[cursor[k]];
      // The first value of a frame is its category, so features start at 1. They are scaled down
      // here, and train multiplies by the same factor again.
      for (std::uint32_t d = 0; d < featDim; ++d) out[d] = frame[1 + d] / kTrainFeatureScale;
      labels[cursor[k]] = static_cast<std::uint16_t>(cls);
      --quota[k];
      ++cursor[k];
    }
  }
  return 1;
}

namespace {

// One adaptation as its phases go: what the checks found, then what each
// phase makes for the next; every temporary is freed on every way out.
struct Adaptation {
  // Members are initialised in the order of their declaration, and those from featDim on read
  // speaker, net and o. These must therefore stay declared first, and net must be non-null and
  // validated before construction. The options and the subject are held by reference and must
  // outlive this object.
  Adaptation(speaker_speaker6* s, std::uint16_t i, const nn_descript3* n, const nn_cnnC* network,
             const AdaptOptions& options)
      : speaker(s), idx(i), names(n), net(network), o(options), subject(s->subjects[i]) {}

  speaker_speaker6* speaker;
  std::uint16_t idx;  // the subject's position
  const nn_descript3* names;
  const nn_cnnC* net;
  const AdaptOptions& o;
  speaker_spkrSubject2& subject;
  std::uint16_t featDim = speaker->featDim;
  std::uint32_t stride = std::uint32_t{featDim} + 1;
  std::uint32_t nOut = net->dims[2];
  bool floatTrain = (o.flags & (kAdaptAntiFloat | kAdaptSpeakerFloat)) != 0;
  // Without either anti flag the run is speaker-specific, which needs other subjects and a doubled
  // network.
  bool antiMode = (o.flags & (kAdaptAnti | kAdaptAntiFloat)) != 0;
  std::uint16_t anti = (o.flags & kAdaptAnyClass) ? anyCategory(names) : kNoAntiClass;
  // In speaker-specific mode the subject's classes are 0 to nOut - 1 and the others' are nOut to 2
  // * nOut - 1.
  std::uint32_t range = antiMode ? nOut : 2 * nOut;  // class numbers
  HeapArray<std::uint16_t> others;                  // the other subjects' positions (speaker-specific mode)

  // setMasks, countFrames
  Owned<std::uint8_t[]> present;  // [range] classes with frames
  // Filled from the ignore list by setMasks, then extended with the rare categories by
  // countFrames. It is indexed by plain category, never by a shifted class number.
  Owned<std::uint8_t[]> ignored;  // [nOut]
  Owned<float[]> counts;          // [range]
  // listClasses
  HeapArray<std::uint16_t> classes;
  // Runs parallel to classes: entry k counts the frames of classes[k].
  HeapArray<std::uint32_t> classCounts;
  // planRegions
  Owned<std::uint32_t[]> quota, cursor, regionStart;
  Owned<float[]> framesLeft;
  std::uint32_t total = 0;
  // collectSamples
  Owned<float[]> block;
  // The rows point into block, so shuffling moves pointers and not features.
  Owned<float*[]> rows;
  Owned<std::uint16_t[]> labels;
  // train
  Owned<TrainingSet, TrainingSet_destroy> set;
  Owned<nn_cnnC, cnnC_destroy> fixedNet;

  std::uint32_t numClasses() const { return static_cast<std::uint32_t>(classes.size()); }
};

// The subject's feature mask and ignored categories for this mode.
bool setMasks(Adaptation& a) {
  speaker_spkrSubject2& subject = a.subject;
  const std::uint16_t featDim = a.featDim;
  // The upper half of the class numbers is filled from other subjects, so one subject alone cannot
  // be trained this way.
  if (!a.antiMode && a.speaker->numSubjects < 2)
    return logFail("Error: can't do speaker-specific training with %d subjects\n", a.speaker->numSubjects);
  DBFreeAndNull(subject.featMask);
  subject.featMaskLen = 0;
  if (a.antiMode) {
    a.present = ownArray<std::uint8_t>(a.nOut);
    // In anti mode a missing mask stays null, and then no dimension is masked.
    if (a.o.featMask) {
      subject.featMask = DBDupArray(a.o.featMask, featDim);
      subject.featMaskLen = featDim;
    }
  } else {
    a.present = ownArray<std::uint8_t>(std::uint64_t{2} * a.nOut);
    for (std::uint16_t i = 0; i < a.speaker->numSubjects; ++i)
      if (i != a.idx) a.others.push(i);
    subject.featMaskLen = featDim;
    if (a.o.featMask) {
      subject.featMask = DBDupArray(a.o.featMask, featDim);
    } else {
      subject.featMask = DBAllocArray<std::uint8_t>(featDim);
      // The default mask sets 1 from dimension 2 on, so the first two are not marked as used.
      for (std::uint32_t d = 2; d < featDim; ++d) subject.featMask[d] = 1;
    }
  }

  a.ignored = ownArray<std::uint8_t>(a.nOut);
  DBFreeAndNull(subject.ignoredCats);
  subject.numIgnoredCats = 0;
  flagIgnored(a.names, ignoreList(a.o.ignore), a.ignored.get(), a.nOut);
  std::uint32_t numIgnored = 0;
  // Flags are 0 or 1, so their sum is the length of the list to allocate. The list is stored
  // before countFrames flags the rare categories, so the subject remembers just the ones named by
  // the ignore text.
  for (std::uint32_t c = 0; c < a.nOut; ++c) numIgnored += a.ignored[c];
  if (numIgnored) {
    subject.ignoredCats = DBAllocArray<std::uint16_t>(numIgnored);
    for (std::uint32_t c = 0; c < a.nOut; ++c)
      if (a.ignored[c]) subject.ignoredCats[subject.numIgnoredCats++] = static_cast<std::uint16_t>(c);
  }
  return true;
}

// Frame counts over every subject; categories too rare sit this training out.
bool countFrames(Adaptation& a) {
  const std::uint32_t nOut = a.nOut;
  a.counts = ownArray<float>(a.range);
  for (std::uint16_t i = 0; i < a.speaker->numSubjects; ++i) {
    const speaker_spkrSubject2& s = a.speaker->subjects[i];
    // Anti mode counts all subjects in one range. Otherwise the others' frames are counted nOut
    // higher, to be compared separately below.
    const std::uint32_t offset = (a.antiMode || i == a.idx) ? 0 : nOut;
    for (std::uint32_t r = 0; s.recordings && r < s.numFiles; ++r) {
      const std::uint32_t n = framesOf(s.recordings[r], a.stride);
      for (std::uint32_t f = 0; f < n; ++f) {
        const std::uint16_t x = static_cast<std::uint16_t>(s.recordings[r].values[std::size_t{f} * a.stride]);
        // Anti frames are not counted, so their category stays at 0 and ends up flagged as rare.
        // Loops that handle the anti class therefore compare with it before they look at ignored.
        if (x == a.anti) continue;
        if (x >= nOut) return logFail("Error1: category %u in data file >= max %d\n", x + offset, a.range);
        a.counts[x + offset] += 1.0f;
      }
    }
  }
  for (std::uint32_t x = 0; x < nOut; ++x) {
    // The limit itself is too few: with minFrames 10, a category of 10 frames is dropped and one
    // of 11 stays.
    if (satTrunc<std::uint32_t>(a.counts[x]) <= a.o.minFrames) a.ignored[x] = 1;
    // A shortage on either side drops the category for both, which keeps classes in pairs. With
    // minFrames 10, 500 frames of the subject do not save a category of which the others have 3.
    if (!a.antiMode && satTrunc<std::uint32_t>(a.counts[x + nOut]) <= a.o.minFrames) a.ignored[x] = 1;
  }
  return true;
}

// The class list in order of first appearance: the subject's frames, then
// the others'; handed to the caller when asked for.
bool listClasses(Adaptation& a, AdaptClasses* out) {
  const std::uint32_t nOut = a.nOut;
  // In anti mode others is empty, so only the subject's own frames are listed.
  HeapArray<std::uint16_t> order;
  order.push(a.idx);
  for (std::uint16_t i : a.others) order.push(i);
  for (std::uint16_t i : order) {
    const speaker_spkrSubject2& s = a.speaker->subjects[i];
    const std::uint32_t offset = i == a.idx ? 0 : nOut;
    for (std::uint32_t r = 0; s.recordings && r < s.numFiles; ++r) {
      const std::uint32_t n = framesOf(s.recordings[r], a.stride);
      for (std::uint32_t f = 0; f < n; ++f) {
        const std::uint16_t x = static_cast<std::uint16_t>(s.recordings[r].values[std::size_t{f} * a.stride]);
        // The anti class has a single number for all subjects and is not marked in present.
        std::uint32_t cls = a.anti;
        if (x != a.anti) {
          if (x >= nOut) return logFail("Error2: category %u in data file >= max %d\n", x + offset, a.range);
          if (a.ignored[x]) continue;
          cls = x + offset;
          a.present[cls] = 1;
        }
        // Categories 7, 3, 7 give the classes 7, 3 with the counts 2, 1.
        const std::int32_t k = classIndex(a.classes.data(), a.numClasses(), cls);
        if (k >= 0) {
          ++a.classCounts[k];
        } else {
          a.classes.push(static_cast<std::uint16_t>(cls));
          a.classCounts.push(1);
        }
      }
    }
  }
  if (a.classes.empty()) return logFail("Error: no classes to train on\n");
  if (a.anti != kNoAntiClass && classIndex(a.classes.data(), a.numClasses(), a.anti) < 0)
    return logFail("Error: no anti data to train on\n");
  // The copies belong to the caller's structure and are made before training, so they are filled
  // in even when a later phase fails.
  if (out) {
    out->count = static_cast<std::uint16_t>(a.numClasses());
    out->frames = DBDupArray(a.classCounts.data(), a.numClasses());
    out->list = DBDupArray(a.classes.data(), a.numClasses());
  }
  return true;
}

// Quotas and the regions of the classes in one block of rows.
bool planRegions(Adaptation& a) {
  const std::uint32_t numClasses = a.numClasses();
  a.quota = ownArray<std::uint32_t>(numClasses);
  a.framesLeft = ownArray<float>(numClasses);
  a.cursor = ownArray<std::uint32_t>(numClasses);
  a.regionStart = ownArray<std::uint32_t>(numClasses);
  // The sums are 64-bit so that many large quotas cannot wrap before the total is checked.
  std::uint64_t others64 = 0;
  for (std::uint32_t k = 0; k < numClasses; ++k) {
    if (a.classes[k] == a.anti) continue;
    // With samplesPerClass 0 each class gets as many rows as it has frames, so nothing needs
    // topping up.
    a.quota[k] = a.o.samplesPerClass ? a.o.samplesPerClass : a.classCounts[k];
    others64 += a.quota[k];
  }
  std::uint64_t total64 = 0;
  // The anti quota is the sum of all the other quotas, up to kAntiQuotaMax, hence the separate
  // first pass. Quotas of 100, 100 and an anti quota of 200 give regions starting at 0, 100 and
  // 200, and a total of 400.
  for (std::uint32_t k = 0; k < numClasses; ++k) {
    if (a.classes[k] == a.anti)
      a.quota[k] = static_cast<std::uint32_t>(others64 < kAntiQuotaMax ? others64 : kAntiQuotaMax);
    a.framesLeft[k] = static_cast<float>(a.classCounts[k]);
    a.regionStart[k] = a.cursor[k] = static_cast<std::uint32_t>(total64);
    total64 += a.quota[k];
  }
  // A start cut to 32 bits above is never used, because such a total is refused here.
  if (total64 > UINT32_MAX) return logFail("Error: Speaker_adaptNet: too many training samples\n");
  a.total = static_cast<std::uint32_t>(total64);
  return true;
}

// The training rows: each class's share of its frames, topped up with noisy
// copies of them, then shuffled; one generator seeded kAdaptSeed draws for
// all three steps, so an adaptation repeats bit for bit.
bool collectSamples(Adaptation& a) {
  const std::uint32_t total = a.total, featDim = a.featDim, numClasses = a.numClasses();
  a.block = ownArray<float>(std::uint64_t{total} * featDim);
  a.rows = ownArray<float*>(total);
  for (std::uint32_t j = 0; j < total; ++j) a.rows[j] = a.block.get() + std::size_t{j} * featDim;
  a.labels = ownArray<std::uint16_t>(total);

  // The order of the steps that draw from this generator is part of the result: moving or adding a
  // draw changes all the samples after it.
  const Owned<srandom_srandom, srandom_destroy> gen(srandom_create(kAdaptSeed));
  auto add = [&](std::uint16_t subjectIdx, std::uint16_t antiClass, std::uint32_t labelOffset) {
    return addTrainingSamples(a.speaker->subjects, subjectIdx, antiClass, labelOffset, a.ignored.get(), a.featDim,
                              a.stride, total, numClasses, a.classes.data(), a.quota.get(), a.framesLeft.get(),
                              a.cursor.get(), a.rows.get(), a.labels.get(), a.net, gen.get());
  };
  if (!add(a.idx, a.anti, 0)) return logFail("Error in addTrainingSamples()\n");
  for (std::uint16_t i : a.others)
    if (!add(i, kNoAntiClass, a.nOut)) return logFail("Error in addTrainingSamples()\n");

  // Classes short of their quota are topped up with noisy copies of their own frames.
  const double amp = a.subject.noiseAmplitude;
  for (std::uint32_t k = 0; k < numClasses; ++k) {
    if (a.quota[k] == 0) continue;
    // Fixed before the loop adds rows, so the noisy rows are made from real frames and not from
    // other copies. With a quota of 100 and 60 frames, all 60 are taken and 40 copies follow.
    const std::uint32_t copied = a.cursor[k] - a.regionStart[k];
    // Without a real row there is nothing to copy, and the remainder by copied below would divide
    // by zero.
    if (copied == 0)
      return logFail("Error: no data for class %d (%d)\n", a.classes[k],
                  a.antiMode ? a.classes[k] : static_cast<int>(a.classes[k]) - static_cast<int>(a.nOut));
    while (a.quota[k] > 0) {
      const std::uint32_t src = a.regionStart[k] + srandom_next(gen.get()) % copied;
      float* out = a.rows[a.cursor[k]];
      for (std::uint32_t d = 0; d < featDim; ++d) {
        // Each dimension gets its own factor, from 1 - amp up to just below 1 + amp. With amp 0.1,
        // a draw of 0 gives 0.9 and a draw of 2^29 gives 1.0. A feature of 0 stays 0.
        const double factor = 1.0 + amp * (2.0 * srandom_next(gen.get()) * kDrawUnit - 1.0);
        out[d] = static_cast<float>(a.rows[src][d] * factor);
      }
      a.labels[a.cursor[k]] = a.labels[src];
      ++a.cursor[k];
      --a.quota[k];
    }
  }

  // Shuffle by swapping rows through the row table.
  for (std::uint32_t i = 0; i < total; ++i) {
    // Labels are swapped along with their rows. After this the region starts and cursors no longer
    // describe the rows, so the topping up has to come first.
    const std::uint32_t j = srandom_next(gen.get()) % total;
    if (j == i) continue;
    std::swap(a.rows[i], a.rows[j]);
    std::swap(a.labels[i], a.labels[j]);
  }
  return true;
}

// The training set (masked dimensions 0) and a copy of the network trained on
// it: the network itself in anti mode, doubled in the speaker-specific mode.
bool train(Adaptation& a) {
  const speaker_spkrSubject2& subject = a.subject;
  a.set.reset(TrainingSet_create(a.total, a.featDim));
  for (std::uint32_t j = 0; j < a.total; ++j) {
    for (std::uint32_t d = 0; d < a.featDim; ++d) {
      const bool masked = subject.featMask && d < subject.featMaskLen && subject.featMask[d] == 0;
      // Undoes the scaling of addTrainingSamples, so the set holds integers in the recordings' own
      // scale.
      a.set->sampleRows[j][d] = masked ? 0 : satTrunc<std::int32_t>(double{a.rows[j][d]} * kTrainFeatureScale);
    }
    a.set->labels[j] = static_cast<std::int16_t>(a.labels[j]);
  }

  a.fixedNet.reset(a.antiMode ? Speaker_cloneCnn(a.net) : Speaker_doubleCnn(a.net));
  if (!a.fixedNet) return logFail("Error: Speaker_adaptNet could not copy the network\n");
  // The distance between a category's two outputs in the doubled network; 0 means that outputs
  // have no partner.
  const std::uint16_t pairOffset = a.antiMode ? 0 : static_cast<std::uint16_t>(a.nOut);
  if (!trainingSetFits("Speaker_adaptNet", a.set.get(), a.fixedNet->dims[0], a.fixedNet->dims[2], pairOffset))
    return false;
  const AdaptOptions& o = a.o;
  if (a.floatTrain) {
    // The float route converts the copy, trains it and quantizes it back, so install receives a
    // fixed-point network by either route. The fixed copy is dropped during training because it is
    // rebuilt afterwards.
    const Owned<nn_nnC, nnC_destroy> floatNet(Nnet_toFloat(a.fixedNet.get()));
    a.fixedNet.reset();
    if (!floatNet) return logFail("Error: Speaker_adaptNet could not copy the network\n");
    mlpTrainFloat(floatNet.get(), o.epochs, a.set.get(), o.userValue, o.callback, a.present.get(), pairOffset, 0,
                  o.samplesPerClass, o.learningRate, kAdaptDecay, o.dropout);
    a.fixedNet.reset(quantizeNet(floatNet.get()));
    if (!a.fixedNet) return logFail("Error: Speaker_adaptNet could not copy the network\n");
  } else {
    mlpTrainFixed(a.fixedNet.get(), o.epochs, a.set.get(), o.userValue, o.callback, a.present.get(), pairOffset, 0,
                  o.samplesPerClass, o.learningRate, kAdaptDecay, o.dropout);
  }
  return true;
}

// The trained network becomes the subject's (split into its own and the
// others' halves in the speaker-specific mode).
bool install(Adaptation& a) {
  // Both results are complete before the subject is touched, so a failed split keeps its old
  // networks.
  Owned<nn_cnnC, cnnC_destroy> newNet, newUbm;
  if (a.antiMode) {
    newNet = std::move(a.fixedNet);
  } else {
    newNet.reset(Speaker_splitCnnTarget(a.fixedNet.get()));
    newUbm.reset(Speaker_splitCnnOthers(a.fixedNet.get()));
    if (!newNet || !newUbm) return logFail("Error: Speaker_adaptNet could not copy the network\n");
  }
  speaker_spkrSubject2& subject = a.subject;
  cnnC_destroy(subject.net);
  cnnC_destroy(subject.ubm);
  subject.net = newNet.release();
  // In anti mode newUbm is empty, so the subject ends up with a null ubm and a numUbm of 0.
  subject.ubm = newUbm.release();
  subject.numUbm = subject.ubm ? 1 : 0;
  subject.numNets = 1;
  // Training saw masked dimensions as 0, so their weights are cleared to give the same effect on
  // unmasked input.
  zeroMaskedInputs(subject.net, subject);
  zeroMaskedInputs(subject.ubm, subject);
  subject.adapted = 1;
  return true;
}

}  // namespace

// Checks the arguments, then runs the phases; returns 1 once the adapted network is installed and
// 0 otherwise. The caller's network is only read, since training works on a copy. The classes
// argument may be null.
int Speaker_adaptNet(speaker_speaker6* speaker, std::uint16_t subjectId, const nn_descript3* names,
                     const nn_cnnC* net, const AdaptOptions& options, AdaptClasses* classes) {
  if (!speaker || !names || !net) return logFail("Error: Speaker_adaptNet called with a NULL object\n");
  const std::uint16_t idx = Speaker_findSubjectIdx(speaker, subjectId);
  if (idx == kNoSubject) return logFail("Error: subject ID %d not found in speaker object\n", subjectId);
  const speaker_spkrSubject2& subject = speaker->subjects[idx];
  if (subject.numFiles == 0 || !subject.recordings)
    return logFail("Error: no recordings available to use for adaptation\n");
  const std::uint16_t featDim = speaker->featDim;
  if (featDim == 0) return logFail("Warning: feature dimension = %d; not training\n", featDim);
  // Accelerated training is refused in either case; the flags only choose the message.
  if (options.flags & kAdaptAccelerated)
    return logFail((options.flags & (kAdaptAntiFloat | kAdaptSpeakerFloat)) != 0
                    ? "Error: no GPU support compiled in\n"
                    : "Error: only floating point training is GPU accelerated\n");
  const char* why = nullptr;
  // This must come before the Adaptation is built, because its initialisers already read the
  // network's dimensions.
  if (Nnet_validate(net, &why) != 0) return logFail("Error: Speaker_adaptNet called with an invalid network\n");

  Adaptation a(speaker, idx, names, net, options);
  // The && chain stops at the first phase that fails, so no phase runs on incomplete results of an
  // earlier one.
  const bool done = setMasks(a) && countFrames(a) && listClasses(a, classes) && planRegions(a) &&
                    collectSamples(a) && train(a) && install(a);
  return done ? 1 : 0;
}

}  // namespace kvr
