/*
 * Aligns enrollment recordings with a word's candidate pronunciations, keeps the candidate that
 * fits the recordings best together, and stores the phrase's frames, labelled by model category,
 * under a speaker subject. One path does all this from waveforms in a single call. The other works
 * on a user cache: scorePronunOnWaves writes scores, segments, searches and the winner's index
 * there, and Speaker_storeEnrollment reads them later, so it must run second. Both share
 * chooseCandidate for the choice and Speaker_storeContrastFrames for the frames that stand against
 * the phrase. Alignment times are frame indices throughout and become milliseconds only on the
 * copies handed to a caller.
 */
#include "speaker/enroll_store.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "acoustic/mfcc.h"
#include "acoustic/noise_mix.h"
#include "core/fixed.h"
#include "core/heap.h"
#include "core/heaparray.h"
#include "core/objects.h"
#include "core/owned.h"
#include "platform/platform.h"
#include "speaker/base/random.h"
#include "speaker/base/recordings.h"
#include "speaker/base/speaker_free.h"
#include "speaker/antidata.h"
#include "speaker/base/checkparams.h"
#include "speaker/enroll_checks.h"
#include "speaker/speaker_copy.h"
#include "speaker/features.h"
#include "speaker/netconvert.h"
#include "speaker/pronun_quality.h"
#include "acoustic/nnet.h"
#include "recog/csearch.h"
#include "recog/phrase.h"

