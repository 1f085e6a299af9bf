// Shared pieces of the speaker-engine tests on the tone task: the committed
// tone model, a forced-alignment search of "abc" over it, and whole-recording
// features as vectors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/records.h"
#include "recog/csearch.h"
#include "recog/fastsearch.h"
#include "support/tone_model.h"
#include "support/tone_task.h"

namespace kvrtest {

// Garbage value of the tone task's forced-alignment searches: each aligned
// frame gains a little against it, so the phrase's own frames pay off and the
// background's do not.
inline constexpr std::int32_t kToneAlignGarbage = 100;

// The committed tone model, read once per test program (NULL parts when it
// cannot be read; *why says why).
const tone::ModelFile& toneModel(std::string* why);

// The forced-alignment search of word "abc" pronounced "a b c" over the tone
// model (10 ms frames), with its decoder; both freed on destruction.
struct ToneAlignSearch {
  explicit ToneAlignSearch(const tone::ModelFile& model, std::int16_t optimise = 0,
                           const char* pronunciation = "a b c");
  ~ToneAlignSearch();
  ToneAlignSearch(const ToneAlignSearch&) = delete;
  ToneAlignSearch& operator=(const ToneAlignSearch&) = delete;
  int result = 0;
  kvr::searchfC* search = nullptr;
  kvr::FastSearch* decoder = nullptr;
};

// Rows of a whole recording as one vector (frames x dim values).
struct Frames {
  std::uint32_t count = 0;
  std::uint16_t dim = 0;
  std::vector<std::int16_t> values;
  const std::int16_t* row(std::uint32_t i) const { return values.data() + std::size_t{i} * dim; }
  std::vector<const std::int16_t*> rows() const;
};
// Takes over rows that point into one block (freeing them); count x dim values.
Frames takeRows(std::int16_t** rows, std::uint32_t count, std::uint16_t dim);

// Aligns a recording with `decoder` and leaves its phrase in the speaker's
// frame buffer as the recogniser leaves a spotted phrase (frames and segment
// list); the phrase's frames go to *phrase when given. False when no phrase
// was found or the buffer refused it.
bool loadSpottedPhrase(kvr::speaker_speaker6* speaker, const tone::ModelFile& model, kvr::FastSearch* decoder,
                       const std::vector<std::int16_t>& samples, Frames* phrase = nullptr);

// Gives `speaker` anti-speaker data for the tone model (names object
// `names`): every model-level segment of the phrase that `decoder` aligns in
// voicedRecording(seed, voice) for each voice and seeds first .. first +
// takes - 1, with the categories of its neighbours as context. False when a
// recording gives no phrase or the data refuses an occurrence.
bool addToneAntiData(kvr::speaker_speaker6* speaker, const tone::ModelFile& model, const kvr::nn_descript3* names,
                     const kvr::FastSearch* decoder, const std::vector<double>& voices, std::uint32_t first,
                     std::uint32_t takes);

// The phone tones of a scene (distractors left out), in time order.
std::vector<tone::Tone> phoneTones(const tone::Scene& scene);

// A hand-made two-class gender model on frames of at least two values (free
// it with sfa_destroy): x = (f0, f1, f0 f1 / 10000), not centred, projected
// to y = (x0, x2). Class 0: mean (100, 2), identity precision, constant -1;
// class 1: mean (50, 0), precision [[2, 1], [1, 3]], constant c1. Each class
// also carries a 2 x 2 covariance {1, 2, 3, 4} and a spare value 7 + class.
kvr::speaker_sfa1* makeGenderModel(float c1 = 7.5f);

// The "abc" recording of a seed, every tone raised by a ratio: the same
// phrase in another voice.
tone::Stream voicedRecording(std::uint32_t seed, double ratio);

}  // namespace kvrtest
