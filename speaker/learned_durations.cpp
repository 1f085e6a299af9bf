#include "speaker/learned_durations.h"

#include <algorithm>
#include <cstring>

#include "acoustic/names.h"
#include "core/fixed.h"
#include "core/heap.h"
#include "platform/platform.h"
#include "speaker/base/speaker_free.h"

namespace kvr {
namespace {

constexpr std::uint32_t kUnseen = 65535;    // lo of a model or unit no run has shown
constexpr std::uint32_t kNoUnit = 0xFFFFFFFFu;
constexpr std::uint16_t kNoModel = 65535;   // "no centre model" of a unit; never a category here
constexpr std::uint32_t kLongestHi = 32766; // longer whole or second occurrences leave hi alone

void logInfo(const char* text) { plat_logPrint(kLogInfo, kLogTag, "%s", text); }

// NaN counts as invalid too.
bool factorsValid(float fmin, float fmax) { return fmin >= 0.0f && fmax > 0.0f && fmin <= fmax; }

// Calls fn(categories, frames) for every recording of the listed subjects that
// holds at least one whole row; categories are read with a stride of
// featDim + 1 values.
template <class Fn>
void forEachRecording(const speaker_speaker6* speaker, const std::uint16_t* ids, std::uint32_t count, Fn fn) {
  const std::uint64_t row = static_cast<std::uint64_t>(speaker->featDim) + 1;
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::uint16_t idx = Speaker_findSubjectIdx(speaker, ids[k]);
    if (idx == kNoSubject) continue;
    const speaker_spkrSubject2& subject = speaker->subjects[idx];
    if (!subject.recordings) continue;
    for (std::uint32_t r = 0; r < subject.numFiles; ++r) {
      const speaker_speakerVecShort1& rec = subject.recordings[r];
      const std::uint64_t frames = rec.values ? rec.numValues / row : 0;
      if (frames > 0) fn(rec.values, static_cast<std::uint32_t>(frames), row);
    }
  }
}

std::uint16_t categoryAt(const std::int16_t* values, std::uint64_t row, std::uint32_t frame) {
  return static_cast<std::uint16_t>(values[frame * row]);
}

void widen(std::uint32_t* lo, std::uint32_t* hi, std::uint32_t length, bool updateHi) {
  *lo = std::min(*lo, length);
  if (updateHi) *hi = std::max(*hi, length);
}

// The first unit holding each category among its states (context table for a
// unit with a kind, else its lists and centre model); kNoUnit elsewhere.
std::uint32_t* unitOfCategoryTable(const nn_descript3* names) {
  std::uint32_t* table = DBAllocArray<std::uint32_t>(65536);
  std::fill(table, table + 65536, kNoUnit);
  auto claim = [&](std::uint16_t category, std::uint32_t unit) {
    if (category != kNoModel && table[category] == kNoUnit) table[category] = unit;
  };
  for (std::uint32_t u = 0; u < names->nPhones; ++u) {
    const nn_triphone& t = names->phones[u];
    if (t.nPositions) {
      for (std::uint32_t i = 0; t.table && i < t.tableLen; ++i) claim(t.table[i], u);
    } else {
      for (std::uint32_t i = 0; t.leftModels && i < t.nLeft; ++i) claim(t.leftModels[i], u);
      claim(t.midModel, u);
      for (std::uint32_t i = 0; t.rightModels && i < t.nRight; ++i) claim(t.rightModels[i], u);
    }
  }
  return table;
}

const char* nameOrEmpty(const char* name) { return name ? name : ""; }

// The unit of category x, trying the tied models scored by x when no unit
// holds x itself; kNoUnit (logged) when none does.
std::uint32_t unitOfCategory(const nn_descript3* names, const std::uint32_t* table, std::uint16_t x) {
  if (table[x] != kNoUnit) return table[x];
  std::uint32_t lastTried = x;
  for (std::uint32_t j = 0; names->tiedSource && j < names->nTied; ++j) {
    if (names->tiedSource[j] != x) continue;
    lastTried = static_cast<std::uint32_t>(names->nBase) + j;
    if (lastTried < 65536 && table[lastTried] != kNoUnit) return table[lastTried];
  }
  logInfo("Error in modifyNamesDurations(): can't find phn for model ");
  plat_logPrint(kLogInfo, kLogTag, "'%s' or \n", nameOrEmpty(Descript3_modelName(names, x)));
  plat_logPrint(kLogInfo, kLogTag, "'%s'\n", nameOrEmpty(Descript3_modelName(names, lastTried)));
  return kNoUnit;
}

std::uint32_t statesOfUnit(const nn_descript3* names, std::uint32_t unit) {
  const nn_triphone& t = names->phones[unit];
  if (t.nPositions) return t.nPositions;
  return t.midModel < static_cast<std::uint32_t>(names->nBase) + names->nTied ? 3 : 2;
}

// Occurrences of units in one recording: U and S are the frames' units and
// state counters.
void unitOccurrences(const nn_descript3* names, const std::uint32_t* U, const std::uint32_t* S,
                     std::uint32_t frames, std::uint32_t* lo, std::uint32_t* hi) {
  std::int64_t p = -1;
  for (std::uint32_t i = 0; i < frames; ++i) {
    if (i + 1 < frames && U[i + 1] == U[i]) continue;
    const std::uint32_t u = U[i];
    const std::int64_t run = i - p;
    if (S[i] <= statesOfUnit(names, u)) {
      widen(&lo[u], &hi[u], static_cast<std::uint32_t>(run), run <= kLongestHi);
    } else {
      std::int64_t split = -1;
      for (std::int64_t j = p < 0 ? 1 : p + 1; j < i; ++j) {
        if (S[j] > S[i] / 2) {
          split = j;
          break;
        }
      }
      if (split < 0) {
        widen(&lo[u], &hi[u], static_cast<std::uint32_t>(run), run <= kLongestHi);
      } else {
        widen(&lo[u], &hi[u], static_cast<std::uint32_t>(split - p - 1), true);
        const std::int64_t second = i - split + 1;
        widen(&lo[u], &hi[u], static_cast<std::uint32_t>(second), second <= kLongestHi);
      }
    }
    p = i;
  }
}

}  // namespace

