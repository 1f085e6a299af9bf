// Writes recordings of the tone task (tests/support/tone_task.h) for the demo
// and the example's tests, with the truth about what they hold.
//
//   make-tone-sample --out WAVE [--truth TEXT] [--item PHONES] [--rate HZ]
//                    [--seed N] [--voice RATIO]
//
// Without --item: the demo's sample, about 11 s of pink noise holding three
// phrases "abc" among the other orders, partial phrases and distractor tones.
// With --item: a short recording of that one item ("cba", "ab", ...; "" for a
// distractor tone) between 400 ms of noise at each side.
// --truth writes one line "<start ms> <end ms> abc" per phrase "abc" of the
// recording, in time order: the first and last sample of its tones, in
// milliseconds from the start, rounded.
// --rate writes the recording at a multiple of the task's 16 kHz instead,
// interpolated linearly between the task's samples (the truth is the same).
// --seed draws another recording of the same kind (default 23).
// --voice raises every tone by a ratio (1.1: ten percent higher): the same
// phrase in another voice, for the speaker examples.
//
// The committed models/tone/sample.wav and sample.txt are
//   make-tone-sample --out models/tone/sample.wav --truth models/tone/sample.txt
// Everything is drawn from the engine's seeded generator: the same arguments
// give the same bytes, which CI checks against the committed files.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "acoustic/wave.h"
#include "core/gstring.h"
#include "support/tone_task.h"

namespace tone = kvrtest::tone;

namespace {

constexpr std::uint32_t kSeed = 23;
constexpr double kLevelDb = -18.0;   // peak level of the tones, dBFS
constexpr double kNoiseDb = -46.0;   // pink noise RMS relative to a full-scale sine: 28 dB below the tones
constexpr double kLeadMs = 500.0;    // before the first item
constexpr double kTailMs = 500.0;    // after the last item
constexpr double kMinGapMs = 400.0;  // between items: above the task's 300 ms
constexpr double kMaxGapMs = 700.0;
constexpr double kItemMarginMs = 400.0;  // around a single item

// The demo's items in order: three phrases among everything the spotter must
// leave alone.
constexpr const char* kSampleItems[] = {"abc", "", "cba", "abc", "ab", "bac", "", "bc", "abc", "acb"};

std::uint32_t samplesOf(double ms) { return static_cast<std::uint32_t>(std::lround(ms * tone::kSamplesPerMs)); }

// The items' scene: first laid out on an open-ended scene, then given its length.
tone::Scene sampleScene(tone::Random& rng) {
  tone::Scene scene = tone::emptyScene(0, tone::Background::kPink, kNoiseDb);
  std::uint32_t t = samplesOf(kLeadMs);
  for (const char* text : kSampleItems) {
    const std::uint32_t end = tone::addItem(scene, rng, text, t, kLevelDb);
    t = end + samplesOf(rng.uniform(kMinGapMs, kMaxGapMs));
  }
  scene.length = scene.items.back().end + samplesOf(kTailMs);
  return scene;
}

tone::Scene itemScene(tone::Random& rng, const std::string& text) {
  tone::Scene scene = tone::emptyScene(0, tone::Background::kPink, kNoiseDb);
  const std::uint32_t end = tone::addItem(scene, rng, text, samplesOf(kItemMarginMs), kLevelDb);
  scene.length = end + samplesOf(kItemMarginMs);
  return scene;
}

// factor - 1 samples between each two, on the line between them; the last
// sample is held.
std::vector<std::int16_t> upsample(const std::vector<std::int16_t>& x, std::uint32_t factor) {
  std::vector<std::int16_t> y;
  y.reserve(x.size() * factor);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double a = x[i], b = i + 1 < x.size() ? x[i + 1] : x[i];
    for (std::uint32_t k = 0; k < factor; ++k)
      y.push_back(static_cast<std::int16_t>(std::lround(a + (b - a) * k / factor)));
  }
  return y;
}

bool writeTruth(const char* path, const tone::Scene& scene) {
  std::FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  for (const tone::Item& item : scene.items)
    if (item.text == "abc")
      std::fprintf(f, "%ld %ld abc\n", std::lround(item.start / double(tone::kSamplesPerMs)),
                   std::lround(item.end / double(tone::kSamplesPerMs)));
  return std::fclose(f) == 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: make-tone-sample --out WAVE [--truth TEXT] [--item PHONES] [--rate HZ] [--seed N] "
               "[--voice RATIO]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* out = nullptr;
  const char* truth = nullptr;
  const char* item = nullptr;
  unsigned long rate = tone::kSampleRate;
  unsigned long seed = kSeed;
  double voice = 1.0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
      out = argv[++i];
    } else if (std::strcmp(argv[i], "--truth") == 0 && i + 1 < argc) {
      truth = argv[++i];
    } else if (std::strcmp(argv[i], "--item") == 0 && i + 1 < argc) {
      item = argv[++i];
      if (std::strspn(item, "abc") != std::strlen(item)) return usage();
    } else if (std::strcmp(argv[i], "--rate") == 0 && i + 1 < argc) {
      char* end = nullptr;
      rate = std::strtoul(argv[++i], &end, 10);
      if (!end || *end || rate == 0 || rate % tone::kSampleRate != 0 || rate > 8 * tone::kSampleRate)
        return usage();
    } else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
      char* end = nullptr;
      seed = std::strtoul(argv[++i], &end, 10);
      if (!end || *end || seed > UINT32_MAX) return usage();
    } else if (std::strcmp(argv[i], "--voice") == 0 && i + 1 < argc) {
      char* end = nullptr;
      voice = std::strtod(argv[++i], &end);
      if (!end || *end || !(voice >= 0.5 && voice <= 2.0)) return usage();
    } else {
      return usage();
    }
  }
  if (!out) return usage();

  tone::Random rng(static_cast<std::uint32_t>(seed));
  tone::Scene scene = item ? itemScene(rng, item) : sampleScene(rng);
  for (tone::Tone& t : scene.tones) t.hz *= voice;
  const tone::Stream stream = tone::renderScene(scene, rng.next());
  const auto factor = static_cast<std::uint32_t>(rate / tone::kSampleRate);
  const std::vector<std::int16_t> samples = factor == 1 ? stream.samples : upsample(stream.samples, factor);

  kvr::GS_String* err = kvr::GS_create();
  const int rc = kvr::riffWriteWave(err, out, samples.data(), samples.size(), static_cast<std::uint32_t>(rate),
                                    kvr::kWaveFormatPcm);
  if (rc != 0) std::fprintf(stderr, "%s: %s\n", out, err->text);
  kvr::GS_destroy(err);
  if (rc != 0) return 1;
  if (truth && !writeTruth(truth, scene)) {
    std::fprintf(stderr, "%s: cannot write the truth\n", truth);
    return 1;
  }
  return 0;
}
