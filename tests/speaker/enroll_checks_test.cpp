#include "speaker/enroll_checks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "acoustic/endpoint.h"
#include "acoustic/mfcc.h"
#include "acoustic/noise_mix.h"
#include "core/heap.h"
#include "speaker/base/checkparams.h"
#include "speaker/features.h"
#include "support/log_capture.h"
#include "support/speaker_support.h"

namespace kvr {
namespace {

namespace tone = kvrtest::tone;

constexpr float kFramePeriod = 10.0f;  // the tone model's frames
constexpr float kRate = 16000.0f;

struct Segment {
  std::uint16_t begin, end;
  std::int32_t score;
  const char* name;
};

struct LevelDeleter {
  void operator()(alignTrace* a) const { freeAlignmentLevel(a); }
};
using Level = std::unique_ptr<alignTrace, LevelDeleter>;

Level level(const std::vector<Segment>& segments) {
  Level a(alignTrace_create(static_cast<std::uint32_t>(segments.size()), false));
  for (std::uint32_t k = 0; k < a->count; ++k) {
    a->startFrame[k] = segments[k].begin;
    a->endFrame[k] = segments[k].end;
    a->scores[k] = segments[k].score;
    alignTrace_setLabelText(a.get(), k, segments[k].name);
  }
  return a;
}

// One call of checkRecording with its outputs.
struct Check {
  std::vector<std::vector<std::int16_t>> waves;
  std::vector<const alignTrace*> aligns;
  float params[kCheckParamCount];
  std::uint32_t mask = kCheckAll;
  const mfccdd_iconstant5* constants = nullptr;
  std::int32_t firstSegOffset = 0, scoreOffset = 0;
  std::int16_t capacity = -1;  // -1: one result per recording

  int rc = -1;
  std::uint32_t summary = 0xDEAD;
  std::vector<float> values;
  std::vector<std::uint32_t> results;

  Check() { checkParams_setDefaults(params); }
  std::size_t recordings() const { return waves.empty() ? aligns.size() : waves.size(); }
  float value(std::size_t i, std::uint32_t slot) const { return values[i * kCheckParamCount + slot]; }