int modifySearchDurations(const speaker_speaker6* speaker, const std::uint16_t* ids, std::uint32_t count,
                          const nn_descript3* recordingNames, const nn_descript3* searchNames, searchfC* search,
                          float fmin, float fmax) {
  if (!speaker) return logInfo("Error: null spkr object\n"), 0;
  if (!ids || count == 0) return logInfo("Error: ID list is NULL or zero length\n"), 0;
  if (!recordingNames) return logInfo("Error: null orig names object\n"), 0;
  if (!searchNames) return logInfo("Error: null search names object\n"), 0;
  if (!search) return logInfo("Error: null searchfC object\n"), 0;
  if (!factorsValid(fmin, fmax)) return logInfo("Error: invalid duration multiplication factor\n"), 0;

  // Shortest and longest run per category of the recordings' names object.
  const std::uint32_t models = recordingNames->nModels;
  std::uint32_t* lo1 = DBAllocArray<std::uint32_t>(models + 1);
  std::uint32_t* hi1 = DBAllocArray<std::uint32_t>(models + 1);
  std::fill(lo1, lo1 + models, kUnseen);
  forEachRecording(speaker, ids, count, [&](const std::int16_t* values, std::uint32_t frames, std::uint64_t row) {
    std::uint32_t start = 0;
    for (std::uint32_t k = 1; k <= frames; ++k) {
      const std::uint16_t x = categoryAt(values, row, start);
      if (k < frames && categoryAt(values, row, k) == x) continue;
      if (x < models) widen(&lo1[x], &hi1[x], k - start, true);
      start = k;
    }
  });

  const std::uint32_t entries = search->amodels ? search->amodelCount : 0;
  for (std::uint32_t e = 0; e < entries; ++e) {
    const char* name = Descript3_modelName(searchNames, search->amodels[e].model);
    if (!name) continue;
    std::uint32_t lo = kUnseen, hi = 0;
    for (std::uint32_t x = 0; x < models; ++x) {
      if (lo1[x] == kUnseen && hi1[x] == 0) continue;
      const char* other = Descript3_modelName(recordingNames, x);
      if (other && std::strcmp(other, name) == 0) {
        lo = std::min(lo, lo1[x]);
        hi = std::max(hi, hi1[x]);
      }
    }
    if (lo < kUnseen && hi > 0) {
      // Frames; the 8-bit fields saturate rather than wrap.
      search->amodels[e].minDur = satTrunc<std::uint8_t>(static_cast<double>(lo) * fmin + 0.5);
      search->amodels[e].maxDur = satTrunc<std::uint8_t>(static_cast<double>(hi) * fmax);
    }
  }
  DBFree(lo1);
  DBFree(hi1);
  return 1;
}

