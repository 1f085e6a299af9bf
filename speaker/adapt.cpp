#include "speaker/adapt.h"

#include <cstring>
#include <string>
#include <vector>

#include "acoustic/names.h"
#include "acoustic/nnet.h"
#include "acoustic/nnet_convert.h"
#include "core/fixed.h"
#include "core/heap.h"
#include "platform/platform.h"
#include "speaker/base/random.h"
#include "speaker/base/speaker_free.h"
#include "speaker/base/speaker_log.h"
#include "speaker/features.h"
#include "speaker/mlp_fixed.h"
#include "speaker/netconvert.h"

namespace kvr {
namespace {

constexpr double kDrawScale = 1073741823.0;  // 2^30 - 1: a draw as a fraction of 1
constexpr double kDrawUnit = 1.0 / 1073741824.0;  // 2^-30

const char* const kDefaultIgnore = ".pau .garbage .any .nota";
const char* const kIgnorePause = ".pau";
const char* const kIgnoreSv =
    ".pau b b-j b: b_c c c' c-h d d-j d: d_c dr dr: g g-j g: g_c J K k k' k-h k-j K: k: k_c k_h p p' p-h p-j p: "
    "p_c p_h t t' t-h t-j t: t_c t_h tq tq: tr tr: t_( z D v s T f h";
const char* const kIgnoreRta =
    ".pau M m m-j M: m: n n-j n: n[ ng ng: nj nj: Nq nr nr: ? ?: b b-j b: b_c c c' c-h d d-j d: d_c dr dr: g g-j "
    "g: g_c J K k k' k-h k-j K: k: k_c k_h p p' p-h p-j p: p_c p_h t t' t-h t-j t: t_c t_h tq tq: tr tr:";

std::vector<std::string> ignoreNames(const char* text) {
  if (!text) text = kDefaultIgnore;
  else if (std::strcmp(text, "IGNORE_PAUSE") == 0) text = kIgnorePause;
  else if (std::strcmp(text, "IGNORE_SV_DEFAULT") == 0) text = kIgnoreSv;
  else if (std::strcmp(text, "IGNORE_RTA_DEFAULT") == 0) text = kIgnoreRta;
  std::vector<std::string> out;
  std::string cur;
  for (const char* p = text;; ++p) {
    if (*p == ' ' || *p == '\0') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
      if (*p == '\0') break;
    } else {
      cur.push_back(*p);
    }
  }
  return out;
}

// Flags the categories (below nOut) of every unit named on the list.
void flagIgnored(const nn_descript3* names, const std::vector<std::string>& list, std::uint8_t* ignored,
                 std::uint32_t nOut) {
  auto flag = [&](std::uint16_t id) {
    const std::uint16_t m = resolveModel(id, names);
    if (m < nOut) ignored[m] = 1;
  };
  for (std::uint32_t u = 0; names->phones && u < names->nPhones; ++u) {
    const nn_triphone& t = names->phones[u];
    const char* name = Descript3_unitName(names, t.nameOffset);
    if (!name) continue;
    bool listed = false;
    for (const std::string& s : list) listed = listed || s == name;
    if (!listed) continue;
    for (std::uint32_t j = 0; t.leftModels && j < t.nLeft; ++j) flag(t.leftModels[j]);
    for (std::uint32_t j = 0; t.rightModels && j < t.nRight; ++j) flag(t.rightModels[j]);
    if (t.midModel < names->nBase) flag(t.midModel);
    if (t.nPositions != 0)
      for (std::uint32_t j = 0; t.table && j < t.tableLen; ++j) flag(t.table[j]);
  }
}

std::uint16_t anyCategory(const nn_descript3* names) {
  for (std::uint32_t m = 0; m < names->nModels; ++m) {
    const char* n = Descript3_modelName(names, m);
    if (n && std::strcmp(n, ".any") == 0) return static_cast<std::uint16_t>(m);
  }
  return kNoAntiClass;
}

// Whole frames of a recording (featDim + 1 values each).
std::uint32_t framesOf(const speaker_speakerVecShort1& r, std::uint32_t stride) {
  return r.values ? r.numValues / stride : 0;
}

// Every temporary of one adaptation, freed on every way out.
struct Work {
  std::uint8_t* present = nullptr;
  std::uint8_t* ignored = nullptr;
  float* counts = nullptr;
  std::uint16_t* classes = nullptr;
  std::uint32_t* quota = nullptr;
  float* framesLeft = nullptr;
  std::uint32_t* cursor = nullptr;
  std::uint32_t* regionStart = nullptr;
  std::uint32_t* copied = nullptr;
  float* block = nullptr;
  float** rows = nullptr;
  std::uint16_t* labels = nullptr;
  srandom_srandom* gen = nullptr;
  TrainingSet* set = nullptr;
  nn_cnnC* fixedNet = nullptr;
  nn_nnC* floatNet = nullptr;
  ~Work() {
    DBFree(present);
    DBFree(ignored);
    DBFree(counts);
    DBFree(classes);
    DBFree(quota);
    DBFree(framesLeft);
    DBFree(cursor);
    DBFree(regionStart);
    DBFree(copied);
    DBFree(block);
    DBFree(rows);
    DBFree(labels);
    srandom_destroy(gen);
    TrainingSet_destroy(set);
    cnnC_destroy(fixedNet);
    nnC_destroy(floatNet);
  }
};

std::int32_t classIndex(const std::uint16_t* classes, std::uint32_t n, std::uint32_t c) {
  for (std::uint32_t k = 0; k < n; ++k)
    if (classes[k] == c) return static_cast<std::int32_t>(k);
  return -1;
}

void zeroMaskedInputs(nn_cnnC* n, const speaker_spkrSubject2& s) {
  if (!n || !s.featMask) return;
  const std::uint32_t nIn = n->dims[0], nHid = n->dims[1];
  for (std::uint32_t h = 0; h < nHid; ++h)
    for (std::uint32_t i = 0; i + 1 < nIn && i < s.featMaskLen; ++i)
      if (s.featMask[i] == 0) n->weights[std::size_t{h} * nIn + i] = 0;
}

}  // namespace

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
      if (t != antiClass && t < nOut && ignored[t]) continue;
      const std::uint32_t cls = t == antiClass ? antiClass : t + labelOffset;
      if (cls != antiClass && t >= nOut) return logFail("Error: adding category %d >= max %d\n", t, nOut);
      const std::int32_t k = classIndex(classes, numClasses, cls);
      if (k < 0) return logFail("Error: classIdx %d >= numClass %d, antiCategory=%i\n", 65535, numClasses, antiClass);
      // Selection sampling: take the frame with probability quota / frames left.
      const double p = framesLeft[k];
      const double q = quota[k];
      framesLeft[k] -= 1.0f;
      const double r01 = srandom_next(gen) / kDrawScale;
      const double chance = p > 0.0 ? q / p : 0.0;
      if (quota[k] == 0 || r01 > chance) continue;
      if (cursor[k] >= total) continue;  // the regions are full; only a miscount could get here
      float* out = rows[cursor[k]];
      for (std::uint32_t d = 0; d < featDim; ++d) out[d] = frame[1 + d] / kTrainFeatureScale;
      labels[cursor[k]] = static_cast<std::uint16_t>(cls);
      --quota[k];
      ++cursor[k];
    }
  }
  return 1;
}

