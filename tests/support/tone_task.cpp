/*
 * Generates synthetic tone recordings with known contents and measures how well a network labels
 * their frames. A seeded generator draws a scene of items and tones, which is rendered to samples
 * with optional noise. The samples then pass through the front end in pieces, and each resulting
 * frame gets a label from the scene's tone times. The classifier finally compares the network's
 * outputs with those labels. Everything random comes from seeded generators, so the order of draws
 * is part of the result: adding or moving a draw changes what follows it.
 */
#include "support/tone_task.h"

#include <cmath>
#include <stdexcept>

#include "acoustic/mfcc.h"
#include "acoustic/nnet.h"
#include "core/fixed.h"
#include "speaker/base/random.h"

namespace kvrtest::tone {

using namespace kvr;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kFullScale = 32767.0;
// Divides a generator draw into a fraction between 0 and 1.
constexpr double kTwoTo30 = 1073741824.0;

std::uint32_t msToSamples(double ms) { return satRound<std::uint32_t>(ms * kSamplesPerMs); }

double clampLevel(double db) { return db < kMinLevelDb ? kMinLevelDb : db > kMaxLevelDb ? kMaxLevelDb : db; }

// The item texts of a random scene, with their relative weights: the phrase,
// the other orders, the partial phrases and ("") a distractor tone.
struct ItemChoice {
  const char* text;
  std::uint32_t weight;
};
// The weights add up to 22, so the phrase and the distractor each come up in 6 of 22 draws. The
// order matters only in that it maps a draw to an item.
constexpr ItemChoice kItemChoices[] = {
    {"abc", 6}, {"cba", 2}, {"acb", 2}, {"bac", 2}, {"ab", 2}, {"bc", 2}, {"", 6},
};

// Longest item: three phones and two gaps.
constexpr double kMaxItemMs = 3 * kMaxToneMs + 2 * kMaxPhraseGapMs;

}  // namespace

Random::Random(std::uint32_t seed) : gen_(srandom_create(seed)) {}
Random::~Random() { srandom_destroy(gen_); }

std::uint32_t Random::next() { return srandom_next(gen_); }

double Random::uniform() { return next() / kTwoTo30; }

double Random::uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }

std::uint32_t Random::below(std::uint32_t n) {
  if (n == 0) throw std::invalid_argument("Random::below(0)");
  return next() % n;
}

// Box-Muller: two uniform draws give two independent normal values.
double Random::gaussian() {
  // A pair costs two draws and serves two calls, so every second call returns the stored value and
  // leaves the generator untouched.
  if (haveSpare_) {
    haveSpare_ = false;
    return spare_;
  }
  const double u1 = (next() + 0.5) / kTwoTo30;  // in (0, 1): the log is finite
  const double u2 = uniform();
  const double r = std::sqrt(-2.0 * std::log(u1));
  spare_ = r * std::sin(2.0 * kPi * u2);
  haveSpare_ = true;
  return r * std::cos(2.0 * kPi * u2);
}