int modifyNamesDurations(const speaker_speaker6* speaker, const std::uint16_t* ids, std::uint32_t count,
                         const nn_descript3* recordingNames, nn_descript3* target, float framePeriod, float fmin,
                         float fmax) {
  if (!speaker) return logInfo("Error: null spkr object\n"), 0;
  if (!ids || count == 0) return logInfo("Error: ID list is NULL or zero length\n"), 0;
  if (!recordingNames) return logInfo("Error: null model names object\n"), 0;
  if (!target) return logInfo("Error: null duration names object\n"), 0;
  if (!(framePeriod > 0.0f)) return logInfo("Error: frame size must be positive\n"), 0;
  if (!factorsValid(fmin, fmax)) return logInfo("Error: invalid duration multiplication factor\n"), 0;

  const std::uint32_t units = recordingNames->phones ? recordingNames->nPhones : 0;
  std::uint32_t* lo = DBAllocArray<std::uint32_t>(units + 1);
  std::uint32_t* hi = DBAllocArray<std::uint32_t>(units + 1);
  std::fill(lo, lo + units, kUnseen);
  std::uint32_t* unitOf = unitOfCategoryTable(recordingNames);
  bool ok = true;
  forEachRecording(speaker, ids, count, [&](const std::int16_t* values, std::uint32_t frames, std::uint64_t row) {
    if (!ok) return;
    std::uint32_t* U = DBAllocArray<std::uint32_t>(frames);
    std::uint32_t* S = DBAllocArray<std::uint32_t>(frames);
    for (std::uint32_t k = 0; k < frames && ok; ++k) {
      const std::uint16_t x = categoryAt(values, row, k);
      U[k] = unitOfCategory(recordingNames, unitOf, x);
      if (U[k] == kNoUnit) {
        ok = false;
        break;
      }
      const bool newUnit = k == 0 || U[k] != U[k - 1];
      const bool newCategory = k == 0 || x != categoryAt(values, row, k - 1);
      S[k] = (newUnit ? 0 : S[k - 1]) + (newCategory ? 1 : 0);
    }
    if (ok) unitOccurrences(recordingNames, U, S, frames, lo, hi);
    DBFree(U);
    DBFree(S);
  });
  DBFree(unitOf);

  if (ok) {
    for (std::uint32_t t = 0; target->phones && t < target->nPhones; ++t) {
      const char* name = Descript3_unitName(target, target->phones[t].nameOffset);
      if (!name) continue;
      for (std::uint32_t u = 0; u < units; ++u) {
        const char* own = Descript3_unitName(recordingNames, recordingNames->phones[u].nameOffset);
        if (!own || std::strcmp(own, name) != 0) continue;
        if (lo[u] < kUnseen && hi[u] > 0) {
          const double period = framePeriod;
          target->phones[t].minDur = satTrunc<std::uint16_t>(lo[u] * period * fmin);
          target->phones[t].maxDur = satTrunc<std::uint16_t>(hi[u] * period * fmax);
        }
        break;
      }
    }
  }
  DBFree(lo);
  DBFree(hi);
  return ok ? 1 : 0;
}

}  // namespace kvr