  int run() {
    std::vector<const std::int16_t*> samples;
    std::vector<std::uint32_t> counts;
    for (const auto& w : waves) {
      samples.push_back(w.empty() ? nullptr : w.data());
      counts.push_back(static_cast<std::uint32_t>(w.size()));
    }
    const std::size_t n = recordings();
    values.assign(n * kCheckParamCount, std::numeric_limits<float>::quiet_NaN());
    const std::int16_t cap = capacity < 0 ? static_cast<std::int16_t>(n) : capacity;
    results.assign(cap > 0 ? cap : 0, 0xDEAD);
    rc = checkRecording(params, values.data(), mask, nullptr, constants, static_cast<std::int16_t>(waves.size()),
                        samples.data(), counts.data(), static_cast<std::int16_t>(aligns.size()),
                        aligns.empty() ? nullptr : aligns.data(), firstSegOffset, scoreOffset, &summary, cap,
                        results.empty() ? nullptr : results.data(), kFramePeriod, kRate);
    return rc;
  }
};

const mfccdd_iconstant5* toneConstants() {
  std::string why;
  const tone::ModelFile& m = kvrtest::toneModel(&why);
  EXPECT_TRUE(m.constants()) << why;
  return m.constants();
}

// A recording of `ms` milliseconds: silence (or a little white noise) with
// one 500 Hz tone over [fromMs, toMs) at `levelDb` dBFS peak.
std::vector<std::int16_t> toneRecording(std::uint32_t ms, std::uint32_t fromMs, std::uint32_t toMs,
                                        double levelDb = -12.0, double noiseDb = -200.0) {
  tone::Scene scene = tone::emptyScene(ms * tone::kSamplesPerMs,
                                       noiseDb > -150 ? tone::Background::kWhite : tone::Background::kSilence, noiseDb);
  scene.tones.push_back({500.0, tone::kA, fromMs * tone::kSamplesPerMs, (toMs - fromMs) * tone::kSamplesPerMs, 80,
                         levelDb, 0.0});
  return tone::renderScene(scene, 3).samples;
}

// The front end's frame energies (level / 280) of a whole recording.
std::vector<double> frameEnergies(const mfccdd_iconstant5* constants, const std::vector<std::int16_t>& x) {
  mfccdd_ivariable2* st = Mfcc_createState(constants);
  const auto n = static_cast<std::uint32_t>(x.size());
  const std::uint32_t count = Mfcc_countFrames(st, n, 1);
  std::vector<std::int16_t> block(std::size_t{count} * 3 * constants->numCep);
  std::vector<std::int16_t*> rows(count);
  for (std::uint32_t i = 0; i < count; ++i) rows[i] = block.data() + std::size_t{i} * 3 * constants->numCep;
  std::vector<std::int16_t> levels(count);
  const std::int32_t made = Mfcc_processSamples(st, x.data(), n, rows.data(), count, levels.data(), 1);
  Mfcc_destroyState(st);
  std::vector<double> e;
  for (std::int32_t k = 0; k < made; ++k) e.push_back(levels[k] / 280.0);
  return e;
}

// Clipped samples lie beyond the clip level (32000 by default); flat-topped
// ones are near the peak, below the clip level, and within 2 % of the three
// samples before them.
TEST(RecordingChecks, ClippingCountsSamplesBeyondTheClipLevelAndFlatTops) {
  const struct {
    const char* what;
    std::int16_t plateau;  // value of samples 100 .. 100 + length - 1; the rest is 0
    std::uint32_t length;
    std::int16_t step;     // added per plateau sample
    double fraction;       // of 1000 samples
    std::uint32_t flags;
  } cases[] = {
      {"32000 is neither clipped nor flat-topped", 32000, 10, 0, 0.0, 0},
      {"32001 is clipped: 1 % is not above 1 %", 32001, 10, 0, 0.010, kCheckClipMsec},
      {"eleven clipped samples", 32001, 11, 0, 0.011, kCheckClipPercent | kCheckClipMsec},
      {"negative ones too", -32001, 11, 0, 0.011, kCheckClipPercent | kCheckClipMsec},
      {"three clipped: 0.1875 ms", 32001, 3, 0, 0.003, 0},
      {"four clipped: 0.25 ms", 32001, 4, 0, 0.004, kCheckClipMsec},
      {"a flat top of 10 at the peak: the last 7 count", 20000, 10, 0, 0.007, kCheckClipMsec},
      {"a slope of 1.5 % per sample is too steep over 3 samples", 20000, 10, 300, 0.0, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::int16_t> x(1000, 0);
    for (std::uint32_t k = 0; k < c.length; ++k) x[100 + k] = static_cast<std::int16_t>(c.plateau + k * c.step);
    Check ck;
    ck.mask = kCheckClipPercent | kCheckClipMsec;
    ck.waves = {x};
    ASSERT_EQ(ck.run(), 1) << c.what;
    EXPECT_FLOAT_EQ(ck.value(0, 1), static_cast<float>(c.fraction)) << c.what;
    EXPECT_FLOAT_EQ(ck.value(0, 2), static_cast<float>(c.fraction * 1000 * 1000 / 16000)) << c.what;
    EXPECT_EQ(ck.results[0], c.flags) << c.what;
    EXPECT_EQ(ck.summary, c.flags) << c.what;
  }
  // A recording without samples gives no values and no flags.
  Check ck;
  ck.mask = kCheckClipPercent | kCheckClipMsec;
  ck.waves = {{}};
  ASSERT_EQ(ck.run(), 1);
  EXPECT_TRUE(std::isnan(ck.value(0, 1)) && std::isnan(ck.value(0, 2)));
  EXPECT_EQ(ck.results[0], 0u);
}

// With an alignment the speech span runs from the first to the last speech
// segment: energies, silences and SNR follow from the front end's frames.
TEST(RecordingChecks, EnergySilenceAndSnrOverTheAlignedSpan) {
  const mfccdd_iconstant5* constants = toneConstants();
  ASSERT_TRUE(constants);
  const std::vector<std::int16_t> x = toneRecording(1000, 150, 700);
  const std::vector<double> e = frameEnergies(constants, x);
  ASSERT_GT(e.size(), 90u);
  const std::uint32_t frames = static_cast<std::uint32_t>(e.size());
  // Speech segments from frame 15 to 70; fillers around and between them.
  Level a = level({{0, 15, -10, ".pau"}, {15, 40, -100, "a"}, {40, 42, -5, ".garbage"}, {42, 70, -80, "b"},
                   {70, static_cast<std::uint16_t>(frames), -9, ".pau"}});
  Check ck;
  ck.constants = constants;
  ck.waves = {x};
  ck.aligns = {a.get()};
  ASSERT_EQ(ck.run(), 1);

  // Hand-worked from the frame energies.
  double peak = -1e9, sum = 0, squares = 0;
  for (std::uint32_t k = 15; k < 70; ++k) {
    peak = std::max(peak, e[k]);
    sum += e[k];
    squares += e[k] * e[k];
  }
  const double deviation = std::sqrt((squares - sum * sum / 55) / 54);
  double speech = 0, background = 0;
  for (std::uint32_t k = 0; k < frames; ++k) (k >= 15 && k <= 70 ? speech : background) += e[k];
  const double snr = speech / 56 - background / (frames - 56);
  EXPECT_NEAR(ck.value(0, 3), peak, 1e-4);
  EXPECT_NEAR(ck.value(0, 4), deviation, 1e-3);
  EXPECT_FLOAT_EQ(ck.value(0, 5), 150.0f);
  EXPECT_FLOAT_EQ(ck.value(0, 6), (frames - 70) * 10.0f);
  EXPECT_NEAR(ck.value(0, 7), snr, 1e-3);
  // 150 ms of leading silence is less than the default 180.
  EXPECT_EQ(ck.results[0] & (kCheckSilBeg | kCheckSilEnd), kCheckSilBeg);

  // Each threshold flags strictly below the measured value.
  const struct {
    std::uint32_t bit, slot;
  } below[] = {{kCheckEnergyMin, 3}, {kCheckEnergyStdDev, 4}, {kCheckSilBeg, 5}, {kCheckSilEnd, 6}, {kCheckSnr, 7}};
  for (const auto& b : below) {
    const float v = ck.value(0, b.slot);
    for (const float threshold : {v, std::nextafter(v, 1e9f)}) {
      Check t;
      t.constants = constants;
      t.waves = {x};
      t.aligns = {a.get()};
      checkParams_set(t.params, static_cast<std::uint16_t>(b.bit), threshold);
      ASSERT_EQ(t.run(), 1);
      EXPECT_EQ(t.results[0] & b.bit, threshold > v ? b.bit : 0u) << b.bit << " at " << threshold;
      EXPECT_EQ(t.value(0, b.slot), v) << b.bit;
    }
  }
}

// Without an alignment the endpointer finds the span: a tone starting 150 ms
// in gives sil_beg_msec 150 and its flag with the defaults.
TEST(RecordingChecks, EndpointedSpanGivesTheSilences) {
  const mfccdd_iconstant5* constants = toneConstants();
  ASSERT_TRUE(constants);
  Check ck;
  ck.constants = constants;
  ck.waves = {toneRecording(1500, 150, 900, -12.0, -70.0), toneRecording(1500, 450, 1200, -12.0, -70.0)};
  ASSERT_EQ(ck.run(), 1);
  EXPECT_FLOAT_EQ(ck.value(0, 5), 150.0f);
  EXPECT_FLOAT_EQ(ck.value(1, 5), 450.0f);
  EXPECT_EQ(ck.results[0] & (kCheckSilBeg | kCheckSilEnd), kCheckSilBeg);
  EXPECT_EQ(ck.results[1] & (kCheckSilBeg | kCheckSilEnd), 0u);
  EXPECT_NEAR(ck.value(0, 6), 600.0f, 30.0f);
  EXPECT_NEAR(ck.value(1, 6), 300.0f, 30.0f);
  // Without an alignment nothing of the alignment checks is measured.
  for (std::uint32_t slot : {8u, 9u, 10u, 11u}) EXPECT_TRUE(std::isnan(ck.value(0, slot))) << slot;
  EXPECT_EQ(ck.summary & (kCheckScoreDiff | kCheckPoorRecordings | kCheckSpot | kCheckVowelDur), 0u);
}

// Noise mixed in at a known SNR lowers the measured SNR in order; a
// threshold between two recordings flags the noisier one only.
TEST(RecordingChecks, SnrFollowsTheMixedNoiseLevel) {
  const mfccdd_iconstant5* constants = toneConstants();
  ASSERT_TRUE(constants);
  const std::vector<std::int16_t> clean = toneRecording(1500, 400, 1100, -12.0, -80.0);
  std::vector<std::vector<std::int16_t>> waves = {clean};
  for (const float target : {30.0f, 15.0f, 5.0f}) {
    float before = 0, after = 0;
    std::int16_t* mixed = measureSnrAndMixNoise(clean.data(), static_cast<std::uint32_t>(clean.size()), nullptr, 0,
                                                16000, &before, &after, target, 400.0f, 1100.0f);
    ASSERT_TRUE(mixed);
    EXPECT_NEAR(after, target, 1.0f);
    waves.emplace_back(mixed, mixed + clean.size());
    DBFree(mixed);
  }
  Check ck;
  ck.constants = constants;
  ck.waves = waves;
  ck.mask = kCheckSnr;
  ASSERT_EQ(ck.run(), 1);
  for (std::size_t i = 1; i < waves.size(); ++i) EXPECT_LT(ck.value(i, 7), ck.value(i - 1, 7)) << i;
  Check t = ck;
  t.params[7] = (ck.value(2, 7) + ck.value(3, 7)) / 2;
  ASSERT_EQ(t.run(), 1);
  EXPECT_EQ(t.results, (std::vector<std::uint32_t>{0, 0, 0, kCheckSnr}));
  EXPECT_EQ(t.summary, kCheckSnr);
  // Only the SNR check's value is written.
  for (std::uint32_t slot = 0; slot < kCheckParamCount; ++slot)
    if (slot != 7) {
      EXPECT_TRUE(std::isnan(t.value(0, slot))) << slot;
    }
}

// energy_min is the loudest frame of the span: a quiet tone falls below a
// threshold between it and a loud one. A steady tone has almost no spread.
TEST(RecordingChecks, EnergyChecksSeparateQuietAndFlatRecordings) {
  const mfccdd_iconstant5* constants = toneConstants();
  ASSERT_TRUE(constants);
  Check ck;
  ck.constants = constants;
  ck.waves = {toneRecording(1200, 300, 900, -6.0), toneRecording(1200, 300, 900, -36.0)};
  ck.mask = kCheckEnergyMin | kCheckEnergyStdDev;
  ASSERT_EQ(ck.run(), 1);
  ASSERT_GT(ck.value(0, 3), ck.value(1, 3));
  Check t = ck;
  t.params[3] = (ck.value(0, 3) + ck.value(1, 3)) / 2;
  t.params[4] = -1;  // no spread flag
  ASSERT_EQ(t.run(), 1);
  EXPECT_EQ(t.results, (std::vector<std::uint32_t>{0, kCheckEnergyMin}));

  // Aligned strictly inside the steady tone the spread is below the default.
  Level inside = level({{0, 40, 0, ".pau"}, {40, 80, 0, "a"}, {80, 110, 0, ".pau"}});
  Level around = level({{0, 5, 0, ".pau"}, {5, 110, 0, "a"}, {110, 115, 0, ".pau"}});
  Check s;
  s.constants = constants;
  s.waves = {ck.waves[0], ck.waves[0]};
  s.aligns = {inside.get(), around.get()};
  s.mask = kCheckEnergyStdDev;
  ASSERT_EQ(s.run(), 1);
  EXPECT_LT(s.value(0, 4), 2.5f);
  EXPECT_GT(s.value(1, 4), 2.5f);
  EXPECT_EQ(s.results, (std::vector<std::uint32_t>{kCheckEnergyStdDev, 0}));
}

// The mean over the segments from the first to the last speech segment of
// score / duration + offset; three recordings of -40, -60 and -95.
TEST(RecordingChecks, AlignmentScoresFlagPoorAndOutlyingRecordings) {
  Level r1 = level({{0, 5, -999, ".pau"}, {5, 15, -400, "a"}, {15, 20, -999, ".pau"}});
  Level r2 = level({{0, 10, -600, "a"}});
  Level r3 = level({{0, 10, -950, "a"}, {10, 12, -99, ".nota"}});
  Check ck;
  ck.aligns = {r1.get(), r2.get(), r3.get()};
  ASSERT_EQ(ck.run(), 1);
  EXPECT_FLOAT_EQ(ck.value(0, 9), -40.0f);
  EXPECT_FLOAT_EQ(ck.value(1, 9), -60.0f);
  EXPECT_FLOAT_EQ(ck.value(2, 9), -95.0f);
  EXPECT_FLOAT_EQ(ck.value(0, 8), 0.0f);
  EXPECT_FLOAT_EQ(ck.value(1, 8), 20.0f);
  EXPECT_FLOAT_EQ(ck.value(2, 8), 55.0f);
  // Spread 55 > 50: only the worst; none is below -150.
  EXPECT_EQ(ck.results[0] & (kCheckScoreDiff | kCheckPoorRecordings), 0u);
  EXPECT_EQ(ck.results[1] & (kCheckScoreDiff | kCheckPoorRecordings), 0u);
  EXPECT_EQ(ck.results[2] & (kCheckScoreDiff | kCheckPoorRecordings), kCheckScoreDiff);

  Check t = ck;
  t.params[8] = 55;   // not above
  t.params[9] = -50;  // the last two are poor
  ASSERT_EQ(t.run(), 1);
  EXPECT_EQ(t.results[0] & 0x120, 0u);
  EXPECT_EQ(t.results[1] & 0x120, kCheckPoorRecordings);
  EXPECT_EQ(t.results[2] & 0x120, kCheckPoorRecordings);

  // Ties: the first of the worst is flagged.
  Check tie;
  tie.aligns = {r2.get(), r1.get(), r2.get()};
  tie.params[8] = 10;
  ASSERT_EQ(tie.run(), 1);
  EXPECT_EQ(tie.results[0] & kCheckScoreDiff, kCheckScoreDiff);
  EXPECT_EQ(tie.results[2] & kCheckScoreDiff, 0u);
}

TEST(RecordingChecks, AlignmentScoreOffsetsAndSegmentsCounted) {
  // Offset of 100 % of ln 1e-5: R = floor(32 x -11.513 + 0.5) = -368, offset floor(-368 / 32) = -12.
  const struct {
    std::vector<Segment> segments;
    std::int32_t firstSegOffset, scoreOffset;
    float mean;
  } cases[] = {
      {{{0, 10, -100, "a"}}, 0, 100, -22.0f},
      {{{0, 10, -100, "a"}}, 0, -100, -10.0f + 11.0f},   // R = 368: offset 11
      {{{0, 10, -100, "a"}}, 50, 0, -15.0f},             // segment 0 is speech: its score less 50
      {{{0, 5, -500, ".pau"}, {5, 15, -100, "a"}}, 50, 0, -10.0f},  // the first speech segment is not segment 0
      // Fillers between speech segments count, the last filler does not;
      // a segment of no duration is left out.
      {{{0, 10, -100, "a"}, {10, 20, -300, ".pau"}, {20, 20, -7, "b"}, {20, 30, -200, "b"}, {30, 40, -1000, ".pau"}},
       0, 0, -20.0f},
      // The last speech segment is looked for down to segment 1 only.
      {{{0, 10, -100, "a"}, {10, 20, -300, ".pau"}}, 0, 0, -10.0f},
  };
  for (const auto& c : cases) {
    Level a = level(c.segments);
    Check ck;
    ck.aligns = {a.get()};
    ck.firstSegOffset = c.firstSegOffset;
    ck.scoreOffset = c.scoreOffset;
    ck.mask = kCheckPoorRecordings;
    ASSERT_EQ(ck.run(), 1);
    EXPECT_FLOAT_EQ(ck.value(0, 9), c.mean) << c.segments.size() << " segments, offsets " << c.firstSegOffset << " "
                                            << c.scoreOffset;
  }
}

// Vowel segments are matched by prefix; their frames times the frame period.
TEST(RecordingChecks, VowelDurationSumsVowelSegments) {
  Level a = level({{0, 10, 0, ".pau"}, {10, 20, 0, "a"}, {20, 25, 0, "b"}, {25, 28, 0, "ai-2"}, {28, 30, 0, "c"},
                   {30, 40, 0, ".pau"}});
  Check ck;
  ck.aligns = {a.get()};
  ck.mask = kCheckVowelDur;
  ASSERT_EQ(ck.run(), 1);
  EXPECT_FLOAT_EQ(ck.value(0, 11), 130.0f);
  EXPECT_EQ(ck.results[0], kCheckVowelDur);
  ck.params[11] = 130;
  ASSERT_EQ(ck.run(), 1);
  EXPECT_EQ(ck.results[0], 0u);
}

// A recording whose phrase was not found (NULL alignment) gets an empty span
// at its end and the lowest alignment score.
TEST(RecordingChecks, MissingAlignmentGivesAnEmptySpanAndTheWorstScore) {
  const mfccdd_iconstant5* constants = toneConstants();
  ASSERT_TRUE(constants);
  const std::vector<std::int16_t> x = toneRecording(800, 200, 600);
  const std::uint32_t frames = static_cast<std::uint32_t>(frameEnergies(constants, x).size());
  Level a = level({{0, 20, 0, ".pau"}, {20, 60, -400, "a"}, {60, 80, 0, ".pau"}});
  Check ck;
  ck.constants = constants;
  ck.waves = {x, x};
  ck.aligns = {a.get(), nullptr};
  ASSERT_EQ(ck.run(), 1);
  // 12800 samples at 16 kHz with 10 ms frames: F = 80.
  EXPECT_FLOAT_EQ(ck.value(1, 5), 800.0f);
  EXPECT_FLOAT_EQ(ck.value(1, 6), (static_cast<float>(frames) - 80.0f) * 10.0f);
  EXPECT_FLOAT_EQ(ck.value(1, 9), kNoAlignmentScore);
  EXPECT_FLOAT_EQ(ck.value(1, 8), -10.0f - kNoAlignmentScore);
  EXPECT_FLOAT_EQ(ck.value(1, 11), 0.0f);
  EXPECT_EQ(ck.results[1] & (kCheckScoreDiff | kCheckPoorRecordings | kCheckVowelDur),
            kCheckScoreDiff | kCheckPoorRecordings | kCheckVowelDur);
  EXPECT_EQ(ck.results[0] & kCheckScoreDiff, 0u);
}

// Every refusal of the check engine, with its exact log lines.
TEST(RecordingChecks, RefusalsLogTheirLines) {
  const mfccdd_iconstant5* constants = toneConstants();
  ASSERT_TRUE(constants);
  const std::vector<std::int16_t> x = toneRecording(400, 100, 300);
  Level pauses = level({{0, 10, 0, ".pau"}, {10, 12, 0, ".pau,15,90"}, {12, 20, 0, ".garbage"}});
  Level empty(alignTrace_create(0, false));
  Level speech = level({{0, 10, -100, "a"}});
  const float params[kCheckParamCount] = {32000, 0.01f, 0.2f, 30, 2.5f, 180, 180, 7, 50, -150, 0, 150};
  const std::int16_t* one[1] = {x.data()};
  const std::int16_t* two[2] = {x.data(), x.data()};
  const std::uint32_t counts[2] = {static_cast<std::uint32_t>(x.size()), static_cast<std::uint32_t>(x.size())};
  const std::int16_t silence[2] = {0, 0};
  const std::int16_t* tiny[1] = {silence};
  const std::uint32_t tinyCount[1] = {2};
  const alignTrace* pausesOnly[1] = {pauses.get()};
  const alignTrace* noSegments[1] = {empty.get()};
  const alignTrace* scored[2] = {speech.get(), nullptr};
  std::uint32_t results[2];
  const struct {
    const char* what;
    std::uint32_t mask;
    const std::int16_t* const* waves;
    const std::uint32_t* counts;
    std::int16_t numWaves;
    const alignTrace* const* aligns;
    std::int16_t numAligns;
    std::int16_t capacity;
    std::uint32_t* results;
    std::vector<std::string> log;
  } cases[] = {
      {"waveforms and alignments differ in number", kCheckAll, two, counts, 2, pausesOnly, 1, 0, nullptr,
       {"Error: must pass in same number of waveforms and alignments\n",
        "to checkRecording; got 2 wavs and 1 alignments\n"}},
      {"results wanted but no array", kCheckAll, one, counts, 1, nullptr, 0, 3, nullptr,
       {"Error: numResult = 3, but result array is NULL. ", "Please allocate and pass in.\n"}},
      {"only filler segments", kCheckClipMsec, one, counts, 1, pausesOnly, 1, 0, nullptr,
       {"Error: no word info in model alignment list: 3 >= widx=3,N=3\n", "0 10 .pau\n", "10 12 .pau,15,90\n",
        "12 20 .garbage\n"}},
      {"no segments", 0, nullptr, nullptr, 0, noSegments, 1, 0, nullptr,
       {"Error: no word info in model alignment list: 0 >= widx=0,N=0\n"}},
      {"a waveform without frames", kCheckEnergyMin, tiny, tinyCount, 1, nullptr, 0, 0, nullptr,
       {"Warning: no frames in waveform 0\n"}},
      {"clipping beyond the capacity", kCheckClipPercent, two, counts, 2, nullptr, 0, 1, results,
       {"Error: 2 wavs and only space allocated for 1 results\n"}},
      {"energy beyond the capacity", kCheckEnergyMin, two, counts, 2, nullptr, 0, 1, results,
       {"Error: 2 wavs and only space allocated for 1 results\n"}},
      {"silence beyond the capacity", kCheckSilEnd, two, counts, 2, nullptr, 0, 1, results,
       {"Error: 2 alignments and only space allocated for 1 results\n"}},
      {"SNR beyond the capacity", kCheckSnr, two, counts, 2, nullptr, 0, 1, results,
       {"Error: 2 wav/alignments and only space allocated for 1 results\n"}},
      {"the worst recording beyond the capacity", kCheckScoreDiff, nullptr, nullptr, 0, scored, 2, 1, results,
       {"Error: 2 alignments and only space allocated for 1 results\n"}},
  };
  for (const auto& c : cases) {
    kvrtest::LogCapture log;
    std::uint32_t summary = 0xDEAD;
    EXPECT_EQ(checkRecording(params, nullptr, c.mask, nullptr, constants, c.numWaves, c.waves, c.counts,
                             c.numAligns, c.aligns, 0, 0, &summary, c.capacity, c.results, kFramePeriod, kRate),
              0)
        << c.what;
    EXPECT_EQ(log.texts(), c.log) << c.what;
  }
  // Beyond the capacity, checks without a message leave the extra recordings
  // out of the results but not out of the summary.
  std::uint32_t summary = 0;
  Level poor = level({{0, 10, -5000, "a"}});
  const alignTrace* both[2] = {speech.get(), poor.get()};
  ASSERT_EQ(checkRecording(params, nullptr, kCheckPoorRecordings, nullptr, nullptr, 0, nullptr, nullptr, 2, both, 0,
                           0, &summary, 1, results, kFramePeriod, kRate),
            1);
  EXPECT_EQ(results[0], 0u);
  EXPECT_EQ(summary, kCheckPoorRecordings);
}

// Cached enrollments give their frame values, speech span and clipping.
TEST(RecordingChecks, CachedEnrollmentsAreCheckedLikeWaveforms) {
  const mfccdd_iconstant5* constants = toneConstants();
  ASSERT_TRUE(constants);
  mfccdd_ivariable2* state = Mfcc_createState(constants);
  // 100 frames: energy 5 except 40 over frames 30 .. 69; speech samples 4800 .. 11200.
  std::vector<std::uint16_t> info(100, 5 * 280);
  for (std::uint32_t k = 30; k < 70; ++k) info[k] = 40 * 280;
  speaker_enrollCache1 e{};
  e.cleanFeats.numFrames = 100;
  e.cleanFeats.numFrameInfo = 100;
  e.cleanFeats.frameInfo = info.data();
  e.speechStart = 30 * 160;
  e.speechEnd = 70 * 160;
  e.segmentLength = 16000;
  e.clipRatio = 0.02f;
  e.clipMsec = 0.5f;
  float params[kCheckParamCount];
  checkParams_setDefaults(params);
  float values[kCheckParamCount];
  checkParams_clear(values);
  std::uint32_t summary = 0, result = 0;
  ASSERT_EQ(checkRecordingResults(&e, 1, params, values, kCheckAll, state, 0, nullptr, 0, 0, &summary, 1, &result), 1);
  EXPECT_FLOAT_EQ(values[3], 40.0f);
  EXPECT_FLOAT_EQ(values[4], 0.0f);
  EXPECT_FLOAT_EQ(values[5], 300.0f);
  EXPECT_FLOAT_EQ(values[6], 300.0f);
  EXPECT_NEAR(values[7], (40.0 * 40 + 5) / 41 - 5.0, 1e-4);  // frames 30 .. 70 inclusive are speech
  EXPECT_FLOAT_EQ(values[1], 0.02f);
  EXPECT_FLOAT_EQ(values[2], 0.5f);
  EXPECT_EQ(result, kCheckEnergyStdDev | kCheckClipPercent | kCheckClipMsec);
  EXPECT_EQ(summary, result);

  // With an alignment its span holds instead.
  Level a = level({{0, 20, 0, ".pau"}, {20, 60, -300, "a"}, {60, 100, 0, ".pau"}});
  const alignTrace* aligns[1] = {a.get()};
  ASSERT_EQ(checkRecordingResults(&e, 1, params, values, kCheckAll, state, 1, aligns, 0, 0, &summary, 1, &result), 1);
  EXPECT_FLOAT_EQ(values[5], 200.0f);
  EXPECT_FLOAT_EQ(values[6], 400.0f);
  EXPECT_FLOAT_EQ(values[11], 400.0f);
  EXPECT_FLOAT_EQ(values[9], -7.5f);

  kvrtest::LogCapture log;
  EXPECT_EQ(checkRecordingResults(&e, 1, params, values, kCheckAll, nullptr, 0, nullptr, 0, 0, &summary, 1, &result),
            0);
  speaker_enrollCache1 blank{};
  EXPECT_EQ(checkRecordingResults(&blank, 1, params, values, kCheckAll, state, 0, nullptr, 0, 0, &summary, 1, &result),
            0);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"No feature object\n", "Warning: no frames in waveform 0\n"}));
  Mfcc_destroyState(state);
}

