// The committed English searches (models/en/spot-hey-computer.raw and
// list-commands.raw) on speech synthesised in held-out voices: the spotting
// search finds "hey computer" and little else, the same at every buffer size
// and never more readily with a lower threshold offset; the word list brings
// each command back first; and the searches that kvr-spot builds from text
// (text_search.h) behave as the committed files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acoustic/wave.h"
#include "core/gstring.h"
#include "en_corpus.h"
#include "en_spot_eval.h"
#include "kvr.h"
#include "support/temp_dir.h"
#include "support/tone_run.h"
#include "text_search.h"

namespace {

using namespace enspot;
using kvrtest::tone::Hypothesis;
using kvrtest::tone::ToneRun;

std::string enFile(const std::string& name) { return std::string(KVR_SOURCE_DIR) + "/models/en/" + name; }

std::vector<std::string> evalVoices() {
  entrain::VoiceList voices;
  std::string why;
  EXPECT_TRUE(entrain::readVoiceList(entrain::voiceListPath(), &voices, &why)) << why;
  return voices.eval;
}

// One short held-out stream: three phrases among 20 s of distractor speech.
const Stream& shortStream() {
  static const Stream s = [] {
    SetShape shape;
    shape.seed = 32;
    shape.phrasesPerStream = 3;
    shape.distractorSeconds = 20.0;
    shape.voices = evalVoices();
    Stream out;
    std::string why;
    EXPECT_TRUE(makeStream(shape, 0, &out, &why)) << why;
    return out;
  }();
  return s;
}

std::string describe(const std::vector<Spot>& spots) {
  std::string out;
  for (const Spot& s : spots)
    out += std::to_string(s.startMs) + " " + std::to_string(s.endMs) + " " + s.text + " " +
           std::to_string(s.score) + "\n";
  return out;
}

bool sameSpots(const std::vector<Spot>& a, const std::vector<Spot>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].text != b[i].text || a[i].startMs != b[i].startMs || a[i].endMs != b[i].endMs ||
        a[i].score != b[i].score)
      return false;
  return true;
}

std::vector<Spot> spotsOf(const std::vector<std::int16_t>& samples, std::size_t piece, float offset = 0.0f) {
  std::vector<Spot> spots;
  std::string why;
  EXPECT_TRUE(spotStream(enFile("acoustic.raw"), enFile("spot-hey-computer.raw"), offset, samples, piece, &spots,
                         nullptr, &why))
      << why;
  return spots;
}

TEST(EnSearch, SpotsAreTheSameAtEveryBufferSize) {
  const Stream& s = shortStream();
  ASSERT_FALSE(s.samples.empty());
  const std::vector<Spot> at480 = spotsOf(s.samples, 480);
  EXPECT_FALSE(at480.empty());
  for (const std::size_t piece : {1, 160, 4000}) {
    const std::vector<Spot> other = spotsOf(s.samples, piece);
    EXPECT_TRUE(sameSpots(other, at480)) << "pieces of " << piece << ":\n"
                                         << describe(other) << "pieces of 480:\n"
                                         << describe(at480);
  }
}

TEST(EnSearch, LoweringTheThresholdOffsetNeverAddsASpot) {
  const Stream& s = shortStream();
  ASSERT_FALSE(s.samples.empty());
  // From the most eager setting down; every spot of a lower offset is one of
  // the offset above it (the same phrase instance: overlapping times).
  const float offsets[] = {1600, 800, 400, 0, -200, -400, -800, -1600};
  std::vector<Spot> above = spotsOf(s.samples, 480, offsets[0]);
  for (std::size_t k = 1; k < std::size(offsets); ++k) {
    const std::vector<Spot> below = spotsOf(s.samples, 480, offsets[k]);
    EXPECT_LE(below.size(), above.size()) << "offset " << offsets[k];
    for (const Spot& b : below) {
      bool seen = false;
      for (const Spot& a : above) seen = seen || (b.startMs < a.endMs && a.startMs < b.endMs);
      EXPECT_TRUE(seen) << "offset " << offsets[k] << " adds " << b.startMs << ".." << b.endMs << " to offset "
                        << offsets[k - 1] << ":\n"
                        << describe(above);
    }
    above = below;
  }
}

