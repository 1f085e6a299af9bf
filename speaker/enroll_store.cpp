#include "speaker/enroll_store.h"

#include <cstring>
#include <vector>

#include "acoustic/mfcc.h"
#include "core/heap.h"
#include "core/objects.h"
#include "platform/platform.h"
#include "speaker/base/noise.h"
#include "speaker/base/random.h"
#include "speaker/base/recordings.h"
#include "speaker/base/speaker_free.h"
#include "speaker/features.h"
#include "speaker/netconvert.h"

namespace kvr {
namespace {

template <class T>
T* dupOrNull(const T* src, std::uint64_t n) {
  return src && n ? DBDupArray(src, n) : nullptr;
}

void logInfo(const char* text) { plat_logPrint(kLogInfo, kLogTag, "%s", text); }

constexpr std::uint32_t kNoiseSeed = 0x5EED;
constexpr std::uint32_t kNoiseRange = 2001;  // samples in -1000 .. 1000

// One aligned waveform: rows cut to the phrase and its three levels.
struct Aligned {
  std::int16_t** rows = nullptr;
  std::uint32_t frames = 0;
  std::uint16_t featDim = 0;
  alignTrace* level[3] = {nullptr, nullptr, nullptr};  // word, phone, model
  std::uint32_t startMs = 0;
  Aligned() = default;
  Aligned(const Aligned&) = delete;
  Aligned& operator=(const Aligned&) = delete;
  ~Aligned() { release(); }
  void release() {
    if (rows) Mfcc_freeVectors(rows);
    rows = nullptr;
    for (alignTrace*& l : level) {
      alignTrace_destroy(l);
      l = nullptr;
    }
  }
  int run(const mfccdd_iconstant5* constants, const std::int16_t* special, const nn_cnnC* net,
          const FastSearch* decoder, std::int16_t searchType, const std::int16_t* samples, std::uint32_t n) {
    release();
    const int r = getFeatsFromWaveform(constants, special, net, decoder, searchType, samples, n, &rows, &frames,
                                       &featDim, &level[0], &level[1], &level[2], &startMs);
    if (r != 1) return r;
    const alignTrace* m = level[2];
    if (!level[0] || !m || m->count == 0 || !rows) return -1;
    return 1;
  }
};

bool isPause(const char* label) { return label && std::strncmp(label, ".pau", 4) == 0; }

// The frame times of a level in milliseconds of the recording.
void toMilliseconds(alignTrace* level, float framePeriod, std::uint32_t startMs) {
  for (std::uint32_t i = 0; i < level->count; ++i) {
    level->startFrame[i] = static_cast<std::uint16_t>(
        static_cast<std::int64_t>(level->startFrame[i] * framePeriod + static_cast<float>(startMs)));
    level->endFrame[i] = static_cast<std::uint16_t>(
        static_cast<std::int64_t>(level->endFrame[i] * framePeriod + static_cast<float>(startMs)));
  }
}

}  // namespace

std::int16_t* builtinNoiseB() {
  auto* noise = DBAllocArray<std::int16_t>(kBuiltinNoiseSamples);
  srandom_srandom* gen = srandom_create(kNoiseSeed);
  for (std::uint32_t i = 0; i < kBuiltinNoiseSamples; ++i)
    noise[i] = static_cast<std::int16_t>(static_cast<std::int32_t>(srandom_next(gen) % kNoiseRange) - 1000);
  srandom_destroy(gen);
  return noise;
}

int storeAlignedFrames(speaker_spkrSubject2* subjects, std::uint16_t subjectIdx, std::int16_t score,
                       std::int16_t force, const alignTrace* model, const std::int16_t* const* rows,
                       std::uint32_t frames, std::uint16_t featDim) {
  const std::int32_t slot = getFileIndex(subjects, subjectIdx, score, force);
  if (slot == kSlotDeclined) {
    logInfo("Warning: score not high enough; not storing\n");
    return kSlotDeclined;
  }
  if (slot < 0) return kSlotError;
  // Frames b .. e - 1 of the phrase, labelled by the segment that holds them;
  // the span is kept within the rows handed over.
  const std::uint32_t b = model->startFrame[0];
  const std::uint32_t e = std::min<std::uint32_t>(model->endFrame[model->count - 1], frames);
  const std::uint32_t n = e > b ? e - b : 0;
  std::vector<std::uint16_t> cats(n, 65535);
  for (std::uint32_t s = 0, f = b; f < e; ++f) {
    while (s + 1 < model->count && f >= model->endFrame[s]) ++s;
    cats[f - b] = model->labelIndex[s];
  }
  fillRecording(subjects[subjectIdx].recordings[slot], n, featDim, rows + b, cats.data());
  return slot;
}

int Speaker_storeFeatsFromWaveform(speaker_speaker6* speaker, std::uint16_t subjectId,
                                   const mfccdd_iconstant5* constants, const std::int16_t* special,
                                   const nn_cnnC* net, const FastSearch* decoder, std::int16_t searchType,
                                   const std::int16_t* samples, std::uint32_t sampleCount, std::uint16_t force,
                                   alignTrace** word, alignTrace** phone, alignTrace** model, float targetSnrDb) {
  alignTrace** out[3] = {word, phone, model};
  for (alignTrace** o : out)
    if (o) *o = nullptr;
  if (!speaker) {
    logInfo("Error: storeFeatsFromWaveform() called with NULL spkr\n");
    return 0;
  }
  const std::uint16_t idx = Speaker_findSubjectIdx(speaker, subjectId);
  if (idx == kNoSubject) {
    plat_logPrint(kLogInfo, kLogTag, "Error: subject ID %d not found in speaker object\n", subjectId);
    return 0;
  }
  const searchfC* search = decoder ? decoder->search : nullptr;
  if (!search || search->netCount != 1) {
    plat_logPrint(kLogInfo, kLogTag, "Error: number of acoustic models, %d, not equal to 1\n",
                  search ? search->netCount : 0);
    return 0;
  }
  const float F = search->framePeriod;
  Aligned a;
  int r = a.run(constants, special, net, decoder, searchType, samples, sampleCount);
  if (r != 1) return r;

  if (targetSnrDb < kNoMixSnr) {
    const alignTrace* m = a.level[2];
    const float from = m->startFrame[0] * F + static_cast<float>(a.startMs);
    const float to = m->endFrame[m->count - 1] * F + static_cast<float>(a.startMs);
    std::int16_t* noise = builtinNoiseB();
    std::int16_t* mixed = measureSnrAndMixNoise(samples, sampleCount, noise, kBuiltinNoiseSamples,
                                                constants->sampleRate, nullptr, nullptr, targetSnrDb, from, to);
    DBFree(noise);
    if (!mixed) return -1;
    r = a.run(constants, special, net, decoder, searchType, mixed, sampleCount);
    DBFree(mixed);
    if (r != 1) return r;
  }

  // Only base models other than pauses count towards the score.
  const alignTrace* m = a.level[2];
  const nn_descript3* names = decoder->names ? decoder->names[0] : nullptr;
  std::int32_t sum = 0;
  for (std::uint32_t i = 0; i < m->count; ++i) {
    if (isPause(m->labelText ? m->labelText[i] : nullptr)) continue;
    if (names && m->labelIndex[i] >= names->nBase) continue;
    sum += m->scores[i];
  }
  const auto score = static_cast<std::int16_t>(sum);
  const int slot = storeAlignedFrames(speaker->subjects, idx, score, static_cast<std::int16_t>(force), m, a.rows,
                                      a.frames, a.featDim);
  if (slot == kSlotError) return 0;

  for (int l = 0; l < 3; ++l) {
    if (!out[l]) continue;
    toMilliseconds(a.level[l], F, a.startMs);
    *out[l] = a.level[l];
    a.level[l] = nullptr;
  }
  return 1;
}

speaker_spkrSubject2* spkrSubject_copy(const speaker_spkrSubject2* s) {
  if (!s) return nullptr;
  auto* d = DBNew<speaker_spkrSubject2>();
  *d = *s;
  d->recordings = nullptr;
  d->net = nullptr;
  d->ubm = nullptr;
  d->featMask = dupOrNull(s->featMask, s->featMaskLen);
  d->ignoredCats = dupOrNull(s->ignoredCats, s->numIgnoredCats);
  if (s->recordings && s->numFiles) {
    d->recordings = DBAllocArray<speaker_speakerVecShort1>(s->numFiles);
    for (std::uint32_t i = 0; i < s->numFiles; ++i) {
      const speaker_speakerVecShort1& from = s->recordings[i];
      speaker_speakerVecShort1& to = d->recordings[i];
      to.numValues = from.numValues;
      to.values = dupOrNull(from.values, from.numValues);
      to.timestamp = from.timestamp;
      to.score = from.score;
    }
  }
  // A network missing from the source stays missing; one that is there but
  // cannot be copied fails the whole copy rather than dropping it silently.
  bool ok = true;
  if (s->net && s->numNets) ok = (d->net = Speaker_cloneCnn(s->net)) != nullptr;
  if (ok && s->ubm && s->numUbm) ok = (d->ubm = Speaker_cloneCnn(s->ubm)) != nullptr;
  if (!d->net) d->numNets = 0;
  if (!d->ubm) d->numUbm = 0;
  if (!d->recordings) d->numFiles = 0;
  if (ok) {
    d->numNets = s->numNets;
    d->numUbm = s->numUbm;
    d->numFiles = s->numFiles;
    return d;
  }
  Obj_destroy(nullptr, &typeEntryOf<speaker_spkrSubject2>(), d);
  return nullptr;
}

}  // namespace kvr