// A cache made from a waveform (its front-end levels, endpointed span and
// clipping values) checks exactly like the waveform itself.
TEST(RecordingChecks, ACacheOfAWaveformChecksLikeTheWaveform) {
  const mfccdd_iconstant5* constants = toneConstants();
  ASSERT_TRUE(constants);
  std::vector<std::int16_t> x = toneRecording(1600, 350, 1000, -9.0, -45.0);
  for (std::size_t k = 9000; k < 9040; ++k) x[k] = 32500;  // some clipping too
  Check direct;
  direct.constants = constants;
  direct.waves = {x};
  ASSERT_EQ(direct.run(), 1);

  mfccdd_ivariable2* state = Mfcc_createState(constants);
  std::int16_t** rows = nullptr;
  std::uint32_t frames = 0;
  std::uint16_t dim = 0;
  std::uint16_t* info = nullptr;
  ASSERT_EQ(computeWaveFeaturesAndFrameInfo(state, x.data(), static_cast<std::uint32_t>(x.size()), &rows, &frames,
                                            &dim, &info),
            1);
  Mfcc_freeVectors(rows);
  float params[2] = {kRate, 0.0f};
  wave w{static_cast<std::uint32_t>(x.size()), x.data(), 2, params};
  std::uint32_t start = 0, end = 0;
  ASSERT_TRUE(energyEndpoint(&w, &start, &end, 500.0f, 18.0f, 10.0f));
  speaker_enrollCache1 e{};
  e.cleanFeats.numFrames = frames;
  e.cleanFeats.numFrameInfo = frames;
  e.cleanFeats.frameInfo = info;
  e.speechStart = static_cast<std::int32_t>(start);
  e.speechEnd = static_cast<std::int32_t>(end);
  e.segmentLength = static_cast<std::int32_t>(x.size());
  e.clipRatio = direct.value(0, 1);
  e.clipMsec = direct.value(0, 2);
  std::vector<float> values(kCheckParamCount);
  checkParams_clear(values.data());
  std::uint32_t summary = 0, result = 0;
  ASSERT_EQ(checkRecordingResults(&e, 1, direct.params, values.data(), kCheckAll, state, 0, nullptr, 0, 0, &summary,
                                  1, &result),
            1);
  for (std::uint32_t slot = 0; slot < kCheckParamCount; ++slot) {
    if (std::isnan(direct.value(0, slot)))
      EXPECT_TRUE(std::isnan(values[slot])) << slot;
    else
      EXPECT_EQ(values[slot], direct.value(0, slot)) << slot;
  }
  EXPECT_EQ(result, direct.results[0]);
  EXPECT_NE(result & (kCheckClipPercent | kCheckClipMsec), 0u);
  DBFree(info);
  Mfcc_destroyState(state);
}