// The spots of the phrase built on the device from text with params (NULL:
// its own values) in the short stream.
std::vector<Spot> builtSpots(const TextSpotParams* params) {
  const Stream& s = shortStream();
  ToneRun run;
  std::vector<Spot> spots;
  // Each step needs the one before it, so a failure ends the run.
  const bool opened = run.openModel(enFile("acoustic.raw"));
  EXPECT_TRUE(opened) << run.error();
  if (!opened) return spots;
  pronuns_t* pronun = kvrPronunCreateFromFile(run.session(), enFile("pronun.raw").c_str(), 0);
  EXPECT_NE(pronun, nullptr) << kvrGetLastError(run.session());
  if (!pronun) return spots;
  const char* why = nullptr;
  kvrSearch_t* built = textPhraseSearch(run.session(), run.recog(), pronun, kPhrase, params, &why);
  EXPECT_EQ(why, nullptr) << why;
  kvrPronunDestroy(pronun);
  const bool bound = run.bind(built);
  EXPECT_TRUE(bound) << run.error();
  if (!bound) return spots;
  EXPECT_TRUE(run.spot(s.samples, 480, &spots)) << run.error();
  return spots;
}

// The phrase built on the device from text spots as the committed search.
TEST(EnSearch, PhraseBuiltFromTextSpotsAsTheCommittedSearch) {
  const std::vector<Spot> spots = builtSpots(nullptr);
  const std::vector<Spot> committed = spotsOf(shortStream().samples, 480);
  EXPECT_TRUE(sameSpots(spots, committed)) << "built:\n" << describe(spots) << "committed:\n" << describe(committed);
}

// The rival (the last word alone) only holds spots of the phrase back: a
// rival that never wins leaves every spot there, one that always wins
// leaves none, and the rival itself is never a spot.
TEST(EnSearch, TheRivalOnlyHoldsThePhraseBack) {
  const std::vector<Spot> own = builtSpots(nullptr);
  EXPECT_FALSE(own.empty());
  TextSpotParams never = kTextSpotParams, always = kTextSpotParams;
  never.rivalMargin = -10000;
  always.rivalMargin = 10000;
  const std::vector<Spot> without = builtSpots(&never);
  for (const Spot& a : own) {
    EXPECT_EQ(a.text, kPhrase);
    bool kept = false;
    for (const Spot& b : without) kept = kept || (a.startMs == b.startMs && a.endMs == b.endMs);
    EXPECT_TRUE(kept) << a.startMs << ".." << a.endMs << " is no spot without the rival:\n" << describe(without);
  }
  EXPECT_GE(without.size(), own.size());
  const std::vector<Spot> held = builtSpots(&always);
  EXPECT_TRUE(held.empty()) << describe(held);
}

// ---- The gates on the held-out set ----

// Decodes every stream of the set at the search's own setting, four streams
// side by side (each on its own recogniser).
Score scoreSet(const std::vector<Stream>& set, std::string* errors) {
  std::vector<std::vector<Spot>> spots(set.size());
  std::vector<std::string> why(set.size());
  std::vector<std::thread> pool;
  std::size_t next = 0;
  std::mutex m;
  for (int t = 0; t < 4; ++t)
    pool.emplace_back([&] {
      for (;;) {
        std::size_t i;
        {
          std::lock_guard<std::mutex> lock(m);
          if (next >= set.size()) return;
          i = next++;
        }
        spotStream(enFile("acoustic.raw"), enFile("spot-hey-computer.raw"), 0.0f, set[i].samples, 480, &spots[i],
                   nullptr, &why[i]);
      }
    });
  for (std::thread& t : pool) t.join();
  Score total;
  for (std::size_t i = 0; i < set.size(); ++i) {
    EXPECT_TRUE(why[i].empty()) << why[i];
    std::vector<std::size_t> falses;
    total += scoreSpots(set[i].phrases, set[i].samples.size(), spots[i], kMatchToleranceMs, &falses);
    for (std::size_t k : falses)
      *errors += "stream " + std::to_string(i) + ": false spot " + std::to_string(spots[i][k].startMs) + ".." +
                 std::to_string(spots[i][k].endMs) + "\n";
  }
  return total;
}

