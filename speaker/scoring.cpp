/*
 * Rates how well subjects' adapted networks match a spotted phrase, and checks the loudness of its
 * audio. Speaker_verify and Speaker_getScores cut the phrase from the speaker's buffer with
 * LinearPhrase and pass its rows and categories to getSpeakerModelScore. That function realigns
 * the frames by running the caller's decoder on the subject's network, then averages the
 * probabilities of the aligned categories. AlignmentRun changes the decoder for that time and
 * restores it, so one decoder cannot serve two runs at once. waveform_snrCheck stands apart and
 * needs just raw samples and the segment list.
 */
#include "speaker/scoring.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "acoustic/nnet.h"
#include "core/fixed.h"
#include "core/heap.h"
#include "core/owned.h"
#include "platform/platform.h"
#include "speaker/base/recordings.h"
#include "speaker/base/speaker_free.h"
#include "speaker/features.h"

namespace kvr {
namespace {

constexpr std::int16_t kUnneededScore = -30000;  // a category the decoder does not need this frame
constexpr std::int16_t kNoBeam = 32767;
constexpr std::int16_t kNoFloor = -32767;
constexpr float kLeadInMs = 90.0f;    // opening category run kept by identification
constexpr double kSnrPassDb = 22.0;

// The decoder as scoring runs it: its search seen without duration weights,
// so that no phrase end is refused for its durations, and both prunings off.
// Everything is put back when the run ends, however it ends.
class AlignmentRun {
 public:
  // The search must not be null, as it is copied here. The changes go into view_, leaving the
  // caller's search untouched, and the decoder then points into this object; that is why copying
  // is deleted. The reset comes last so that it runs with the changed settings.
  explicit AlignmentRun(FastSearch* d) : d_(d), search_(d->search), beam_(d->beam), floor_(d->absFloor) {
    view_ = *search_;
    view_.exitWeights = nullptr;
    view_.exitWeightCount = 0;
    d_->search = &view_;
    d_->beam = kNoBeam;
    d_->absFloor = kNoFloor;
    FastSearch_reset(d_, 0);
  }
  ~AlignmentRun() {
    // Resets while the decoder still points at view_, then puts the saved values back. This reset
    // ran under kNoBeam, so currentBeam is set to the saved beam as well.
    FastSearch_reset(d_, 0);
    d_->search = search_;
    d_->beam = beam_;
    d_->absFloor = floor_;
    d_->currentBeam = beam_;
  }
  AlignmentRun(const AlignmentRun&) = delete;
  AlignmentRun& operator=(const AlignmentRun&) = delete;