// A 32-bit mix (the finaliser of MurmurHash3) of seed and index, so that
// neighbouring indices give unrelated generator seeds.
std::uint32_t streamSeed(std::uint32_t seed, std::uint32_t index) {
  // Arithmetic wraps modulo 2^32. The multipliers are odd and each shift-and-xor can be undone, so
  // for one seed two different indices never give the same result.
  std::uint32_t h = seed * 0x9E3779B1u + index * 0x85EBCA77u + 0x165667B1u;
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

Scene emptyScene(std::uint32_t length, Background background, double noiseDb) {
  Scene s;
  s.length = length;
  s.background = background;
  s.noiseDb = noiseDb;
  return s;
}

// Appends the tones first and then the item that refers to them by first index and count; the
// item's end is only known once its tones are drawn. The scene's length is not consulted, so the
// caller must leave room. Returns the end of the last tone.
std::uint32_t addItem(Scene& scene, Random& rng, const std::string& text, std::uint32_t start, double levelDb) {
  Item item{text, start, start, scene.tones.size(), 0};
  const std::size_t count = text.empty() ? 1 : text.size();
  std::uint32_t t = start;
  for (std::size_t i = 0; i < count; ++i) {
    Tone tone{};
    if (text.empty()) {
      tone.phone = kNoPhone;
      tone.hz = kDistractorHz[rng.below(kDistractorCount)];
    } else {
      const char c = text[i];
      if (c < 'a' || c > 'c') throw std::invalid_argument("addItem: phones are a, b and c");
      tone.phone = c - 'a';
      tone.hz = kPhoneHz[tone.phone];
    }
    tone.start = t;
    tone.length = msToSamples(rng.uniform(kMinToneMs, kMaxToneMs));
    tone.ramp = msToSamples(rng.uniform(3.0, 10.0));
    tone.levelDb = clampLevel(levelDb + rng.uniform(-3.0, 3.0));
    tone.phase = rng.uniform(0.0, 2.0 * kPi);
    scene.tones.push_back(tone);
    t += tone.length;
    // Gaps are drawn only between tones, so the item ends exactly where its last tone does.
    if (i + 1 < count) t += msToSamples(rng.uniform(0.0, kMaxPhraseGapMs));
  }
  item.end = t;
  item.toneCount = count;
  scene.items.push_back(item);
  return t;
}

Scene randomScene(Random& rng, double seconds) {
  // The draw of 0 to 2 is cast directly, so it depends on the numeric values of the Background
  // enumerators.
  const auto background = static_cast<Background>(rng.below(3));
  const double streamLevel = rng.uniform(-27.0, -9.0);
  const double snr = rng.uniform(kMinSnrDb, 35.0);
  // Every tone lies within 3 dB of the stream level, so the quietest one is
  // still `snr` above the noise.
  const double noiseDb = background == Background::kSilence ? -200.0 : streamLevel - 3.0 - snr;
  Scene scene = emptyScene(msToSamples(seconds * 1000.0), background, noiseDb);

  std::uint32_t totalWeight = 0;
  for (const ItemChoice& c : kItemChoices) totalWeight += c.weight;
  std::uint32_t t = msToSamples(rng.uniform(200.0, 800.0));
  // Room for the longest possible item is required before the item is chosen, so none runs past
  // the end, and the extra 100 ms absorbs the rounding to samples. A scene too short for this gets
  // no items.
  const std::uint32_t tail = msToSamples(kMaxItemMs + 100.0);
  while (t + tail <= scene.length) {
    // Walks the table, subtracting weights until the draw falls inside one: 7 passes "abc" (7 - 6
    // = 1) and lands on "cba", since 1 is below 2. A draw below the total always stops within the
    // table.
    std::uint32_t pick = rng.below(totalWeight);
    const ItemChoice* choice = kItemChoices;
    while (pick >= choice->weight) pick -= (choice++)->weight;
    const std::uint32_t end = addItem(scene, rng, choice->text, t, streamLevel);
    t = end + msToSamples(rng.uniform(kMinItemGapMs, 900.0));
  }
  return scene;
}

Stream renderScene(const Scene& scene, std::uint32_t noiseSeed) {
  return renderSceneAt(scene, noiseSeed, kSampleRate);
}

Stream renderSceneAt(const Scene& scene, std::uint32_t noiseSeed, std::uint32_t rate) {
  // Task samples (16 kHz) to samples at `rate`, rounded; exact at 16 kHz.
  const auto at = [rate](std::uint32_t v) {
    // Adding half the divisor rounds to nearest: at 8000 Hz, sample 3 becomes (24000 + 8000) /
    // 16000 = 2. The product is formed in 64 bits because a long stream's position times the rate
    // exceeds 32.
    return static_cast<std::uint32_t>((std::uint64_t{v} * rate + kSampleRate / 2) / kSampleRate);
  };
  const std::uint32_t length = at(scene.length);
  std::vector<double> x(length, 0.0);
  for (const Tone& scaled : scene.tones) {
    Tone tone = scaled;
    tone.start = at(scaled.start);
    tone.length = at(scaled.length);
    tone.ramp = at(scaled.ramp);
    // Levels are relative to a full-scale peak, so -20 dB gives an amplitude of 3276.7.
    const double amp = kFullScale * std::pow(10.0, tone.levelDb / 20.0);
    const double w = 2.0 * kPi * tone.hz / rate;
    // Limiting the ramp to half the tone keeps rise and fall from overlapping. A ramp of 0 enters
    // neither branch below, so it is never a divisor.
    const std::uint32_t ramp = tone.ramp > tone.length / 2 ? tone.length / 2 : tone.ramp;
    // A tone that reaches past the stream is cut off at its end.
    for (std::uint32_t i = 0; i < tone.length && tone.start + i < length; ++i) {
      double env = 1.0;
      if (i < ramp)
        env = 0.5 - 0.5 * std::cos(kPi * (i + 0.5) / ramp);
      else if (i >= tone.length - ramp)
        env = 0.5 - 0.5 * std::cos(kPi * (tone.length - i - 0.5) / ramp);
      x[tone.start + i] += amp * env * std::sin(w * i + tone.phase);
    }
  }
  if (scene.background != Background::kSilence && length > 0) {
    // Noise has its own generator, so one scene can be rendered with different noise while its
    // tones stay identical.
    Random rng(noiseSeed);
    std::vector<double> noise(length);
    // Pink noise: white noise through Paul Kellet's three-pole approximation
    // of a 1/f spectrum.
    double b0 = 0.0, b1 = 0.0, b2 = 0.0;
    double energy = 0.0;
    for (double& v : noise) {
      const double white = rng.gaussian();
      if (scene.background == Background::kPink) {
        b0 = 0.99765 * b0 + white * 0.0990460;
        b1 = 0.96300 * b1 + white * 0.2965164;
        b2 = 0.57000 * b2 + white * 1.0526913;
        v = b0 + b1 + b2 + white * 0.1848;
      } else {
        v = white;
      }
      energy += v * v;
    }
    const double rms = std::sqrt(energy / length);
    // The target is the RMS of a sine at noiseDb, which makes noise and tone levels directly
    // comparable: -40 dB gives about 231.7. Dividing by the RMS measured over this very noise hits
    // the target whatever the pink filter's gain.
    const double target = kFullScale / std::sqrt(2.0) * std::pow(10.0, scene.noiseDb / 20.0);
    const double gain = rms > 0.0 ? target / rms : 0.0;
    for (std::uint32_t i = 0; i < length; ++i) x[i] += gain * noise[i];
  }
  Stream s;
  s.scene = scene;
  s.samples.resize(length);
  // Tones and noise add up without a limit in x, so the sum is saturated only here, on its way to
  // 16 bits.
  for (std::uint32_t i = 0; i < length; ++i) s.samples[i] = satSym16(satRound<std::int32_t>(x[i]));
  return s;
}

Stream makeStream(std::uint32_t seed, std::uint32_t index, double seconds) {
  // The noise seed is drawn from the same generator after the scene, so seed, index and seconds
  // together fix the whole stream.
  Random rng(streamSeed(seed, index));
  Scene scene = randomScene(rng, seconds);
  return renderScene(scene, rng.next());
}

FrameGeometry geometryOf(const mfccdd_iconstant5* constants) {
  return {constants->frameShift, constants->windowLength};
}

std::vector<std::uint8_t> frameLabels(const Scene& scene, std::uint32_t frames, FrameGeometry g) {
  // Frames start as pause and only phone tones overwrite them, so distractor tones count as pause.
  std::vector<std::uint8_t> labels(frames, kPau);
  for (const Tone& tone : scene.tones) {
    if (tone.phone == kNoPhone) continue;
    // Frames whose centre v x shift + window / 2 lies in [start, start + length).
    for (std::uint32_t v = 0; v < frames; ++v) {
      // With a shift of 160 and a window of 400, for example, frame 10 is centred on sample 1800,
      // so a tone starting at 1800 owns it and one ending there does not.
      const std::uint64_t centre = std::uint64_t{v} * g.shift + g.window / 2;
      if (centre >= tone.start && centre < std::uint64_t{tone.start} + tone.length)
        labels[v] = static_cast<std::uint8_t>(tone.phone);
    }
  }
  return labels;
}

std::vector<std::uint8_t> nearPhoneBoundary(const Scene& scene, std::uint32_t frames, FrameGeometry g,
                                            std::uint32_t margin) {
  std::vector<std::uint8_t> near(frames, 0);
  const std::int64_t reach = std::int64_t{margin} * g.shift;
  for (const Tone& tone : scene.tones) {
    if (tone.phone == kNoPhone) continue;
    for (const std::int64_t b : {std::int64_t{tone.start}, std::int64_t{tone.start} + tone.length}) {
      for (std::uint32_t v = 0; v < frames; ++v) {
        const std::int64_t centre = std::int64_t{v} * g.shift + g.window / 2;
        // Strict on both sides: with a margin of 2 and a shift of 160, centres up to 319 samples
        // from a phone's start or end are marked, and a margin of 0 marks nothing.
        if (centre - b < reach && b - centre < reach) near[v] = 1;
      }
    }
  }
  return near;
}

std::vector<std::int16_t> streamFeatures(const mfccdd_iconstant5* constants, const std::int16_t* samples,
                                         std::size_t n, std::uint32_t piece, std::uint32_t* count) {
  *count = 0;
  std::vector<std::int16_t> out;
  mfccdd_ivariable2* state = Mfcc_createState(constants);
  if (!state || piece == 0) {
    Mfcc_destroyState(state);
    return out;
  }
  const std::uint32_t dim = 3u * constants->numCep;
  std::vector<std::int16_t> scratch;
  std::vector<std::int16_t*> rows;
  // One state lives across all pieces, so frames may span piece borders; the frame count is asked
  // for before each piece is processed, to size the rows.
  for (std::size_t at = 0; at < n; at += piece) {
    const auto len = static_cast<std::uint32_t>(n - at < piece ? n - at : piece);
    const std::uint32_t want = Mfcc_countFrames(state, len, 0);
    // The extra element keeps the buffer non-empty when a piece completes no frame.
    scratch.assign(std::size_t{want} * dim + 1, 0);
    rows.resize(want + 1);
    for (std::uint32_t i = 0; i < want; ++i) rows[i] = scratch.data() + std::size_t{i} * dim;
    const std::int32_t got = Mfcc_processSamples(state, samples + at, len, rows.data(), want, nullptr, 0);
    // Copies only the rows actually produced, which also leaves out the padding element.
    out.insert(out.end(), scratch.begin(), scratch.begin() + std::size_t(got) * dim);
    *count += static_cast<std::uint32_t>(got);
  }
  Mfcc_destroyState(state);
  return out;
}

void addStream(FrameSet& set, const mfccdd_iconstant5* constants, const Stream& stream, std::uint32_t piece) {
  set.dim = 3u * constants->numCep;
  const FrameGeometry geometry = geometryOf(constants);
  std::uint32_t frames = 0;
  const std::vector<std::int16_t> f =
      streamFeatures(constants, stream.samples.data(), stream.samples.size(), piece, &frames);
  // Labels and boundary marks are made for the number of frames the front end really gave, which
  // keeps the set's three arrays in step: dim feature values, one label and one mark per frame.
  const std::vector<std::uint8_t> labels = frameLabels(stream.scene, frames, geometry);
  const std::vector<std::uint8_t> near = nearPhoneBoundary(stream.scene, frames, geometry, kGateMarginFrames);
  set.features.insert(set.features.end(), f.begin(), f.end());
  set.labels.insert(set.labels.end(), labels.begin(), labels.end());
  set.nearBoundary.insert(set.nearBoundary.end(), near.begin(), near.end());
}

FrameSet collectFrames(const mfccdd_iconstant5* constants, std::uint32_t seed, std::uint32_t first,
                       std::uint32_t count, double seconds, std::uint32_t piece) {
  FrameSet set;
  // Set here as well so that a set of zero streams still has its width.
  set.dim = 3u * constants->numCep;
  for (std::uint32_t i = 0; i < count; ++i) addStream(set, constants, makeStream(seed, first + i, seconds), piece);
  return set;
}

std::size_t Accuracy::total() const {
  std::size_t t = 0;
  for (const std::size_t v : frames) t += v;
  return t;
}

std::size_t Accuracy::totalCorrect() const {
  std::size_t t = 0;
  for (const std::size_t v : correct) t += v;
  return t;
}

// With no frames counted the result is 0, not a division by zero.
double Accuracy::overall() const { return total() ? static_cast<double>(totalCorrect()) / total() : 0.0; }

double Accuracy::ofClass(std::uint32_t c) const {
  return c < kClassCount && frames[c] ? static_cast<double>(correct[c]) / frames[c] : 0.0;
}

Accuracy classifyFrames(const nn_cnnC* net, const FrameSet& set, bool skipNearBoundary) {
  Accuracy acc;
  nn_cnn* rt = Nnet_createRuntime(net);
  // The network takes one input more than a frame has features: 13 cepstra give 39 features for 40
  // inputs. On a mismatch the returned accuracy is empty, so overall() is 0.
  if (!rt || net->dims[0] != set.dim + 1) {
    Nnet_destroyRuntime(rt);
    return acc;
  }
  std::vector<std::int16_t> out(net->dims[2]);
  for (std::size_t f = 0; f < set.frames(); ++f) {
    // Skipped frames are left out of the totals too, so they count neither for nor against the
    // network.
    if (skipNearBoundary && set.nearBoundary[f]) continue;
    Nnet_forward(rt, &set.features[f * set.dim], out.data(), nullptr);
    acc.add(out.data(), net->dims[2], set.labels[f]);
  }
  Nnet_destroyRuntime(rt);
  return acc;
}

}  // namespace kvrtest::tone