int Speaker_adaptNet(speaker_speaker6* speaker, std::uint16_t subjectId, const nn_descript3* names,
                     const nn_cnnC* net, std::uint16_t flags, const char* ignore, std::uint32_t samplesPerClass,
                     std::uint32_t minFrames, std::uint16_t epochs, std::uint16_t* classCountOut,
                     std::uint32_t** classFramesOut, std::uint16_t** classListOut, std::uint64_t userValue,
                     TrainCallback callback, const std::uint8_t* featMask, float learningRate, float dropout) {
  if (!speaker || !names || !net) return logFail("Error: Speaker_adaptNet called with a NULL object\n");
  const std::uint16_t idx = Speaker_findSubjectIdx(speaker, subjectId);
  if (idx == kNoSubject) return logFail("Error: subject ID %d not found in speaker object\n", subjectId);
  speaker_spkrSubject2& subject = speaker->subjects[idx];
  if (subject.numFiles == 0 || !subject.recordings)
    return logFail("Error: no recordings available to use for adaptation\n");
  const std::uint16_t featDim = speaker->featDim;
  if (featDim == 0) return logFail("Warning: feature dimension = %d; not training\n", featDim);
  const bool floatTrain = (flags & (kAdaptAntiFloat | kAdaptSpeakerFloat)) != 0;
  if (flags & kAdaptAccelerated)
    return logFail(floatTrain ? "Error: no GPU support compiled in\n"
                              : "Error: only floating point training is GPU accelerated\n");
  const char* why = nullptr;
  if (Nnet_validate(net, &why) != 0) return logFail("Error: Speaker_adaptNet called with an invalid network\n");

  const std::uint16_t anti = (flags & kAdaptAnyClass) ? anyCategory(names) : kNoAntiClass;
  const bool antiMode = (flags & (kAdaptAnti | kAdaptAntiFloat)) != 0;
  const std::uint32_t nOut = net->dims[2];
  const std::uint32_t stride = std::uint32_t{featDim} + 1;
  Work w;

  // Mode set-up.
  std::vector<std::uint16_t> others;
  if (!antiMode && speaker->numSubjects < 2)
    return logFail("Error: can't do speaker-specific training with %d subjects\n", speaker->numSubjects);
  DBFreeAndNull(subject.featMask);
  subject.featMaskLen = 0;
  if (antiMode) {
    w.present = DBAllocArray<std::uint8_t>(nOut);
    if (featMask) {
      subject.featMask = DBDupArray(featMask, featDim);
      subject.featMaskLen = featDim;
    }
  } else {
    w.present = DBAllocArray<std::uint8_t>(std::uint64_t{2} * nOut);
    for (std::uint16_t i = 0; i < speaker->numSubjects; ++i)
      if (i != idx) others.push_back(i);
    subject.featMaskLen = featDim;
    if (featMask) {
      subject.featMask = DBDupArray(featMask, featDim);
    } else {
      subject.featMask = DBAllocArray<std::uint8_t>(featDim);
      for (std::uint32_t d = 2; d < featDim; ++d) subject.featMask[d] = 1;
    }
  }
  const std::uint32_t range = antiMode ? nOut : 2 * nOut;

  // Ignored categories.
  w.ignored = DBAllocArray<std::uint8_t>(nOut);
  DBFreeAndNull(subject.ignoredCats);
  subject.numIgnoredCats = 0;
  flagIgnored(names, ignoreNames(ignore), w.ignored, nOut);
  std::uint32_t numIgnored = 0;
  for (std::uint32_t c = 0; c < nOut; ++c) numIgnored += w.ignored[c];
  if (numIgnored) {
    subject.ignoredCats = DBAllocArray<std::uint16_t>(numIgnored);
    for (std::uint32_t c = 0; c < nOut; ++c)
      if (w.ignored[c]) subject.ignoredCats[subject.numIgnoredCats++] = static_cast<std::uint16_t>(c);
  }

  // Frame counts over every subject; categories too rare sit this training out.
  w.counts = DBAllocArray<float>(range);
  for (std::uint16_t i = 0; i < speaker->numSubjects; ++i) {
    const speaker_spkrSubject2& s = speaker->subjects[i];
    const std::uint32_t offset = (antiMode || i == idx) ? 0 : nOut;
    for (std::uint32_t r = 0; s.recordings && r < s.numFiles; ++r) {
      const std::uint32_t n = framesOf(s.recordings[r], stride);
      for (std::uint32_t f = 0; f < n; ++f) {
        const std::uint16_t x = static_cast<std::uint16_t>(s.recordings[r].values[std::size_t{f} * stride]);
        if (x == anti) continue;
        if (x >= nOut) return logFail("Error1: category %u in data file >= max %d\n", x + offset, range);
        w.counts[x + offset] += 1.0f;
      }
    }
  }
  for (std::uint32_t x = 0; x < nOut; ++x) {
    if (satTrunc<std::uint32_t>(w.counts[x]) <= minFrames) w.ignored[x] = 1;
    if (!antiMode && satTrunc<std::uint32_t>(w.counts[x + nOut]) <= minFrames) w.ignored[x] = 1;
  }

  // Class list in order of first appearance: the subject's frames, then the others'.
  std::vector<std::uint16_t> order{idx};
  order.insert(order.end(), others.begin(), others.end());
  std::vector<std::uint16_t> classes;
  std::vector<std::uint32_t> classCounts;
  for (std::uint16_t i : order) {
    const speaker_spkrSubject2& s = speaker->subjects[i];
    const std::uint32_t offset = i == idx ? 0 : nOut;
    for (std::uint32_t r = 0; s.recordings && r < s.numFiles; ++r) {
      const std::uint32_t n = framesOf(s.recordings[r], stride);
      for (std::uint32_t f = 0; f < n; ++f) {
        const std::uint16_t x = static_cast<std::uint16_t>(s.recordings[r].values[std::size_t{f} * stride]);
        std::uint32_t cls = anti;
        if (x != anti) {
          if (x >= nOut) return logFail("Error2: category %u in data file >= max %d\n", x + offset, range);
          if (w.ignored[x]) continue;
          cls = x + offset;
          w.present[cls] = 1;
        }
        const std::int32_t k = classIndex(classes.data(), static_cast<std::uint32_t>(classes.size()), cls);
        if (k >= 0) {
          ++classCounts[k];
        } else {
          classes.push_back(static_cast<std::uint16_t>(cls));
          classCounts.push_back(1);
        }
      }
    }
  }
  if (classes.empty()) return logFail("Error: no classes to train on\n");
  if (anti != kNoAntiClass && classIndex(classes.data(), static_cast<std::uint32_t>(classes.size()), anti) < 0)
    return logFail("Error: no anti data to train on\n");
  const std::uint32_t numClasses = static_cast<std::uint32_t>(classes.size());
  if (classCountOut) *classCountOut = static_cast<std::uint16_t>(numClasses);
  if (classFramesOut) *classFramesOut = DBDupArray(classCounts.data(), numClasses);
  if (classListOut) *classListOut = DBDupArray(classes.data(), numClasses);

  // Quotas and the regions of the classes in one block of rows.
  w.classes = DBDupArray(classes.data(), numClasses);
  w.quota = DBAllocArray<std::uint32_t>(numClasses);
  w.framesLeft = DBAllocArray<float>(numClasses);
  w.cursor = DBAllocArray<std::uint32_t>(numClasses);
  w.regionStart = DBAllocArray<std::uint32_t>(numClasses);
  std::uint64_t others64 = 0;
  for (std::uint32_t k = 0; k < numClasses; ++k) {
    if (classes[k] == anti) continue;
    w.quota[k] = samplesPerClass ? samplesPerClass : classCounts[k];
    others64 += w.quota[k];
  }
  std::uint64_t total64 = 0;
  for (std::uint32_t k = 0; k < numClasses; ++k) {
    if (classes[k] == anti) w.quota[k] = static_cast<std::uint32_t>(others64 < kAntiQuotaMax ? others64 : kAntiQuotaMax);
    w.framesLeft[k] = static_cast<float>(classCounts[k]);
    w.regionStart[k] = w.cursor[k] = static_cast<std::uint32_t>(total64);
    total64 += w.quota[k];
  }
  if (total64 > UINT32_MAX) return logFail("Error: Speaker_adaptNet: too many training samples\n");
  const std::uint32_t total = static_cast<std::uint32_t>(total64);
  w.block = DBAllocArray<float>(std::uint64_t{total} * featDim);
  w.rows = DBAllocArray<float*>(total);
  for (std::uint32_t j = 0; j < total; ++j) w.rows[j] = w.block + std::size_t{j} * featDim;
  w.labels = DBAllocArray<std::uint16_t>(total);

  w.gen = srandom_create(kAdaptSeed);
  if (!addTrainingSamples(speaker->subjects, idx, anti, 0, w.ignored, featDim, stride, total, numClasses, w.classes,
                          w.quota, w.framesLeft, w.cursor, w.rows, w.labels, net, w.gen))
    return logFail("Error in addTrainingSamples()\n");
  for (std::uint16_t i : others)
    if (!addTrainingSamples(speaker->subjects, i, kNoAntiClass, nOut, w.ignored, featDim, stride, total, numClasses,
                            w.classes, w.quota, w.framesLeft, w.cursor, w.rows, w.labels, net, w.gen))
      return logFail("Error in addTrainingSamples()\n");

  // Classes short of their quota are topped up with noisy copies of their own frames.
  const double amp = subject.noiseAmplitude;
  for (std::uint32_t k = 0; k < numClasses; ++k) {
    if (w.quota[k] == 0) continue;
    const std::uint32_t copied = w.cursor[k] - w.regionStart[k];
    if (copied == 0)
      return logFail("Error: no data for class %d (%d)\n", classes[k],
                     antiMode ? classes[k] : static_cast<int>(classes[k]) - static_cast<int>(nOut));
    while (w.quota[k] > 0) {
      const std::uint32_t src = w.regionStart[k] + srandom_next(w.gen) % copied;
      float* out = w.rows[w.cursor[k]];
      for (std::uint32_t d = 0; d < featDim; ++d) {
        const double factor = 1.0 + amp * (2.0 * srandom_next(w.gen) * kDrawUnit - 1.0);
        out[d] = static_cast<float>(w.rows[src][d] * factor);
      }
      w.labels[w.cursor[k]] = w.labels[src];
      ++w.cursor[k];
      --w.quota[k];
    }
  }

  // Shuffle by swapping rows through the row table.
  for (std::uint32_t i = 0; i < total; ++i) {
    const std::uint32_t j = srandom_next(w.gen) % total;
    if (j == i) continue;
    std::swap(w.rows[i], w.rows[j]);
    std::swap(w.labels[i], w.labels[j]);
  }
  srandom_destroy(w.gen);
  w.gen = nullptr;

  w.set = TrainingSet_create(total, featDim);
  for (std::uint32_t j = 0; j < total; ++j) {
    for (std::uint32_t d = 0; d < featDim; ++d) {
      const bool masked = subject.featMask && d < subject.featMaskLen && subject.featMask[d] == 0;
      w.set->sampleRows[j][d] = masked ? 0 : satTrunc<std::int32_t>(double{w.rows[j][d]} * kTrainFeatureScale);
    }
    w.set->labels[j] = static_cast<std::int16_t>(w.labels[j]);
  }

  w.fixedNet = antiMode ? Speaker_cloneCnn(net) : Speaker_doubleCnn(net);
  if (!w.fixedNet) return logFail("Error: Speaker_adaptNet could not copy the network\n");
  const std::uint16_t pairOffset = antiMode ? 0 : static_cast<std::uint16_t>(nOut);
  if (!trainingSetFits("Speaker_adaptNet", w.set, w.fixedNet->dims[0], w.fixedNet->dims[2], pairOffset)) return 0;
  if (floatTrain) {
    w.floatNet = Nnet_toFloat(w.fixedNet);
    cnnC_destroy(w.fixedNet);
    w.fixedNet = nullptr;
    if (!w.floatNet) return logFail("Error: Speaker_adaptNet could not copy the network\n");
    mlpTrainFloat(w.floatNet, epochs, w.set, userValue, callback, w.present, pairOffset, 0, samplesPerClass,
                  learningRate, kAdaptDecay, dropout);
    w.fixedNet = quantizeNet(w.floatNet);
    if (!w.fixedNet) return logFail("Error: Speaker_adaptNet could not copy the network\n");
  } else {
    mlpTrainFixed(w.fixedNet, epochs, w.set, userValue, callback, w.present, pairOffset, 0, samplesPerClass,
                  learningRate, kAdaptDecay, dropout);
  }

  nn_cnnC* newNet = nullptr;
  nn_cnnC* newUbm = nullptr;
  if (antiMode) {
    newNet = w.fixedNet;
    w.fixedNet = nullptr;
  } else {
    newNet = Speaker_splitCnnTarget(w.fixedNet);
    newUbm = Speaker_splitCnnOthers(w.fixedNet);
    if (!newNet || !newUbm) {
      cnnC_destroy(newNet);
      cnnC_destroy(newUbm);
      return logFail("Error: Speaker_adaptNet could not copy the network\n");
    }
  }
  cnnC_destroy(subject.net);
  cnnC_destroy(subject.ubm);
  subject.net = newNet;
  subject.ubm = newUbm;
  subject.numUbm = newUbm ? 1 : 0;
  subject.numNets = 1;
  zeroMaskedInputs(subject.net, subject);
  zeroMaskedInputs(subject.ubm, subject);
  subject.adapted = 1;
  return 1;
}

}  // namespace kvr