 private:
  FastSearch* d_;
  const searchfC* search_;
  searchfC view_;
  std::int16_t beam_, floor_;
};

bool ignored(const speaker_spkrSubject2& s, std::uint16_t category) {
  if (!s.ignoredCats) return false;
  for (std::uint32_t i = 0; i < s.numIgnoredCats; ++i)
    if (s.ignoredCats[i] == category) return true;
  return false;
}

bool hasAdaptedNet(const speaker_spkrSubject2& s) { return s.numNets > 0 && s.net && s.adapted; }

// The spotted phrase cut from the speaker's buffer, with one category per frame.
float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

std::uint32_t Speaker_leadInFrames(const std::uint16_t* categories, std::uint32_t n, float framePeriodMs) {
  if (n < 2 || !categories) return 0;
  std::uint32_t r = 1;
  while (r < n && categories[r] == categories[0]) ++r;
  // With a 10 ms frame period k is 9, so an opening run of 15 frames in a longer phrase drops 6. A
  // period of zero or less sets k to r, which drops nothing.
  const std::uint32_t k = framePeriodMs > 0.0f ? satTrunc<std::uint32_t>(kLeadInMs / framePeriodMs) : r;
  return r < n && k < r ? r - k : 0;
}

int getSpeakerModelScore(std::uint16_t featDim, const speaker_spkrSubject2* subjects, std::uint16_t subjectIdx,
                         FastSearch* decoder, const std::int16_t* const* rows, std::uint16_t n,
                         std::uint16_t* categories, float* s1, float* s2) {
  // Both scores start as not scored, and each return goes through done, so the outputs are set on
  // failures too. Paths that report 0 assign it first.
  float a = kNotScored, b = kNotScored;
  auto done = [&](int result) {
    if (s1) *s1 = a;
    if (s2) *s2 = b;
    return result;
  };
  const speaker_spkrSubject2* sub = subjects ? &subjects[subjectIdx] : nullptr;
  if (!sub || sub->numNets == 0 || !sub->net) {
    plat_logPrint(kLogInfo, kLogTag, "Error: called getSpeakerModelScore() with no speaker model\n");
    a = b = 0.0f;
    return done(0);
  }
  const nn_cnnC* net = sub->net;
  // The second network is optional. When present it must share the input and output sizes of net,
  // because it is fed the same rows and read at the same category index.
  const nn_cnnC* ubm = sub->numUbm > 0 ? sub->ubm : nullptr;
  const std::uint32_t m = net->dims[2];
  // Networks that do not fit would read past the frames or write past the
  // decoder's score row.
  if (!decoder || !decoder->search) {
    plat_logPrint(kLogInfo, kLogTag, "Error: called getSpeakerModelScore() with NULL search\n");
    a = b = 0.0f;
    return done(0);
  }
  if (!netFitsSearch(net, featDim, decoder->search) ||
      (ubm && (ubm->dims[0] != net->dims[0] || ubm->dims[2] != m))) {
    plat_logPrint(kLogInfo, kLogTag, "Error: speaker network does not fit the frames or the search\n");
    a = b = 0.0f;
    return done(0);
  }
  if (n > 0 && (!rows || !categories)) return done(0);

  // Owned releases the runtimes on every return below.
  const Owned<nn_cnn, Nnet_destroyRuntime> rt(Nnet_createRuntime(net));
  const Owned<nn_cnn, Nnet_destroyRuntime> rtUbm(ubm ? Nnet_createRuntime(ubm) : nullptr);
  if (!rt || (ubm && !rtUbm)) {
    plat_logPrint(kLogInfo, kLogTag, "Error: speaker network cannot be scored\n");
    a = b = 0.0f;
    return done(0);
  }
  const Owned<std::int16_t[]> out = ownArray<std::int16_t>(m ? m : 1);
  const Owned<std::int16_t[]> outUbm = ownArray<std::int16_t>(m ? m : 1);
  const Owned<std::uint8_t[]> mask = ownArray<std::uint8_t>(m ? m : 1);
  auto outOfRange = [&](std::uint16_t g) {
    plat_logPrint(kLogInfo, kLogTag, "Error: category %d out of range 0 to %d\n", g, static_cast<int>(m));
  };
  int result = 0;
  {
    AlignmentRun run(decoder);
    BestPhraseEnd held;
    bool aborted = false;
    // The input categories are only checked for range; the alignment does not read them. Each
    // later one is checked at the end of the frame before it, and a bad one ends the run with both
    // scores 0.
    if (n > 0 && categories[0] >= m) {
      outOfRange(categories[0]);
      aborted = true;
    }
    const std::uint32_t M = decoder->search->modelCount;
    for (std::uint32_t t = 0; t < n && !aborted; ++t) {
      Nnet_forward(rt.get(), rows[t], out.get(), decoder->needed);
      std::int16_t* row = decoder->modelScores;
      // The network runs before the step, on the categories the decoder needs at that point.
      // Outputs it did not ask for get a very low score instead of stale values, and the last
      // three rows, the special categories, get a neutral 0.
      for (std::uint32_t k = 0; k < M - 3; ++k) row[k] = k < m && decoder->needed[k] ? out[k] : kUnneededScore;
      for (std::uint32_t k = M - 3; k < M; ++k) row[k] = 0;
      FastSearch_step(decoder);
      // Looks at the decoder after each step, and the flag marks the last frame. If no phrase end
      // is held afterwards, the scores stay at kNotScored and the result is 0.
      held.check(decoder, t + 1 == n);
      if (t + 1 < n && categories[t + 1] >= m) {
        outOfRange(categories[t + 1]);
        aborted = true;
      }
    }
    if (aborted) {
      a = b = 0.0f;
    } else if (n > 0 && held.level[kAlignModel]) {
      const alignTrace* level = held.level[kAlignModel].get();
      std::uint32_t L = level->endFrame[level->count - 1];
      // The rows end at n, so a longer alignment is cut there. Frames from L onwards keep their
      // input categories.
      if (L > n) L = n;
      // Frame f takes the category of the segment it lies in.
      std::uint32_t j = 0;
      // endFrame is exclusive: with ends 3, 7 and 10, frames 0 to 2 take the first label, 3 to 6
      // the second and 7 to 9 the third. j never moves back, so one pass over the segments is
      // enough.
      for (std::uint32_t f = 0; f < L; ++f) {
        while (j + 1 < level->count && f >= level->endFrame[j]) ++j;
        categories[f] = level->labelIndex[j];
      }
      double sum1 = 0.0, sum2 = 0.0;
      std::uint32_t count1 = 0, count2 = 0;
      result = 1;
      for (std::uint32_t f = 0; f < L; ++f) {
        const std::uint16_t g = categories[f];
        if (g > m + 2) {
          outOfRange(g);
          sum1 = sum2 = kNotScored;
          result = 0;
          break;
        }
        // Categories m to m + 2 are the special ones. They and the ignored ones add to neither sum
        // nor count, so they do not dilute the mean.
        if (g >= m || ignored(*sub, g)) continue;
        mask[g] = 1;
        // A second pass is needed because a frame's final category is known only once the whole
        // phrase is aligned. The mask asks for that one output and is cleared after use, so the
        // next frame asks for its own alone.
        Nnet_forward(rt.get(), rows[f], out.get(), mask.get());
        // The output is a natural logarithm scaled by 1024: 0 gives a probability of 1, and -1024
        // gives about 0.37.
        sum1 += std::exp(out[g] / 1024.0);
        ++count1;
        if (rtUbm) {
          Nnet_forward(rtUbm.get(), rows[f], outUbm.get(), mask.get());
          sum2 += std::exp(outUbm[g] / 1024.0);
          ++count2;
        }
        mask[g] = 0;
      }
      // When every aligned frame was skipped the mean is 0, yet the result remains 1.
      a = count1 ? static_cast<float>(sum1 / count1) : 0.0f;
      b = count2 ? static_cast<float>(sum2 / count2) : 0.0f;
    }
  }
  return done(result);
}

int Speaker_evalRecording(speaker_speaker6*, std::uint16_t, const std::int16_t* const*, std::uint16_t,
                          const std::uint16_t*, std::uint16_t*) {
  // *status is not written, so in Speaker_verify the value the caller stored there decides whether
  // scoring runs.
  return 1;
}

int Speaker_verify(speaker_speaker6* speaker, std::uint16_t subjectId, FastSearch* decoder, const nn_cnnC*,
                   float* score, float* s1, float* s2, std::uint16_t* status) {
  if (!speaker) {
    plat_logPrint(kLogInfo, kLogTag, "Error: called Speaker_verify() with NULL speaker object\n");
    return 0;
  }
  const std::uint16_t idx = Speaker_findSubjectIdx(speaker, subjectId);
  if (idx == kNoSubject) {
    plat_logPrint(kLogInfo, kLogTag, "Error: subject ID %d not found in speaker object\n", subjectId);
    return 0;
  }
  if (!hasAdaptedNet(speaker->subjects[idx])) {
    plat_logPrint(kLogInfo, kLogTag, "Error: called Speaker_verify() with no adapted network.\n");
    return 0;
  }
  LinearPhrase phrase;
  if (!phrase.cut(speaker)) {
    // Without a segment list the cut has said so itself.
    if (speaker->numModLists > 0 && speaker->modList)
      plat_logPrint(kLogInfo, kLogTag, "Error: Called Speaker_linearizeData() with no frames.\n");
    return 0;
  }
  bool scoreIt = true;
  if (status) {
    Speaker_evalRecording(speaker, idx, phrase.rows.get(), phrase.frames, phrase.categories.get(), status);
    if (*status == 0) {
      if (score) *score = 0.0f;
      if (s1) *s1 = 0.0f;
      if (s2) *s2 = 0.0f;
    }
    scoreIt = *status == 1;
  }
  if (scoreIt) {
    float a = 0.0f, b = 0.0f;
    // The result is not looked at. An utterance without alignment returns -1000 for both, so the
    // difference is 0, s1 and s2 clamp to 0, and the function still returns 1.
    getSpeakerModelScore(speaker->featDim, speaker->subjects, idx, decoder, phrase.rows.get(), phrase.frames,
                         phrase.categories.get(), &a, &b);
    if (score) *score = clampf(a - b, -1.0f, 1.0f);
    if (s1) *s1 = clampf(a, 0.0f, 1.0f);
    if (s2) *s2 = clampf(b, 0.0f, 1.0f);
  }
  return 1;
}

int Speaker_getScores(speaker_speaker6* speaker, const std::uint16_t* subjectIds, std::uint16_t count,
                      FastSearch* decoder, float* scores) {
  if (!speaker || !decoder || !decoder->search || !scores) {
    plat_logPrint(kLogInfo, kLogTag, "Error: called Speaker_getScores() with NULL argument\n");
    return 0;
  }
  if (!subjectIds) count = speaker->subjects ? speaker->numSubjects : 0;
  if (count == 0) {
    plat_logPrint(kLogInfo, kLogTag, "Error: called Speaker_getScores() with numSpeakers=0\n");
    return 0;
  }
  // Every subject is resolved and checked before any scoring, so a bad entry returns 0 with the
  // scores array untouched.
  const Owned<std::uint16_t[]> index = ownArray<std::uint16_t>(count);
  for (std::uint16_t i = 0; i < count; ++i) {
    if (!subjectIds) {
      if (!hasAdaptedNet(speaker->subjects[i])) {
        plat_logPrint(kLogInfo, kLogTag, "Error: called Speaker_getScores(sIdx=%d) before adaptation.\n", i);
        return 0;
      }
      index[i] = i;
      continue;
    }
    index[i] = Speaker_findSubjectIdx(speaker, subjectIds[i]);
    if (index[i] == kNoSubject) {
      plat_logPrint(kLogInfo, kLogTag, "Error: subject ID %d not found in speaker object\n", subjectIds[i]);
      return 0;
    }
    if (!hasAdaptedNet(speaker->subjects[index[i]])) {
      plat_logPrint(kLogInfo, kLogTag, "Error: called Speaker_getScores(s=%d) before adaptation.\n", subjectIds[i]);
      return 0;
    }
  }
  LinearPhrase phrase;
  if (!phrase.cut(speaker)) return 0;

  // A long opening run of one category (the lead-in) keeps its last k frames.
  const std::uint32_t n = phrase.frames;
  const std::uint32_t drop = Speaker_leadInFrames(phrase.categories.get(), n, decoder->search->framePeriod);
  // Rows and categories move by the same offset, so they stay paired. The drop is smaller than n
  // for any phrase that has frames, which leaves at least one.
  const std::int16_t* const* rows = phrase.rows.get() + drop;
  std::uint16_t* categories = phrase.categories.get() + drop;
  const auto frames = static_cast<std::uint16_t>(n - drop);
  // The categories as cut (a block of one for an empty phrase).
  const Owned<std::uint16_t[]> given = ownArray<std::uint16_t>(frames ? frames : 1);
  // Scoring overwrites the categories, and the aligned ones may include special categories at or
  // above the network's output count. Those would fail the range check for the next subject, hence
  // this saved copy.
  std::copy(categories, categories + frames, given.get());
  for (std::uint16_t i = 0; i < count; ++i) {
    // Each subject aligns the phrase's own categories, not the last one's.
    std::copy(given.get(), given.get() + frames, categories);
    float a = 0.0f, b = 0.0f;
    getSpeakerModelScore(speaker->featDim, speaker->subjects, index[i], decoder, rows, frames, categories, &a, &b);
    // A subject that scores below its other-speakers network gets 0. One whose scoring fails also
    // gets 0, and the loop goes on to the next.
    scores[i] = clampf(a - b, 0.0f, 1.0f);
  }
  return 1;
}

int waveform_snrCheck(const speaker_speaker6* speaker, const std::int16_t* samples, std::uint32_t sampleCount,
                      std::uint16_t sampleRate, float framePeriodMs) {
  if (!samples || sampleCount == 0) return 0;
  if (!speaker || speaker->numModLists == 0 || !speaker->modList || speaker->modList->numSegments == 0 ||
      !speaker->modList->segBegin || !speaker->modList->segEnd)
    return 0;
  // At 16000 Hz the hop is 480 samples and the window 384. A window under 2 samples is refused
  // because the window formula divides by w - 1.
  const auto hop = static_cast<std::uint32_t>(sampleRate * 0.03);
  const auto w = static_cast<std::uint32_t>(sampleRate * 0.024);
  if (hop == 0 || w < 2) return 0;
  const std::uint32_t frames = sampleCount / hop;
  if (frames == 0) return 0;

  // The mean is removed first, since a constant offset would add energy to the quiet frames and
  // shrink the ratio.
  double mean = 0.0;
  for (std::uint32_t i = 0; i < sampleCount; ++i) mean += samples[i];
  mean /= sampleCount;
  const Owned<float[]> e = ownArray<float>(sampleCount);
  for (std::uint32_t i = 0; i < sampleCount; ++i) {
    const float x = static_cast<float>(samples[i] - mean);
    e[i] = x * x;
  }
  const Owned<float[]> h2 = ownArray<float>(w);
  float S = 0.0f;
  for (std::uint32_t k = 0; k < w; ++k) {
    const float h = static_cast<float>(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * k / (w - 1)));
    h2[k] = h * h;
    S += h;
  }
  const std::int64_t v = w / 2;
  const Owned<float[]> E = ownArray<float>(frames);
  for (std::uint32_t j = 0; j < frames; ++j) {
    float sum = 0.0f;
    // The window is centred on j * hop, so the first frame's window starts before the audio and
    // the missing samples are skipped. Running to 2 * v instead of w stays inside h2 when w is
    // odd.
    for (std::int64_t k = 0; k < 2 * v; ++k) {
      const std::int64_t i = std::int64_t{j} * hop - v + k;
      if (i < 0 || i >= sampleCount) continue;
      sum += e[static_cast<std::size_t>(i)] * h2[static_cast<std::size_t>(k)];
    }
    // The floor of 1 keeps silent frames from making the noise 0, which would break the division
    // below.
    E[j] = std::max(sum / S, 1.0f);
  }