// The goal is at most 10 % of the phrases missed with at most one false spot
// per hour, clean and at 15 dB white noise. This search meets it for the
// misses but not for the false spots (all on speech that shares the phrase's
// sounds, "okay, computer" and "play computer games", which its rival does
// not always hold back; scripts/eval shows where), so the bounds are its
// measured quality (clean 1.9 % missed, 2.2 false spots per hour; white noise
// 7.6 %, 1.9) with a little room: a change that makes spotting worse fails
// here. Tighten them to the goal with a search that meets it.
TEST(EnSearchLong, HeldOutSetKeepsItsMeasuredQuality) {
#ifdef KVR_SANITIZED_BUILD
  GTEST_SKIP() << "hours of audio: not under the sanitizers";
#endif
  struct Bound {
    const char* condition;
    double missRate, falsePerHour;
  };
  const Bound bounds[] = {{"clean", 0.05, 3.0}, {"white 15 dB", 0.10, 2.6}};
  std::vector<Stream> clean;
  std::string why;
  ASSERT_TRUE(makeStreams(heldOutSet(evalVoices()), 4, &clean, &why)) << why;
  for (const Bound& b : bounds) {
    const Condition* c = nullptr;
    for (const Condition& k : kConditions)
      if (std::strcmp(k.name, b.condition) == 0) c = &k;
    ASSERT_NE(c, nullptr) << b.condition;
    std::string errors;
    const Score s = scoreSet(setInCondition(clean, *c), &errors);
    std::printf("%s: %zu of %zu phrases found (%.1f %% missed), %zu false spots in %.2f h (%.2f per hour)\n",
                c->name, s.found, s.phrases, 100.0 * s.missRate(), s.falseSpots, s.hours, s.falsePerHour());
    std::fflush(stdout);
    EXPECT_GE(s.phrases, 200u);
    EXPECT_LE(s.missRate(), b.missRate) << c->name;
    EXPECT_LE(s.falsePerHour(), b.falsePerHour) << c->name << "\n" << errors;
  }
}

// ---- The command list ----

constexpr const char* kCommands[] = {"call",       "stop",        "play music", "next",      "previous",  "pause",
                                     "volume up", "volume down", "lights on",  "lights off", "answer",   "cancel"};

// A command's result: its words joined by '_'.
std::string resultOf(const char* command) {
  std::string r = command;
  std::replace(r.begin(), r.end(), ' ', '_');
  return r;
}

// kvr-spot's first result line for the WAVE file, with the arguments given.
std::string kvrSpotFirst(const std::vector<std::string>& args) {
  std::string command = KVR_SPOT;
  for (const std::string& a : args) command += " '" + a + "'";
  std::FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return "cannot run " + command;
  std::string first;
  char line[512];
  while (std::fgets(line, sizeof line, p))
    if (first.empty() && std::strncmp(line, "# ", 2) != 0) first = line;
  const int rc = pclose(p);
  return rc == 0 ? first : command + " failed: " + first;
}

