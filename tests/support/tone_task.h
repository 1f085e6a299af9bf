// The "tone phones" task: synthetic audio whose truth is known exactly, for
// training the tone acoustic model (tools/train_tone_model) and for the tests,
// search files and demo recordings that run on it.
//
// All audio is 16 kHz mono 16-bit PCM. Three phones, each a sine: "a" 500 Hz,
// "b" 1200 Hz, "c" 2700 Hz, 120..300 ms long with short raised-cosine onset
// and offset ramps, 0..40 ms apart inside an item. The phrase is "abc"; other
// items are the other orders "cba", "acb", "bac", the partial phrases "ab" and
// "bc", and distractor tones at other frequencies, which count as background.
// Items are at least 300 ms apart, so no run of items forms "abc" with in-phrase
// gaps. Tone levels lie in -30..-6 dBFS (peak; a full-scale sine is 0 dBFS);
// the background is silence, or white or pink noise at least 15 dB below the
// quietest tone of the stream.
//
// Everything is drawn from the engine's seeded generator (srandom), so a seed
// gives the same stream on every run.
//
//   Stream s = makeStream(seed, index, 20.0);      // stream `index` of a seed
//   Scene sc = emptyScene(16000 * 5, Background::kPink, -50.0);
//   addItem(sc, rng, "abc", 16000);                // an item at 1.0 s
//   Stream t = renderScene(sc, noiseSeed);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/records.h"

namespace kvrtest::tone {

inline constexpr std::uint32_t kSampleRate = 16000;  // Hz
inline constexpr std::uint32_t kSamplesPerMs = kSampleRate / 1000;

// Frame classes, in the order of the network's outputs: the three phones and
// the background (".pau", which also covers the distractor tones).
inline constexpr std::uint8_t kA = 0, kB = 1, kC = 2, kPau = 3, kClassCount = 4;
inline constexpr const char* kClassNames[kClassCount] = {"a", "b", "c", ".pau"};
inline constexpr double kPhoneHz[3] = {500.0, 1200.0, 2700.0};
// Distractor frequencies: at least a ratio of 1.48 from every phone.
inline constexpr double kDistractorHz[] = {300.0, 800.0, 1800.0, 4000.0};
inline constexpr std::size_t kDistractorCount = sizeof(kDistractorHz) / sizeof(kDistractorHz[0]);

// Ranges of the task (milliseconds and dBFS).
inline constexpr double kMinToneMs = 120.0, kMaxToneMs = 300.0;
inline constexpr double kMaxPhraseGapMs = 40.0;  // between the phones of one item
inline constexpr double kMinItemGapMs = 300.0;   // between items
inline constexpr double kMinLevelDb = -30.0, kMaxLevelDb = -6.0;
inline constexpr double kMinSnrDb = 15.0;

// The classification gate leaves out frames whose centre lies less than this
// many frames from a phone's start or end.
inline constexpr std::uint32_t kGateMarginFrames = 3;

// The engine's generator (Knuth's lagged Fibonacci) with the draws the task needs.
class Random {
 public:
  explicit Random(std::uint32_t seed);
  ~Random();
  Random(const Random&) = delete;
  Random& operator=(const Random&) = delete;
  std::uint32_t next();                      // 0 .. 2^30 - 1
  double uniform();                          // [0, 1)
  double uniform(double lo, double hi);      // [lo, hi)
  std::uint32_t below(std::uint32_t n);      // 0 .. n - 1 (n > 0)
  double gaussian();                         // mean 0, deviation 1

