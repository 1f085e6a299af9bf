// The barge-in spotter on the tone task: the committed model, spotting search
// and sample recording, fed buffer by buffer as live capture would.
#include "android/bargein.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/tone_e2e.h"
#include "platform/platform.h"
#include "support/log_capture.h"
#include "support/tone_model.h"
#include "support/tone_run.h"

namespace {

using kvr::BargeInEngineHandle;
using kvr::BargeInLevelMeter;
using kvrtest::tone::committedModelPath;
using kvrtest::tone::committedSearchPath;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

std::string dataPath(const std::string& name) { return std::string(KVR_SOURCE_DIR) + "/tests/data/" + name; }

// The lines an engine printed, and the spots it handed over.
struct Console {
  std::vector<std::string> lines;
  struct Spot {
    std::string text;
    float score;
    std::uint64_t reportedAt;  // samples piped when the call that spotted returned
  };
  std::vector<Spot> spots;
  std::uint64_t piped = 0;

  kvr::BargeInPrinter printer() {
    return {[](void* u, const char* t) { static_cast<Console*>(u)->lines.push_back(t); }, this};
  }
  kvr::BargeInSpotSink sink() {
    return {[](void* u, const char* t, float s) {
              auto* c = static_cast<Console*>(u);
              c->spots.push_back({t ? t : "", s, 0});
            },
            this};
  }
  std::vector<std::string> matching(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
};

// One engine with its own printer, over a meter that may be shared.
class Engine {
 public:
  explicit Engine(BargeInLevelMeter* meter) : meter_(meter) {}
  ~Engine() { close(); }
  bool open(const std::string& model, const std::string& search) {
    h_ = kvr::BargeIn_open(console.printer(), meter_, model.c_str(), search.c_str());
    return h_ != nullptr;
  }
  bool openTone() { return open(committedModelPath(), committedSearchPath("spot-abc.raw")); }
  kvr::BargeInPipeOutcome pipe(const std::int16_t* s, std::uint64_t n) {
    const std::size_t before = console.spots.size();
    const auto r = kvr::BargeIn_pipe(&h_, console.printer(), meter_, s, n, console.sink());
    if (r != kvr::kBargeInRefused) console.piped += n;
    for (std::size_t i = before; i < console.spots.size(); ++i) console.spots[i].reportedAt = console.piped;
    return r;
  }
  // The whole recording in pieces of `piece` samples.
  void pipeAll(const std::vector<std::int16_t>& s, std::size_t piece) {
    for (std::size_t at = 0; at < s.size(); at += piece) {
      const std::size_t n = std::min(piece, s.size() - at);
      ASSERT_NE(pipe(s.data() + at, n), kvr::kBargeInTornDown) << console.lines.back();
    }
  }
  void close() {
    if (h_) kvr::BargeIn_close(h_, console.printer(), meter_);
    h_ = nullptr;
  }
  BargeInEngineHandle* handle() { return h_; }
  Console console;