TEST(EnCommandsLong, EachCommandComesBackFirst) {
#ifdef KVR_SANITIZED_BUILD
  GTEST_SKIP() << "240 recordings: not under the sanitizers";
#endif
  const std::vector<std::string> voices = evalVoices();
  ASSERT_FALSE(voices.empty());
  ToneRun built;
  // The committed list, and the same list built from text as kvr-spot --words does.
  ToneRun committed;
  ASSERT_TRUE(committed.openModel(enFile("acoustic.raw"))) << committed.error();
  kvrSearch_t* loaded =
      kvrSearchCreateFromFile(committed.session(), committed.recog(), enFile("list-commands.raw").c_str(), kTextSearchNbest);
  ASSERT_TRUE(committed.bind(loaded)) << committed.error();
  ASSERT_TRUE(built.openModel(enFile("acoustic.raw"))) << built.error();
  pronuns_t* pronun = kvrPronunCreateFromFile(built.session(), enFile("pronun.raw").c_str(), 0);
  ASSERT_NE(pronun, nullptr) << kvrGetLastError(built.session());
  ASSERT_TRUE(built.bind(textWordSearch(built.session(), built.recog(), pronun, kCommands,
                                        static_cast<std::uint16_t>(std::size(kCommands)))))
      << built.error();
  kvrPronunDestroy(pronun);

  kvrtest::TempDir dir;
  std::string words;
  for (const char* c : kCommands) words += (words.empty() ? "" : "|") + std::string(c);
  constexpr int kTakes = 21;  // per command: seven voices or more, each at three rates
  const int rates[] = {130, 170, 210};
  for (std::size_t c = 0; c < std::size(kCommands); ++c) {
    int first = 0;
    std::string wrong;
    for (int t = 0; t < kTakes; ++t) {
      const std::string& voice = voices[(c * 5 + static_cast<std::size_t>(t / 3)) % voices.size()];
      entrain::Utterance u;
      std::string why;
      ASSERT_TRUE(entrain::synthesise(kCommands[c], voice, rates[t % 3], 50, &u, &why)) << why;
      entrain::Condition level;
      level.levelDb = -26.0;
      ASSERT_TRUE(entrain::applyCondition(u, level, {}, 0, &why)) << why;
      // 300 ms of silence before and after: the list's leading pause needs one.
      const entrain::Utterance padded = entrain::joinUtterances({u}, {}, 300.0);
      std::vector<Hypothesis> a, b;
      ASSERT_TRUE(committed.reset() && built.reset()) << committed.error() << built.error();
      ASSERT_TRUE(committed.recognise(padded.samples, 480, &a)) << committed.error();
      ASSERT_TRUE(built.recognise(padded.samples, 480, &b)) << built.error();
      ASSERT_FALSE(a.empty()) << voice;
      ASSERT_EQ(a.size(), b.size());
      for (std::size_t k = 0; k < a.size(); ++k) {
        EXPECT_EQ(a[k].text, b[k].text);
        EXPECT_EQ(a[k].score, b[k].score);
      }
      if (a[0].text == resultOf(kCommands[c]))
        ++first;
      else
        wrong += " " + voice + "@" + std::to_string(rates[t % 3]) + ":" + a[0].text;
      // kvr-spot itself, for one take of each command: --words as --list with the file.
      if (t == 0) {
        const std::string wave = dir.file("command.wav");
        kvr::GS_String* err = kvr::GS_create();
        ASSERT_EQ(kvr::riffWriteWave(err, wave.c_str(), padded.samples.data(), padded.samples.size(), kRate,
                                     kvr::kWaveFormatPcm),
                  0);
        kvr::GS_destroy(err);
        const std::string fromFile =
            kvrSpotFirst({"--list", enFile("acoustic.raw"), enFile("list-commands.raw"), wave});
        const std::string fromText =
            kvrSpotFirst({"--pronun", enFile("pronun.raw"), "--words", words, enFile("acoustic.raw"), wave});
        EXPECT_EQ(fromText, fromFile) << kCommands[c];
        EXPECT_EQ(fromFile.substr(0, fromFile.find(' ')), a[0].text) << fromFile;
      }
    }
    std::printf("%-12s first in %d of %d recordings%s\n", kCommands[c], first, kTakes, wrong.c_str());
    EXPECT_GE(first, (kTakes * 9 + 9) / 10) << kCommands[c] << ":" << wrong;
  }
}

}  // namespace