namespace kvr {
namespace {

// An absent or zero-length source gives NULL and not an empty block, so spkrSubject_copy can pass
// optional arrays through without testing them first.
template <class T>
T* dupOrNull(const T* src, std::uint64_t n) {
  return src && n ? DBDupArray(src, n) : nullptr;
}

// The text goes in as an argument of "%s", so a percent sign inside it is printed and not read as
// a conversion.
void logInfo(const char* text) { plat_logPrint(kLogInfo, kLogTag, "%s", text); }

// The subject's index, or kNoSubject (logged).
std::uint16_t subjectOrLog(const speaker_speaker6* speaker, std::uint16_t subjectId) {
  const std::uint16_t idx = Speaker_findSubjectIdx(speaker, subjectId);
  if (idx == kNoSubject)
    plat_logPrint(kLogInfo, kLogTag, "Error: subject ID %d not found in speaker object\n", subjectId);
  return idx;
}

// A constant seed, so neither the clock nor a caller enters the noise. builtinBackgroundFrames
// takes the next value, which keeps its sequence apart from the one mixed into recordings.
constexpr std::uint32_t kNoiseSeed = 0x5EED;
constexpr std::uint32_t kNoiseRange = 2001;  // samples in -1000 .. 1000

// One aligned waveform: rows cut to the phrase and its three levels.
struct Aligned {
  FeatureRows rows;
  std::uint32_t frames = 0;
  std::uint16_t featDim = 0;
  // Index 0 holds the word level, 1 the phone level and 2 the model level. Held, Choice::level and
  // the output loop of Speaker_storeFeatsFromWaveform use the same order.
  OwnedAlignment level[3];  // word, phone, model
  std::uint32_t startMs = 0;
  // Can be called again on the same object: results of an earlier run are released first, so
  // pointers taken from them end here. A result other than 1 from the front end is passed through
  // unchanged. A return of 1 means that there are rows, a word level and a model level with at
  // least one segment, which is what lets callers read startFrame[0] and endFrame[count - 1]
  // without a test.
  int run(const mfccdd_iconstant5* constants, const std::int16_t* special, const nn_cnnC* net,
          const FastSearch* decoder, std::int16_t searchType, const std::int16_t* samples, std::uint32_t n) {
    rows.reset();
    for (OwnedAlignment& l : level) l.reset();
    const int r = getFeatsFromWaveform(constants, special, net, decoder, searchType, samples, n, ownedSlot(rows), &frames,
                                       &featDim, ownedSlot(level[0]), ownedSlot(level[1]), ownedSlot(level[2]), &startMs);
    if (r != 1) return r;
    const alignTrace* m = level[2].get();
    if (!level[0] || !m || m->count == 0 || !rows) return -1;
    return 1;
  }
};

// Compares four characters only, so longer names that begin with ".pau" count as pauses too. A
// missing label is not a pause.
bool isPause(const char* label) { return label && std::strncmp(label, ".pau", 4) == 0; }

// The frame times of a level in milliseconds of the recording.
void toMilliseconds(alignTrace* level, float framePeriod, std::uint32_t startMs) {
  // Works in place, so it must run once per level and after the last use of the times as frame
  // indices. With 15 ms frames and startMs 300, frame 120 becomes 120 * 15 + 300 = 2100. The step
  // through a 64-bit integer drops the fraction before the value is narrowed to the field's 16
  // bits.
  for (std::uint32_t i = 0; i < level->count; ++i) {
    level->startFrame[i] = static_cast<std::uint16_t>(
        static_cast<std::int64_t>(level->startFrame[i] * framePeriod + static_cast<float>(startMs)));
    level->endFrame[i] = static_cast<std::uint16_t>(
        static_cast<std::int64_t>(level->endFrame[i] * framePeriod + static_cast<float>(startMs)));
  }
}


// Clean and noisy features of one recording, and its frame span.
struct Recording {
  // The choice among candidates aligns the rows without added noise, and the frames stored
  // afterwards are taken from `noisy` at the same indices. Both must therefore come from the same
  // framing of the same number of samples.
  FeatureRows clean;
  FeatureRows noisy;
  std::uint32_t frames = 0, noisyFrames = 0;
  // Frames a .. z - 1 are searched for the phrase. z is limited to the rows that exist, and a
  // start at or past z leaves an empty span.
  std::uint32_t a = 0, z = 0;
};

// One recording as the choice sees it: its clean feature rows of featDim
// values and the frames [a, z) aligned.
struct ChoiceInput {
  // Borrowed from a Recording or from the user cache, which must outlive the choice.
  const std::int16_t* const* rows = nullptr;
  std::uint16_t featDim = 0;
  std::uint32_t a = 0, z = 0;
};

// The penalty for a recording in which a candidate finds no phrase end. It is meant to outweigh
// ordinary per-frame scores, so the number of misses decides before the quality of the fit does.
constexpr double kNoFit = 1e10;

// The three levels of the best phrase end of one recording.
struct Held {
  // The three levels are set together by alignRecording, so either all come from the same phrase
  // end or none was found.
  OwnedAlignment level[3];
};

// Scores of every candidate on every recording, and the winner's levels.
struct Choice {
  HeapArray<double> total;
  HeapArray<HeapArray<std::int16_t>> score;  // [candidate][recording]
  // Clearing the losers as soon as they are beaten keeps memory to one candidate's alignments
  // besides those of the candidate being tried.
  HeapArray<HeapArray<Held>> held;           // [candidate][recording], kept for the winner only
  int winner = -1;
  // The winner's level `l` on recording w, or NULL.
  const alignTrace* level(std::size_t w, int l) const {
    // Callers get NULL for a recording without a phrase end, for an index past the recordings and
    // when there is no winner. The pointer is borrowed and lasts as long as the Choice keeps the
    // winner's entry.
    return winner >= 0 && w < held[winner].size() ? held[winner][w].level[l].get() : nullptr;
  }
};

// Runs one forced-alignment decoder over frames a .. z - 1 of a recording and
// keeps the phrase end with the highest finalScore (frames made absolute).
void alignRecording(FastSearch* d, nn_cnn* rt, const ChoiceInput& r, Held& best) {
  // The decoder is shared by all recordings of a candidate, so state left from the previous one
  // has to go before the first frame.
  FastSearch_reset(d, 0);
  const std::uint32_t M = d->search->modelCount;
  // An empty span skips the loop and leaves `best` untouched, which chooseCandidate counts as a
  // miss.
  for (std::uint32_t f = r.a; f < r.z; ++f) {
    Nnet_forward(rt, r.rows[f], d->modelScores, d->needed);
    // The last three model scores are set to zero after each forward pass and do not depend on the
    // network's output. This needs M >= 3, since M - 3 is unsigned and would wrap below that; both
    // places that supply a search check modelCount for this reason.
    for (std::uint32_t k = M - 3; k < M; ++k) d->modelScores[k] = 0;
    FastSearch_step(d);
    std::int32_t bound = 0x7FFFFFFF;
    // Only the last frame of the span adds kDecideFinal. For a span of 10 .. 50 that is f = 49.
    const std::uint8_t mode = f + 1 == r.z ? kDecideParamAOff | kDecideFinal : kDecideParamAOff;
    OwnedAlignment w, p, m;
    const int decided = FastSearch_checkPhraseEnd(d, &bound, mode, ownedSlot(w), ownedSlot(p), ownedSlot(m));
    const bool ended = decided == 1 && w && p && m && m->count > 0;
    // A strict comparison, so of two phrase ends with equal finalScore the earlier one stays.
    if (ended && (!best.level[0] || w->finalScore > best.level[0]->finalScore)) {
      const alignTrace* got[3] = {w.get(), p.get(), m.get()};
      // The levels found at this frame are released at the end of the iteration, so the best ones
      // are kept as copies. Passing r.a moves the times from the start of the span to the start of
      // the recording.
      for (int l = 0; l < 3; ++l) best.level[l].reset(alignTrace_copy(got[l], r.a));
    }
  }
}

// What a candidate search is built from besides its text.
struct CandidateSettings {
  // Borrowed, not owned. The same settings have to be used when the winner's search is built a
  // second time, or its states would not match the ones that were scored.
  const nn_descript3* names;
  std::int32_t garbage, durW;
  std::int16_t optimise;
  float framePeriod, earlyLeave, overstay;
};

// Builds the one-word search of candidate p; false (logged) on failure.
bool buildCandidateSearch(int p, const char* text, const CandidateSettings& k, searchfC** search,
                          FastSearch** decoder) {
  // Sixteen bytes hold the longest possible result: four letters, up to eleven characters for a
  // 32-bit integer and the terminator.
  char word[16];
  std::snprintf(word, sizeof word, "word%d", p);
  const int r = buildForcedAlignSearch(word, text, k.names, k.garbage, k.durW, search, decoder, k.optimise,
                                       k.framePeriod, k.earlyLeave, k.overstay);
  // A result of 1 alone is not enough: there must be a single network, and alignRecording needs at
  // least three models. Whatever was built before a failure stays in the caller's owned slots and
  // is released there.
  if (r == 1 && *search && *decoder && (*search)->netCount == 1 && (*search)->modelCount >= 3) return true;
  logInfo("Error creating search\n");
  return false;
}

// The choice among candidates (texts NULL for skipped ones); decoderFor(p)
// gives the decoder that aligns candidate p's recordings (its compiled search
// held by the caller of the choice), or NULL (logged) when it cannot be made.
// False (logged) when a search cannot be made, the network does not fit it or
// the recordings, or no candidate wins.
template <class DecoderFor>
bool chooseCandidate(const HeapArray<const char*>& texts, const HeapArray<ChoiceInput>& recs, nn_cnn* rt,
                     const DecoderFor& decoderFor, Choice& c) {
  const std::size_t P = texts.size(), W = recs.size();
  c.total = HeapArray<double>(P, 0.0);
  c.score = HeapArray<HeapArray<std::int16_t>>(P);
  // The score reported for a recording without a phrase end, unless an alignment replaces it
  // below. Callers store it or write it to the cache.
  for (HeapArray<std::int16_t>& row : c.score) row = HeapArray<std::int16_t>(W, -1000);
  c.held = HeapArray<HeapArray<Held>>(P);
  // The bar to beat is one full penalty. With a single recording, a candidate that misses it
  // totals exactly -1e10, which is not greater, so no candidate wins and the function returns
  // false.
  double best = -kNoFit;
  for (std::size_t p = 0; p < P; ++p) {
    if (!texts[p]) {
      // At -2e10 the total lies below the starting bar. No decoder is built for a skipped
      // candidate and its `held` entry stays empty.
      c.total[p] = -2 * kNoFit;  // skipped: cannot win
      continue;
    }
    // Destroyed at the end of each candidate's turn, before decoderFor is called again. That order
    // matters because a caller may release the previous search when it builds the next one.
    const Owned<FastSearch, destroyFastSearch> d(decoderFor(p));
    if (!d) return false;
    // Checked for every recording before the first is aligned, so no frame is run through a
    // network whose inputs or outputs have the wrong width.
    for (const ChoiceInput& r : recs)
      if (!netFitsSearch(rt->net, r.featDim, d->search)) {
        plat_logPrint(kLogInfo, kLogTag,
                      "Error: network of %u inputs and %u outputs does not fit %u features and %u categories\n",
                      unsigned{rt->net->dims[0]}, unsigned{rt->net->dims[2]}, unsigned{r.featDim},
                      unsigned{d->search->modelCount});
        return false;
      }
    c.held[p] = HeapArray<Held>(W);
    for (std::size_t w = 0; w < W; ++w) {
      Held& h = c.held[p][w];
      alignRecording(d.get(), rt, recs[w], h);
      const alignTrace* word = h.level[0].get();
      // The span must be longer than zero frames because its length is the divisor below.
      if (word && h.level[1] && h.level[2] && word->count > 0 &&
          word->endFrame[word->count - 1] > word->startFrame[0]) {
        c.score[p][w] = static_cast<std::int16_t>(word->finalScore);
        // Dividing by the span makes this a per-frame measure, so a long recording weighs no more
        // than a short one. A word score of -600 over frames 20 to 80 adds 50 * -600 / 60 = -500.
        // The total uses `score`, while the value kept per recording is finalScore.
        c.total[p] += 50.0 * word->score / (word->endFrame[word->count - 1] - word->startFrame[0]);
      } else {
        c.total[p] -= kNoFit;
      }
    }
    // Strictly greater, so the candidate listed first wins a tie.
    if (c.total[p] > best) {
      best = c.total[p];
      // The former winner's alignments go before the index changes, as this is the last point at
      // which they can be found through `winner`.
      if (c.winner >= 0) c.held[c.winner].clear();
      c.winner = static_cast<int>(p);
    } else {
      c.held[p].clear();
    }
  }
  return c.winner >= 0;
}

// The winner's phone-level alignments, one per recording (NULL where it found
// no phrase end), for the recording checks.
HeapArray<const alignTrace*> winnerPhones(const Choice& c, std::size_t recordings) {
  // The array holds borrowed pointers: the Choice has to stay alive while the checks read them.
  HeapArray<const alignTrace*> out(recordings);
  for (std::size_t w = 0; w < recordings; ++w) out[w] = c.level(w, 1);
  return out;
}

// A check-parameter block: the caller's, else one of defaults held here.
struct CheckBlock {
  float defaults[kCheckParamCount];
  // May point into this object's own `defaults`, so a copy of the block would still refer to the
  // original. Keep it as a local and pass `use` on.
  const float* use;
  explicit CheckBlock(const float* given) : use(given) {
    if (!given) {
      checkParams_setDefaults(defaults);
      use = defaults;
    }
  }
};

bool checksWanted(const EnrollmentChecks* checks) {
  // Asking for the measured values alone does not start the checks; a summary or a result array
  // has to be given.
  return checks && (checks->summary || checks->results);
}

// Whether cached features hold `numFrames` rows of `featDim` values with a
// row view of that shape over them.
bool cachedFeatsUsable(const speaker_featCache1& f) {
  // The product is formed in 64 bits, so large counts cannot wrap and match numValues by accident.
  // For example 100 frames of 39 values need numValues to be exactly 3900.
  return f.values && f.rows && f.featDim > 0 && f.shape[0] == f.numFrames && f.shape[1] == f.featDim &&
         std::uint64_t{f.numFrames} * f.featDim == f.numValues;
}

const std::int16_t* const* signedRows(const speaker_featCache1& f) {
  // Only the pointer type changes and nothing is copied, so the view lasts as long as the cached
  // rows.
  return reinterpret_cast<const std::int16_t* const*>(f.rows);
}

// Whether a cached segment list fits the frames it is cut from: ascending,
// non-empty segments within `frames`.
bool cachedSegmentsUsable(const speaker_segCache1& s, std::uint32_t frames) {
  if (s.numSegments == 0 || !s.segBegin || !s.segEnd || !s.segCat) return false;
  // Gaps between segments are accepted, overlaps are not. With 40 frames, 10-20 followed by 20-35
  // passes; 10-20 followed by 18-35 fails, and so does an end of 41. storeSegmentFrames relies on
  // the order when it walks the segments once.
  for (std::uint32_t i = 0; i < s.numSegments; ++i) {
    if (s.segBegin[i] > s.segEnd[i] || s.segEnd[i] > frames) return false;
    if (i > 0 && s.segBegin[i] < s.segEnd[i - 1]) return false;
  }
  return true;
}

void clearSegments(speaker_segCache1& s) {
  DBFreeAndNull(s.segBegin);
  DBFreeAndNull(s.segEnd);
  DBFreeAndNull(s.segCat);
  // A count of zero is what Speaker_storeEnrollment reads as "no phrase found here", so it must go
  // with the freed arrays.
  s.numSegments = 0;
}

// Frees the cached searches of an enrollment.
void dropCachedSearches(speaker_enrollCache1& e) {
  // The fields of each entry are released first, since the array that holds the entries is the
  // only way to reach them.
  for (std::uint32_t i = 0; e.search && i < e.numSearches; ++i)
    Obj_freeFields(nullptr, &typeEntryOf<usearch_searchfC14>(), &e.search[i]);
  DBFreeAndNull(e.search);
  e.numSearches = 0;
}

}  // namespace

// The caller owns the block. Speaker_selectBestPronAndStore asks for a new one for each waveform.
std::int16_t* builtinNoiseB() {
  auto* noise = DBAllocArray<std::int16_t>(kBuiltinNoiseSamples);
  srandom_srandom* gen = srandom_create(kNoiseSeed);
  // The remainder is made signed before 1000 is taken off, so 0 gives -1000 and 2000 gives 1000
  // without passing through an unsigned wrap.
  for (std::uint32_t i = 0; i < kBuiltinNoiseSamples; ++i)
    noise[i] = static_cast<std::int16_t>(static_cast<std::int32_t>(srandom_next(gen) % kNoiseRange) - 1000);
  srandom_destroy(gen);
  return noise;
}

int storeSegmentFrames(speaker_spkrSubject2* subjects, std::uint16_t subjectIdx, std::int16_t score,
                       std::int16_t force, std::uint32_t count, const std::uint16_t* starts,
                       const std::uint16_t* ends, const std::uint16_t* categories, const std::int16_t* const* rows,
                       std::uint32_t frames, std::uint16_t featDim) {
  // The slot is settled before any frame is touched, so a recording that is refused leaves the
  // subject's stored frames as they were.
  const std::int32_t slot = getFileIndex(subjects, subjectIdx, score, force);
  // Tested apart from errors so that callers can treat a refused score as a normal outcome.
  if (slot == kSlotDeclined) {
    logInfo("Warning: score not high enough; not storing\n");
    return kSlotDeclined;
  }
  if (slot < 0) return kSlotError;
  // Frames b .. e - 1 of the phrase, labelled by the segment that holds them;
  // the span is kept within the rows handed over.
  const std::uint32_t b = count ? starts[0] : 0;
  // Segments from 12 to 80 over 75 rows give b = 12, e = 75 and n = 63. An empty segment list
  // gives n = 0.
  const std::uint32_t e = count ? std::min<std::uint32_t>(ends[count - 1], frames) : 0;
  const std::uint32_t n = e > b ? e - b : 0;
  HeapArray<std::uint16_t> cats(n, 65535);
  // The segment index only moves forward. With ends 14 and 20, frame 13 keeps the first category
  // and frame 14 takes the second. A frame in a gap takes the category of the segment after it,
  // and the last segment is never passed.
  for (std::uint32_t s = 0, f = b; f < e; ++f) {
    while (s + 1 < count && f >= ends[s]) ++s;
    cats[f - b] = categories[s];
  }
  // Rows and categories both start at the phrase's first frame, so entry k of each describes frame
  // b + k.
  fillRecording(subjects[subjectIdx].recordings[slot], n, featDim, rows + b, cats.data());
  return slot;
}

int storeAlignedFrames(speaker_spkrSubject2* subjects, std::uint16_t subjectIdx, std::int16_t score,
                       std::int16_t force, const alignTrace* model, const std::int16_t* const* rows,
                       std::uint32_t frames, std::uint16_t featDim) {
  // The model level's label indices serve as the categories. `model` is read without a test and
  // must not be NULL.
  return storeSegmentFrames(subjects, subjectIdx, score, force, model->count, model->startFrame, model->endFrame,
                            model->labelIndex, rows, frames, featDim);
}

int Speaker_storeFeatsFromWaveform(speaker_speaker6* speaker, std::uint16_t subjectId,
                                   const mfccdd_iconstant5* constants, const std::int16_t* special,
                                   const nn_cnnC* net, const FastSearch* decoder, std::int16_t searchType,
                                   const std::int16_t* samples, std::uint32_t sampleCount, std::uint16_t force,
                                   alignTrace** word, alignTrace** phone, alignTrace** model, float targetSnrDb) {
  alignTrace** out[3] = {word, phone, model};
  // Done before the first return, so a caller that releases its outputs after a failure finds
  // NULL.
  for (alignTrace** o : out)
    if (o) *o = nullptr;
  if (!speaker) {
    logInfo("Error: storeFeatsFromWaveform() called with NULL spkr\n");
    return 0;
  }
  const std::uint16_t idx = subjectOrLog(speaker, subjectId);
  if (idx == kNoSubject) return 0;
  const searchfC* search = decoder ? decoder->search : nullptr;
  if (!search || search->netCount != 1) {
    plat_logPrint(kLogInfo, kLogTag, "Error: number of acoustic models, %d, not equal to 1\n",
                  search ? search->netCount : 0);
    return 0;
  }
  const float F = search->framePeriod;
  Aligned a;
  // The first pass locates the phrase. When no noise is to be mixed in, its rows are also the ones
  // stored.
  int r = a.run(constants, special, net, decoder, searchType, samples, sampleCount);
  if (r != 1) return r;

  // The level of the noise depends on where the speech lies, which is why the recording is aligned
  // once before mixing and again after it.
  if (targetSnrDb < kNoMixSnr) {
    const alignTrace* m = a.level[2].get();
    // Taken before the second run, which releases the levels `m` points into. With 15 ms frames, a
    // first frame of 20 and startMs 300, the phrase starts at 600 ms.
    const float from = m->startFrame[0] * F + static_cast<float>(a.startMs);
    const float to = m->endFrame[m->count - 1] * F + static_cast<float>(a.startMs);
    const Owned<std::int16_t[]> noise(builtinNoiseB());
    const Owned<std::int16_t[]> mixed(measureSnrAndMixNoise(samples, sampleCount, noise.get(), kBuiltinNoiseSamples,
                                                            constants->sampleRate, nullptr, nullptr, targetSnrDb,
                                                            from, to));
    if (!mixed) return -1;
    // Rows, labels and times are all replaced, so what is stored and returned describes the mixed
    // signal. The sample count has not changed.
    r = a.run(constants, special, net, decoder, searchType, mixed.get(), sampleCount);
    if (r != 1) return r;
  }

  // Only base models other than pauses count towards the score.
  const alignTrace* m = a.level[2].get();
  // Without names the index test below is left out, and pauses alone are excluded from the score.
  const nn_descript3* names = decoder->names ? decoder->names[0] : nullptr;
  std::int32_t sum = 0;
  for (std::uint32_t i = 0; i < m->count; ++i) {
    if (isPause(m->labelText ? m->labelText[i] : nullptr)) continue;
    if (names && m->labelIndex[i] >= names->nBase) continue;
    sum += m->scores[i];
  }
  const auto score = static_cast<std::int16_t>(sum);
  const int slot = storeAlignedFrames(speaker->subjects, idx, score, static_cast<std::int16_t>(force), m, a.rows.get(),
                                      a.frames, a.featDim);
  // A refused score is no failure here: the caller still receives its alignments and a result of
  // 1.
  if (slot == kSlotError) return 0;

  for (int l = 0; l < 3; ++l) {
    if (!out[l]) continue;
    // Comes after storing, which needs frame indices. Only levels the caller asked for are
    // converted, and ownership then passes to the caller.
    toMilliseconds(a.level[l].get(), F, a.startMs);
    *out[l] = a.level[l].release();
  }
  return 1;
}

std::int16_t* builtinBackgroundFrames() {
  auto* rows = DBAllocArray<std::int16_t>(kBackgroundFrames * kBackgroundDim);
  srandom_srandom* gen = srandom_create(kNoiseSeed + 1);
  for (std::uint32_t i = 0; i < kBackgroundFrames * kBackgroundDim; ++i)
    rows[i] = static_cast<std::int16_t>(static_cast<std::int32_t>(srandom_next(gen) % kNoiseRange) - 1000);
  srandom_destroy(gen);
  return rows;
}

int Speaker_storeContrastFrames(speaker_speaker6* speaker, std::uint16_t subjectIdx, std::uint16_t contrastId,
                                std::uint32_t amount, std::int16_t outsidePercent, std::int16_t builtinPercent,
                                const ContrastSource* sources, std::uint32_t numSources, std::uint16_t featDim,
                                const searchfC* search, const nn_descript3* names) {
  if (!speaker || subjectIdx >= speaker->numSubjects) {
    logInfo("Error adding anti-speaker data\n");
    return 0;
  }
  // One flat buffer that moves when it grows, so pointers to its rows are taken only after the
  // last append.
  HeapArray<std::int16_t> collected;  // rows of featDim values
  std::uint64_t count = 0;
  auto append = [&](const std::int16_t* row, std::uint32_t width) {
    const std::uint64_t at = collected.size();
    collected.resize(at + featDim);
    // A source row wider than featDim is cut to featDim values, and a narrower one is not read
    // past its own end.
    std::copy(row, row + std::min<std::uint32_t>(width, featDim), collected.data() + at);
    ++count;
  };
  if (outsidePercent > 0 && sources) {
    // Computed in 64 bits so that a large amount times the percentage cannot wrap. An amount of
    // 200 at 50 percent gives 100.
    const std::uint64_t limit = std::uint64_t{amount} * static_cast<std::uint64_t>(outsidePercent) / 100;
    for (std::uint32_t r = 0; r < numSources && count <= limit; ++r) {
      const ContrastSource& src = sources[r];
      if (!src.rows) continue;
      // The phrase and 4 frames on either side stay out.
      const std::int64_t lo = std::max<std::int64_t>(0, std::int64_t{src.begin} - 4);
      // Signed 64-bit bounds: for a phrase that begins at frame 2, begin - 4 is negative and is
      // raised to 0, where unsigned arithmetic would wrap to a huge frame number.
      const std::int64_t hi = std::int64_t{src.end} + 4;
      for (std::uint32_t f = 0; f < src.frames; ++f) {
        if (f >= lo && f <= hi) continue;
        append(src.rows[f], featDim);
        if (count >= limit) break;
      }
    }
  }
  if (builtinPercent > 0) {
    const auto limit = static_cast<std::uint64_t>(static_cast<double>(builtinPercent) / 100.0 * amount);
    const Owned<std::int16_t[]> background(builtinBackgroundFrames());
    for (std::uint32_t i = 0; i < kBackgroundFrames && count < limit; ++i)
      append(background.get() + std::size_t{i} * kBackgroundDim, kBackgroundDim);
  }

  if (count > 0) {
    HeapArray<std::uint16_t> categories;
    // One category is taken per search state with a valid model index, from the last state to the
    // first. States that share a model give the same category again.
    if (search && search->stateAmodel && search->amodels)
      for (std::uint32_t s = search->stateCount; s-- > 0;)
        if (search->stateAmodel[s] < search->amodelCount)
          categories.push(search->amodels[search->stateAmodel[s]].model);
    // The file limit of the contrast subject is set before saving, to the phrase subject's file
    // count plus one per category: 5 files and 12 categories give 12 + 5 = 17.
    const std::uint16_t cIdx = Speaker_findSubjectIdx(speaker, contrastId);
    if (cIdx != kNoSubject)
      speaker->subjects[cIdx].maxFiles =
          speaker->subjects[subjectIdx].numFiles + static_cast<std::uint32_t>(categories.size());
    const auto n = static_cast<std::uint32_t>(count);
    HeapArray<const std::int16_t*> rows(n);
    for (std::uint32_t i = 0; i < n; ++i) rows[i] = collected.data() + std::size_t{i} * featDim;
    int last = 1;
    // The same rows are saved once for each category, labelled with that category throughout.
    for (const std::uint16_t c : categories) {
      const HeapArray<std::uint16_t> cats(n, c);
      last = Speaker_saveLastRecording(speaker, contrastId, n, featDim, rows.data(), cats.data(), 0, 1);
    }
    if (count >= amount) {
      if (!last) logInfo("Error adding anti-speaker data\n");
      return last;
    }
  }
  // Covers what the collected rows leave open: 120 of 200 rows leave 80 to ask for, and with no
  // rows collected the whole amount is requested.
  if (!Speaker_addAntiData(speaker, search, names, contrastId, static_cast<std::uint32_t>(amount - count), 0)) {
    logInfo("Error adding anti-speaker data\n");
    return 0;
  }
  return 1;
}

char* Speaker_selectBestPronAndStore(speaker_speaker6* speaker, std::uint16_t subjectId, std::uint16_t contrastId,
                                     std::uint32_t contrastAmount, std::int16_t numWav,
                                     const std::int16_t* const* wavs, const std::uint32_t* sampleCounts,
                                     const std::uint32_t* speechStarts, const std::uint32_t* speechEnds,
                                     std::int16_t numPron, const char* const* prons,
                                     const mfccdd_iconstant5* constants, const nn_descript3* names,
                                     const nn_cnnC* net, std::int32_t garbage, std::int32_t durW, std::int16_t force,
                                     std::uint8_t requireSilence, std::int16_t sanitize, std::int16_t contrastPercent,
                                     std::int16_t builtinPercent, std::int16_t optimise,
                                     const EnrollmentChecks* checks, float earlyLeave, float overstay,
                                     float targetSnrDb) {
  std::uint16_t idx = kNoSubject;
  // Without a speaker the function only chooses: it returns the winning text after the checks and
  // stores nothing.
  if (speaker) {
    idx = subjectOrLog(speaker, subjectId);
    if (idx == kNoSubject) return nullptr;
  }
  if (numWav <= 0 || numPron <= 0 || !wavs || !sampleCounts || !prons) {
    plat_logPrint(kLogInfo, kLogTag, "Error: numWav=%d and numPron=%d, neither can be <= 0\n", numWav, numPron);
    return nullptr;
  }
  // One state serves all recordings, their noisy versions and the checks at the end.
  const Owned<mfccdd_ivariable2, Mfcc_destroyState> state(constants ? Mfcc_createState(constants) : nullptr);
  if (!state) {
    plat_logPrint(kLogInfo, kLogTag, "Error in imfccddInit(%p)\n", static_cast<const void*>(constants));
    return nullptr;
  }
  const float F = constants->frameShiftMs;
  const double rate = constants->sampleRate;
  // Samples to frames in floating point: a product in 32 bits would wrap
  // for recordings past about 4.3 million samples.
  auto toFrame = [&](std::uint32_t sample) {
    // At 16000 samples per second and 15 ms frames, sample 24000 is 1500 ms, which is frame 100.
    return satTrunc<std::uint32_t>(static_cast<double>(sample) / rate * 1000.0 / F);
  };

  HeapArray<Recording> recs(static_cast<std::size_t>(numWav));
  std::uint16_t dim = 0;
  for (std::int16_t w = 0; w < numWav; ++w) {
    if (!wavs[w]) {
      plat_logPrint(kLogInfo, kLogTag, "Error: in list, wav[%d] from 0...%d is NULL\n", w, numWav - 1);
      return nullptr;
    }
    Recording& r = recs[w];
    // The span covers the whole recording unless the caller gives its own start or end.
    r.z = toFrame(sampleCounts[w]);
    if (speechStarts) r.a = toFrame(speechStarts[w]);
    if (speechEnds) r.z = toFrame(speechEnds[w]);
    if (!computeWaveFeatures(state.get(), nullptr, wavs[w], sampleCounts[w], ownedSlot(r.clean), &r.frames, &dim))
      return nullptr;
    // A caller's end may lie past the last row made, and alignRecording indexes rows up to z - 1.
    r.z = std::min(r.z, r.frames);
    if (constants->sampleRate != 16000) {
      logInfo("Error: Speaker_selectBestPronAndStore UDT requires 16K smp.frq");
      return nullptr;
    }
    const Owned<std::int16_t[]> noise(builtinNoiseB());
    // The speech span goes in as milliseconds so that the level of the noise is set against the
    // speech.
    const Owned<std::int16_t[]> mixed(measureSnrAndMixNoise(wavs[w], sampleCounts[w], noise.get(),
                                                            kBuiltinNoiseSamples, 16000, nullptr, nullptr,
                                                            targetSnrDb, static_cast<float>(r.a) * F,
                                                            static_cast<float>(r.z) * F));
    const int ok = mixed ? computeWaveFeatures(state.get(), nullptr, mixed.get(), sampleCounts[w], ownedSlot(r.noisy),
                                               &r.noisyFrames, &dim)
                         : 0;
    if (!ok) return nullptr;
  }

  const CandidateSettings settings{names, garbage, durW, optimise, F, earlyLeave, overstay};
  Choice c;
  Owned<char[]> result;
  {
    const Owned<nn_cnn, Nnet_destroyRuntime> rt(net ? Nnet_createRuntime(net) : nullptr);
    if (!rt) {
      plat_logPrint(kLogInfo, kLogTag, "Error in cnnInit(%p)\n", static_cast<const void*>(net));
      return nullptr;
    }
    // Candidate texts: sanitised copies, or the given texts (not owned).
    HeapArray<const char*> texts(static_cast<std::size_t>(numPron));
    // Owns the sanitised texts while `texts` only points at them. A text without vowels is kept
    // here for release, but its candidate stays NULL and is skipped.
    OwnedList<char> sanitised;
    for (std::int16_t p = 0; p < numPron; ++p) {
      if (!prons[p] || !prons[p][0]) {
        logInfo("Error: Speaker_selectBestPronAndStore: no pronun");
        return nullptr;
      }
      if (sanitize == 0) {
        texts[p] = prons[p];
        continue;
      }
      std::uint16_t vowels = 0;
      char* t = sanitizePronun(prons[p], requireSilence, &vowels, sanitize);
      sanitised.push(t);
      if (vowels > 0) texts[p] = t;
    }
    HeapArray<ChoiceInput> inputs(recs.size());
    for (std::size_t w = 0; w < recs.size(); ++w) inputs[w] = {recs[w].clean.get(), dim, recs[w].a, recs[w].z};
    // Each candidate's search lives until the next one is built.
    Owned<searchfC, destroyCompiledSearch> search;
    const auto decoderFor = [&](std::size_t p) -> FastSearch* {
      Owned<FastSearch, destroyFastSearch> d;
      // By now chooseCandidate has destroyed the decoder that ran on the old search, so the search
      // can go.
      search.reset();
      if (!buildCandidateSearch(static_cast<int>(p), texts[p], settings, ownedSlot(search), ownedSlot(d)))
        return nullptr;
      return d.release();
    };
    if (!chooseCandidate(texts, inputs, rt.get(), decoderFor, c)) return nullptr;
    const char* win = texts[c.winner];
    // Copied because the sanitised texts are released at the end of this block.
    result.reset(DBDupArray(win, std::strlen(win) + 1));
  }

  if (checksWanted(checks)) {
    const CheckBlock block(checks->params);
    HeapArray<const std::int16_t*> samples(wavs, static_cast<std::uint64_t>(numWav));
    const HeapArray<const alignTrace*> phones = winnerPhones(c, recs.size());
    // The outcome is not examined, so a failed check does not stop the recordings from being
    // stored. Capacity is 0 without a result array, since checkRecording refuses a positive
    // capacity with a NULL array.
    checkRecording(block.use, checks->values, kCheckAll, state.get(), constants, numWav, samples.data(),
                   sampleCounts, numWav, phones.data(), 0, garbage, checks->summary,
                   checks->results ? numWav : std::int16_t{0}, checks->results, F,
                   static_cast<float>(constants->sampleRate));
  }
  if (!speaker) return result.release();

  for (std::int16_t w = 0; w < numWav; ++w) {
    const alignTrace* m = c.level(static_cast<std::size_t>(w), 2);
    // The winner must have aligned every recording. The contrast step further down relies on this
    // and reads the model level without a test.
    if (!m) return nullptr;
    const Recording& r = recs[w];
    const std::int16_t score = c.score[c.winner][w];
    // The alignment made on the noise-free rows labels the noisy ones. storeSegmentFrames limits
    // the span to noisyFrames in case there are fewer of them.
    const int stored = storeAlignedFrames(speaker->subjects, idx, score, force, m, r.noisy.get(), r.noisyFrames,
                                          static_cast<std::uint16_t>(3 * constants->numCep));
    // A refused score ends the storing early but still returns the chosen text; no contrast frames
    // are added.
    if (stored == kSlotDeclined) return result.release();
    if (stored == kSlotError) {
      plat_logPrint(kLogInfo, kLogTag, "Error getting file index: sID=%d, sIdx=%d, score=%d, force=%d", subjectId,
                    idx, score, force);
      return nullptr;
    }
  }
  if (contrastAmount == 0) return result.release();
  Owned<searchfC, destroyCompiledSearch> search;
  Owned<FastSearch, destroyFastSearch> d;
  // The winner's search was released with the block above, so it is built again from the same
  // index, text and settings to list its states for the contrast frames.
  const bool built = buildCandidateSearch(c.winner, result.get(), settings, ownedSlot(search), ownedSlot(d));
  HeapArray<ContrastSource> sources(recs.size());
  for (std::size_t w = 0; w < recs.size(); ++w) {
    const alignTrace* m = c.level(w, 2);
    // Row count is the smaller of the two versions, so no index goes past either one.
    sources[w] = {std::min(recs[w].frames, recs[w].noisyFrames), recs[w].noisy.get(), m->startFrame[0],
                  m->endFrame[m->count - 1]};
  }
  const int ok = built && Speaker_storeContrastFrames(speaker, idx, contrastId, contrastAmount, contrastPercent,
                                                      builtinPercent, sources.data(),
                                                      static_cast<std::uint32_t>(sources.size()),
                                                      static_cast<std::uint16_t>(3 * constants->numCep), search.get(),
                                                      names);
  return ok ? result.release() : nullptr;
}

int scorePronunOnWaves(speaker_speaker6* speaker, speaker_userCache1* user, mfccdd_ivariable2* state,
                       std::uint16_t subjectId, const nn_descript3* names, const nn_cnnC* net, std::int32_t garbage,
                       std::int32_t durW, std::uint16_t sanitize, std::int16_t optimise,
                       const EnrollmentChecks* checks, float earlyLeave, float overstay) {
  if (!user) {
    logInfo("Error: no cached user\n");
    return 0;
  }
  // Reset first and set again only at the end, so after a failure Speaker_storeEnrollment finds no
  // winner.
  user->bestIdx = -1;
  if (speaker && subjectOrLog(speaker, subjectId) == kNoSubject) return 0;
  if (!state || !state->constants) {
    logInfo("Error: no feature object\n");
    return 0;
  }
  const Owned<nn_cnn, Nnet_destroyRuntime> rt(net ? Nnet_createRuntime(net) : nullptr);
  if (!rt) {
    plat_logPrint(kLogInfo, kLogTag, "Error in cnnInit(%p)\n", static_cast<const void*>(net));
    return 0;
  }
  // Each enrollment is both a candidate pronunciation and a recording, so three enrollments lead
  // to up to nine alignments.
  const std::size_t N = user->enrollments ? user->numEnrollments : 0;
  HeapArray<const char*> texts(N);
  HeapArray<ChoiceInput> inputs(N);
  for (std::size_t w = 0; w < N; ++w) {
    const speaker_enrollCache1& e = user->enrollments[w];
    const char* text = sanitize == 0 ? e.pronun : e.sanitizedPronun;
    const std::uint16_t len = sanitize == 0 ? e.pronunLen : e.sanitizedLen;
    if (sanitize == 0 || e.vowelCount > 0) {
      // A text must end inside its field.
      if (!text || len == 0 || !std::memchr(text, '\0', len) || !text[0]) {
        logInfo("Error: Speaker_selectBestPronAndStore: no pronun");
        return 0;
      }
      texts[w] = text;
    }
    if (!cachedFeatsUsable(e.cleanFeats)) {
      plat_logPrint(kLogInfo, kLogTag, "Error: cached features of enrollment %zu are unusable\n", w);
      return 0;
    }
    const auto frames = e.cleanFeats.numFrames;
    // Negative frames count as 0, and both ends are then limited to the cached rows. A start past
    // the end leaves an empty span, which scores as a miss.
    const std::uint32_t a = e.speechStartFrame > 0 ? static_cast<std::uint32_t>(e.speechStartFrame) : 0;
    const std::uint32_t z = e.speechEndFrame > 0 ? static_cast<std::uint32_t>(e.speechEndFrame) : 0;
    inputs[w] = {signedRows(e.cleanFeats), e.cleanFeats.featDim, std::min(a, frames), std::min(z, frames)};
  }

  // Candidate searches: an enrollment's cached one, else one built and kept.
  const CandidateSettings settings{names, garbage, durW, optimise, state->constants->frameShiftMs, earlyLeave,
                                   overstay};
  // Keeps each newly built search alive beyond its candidate's turn, until it is moved into the
  // cache or released on return.
  OwnedList<searchfC, destroyCompiledSearch> built;
  HeapArray<searchfC*> searchOf(N);
  const auto decoderFor = [&](std::size_t p) -> FastSearch* {
    speaker_enrollCache1& e = user->enrollments[p];
    if (e.search && e.numSearches > 0) {
      // A cached search has to meet the same demands as one from buildCandidateSearch.
      if (e.search->netCount != 1 || e.search->modelCount < 3) {
        logInfo("Error creating search, fastSearchC == NULL or fastSearchC->NNN != 1\n");
        return nullptr;
      }
      FastSearch* d = forcedAlignDecoder(e.search, names, earlyLeave, overstay);
      if (!d) logInfo("Error creating search\n");
      searchOf[p] = e.search;
      return d;
    }
    Owned<searchfC, destroyCompiledSearch> search;
    Owned<FastSearch, destroyFastSearch> d;
    if (!buildCandidateSearch(static_cast<int>(p), texts[p], settings, ownedSlot(search), ownedSlot(d)))
      return nullptr;
    // Records which search the candidate used, so the loop after the choice can tell a reused one
    // from a new one.
    searchOf[p] = search.get();
    built.push(search.release());
    return d.release();
  };
  Choice c;
  // Cached scores, segments and searches are untouched up to here, so a failed choice leaves them
  // as they were.
  if (!chooseCandidate(texts, inputs, rt.get(), decoderFor, c)) return 0;

  for (std::size_t w = 0; w < N; ++w) {
    speaker_enrollCache1& e = user->enrollments[w];
    // Holds the winner's score on this recording, not the score of the enrollment's own
    // pronunciation.
    e.alignScore = c.score[c.winner][w];
    // Segments of an earlier choice would describe another pronunciation.
    if (!segCache_fromAlignTrace(c.level(w, 2), &e.segments)) clearSegments(e.segments);
    // Equal pointers mean the cached search was reused and stays. Otherwise the old ones are
    // dropped before the new pointer is stored, or they could no longer be reached.
    if (searchOf[w] != e.search) {
      dropCachedSearches(e);
      // The built search moves into the cache.
      for (std::uint32_t i = 0; i < built.size(); ++i)
        if (built[i] == searchOf[w]) e.search = built.take(i);
      e.numSearches = e.search ? 1 : 0;
    }
  }
  user->bestIdx = static_cast<std::int16_t>(c.winner);

  if (checksWanted(checks)) {
    const CheckBlock block(checks->params);
    const HeapArray<const alignTrace*> phones = winnerPhones(c, N);
    // checkRecordingResults limits the enrollment count in the same way, and the two counts have
    // to agree: 40000 enrollments become 32767 on both sides.
    const auto n = static_cast<std::int16_t>(std::min<std::size_t>(N, INT16_MAX));
    checkRecordingResults(user->enrollments, user->numEnrollments, block.use, checks->values, kCheckAll, state, n,
                          phones.data(), 0, garbage, checks->summary, checks->results ? n : std::int16_t{0},
                          checks->results);
  }
  return 1;
}

int Speaker_storeEnrollment(speaker_speaker6* speaker, const speaker_userCache1* user, std::uint16_t subjectId,
                            std::uint16_t contrastId, std::uint32_t amount, const nn_descript3* names,
                            std::int16_t force, std::int16_t contrastPercent, std::int16_t builtinPercent) {
  if (!speaker) {
    logInfo("Error: no speaker object\n");
    return 0;
  }
  const std::uint16_t idx = subjectOrLog(speaker, subjectId);
  if (idx == kNoSubject) return 0;
  const std::uint32_t N = user && user->enrollments ? user->numEnrollments : 0;
  for (std::uint32_t w = 0; w < N; ++w) {
    const speaker_enrollCache1& e = user->enrollments[w];
    const speaker_featCache1& f = e.noisyFeats;
    // An enrollment in which the chosen pronunciation found no phrase has
    // no segments, and nothing to store.
    if (e.segments.numSegments == 0) continue;
    // Segments were found on the noise-free features, so they are tested against the number of
    // noisy rows they are about to index.
    if (!cachedFeatsUsable(f) || f.featDim != speaker->featDim || !cachedSegmentsUsable(e.segments, f.numFrames)) {
      plat_logPrint(kLogInfo, kLogTag, "Error: cached enrollment %u is unusable\n", w);
      return 0;
    }
    const speaker_segCache1& s = e.segments;
    const int stored = storeSegmentFrames(speaker->subjects, idx, e.alignScore, force, s.numSegments, s.segBegin,
                                          s.segEnd, s.segCat, signedRows(f), f.numFrames, f.featDim);
    // A refused score counts as success and ends the call before the contrast step.
    if (stored == kSlotDeclined) return 1;
    if (stored == kSlotError) {
      plat_logPrint(kLogInfo, kLogTag, "Error getting file index: sID=%d, sIdx=%d, score=%d, force=%d", subjectId,
                    idx, e.alignScore, force);
      return 0;
    }
  }
  if (amount == 0) return 0;
  // The index comes from the cache, so both ends of its range are checked before it is used.
  const bool haveBest = user && user->bestIdx >= 0 && static_cast<std::uint32_t>(user->bestIdx) < N;
  const speaker_enrollCache1* best = haveBest ? &user->enrollments[user->bestIdx] : nullptr;
  if (!best || !best->search || best->numSearches == 0) {
    logInfo("Error accessing search\n");
    return 0;
  }
  // One entry per enrollment. Those without segments keep no rows, and Speaker_storeContrastFrames
  // passes over them.
  HeapArray<ContrastSource> sources(N);
  for (std::uint32_t w = 0; w < N; ++w) {
    const speaker_enrollCache1& e = user->enrollments[w];
    const speaker_segCache1& s = e.segments;
    if (s.numSegments == 0) continue;  // no rows: left out
    sources[w] = {std::min(e.cleanFeats.numFrames, e.noisyFeats.numFrames), signedRows(e.noisyFeats),
                  s.segBegin[0], s.segEnd[s.numSegments - 1]};
  }
  return Speaker_storeContrastFrames(speaker, idx, contrastId, amount, contrastPercent, builtinPercent,
                                     sources.data(), N, speaker->featDim, best->search, names);
}

speaker_spkrSubject2* spkrSubject_copy(const speaker_spkrSubject2* s) {
  if (!s) return nullptr;
  auto* d = DBNew<speaker_spkrSubject2>();
  *d = *s;
  // The struct assignment copied the source's pointers. They are cleared before anything can fail,
  // because destroying a half-made copy would otherwise free memory that belongs to the source.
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
  // Attempted only when the source has both a network and a non-zero count.
  if (s->net && s->numNets) ok = (d->net = Speaker_cloneCnn(s->net)) != nullptr;
  if (ok && s->ubm && s->numUbm) ok = (d->ubm = Speaker_cloneCnn(s->ubm)) != nullptr;
  // Counts without data are set to 0 so that the cleanup below sees counts that match the
  // pointers.
  if (!d->net) d->numNets = 0;
  if (!d->ubm) d->numUbm = 0;
  if (!d->recordings) d->numFiles = 0;
  if (ok) {
    // On success the counts are the source's again, even where an array is absent, so the copy
    // reports the same numbers as the original.
    d->numNets = s->numNets;
    d->numUbm = s->numUbm;
    d->numFiles = s->numFiles;
    return d;
  }
  // Releases the parts already copied together with the struct.
  Obj_destroy(nullptr, &typeEntryOf<speaker_spkrSubject2>(), d);
  return nullptr;
}

}  // namespace kvr