 private:
  BargeInLevelMeter* meter_;
  BargeInEngineHandle* h_ = nullptr;
};

std::vector<std::int16_t> sampleRecording() {
  kvrSession_t* session = kvrSessionCreate();
  std::int16_t* samples = nullptr;
  std::uint64_t count = 0;
  std::uint32_t rate = 0;
  const std::string path = std::string(KVR_SOURCE_DIR) + "/models/tone/sample.wav";
  EXPECT_EQ(kvrWaveFromFile(session, path.c_str(), &samples, &count, &rate), 1) << kvrGetLastError(session);
  EXPECT_EQ(rate, kvrtest::tone::kSampleRate);
  std::vector<std::int16_t> out(samples, samples + count);
  kvrFree(samples);
  kvrSessionDestroy(session);
  return out;
}

struct TrueSpot {
  double startMs, endMs;
  std::string text;
};
std::vector<TrueSpot> sampleTruth() {
  std::ifstream in(std::string(KVR_SOURCE_DIR) + "/models/tone/sample.txt");
  std::vector<TrueSpot> out;
  TrueSpot t;
  while (in >> t.startMs >> t.endMs >> t.text) out.push_back(t);
  EXPECT_FALSE(out.empty());
  return out;
}

std::string scoreLine(const Console::Spot& s) {
  char line[128];
  std::snprintf(line, sizeof line, "***RESULT=%s score=%f", s.text.c_str(), static_cast<double>(s.score));
  return line;
}

constexpr std::size_t kPiece = 160;  // 10 ms buffers, as capture delivers them

std::vector<std::string> openingLines(const std::string& model, const std::string& search) {
  return {"QuorvelWakeUpEngine version : RiduzirAdazuZoDedavo_v0.5 RMS", "Loading recognizer: " + model,
          "Loading pre-built search: " + search, "Setting parameters...", "Initializing recognizer..."};
}

TEST(BargeIn, SpotsEachPhraseOfTheSampleOnceAndPrintsItsResult) {
  BargeInLevelMeter meter = kvr::kBargeInMeterInit;
  Engine e(&meter);
  ASSERT_TRUE(e.openTone()) << e.console.lines.back();
  EXPECT_EQ(e.console.lines, openingLines(committedModelPath(), committedSearchPath("spot-abc.raw")));
  const auto samples = sampleRecording();
  e.pipeAll(samples, kPiece);
  const auto truth = sampleTruth();
  ASSERT_EQ(e.console.spots.size(), truth.size());
  std::vector<std::string> results;
  for (std::size_t i = 0; i < truth.size(); ++i) {
    EXPECT_EQ(e.console.spots[i].text, truth[i].text);
    results.push_back(scoreLine(e.console.spots[i]));
  }
  EXPECT_EQ(e.console.matching("***RESULT="), results);
  // The meter's owner prints one level line per 1600 samples.
  EXPECT_EQ(e.console.matching("Quorvel Aduio Input RMS : ").size(), samples.size() / 1600);
  for (const auto& l : e.console.matching("Quorvel Aduio Input RMS : "))
    EXPECT_THAT(l, MatchesRegex("Quorvel Aduio Input RMS : -?[0-9]+"));
  e.close();
  EXPECT_EQ(e.console.lines.back(), "Done");
  EXPECT_EQ(meter.owner, kvr::kBargeInMeterFree);
}

// Each spot comes out with the call that reaches its end plus the engine's
// 100 ms decision delay and the front end's lag: the recogniser is reset
// after every spot and decodes on, so later phrases keep their timing.
TEST(BargeIn, ReportsEachSpotOneDecisionDelayAfterItsEnd) {
  const e2e::FrontEnd fe = e2e::frontEnd();
  for (std::size_t piece : {std::size_t{160}, std::size_t{1024}, std::size_t{4000}}) {
    SCOPED_TRACE(piece);
    Engine e(nullptr);
    ASSERT_TRUE(e.openTone());
    e.pipeAll(sampleRecording(), piece);
    const auto truth = sampleTruth();
    ASSERT_EQ(e.console.spots.size(), truth.size());
    const double expected = kvr::kBargeInDelayMs + fe.lagMs();
    for (std::size_t i = 0; i < truth.size(); ++i) {
      const double latency = kvrtest::tone::taskMs(e.console.spots[i].reportedAt) - truth[i].endMs;
      EXPECT_GE(latency, expected - fe.shiftMs - e2e::kEndToleranceMs) << "spot " << i;
      EXPECT_LE(latency, expected + fe.shiftMs + e2e::kEndToleranceMs + kvrtest::tone::taskMs(piece)) << "spot " << i;
    }
  }
}

// Closing and opening again starts from nothing: the same spots with the same
// scores, and an engine opened beside another spots the same independently.
TEST(BargeIn, ReopenedAndParallelEnginesSpotTheSame) {
  const auto samples = sampleRecording();
  Engine first(nullptr);
  ASSERT_TRUE(first.openTone());
  first.pipeAll(samples, kPiece);

  Engine again(nullptr);
  ASSERT_TRUE(again.openTone());
  again.pipeAll(std::vector<std::int16_t>(samples.begin(), samples.begin() + samples.size() / 2), kPiece);
  again.close();
  again.console = Console{};
  ASSERT_TRUE(again.openTone());
  Engine beside(nullptr);
  ASSERT_TRUE(beside.openTone());
  for (std::size_t at = 0; at < samples.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, samples.size() - at);
    ASSERT_NE(again.pipe(samples.data() + at, n), kvr::kBargeInTornDown);
    ASSERT_NE(beside.pipe(samples.data() + at, n), kvr::kBargeInTornDown);
  }
  for (Engine* e : {&again, &beside}) {
    ASSERT_EQ(e->console.spots.size(), first.console.spots.size());
    for (std::size_t i = 0; i < first.console.spots.size(); ++i) {
      EXPECT_EQ(e->console.spots[i].text, first.console.spots[i].text);
      EXPECT_EQ(e->console.spots[i].score, first.console.spots[i].score);
      EXPECT_EQ(e->console.spots[i].reportedAt, first.console.spots[i].reportedAt);
    }
  }
}

// While capture is stopped the application hands over empty buffers (or
// none); once it starts again spotting goes on as if it had never stopped.
TEST(BargeIn, EmptyBuffersWhileCaptureIsStoppedChangeNothing) {
  const auto samples = sampleRecording();
  Engine steady(nullptr), stopped(nullptr);
  ASSERT_TRUE(steady.openTone());
  ASSERT_TRUE(stopped.openTone());
  steady.pipeAll(samples, kPiece);
  const std::int16_t none[1] = {0};
  for (std::size_t at = 0, call = 0; at < samples.size(); at += kPiece, ++call) {
    if (call % 97 == 0) {
      for (int i = 0; i < 5; ++i) ASSERT_EQ(stopped.pipe(i % 2 ? none : nullptr, 0), kvr::kBargeInNothing);
    }
    ASSERT_NE(stopped.pipe(samples.data() + at, std::min(kPiece, samples.size() - at)), kvr::kBargeInTornDown);
  }
  ASSERT_EQ(stopped.console.spots.size(), steady.console.spots.size());
  for (std::size_t i = 0; i < steady.console.spots.size(); ++i) {
    EXPECT_EQ(stopped.console.spots[i].text, steady.console.spots[i].text);
    EXPECT_EQ(stopped.console.spots[i].score, steady.console.spots[i].score);
    EXPECT_EQ(stopped.console.spots[i].reportedAt, steady.console.spots[i].reportedAt);
  }
}

TEST(BargeInLevel, TenLog10OfTheVarianceLess92) {
  struct Case {
    std::int32_t count;
    std::int64_t sum;
    float sumsq;
    std::int32_t level;
  } cases[] = {
      {1600, 0, 1600.0f * 10000.0f, -52},              // +-100: variance 10000
      {1600, 1600 * 7, 1600.0f * 49.0f, -92},          // constant: variance 0 counts as 1
      {1600, 0, 1600.0f * 99.0f, -73},                 // 10 log10(99) = 19.96, truncated
      {1600, -1600LL * 32768, 1600.0f * 1073741824.0f, -92},  // full-scale constant
      {1601, 0, 1601.0f * 1073741824.0f, -2},          // full-scale +-32768
      {3, 1, 0.0f, -92},                               // mean square below the squared mean
  };
  for (const Case& c : cases)
    EXPECT_EQ(kvr::BargeIn_level(c.count, c.sum, c.sumsq), c.level) << c.count << " " << c.sum << " " << c.sumsq;
}

std::vector<std::int16_t> alternating(std::size_t n, std::int16_t v) {
  std::vector<std::int16_t> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = (i % 2) ? static_cast<std::int16_t>(-v) : v;
  return s;
}

TEST(BargeInMeter, PrintsOneLinePer1600SamplesAfterTheCallThatReachesThem) {
  const std::string meterLine = "Quorvel Aduio Input RMS : ";
  struct Case {
    const char* name;
    std::vector<std::vector<std::int16_t>> calls;
    std::vector<std::size_t> linesAfter;  // meter lines printed so far, after each call
    std::vector<std::string> levels;
  } cases[] = {
      {"one call of +-100", {alternating(1600, 100)}, {1}, {"-52"}},
      {"two calls of 800", {alternating(800, 100), alternating(800, 100)}, {0, 1}, {"-52"}},
      {"constant", {std::vector<std::int16_t>(1600, 9)}, {1}, {"-92"}},
      {"1599 then 1", {alternating(1599, 100), {100}}, {0, 1}, {"-52"}},
      // 1599 + 65535 full-scale samples: a sum beyond 32 bits.
      {"full scale", {std::vector<std::int16_t>(1599, -32768), std::vector<std::int16_t>(65535, -32768)}, {0, 1},
       {"-92"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BargeInLevelMeter meter = kvr::kBargeInMeterInit;
    Engine e(&meter);
    ASSERT_TRUE(e.openTone());
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      ASSERT_NE(e.pipe(c.calls[i].data(), c.calls[i].size()), kvr::kBargeInTornDown) << e.console.lines.back();
      EXPECT_EQ(e.console.matching(meterLine).size(), c.linesAfter[i]) << "after call " << i;
    }
    std::vector<std::string> want;
    for (const auto& l : c.levels) want.push_back(meterLine + l);
    EXPECT_EQ(e.console.matching(meterLine), want);
  }
}

TEST(BargeInMeter, BelongsToTheFirstEngineOpenedWhileItIsFree) {
  BargeInLevelMeter meter = kvr::kBargeInMeterInit;
  const auto tenth = alternating(1600, 100);
  auto lines = [](Engine& e) { return e.console.matching("Quorvel Aduio Input RMS : ").size(); };
  Engine first(&meter), second(&meter), third(&meter);
  ASSERT_TRUE(first.openTone());
  ASSERT_TRUE(second.openTone());
  EXPECT_EQ(meter.owner, reinterpret_cast<std::uintptr_t>(first.handle()));
  second.pipe(tenth.data(), tenth.size());
  first.pipe(tenth.data(), tenth.size());
  EXPECT_EQ(lines(second), 0u);
  EXPECT_EQ(lines(first), 1u);
  // Half a tenth in the first engine's meter; closing it clears the meter.
  first.pipe(tenth.data(), 800);
  first.close();
  EXPECT_EQ(meter.owner, kvr::kBargeInMeterFree);
  EXPECT_EQ(meter.count, 0);
  second.pipe(tenth.data(), tenth.size());
  EXPECT_EQ(lines(second), 0u) << "the meter goes to an engine opened after it was freed";
  ASSERT_TRUE(third.openTone());
  third.pipe(tenth.data(), 800);
  EXPECT_EQ(lines(third), 0u);
  third.pipe(tenth.data(), 800);
  EXPECT_EQ(lines(third), 1u);
}

// Every failed open prints its panic line (after the lines up to the failing
// step), returns NULL and leaves nothing allocated.
TEST(BargeInRefusals, FailedOpensPrintThePanicLineAndKeepNothing) {
  const std::string model = committedModelPath();
  const std::string search = committedSearchPath("spot-abc.raw");
  const std::string missing = dataPath("no-such.raw");
  const std::string longest = "/" + std::string(484, 'p');  // 485 bytes: taken
  const std::string tooLong = longest + "p";
  struct Case {
    std::string model, search;
    std::size_t linesBefore;  // opening lines printed before the panic line
    std::string panic;        // regular expression of the panic line (gtest syntax)
  } cases[] = {
      {missing, search, 2,
       "Panic - kvrRecogCreateFromFile: kvrRecogCreateFromFile failed: Could not open file \"" + missing + "\"\n\n"},
      {dataPath("truncated-model.raw"), search, 2, "Panic - kvrRecogCreateFromFile: .+ failed: .+\n\n"},
      {model, missing, 3,
       "Panic - kvrSearchCreateFromFile: kvrSearchCreateFromFile failed: Could not open file \"" + missing + "\"\n\n"},
      {model, dataPath("truncated-search.raw"), 3,
       "Panic - kvrSearchCreateFromFile: .+ failed: .+\n\n"},
      // A word-list search has no spotting delay to set.
      {model, committedSearchPath("list-abc.raw"), 4,
       "Panic - kvrPhrasespotConfigSet: delay: kvrPhrasespotConfigure failed: search object not configured for "
       "phrasespotting\n\n"},
      {tooLong, search, 1, "Panic - phrasespotInit: file path longer than 485 bytes\n\n"},
      {model, tooLong, 1, "Panic - phrasespotInit: file path longer than 485 bytes\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model + " " + c.search);
    BargeInLevelMeter meter = kvr::kBargeInMeterInit;
    Console console;
    const kvr::AllocStats before = kvr::plat_allocStats();
    EXPECT_EQ(kvr::BargeIn_open(console.printer(), &meter, c.model.c_str(), c.search.c_str()), nullptr);
    EXPECT_EQ(kvr::plat_allocStats().liveBlocks, before.liveBlocks);
    EXPECT_EQ(meter.owner, kvr::kBargeInMeterFree);
    ASSERT_EQ(console.lines.size(), c.linesBefore + 1);
    const auto opening = openingLines(c.model, c.search);
    for (std::size_t i = 0; i < c.linesBefore; ++i) EXPECT_EQ(console.lines[i], opening[i]);
    EXPECT_THAT(console.lines.back(), MatchesRegex(c.panic));
  }
  // The longest path taken gets to the loading line; its could-not-open text
  // does not fit the session's 256 bytes, which then hold nothing.
  Console console;
  {
    kvrtest::LogCapture log;
    EXPECT_EQ(kvr::BargeIn_open(console.printer(), nullptr, longest.c_str(), search.c_str()), nullptr);
  }
  EXPECT_THAT(console.lines, ElementsAre(openingLines(longest, search)[0], "Loading recognizer: " + longest,
                                         "Panic - kvrRecogCreateFromFile: \n\n"));
  // A NULL path.
  console = Console{};
  EXPECT_EQ(kvr::BargeIn_open(console.printer(), nullptr, model.c_str(), nullptr), nullptr);
  EXPECT_EQ(console.lines.back(), "Panic - phrasespotInit: missing file path\n\n");
}

// Buffers the engine cannot take are refused with a panic line; the engine
// stays open and spots on.
TEST(BargeInRefusals, RefusedBuffersLeaveTheEngineOpen) {
  BargeInLevelMeter meter = kvr::kBargeInMeterInit;
  Engine e(&meter);
  ASSERT_TRUE(e.openTone());
  const std::vector<std::int16_t> big(65536, 100);
  EXPECT_EQ(e.pipe(big.data(), big.size()), kvr::kBargeInRefused);
  EXPECT_EQ(e.console.lines.back(), "Panic - phrasespotPipe: more than 65535 samples in one buffer");
  EXPECT_EQ(e.pipe(nullptr, 10), kvr::kBargeInRefused);
  EXPECT_EQ(e.console.lines.back(), "Panic - phrasespotPipe: no samples");
  EXPECT_EQ(meter.count, 0) << "refused buffers do not reach the meter";
  EXPECT_EQ(e.pipe(nullptr, 0), kvr::kBargeInNothing);
  EXPECT_EQ(e.pipe(big.data(), 65535), kvr::kBargeInNothing);  // the largest buffer is taken

  BargeInEngineHandle* none = nullptr;
  Console console;
  EXPECT_EQ(kvr::BargeIn_pipe(&none, console.printer(), &meter, big.data(), 10, console.sink()),
            kvr::kBargeInRefused);
  EXPECT_THAT(console.lines, ElementsAre("Panic - phrasespotPipe: no engine"));
  kvr::BargeIn_close(nullptr, console.printer(), &meter);
  EXPECT_EQ(console.lines.size(), 1u) << "closing no engine prints nothing";

  e.pipeAll(sampleRecording(), kPiece);
  EXPECT_EQ(e.console.spots.size(), sampleTruth().size());
}

// A failing pipe call destroys the engine: panic line without line feeds,
// the handle cleared, the meter freed, nothing left allocated.
TEST(BargeInRefusals, AFailedPipeTearsTheEngineDown) {
  BargeInLevelMeter meter = kvr::kBargeInMeterInit;
  const kvr::AllocStats before = kvr::plat_allocStats();
  Engine e(&meter);
  ASSERT_TRUE(e.openTone());
  BargeInEngineHandle* h = e.handle();
  // Unbound, the recogniser has no search to pipe through.
  ASSERT_EQ(kvrRecogInit(h->session, h->recog, nullptr, 0), 1);
  const auto tenth = alternating(800, 100);
  EXPECT_EQ(e.pipe(tenth.data(), tenth.size()), kvr::kBargeInTornDown);
  EXPECT_EQ(e.handle(), nullptr);
  EXPECT_EQ(e.console.lines.back(), "Panic - recogPipe: kvrRecogPipe failed: no search object, sdet only");
  EXPECT_EQ(meter.owner, kvr::kBargeInMeterFree);
  EXPECT_EQ(meter.count, 0);
  EXPECT_EQ(kvr::plat_allocStats().liveBlocks, before.liveBlocks);
}

}  // namespace