// With an alignment the frames are analysed only for the energy and SNR
// checks; asked alone, the silence checks measure nothing.
TEST(RecordingChecks, AlignedSilenceChecksAloneNeedNoAnalysis) {
  const mfccdd_iconstant5* constants = toneConstants();
  ASSERT_TRUE(constants);
  Level a = level({{0, 15, 0, ".pau"}, {15, 40, -100, "a"}, {40, 60, 0, ".pau"}});
  Check ck;
  ck.constants = constants;
  ck.waves = {toneRecording(600, 150, 400)};
  ck.aligns = {a.get()};
  ck.mask = kCheckSilBeg | kCheckSilEnd;
  ASSERT_EQ(ck.run(), 1);
  EXPECT_TRUE(std::isnan(ck.value(0, 5)));
  EXPECT_EQ(ck.results[0], 0u);
  ck.mask |= kCheckSnr;
  ASSERT_EQ(ck.run(), 1);
  EXPECT_FLOAT_EQ(ck.value(0, 5), 150.0f);
  EXPECT_EQ(ck.results[0] & kCheckSilBeg, kCheckSilBeg);
}

TEST(RecordingChecks, FillerNames) {
  for (const char* name : {".pau", ".pau,15,90", ".garbage", ".any", ".nota", ".notaX"})
    EXPECT_TRUE(isFillerSegmentName(name)) << name;
  for (const char* name : {"a", "pau", "", ".p"}) EXPECT_FALSE(isFillerSegmentName(name)) << name;
  EXPECT_FALSE(isFillerSegmentName(nullptr));
}

}  // namespace
}  // namespace kvr