  // The phrase's length in 30 ms frames, from its segment list.
  const speaker_modlist1* list = speaker->modList;
  const float wrdBegin = list->segBegin[0], wrdEnd = list->segEnd[list->numSegments - 1];
  // Each end is truncated to 30 ms frames by itself: begin 100 and end 150 at 10 ms give 50 - 33 =
  // 17. With 60 frames q is 43, so noise is sought in frames 0 to 42 and the signal in 43 to 59.
  const std::int64_t p = static_cast<std::int64_t>(wrdEnd * framePeriodMs / 30.0f) -
                         static_cast<std::int64_t>(wrdBegin * framePeriodMs / 30.0f);
  const std::int64_t q = std::int64_t{frames} - p;
  float noise = E[0];
  for (std::int64_t j = 1; j < q && j < frames; ++j) noise = std::min(noise, E[static_cast<std::size_t>(j)]);
  // Both searches start from E[0], so an empty range still has a value and the signal is never
  // below the noise. q may be negative when the phrase is longer than the audio, hence the lower
  // bound of 0.
  float signal = E[0];
  for (std::int64_t j = std::max<std::int64_t>(q, 0); j < frames; ++j)
    signal = std::max(signal, E[static_cast<std::size_t>(j)]);
  // These are energies, so the factor is 10 and 22 dB means a ratio of about 158.
  return 10.0 * std::log10(static_cast<double>(signal) / noise) >= kSnrPassDb ? 1 : 0;
}

}  // namespace kvr