 private:
  kvr::srandom_srandom* gen_;
  bool haveSpare_ = false;
  double spare_ = 0.0;
};

// The seed of stream `index` of a set of streams made from `seed`.
std::uint32_t streamSeed(std::uint32_t seed, std::uint32_t index);

inline constexpr int kNoPhone = -1;

// One tone of a scene.
struct Tone {
  double hz;
  int phone;             // kA, kB, kC, or kNoPhone for a distractor
  std::uint32_t start;   // first sample
  std::uint32_t length;  // samples, ramps included
  std::uint32_t ramp;    // samples of each raised-cosine ramp (at most length / 2)
  double levelDb;        // peak level, dBFS
  double phase;          // radians at the first sample
};

// One item: a run of phones ("abc", "cba", "ab", ...) or one distractor tone ("").
struct Item {
  std::string text;
  std::uint32_t start, end;   // samples [start, end)
  std::size_t firstTone;      // index into Scene::tones
  std::size_t toneCount;
};

enum class Background : std::uint8_t { kSilence, kWhite, kPink };

struct Scene {
  std::uint32_t length = 0;  // samples
  Background background = Background::kSilence;
  double noiseDb = -200.0;   // noise RMS in dB relative to the RMS of a full-scale sine
  std::vector<Tone> tones;   // in time order
  std::vector<Item> items;   // in time order
};

struct Stream {
  Scene scene;
  std::vector<std::int16_t> samples;  // scene.length samples
};

// A scene with no items yet.
Scene emptyScene(std::uint32_t length, Background background, double noiseDb);

// Appends an item starting at `start`: the phones of `text` (letters a, b, c)
// with random durations, gaps, levels (around levelDb, within the task's
// range), ramps and phases, or, for an empty text, one distractor tone (a
// random frequency of kDistractorHz). Returns the item's end sample. The
// caller keeps items kMinItemGapMs apart and inside the scene.
std::uint32_t addItem(Scene& scene, Random& rng, const std::string& text, std::uint32_t start,
                      double levelDb = -18.0);

// A random scene of `seconds`: random background and SNR, a stream level in
// -27..-9 dBFS with tones within 3 dB of it, and items of every kind (the
// phrase, the other orders, the partial phrases and distractor tones) 300 to
// 900 ms apart.
Scene randomScene(Random& rng, double seconds);

// The samples of a scene; the noise is drawn from `noiseSeed`. Sums are rounded
// and clamped to -32767..32767.
Stream renderScene(const Scene& scene, std::uint32_t noiseSeed);

// The same scene rendered at another sample rate (Hz): every time of the scene
// (counted in 16 kHz samples) is scaled and rounded, and the noise, drawn at
// that rate, keeps the scene's level relative to the tones. The Stream's
// samples are at `rate`; its scene keeps the 16 kHz times. At 16 kHz the
// result is renderScene's.
Stream renderSceneAt(const Scene& scene, std::uint32_t noiseSeed, std::uint32_t rate);

// Stream `index` of the set made from `seed`: randomScene and its rendering,
// both drawn from streamSeed(seed, index).
Stream makeStream(std::uint32_t seed, std::uint32_t index, double seconds);

// Frame geometry of a front end: frame v covers samples [v x shift, v x shift + window).
struct FrameGeometry {
  std::uint32_t shift;   // samples
  std::uint32_t window;  // samples
};
FrameGeometry geometryOf(const kvr::mfccdd_iconstant5* constants);

// The class of each of `frames` frames: the phone whose tone holds the frame's
// centre sample, else kPau.
std::vector<std::uint8_t> frameLabels(const Scene& scene, std::uint32_t frames, FrameGeometry geometry);

// Per frame, 1 when its centre lies less than `margin` frames from the start or
// end of a phone tone (where the class changes), else 0.
std::vector<std::uint8_t> nearPhoneBoundary(const Scene& scene, std::uint32_t frames, FrameGeometry geometry,
                                            std::uint32_t margin);

// Feature vectors of samples as the recogniser computes them: one new front-end
// state (zero running mean) fed `piece` samples per call without flush, as the
// pipe does, so that the last h frames stay in the front end. Vector v belongs
// to frame v. Returns count x 3 numCep values, row by row; *count gets the
// number of vectors. An empty result when the constants are refused.
std::vector<std::int16_t> streamFeatures(const kvr::mfccdd_iconstant5* constants, const std::int16_t* samples,
                                         std::size_t n, std::uint32_t piece, std::uint32_t* count);

// Frames of a set of streams with their classes.
struct FrameSet {
  std::uint32_t dim = 0;                   // values per frame (3 numCep)
  std::vector<std::int16_t> features;      // frames() x dim, row by row
  std::vector<std::uint8_t> labels;        // class per frame (frameLabels)
  std::vector<std::uint8_t> nearBoundary;  // per frame, nearPhoneBoundary with kGateMarginFrames
  std::size_t frames() const { return labels.size(); }
};

// Appends a stream's frames to the set: its features by streamFeatures in
// pieces of `piece` samples, their labels and boundary marks. The set's dim
// is set from the constants.
void addStream(FrameSet& set, const kvr::mfccdd_iconstant5* constants, const Stream& stream, std::uint32_t piece);

// The frames of streams [first, first + count) of the set made from `seed`
// (makeStream, `seconds` each), added with addStream.
FrameSet collectFrames(const kvr::mfccdd_iconstant5* constants, std::uint32_t seed, std::uint32_t first,
                       std::uint32_t count, double seconds, std::uint32_t piece);

// Per-frame classification counts. A frame counts as right only when its
// class's score is strictly above every other score.
struct Accuracy {
  std::size_t frames[kClassCount] = {};   // per class: frames counted
  std::size_t correct[kClassCount] = {};  // per class: frames classified right
  template <class Score>
  void add(const Score* scores, std::uint32_t n, std::uint8_t label) {
    if (label >= kClassCount) return;
    bool right = label < n;
    for (std::uint32_t k = 0; k < n && right; ++k) right = k == label || scores[k] < scores[label];
    ++frames[label];
    correct[label] += right ? 1 : 0;
  }
  std::size_t total() const;
  std::size_t totalCorrect() const;
  double overall() const;                  // 0 when nothing was counted
  double ofClass(std::uint32_t c) const;   // likewise
};

// Scores every frame of the set through a runtime of `net` (Nnet_forward) and
// counts the classification by the largest score, leaving out the frames
// marked near a boundary when `skipNearBoundary` is set. Nothing is counted
// when the network cannot be scored.
Accuracy classifyFrames(const kvr::nn_cnnC* net, const FrameSet& set, bool skipNearBoundary);

}  // namespace kvrtest::tone
