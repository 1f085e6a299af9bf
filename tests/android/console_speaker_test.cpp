// The demo console's speaker flows without a VM, on the console's data
// directory and its synthesised held-out voices, fed by a scripted audio
// source: the verification demo enrols, saves, exports, reloads and tells the
// enrolled voice from another voice and another phrase; the live
// identification demo names each of three speakers. These run under the
// sanitizer too (the Java tests of the same flows cannot).
#include "android/console_speaker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "export/export_support.h"
#include "support/console_dir.h"
#include "support/demo_lines.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using ::testing::Contains;

using Lines = kvrtest::DemoLines;

std::vector<std::int16_t> readWave(const std::string& path, std::uint32_t* rate = nullptr) {
  kvrSession_t* s = kvrSessionCreate();
  std::int16_t* samples = nullptr;
  std::uint64_t count = 0;
  std::uint32_t r = 0;
  EXPECT_EQ(kvrWaveFromFile(s, path.c_str(), &samples, &count, &r), 1) << path << ": " << kvrGetLastError(s);
  std::vector<std::int16_t> out(samples, samples + count);
  kvrFree(samples);
  kvrSessionDestroy(s);
  if (rate) *rate = r;
  return out;
}

// A scripted audio source: each startRecording begins the next recording of
// the playlist, handed out in buffers of `perBuffer` samples; after its end
// (and while not recording) nothing comes. startRecording fails at call
// `failStartAt` (from 1; 0: never).
struct Script {
  std::vector<std::vector<std::int16_t>> playlist;
  std::size_t perBuffer = 480;
  int failStartAt = 0;
  int starts = 0, stops = 0;
  std::size_t item = 0, at = 0;
  bool recording = false;
  const std::vector<std::int16_t>* current = nullptr;
  std::vector<std::int16_t> chunk;

  kvr::DemoAudioSource source() {
    kvr::DemoAudioSource a{};
    a.user = this;
    a.start = [](void* u) {
      auto* s = static_cast<Script*>(u);
      if (++s->starts == s->failStartAt) return false;
      s->recording = true;
      s->current = s->item < s->playlist.size() ? &s->playlist[s->item] : nullptr;
      ++s->item;
      s->at = 0;
      return true;
    };
    a.stop = [](void* u) {
      auto* s = static_cast<Script*>(u);
      ++s->stops;
      s->recording = false;
      return true;
    };
    a.next = [](void* u, kvr::DemoCapture* out) {
      auto* s = static_cast<Script*>(u);
      if (!s->recording || !s->current || s->at >= s->current->size()) return false;
      const std::size_t n = std::min(s->perBuffer, s->current->size() - s->at);
      s->chunk.assign(s->current->begin() + static_cast<std::ptrdiff_t>(s->at),
                      s->current->begin() + static_cast<std::ptrdiff_t>(s->at + n));
      s->at += n;
      *out = {s->chunk.data(), static_cast<std::uint32_t>(n), nullptr};
      return true;
    };
    a.release = [](void*, kvr::DemoCapture* b) { *b = {}; };
    a.pauseMs = 0;
    return a;
  }
};

class ConsoleSpeaker : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(kvrtest::makeConsoleDir(tmp_.path(), &why)) << why;
  }
  std::string dir() const { return tmp_.path() + "/"; }
  std::string file(const std::string& name) const { return tmp_.file(name); }
  std::vector<std::int16_t> recording(const std::string& name) { return readWave(file(name)); }
  int verify(Script& script) { return kvr::Console_speakerVerification(out.printer(), script.source(), dir().c_str()); }
  // The outcome line of each test.
  std::vector<std::string> outcomes() const {
    std::vector<std::string> o;
    for (const std::string& l : out.lines)
      if (l.rfind("USER ", 0) == 0 || l.rfind("WORD REJECTED", 0) == 0 || l == "No recognition result") o.push_back(l);
    return o;
  }
  kvrtest::TempDir tmp_;
  Lines out;
  kvrtest::LogCapture log;
};

TEST(ConsoleCheckFlags, NamesTheFlagsInTableOrder) {
  const struct {
    std::uint32_t flags;
    const char* text;
  } cases[] = {
      {0x0, ""},
      {0x1, "energy_min"},
      {0x21, "energy_min and score_diff"},
      {0x15, "energy_min, sil_beg_msec and snr"},
      {0x800, ""},
      // A bit without a name is never cleared: the last name joins with ", ".
      {0x803, "energy_min, energy_std_dev"},
      {0x400, "vowel_dur"},
      {0x7FF,
       "energy_min, energy_std_dev, sil_beg_msec, sil_end_msec, snr, score_diff, clipping_percent, clipping_msec, "
       "poor_recordings, spot and vowel_dur"},
  };
  for (const auto& c : cases) EXPECT_STREQ(kvr::checkFlagsText(c.flags), c.text) << std::hex << c.flags;
}

// Three recordings enrol the voice; the enrolled pair is saved, exported and
// reloaded, and the three tests tell another phrase, another voice and the
// enrolled voice apart.
TEST_F(ConsoleSpeaker, VerificationEnrolsSavesExportsAndVerifies) {
  Script script;
  for (const char* f : {"sv_enroll_1.wav", "sv_enroll_2.wav", "sv_enroll_3.wav", "sv_test_other_phrase.wav",
                        "sv_test_other_voice.wav", "sv_test_same.wav"})
    script.playlist.push_back(recording(f));
  ASSERT_EQ(verify(script), 0) << ::testing::PrintToString(out.lines) << ::testing::PrintToString(log.texts());
  EXPECT_EQ(script.starts, 6);
  EXPECT_EQ(out.lines.front(), "Initializing audio...");
  EXPECT_EQ(out.lines.back(), "Done");
  for (int n = 1; n <= 3; ++n)
    EXPECT_THAT(out.lines, Contains("\n===== User 1: Enroll " + std::to_string(n) + " of 3 =====\n")) << n;
  EXPECT_THAT(out.lines, Contains("Say: hey computer"));
  EXPECT_THAT(out.lines, Contains("\nLearning enrollments from all users..."));

  const std::vector<std::string> o = outcomes();
  ASSERT_EQ(o.size(), 3u) << ::testing::PrintToString(out.lines);
  EXPECT_TRUE(o[0] == "No recognition result" || o[0].rfind("USER REJECTED ", 0) == 0) << o[0];
  // The enrolled search scores with the enrolled voice's network, and another
  // voice is not even spotted.
  EXPECT_TRUE(o[1] == "No recognition result" || o[1].rfind("USER REJECTED ", 0) == 0) << o[1];
  EXPECT_EQ(o[2].rfind("USER ACCEPTED ", 0), 0u) << o[2];

  // The enrollment recordings, at the model's rate, are the detected speech.
  for (int n = 1; n <= 3; ++n) {
    std::uint32_t rate = 0;
    const auto s = readWave(file("user1_enroll" + std::to_string(n) + ".wav"), &rate);
    EXPECT_EQ(rate, 16000u);
    EXPECT_GT(s.size(), 8000u);
    EXPECT_LT(s.size(), recording("sv_enroll_" + std::to_string(n) + ".wav").size());
  }
  // The embedded images, read back as the export tests read them.
  const auto bytes = [&](const char* name) {
    const auto v = kvrtest::readFile(file(name));
    return kvrtest::exporting::Bytes(v.begin(), v.end());
  };
  const auto searchImage = kvrtest::exporting::wordsLE(bytes(kvr::kEmbeddedSearch));
  ASSERT_GE(searchImage.size(), 51u);
  EXPECT_EQ(searchImage[0], 36);
  EXPECT_EQ(searchImage[1] & 0x80, 0x80) << "the caller's flag";
  EXPECT_GE(searchImage[4], 1u) << "the enrolled word";
  const auto netImage = kvrtest::exporting::wordsLE(bytes(kvr::kEmbeddedRecog));
  ASSERT_GE(netImage.size(), 10u);
  EXPECT_TRUE(netImage[0] == 14 || netImage[0] == 16) << netImage[0];
}

// Attempts that bring no end of speech, or speech without the phrase, are
// repeated under the same number; the files are numbered by stored
// recording.
TEST_F(ConsoleSpeaker, VerificationRepeatsFailedAttempts) {
  Script script;
  script.playlist.push_back(std::vector<std::int16_t>(16000, 0));  // 1 s of nothing: no end of speech
  script.playlist.push_back(recording("sv_test_other_phrase.wav"));
  for (const char* f : {"sv_enroll_1.wav", "sv_enroll_2.wav", "sv_enroll_3.wav", "sv_test_same.wav"})
    script.playlist.push_back(recording(f));
  ASSERT_EQ(verify(script), 0) << ::testing::PrintToString(out.lines) << ::testing::PrintToString(log.texts());
  const auto& l = out.lines;
  EXPECT_EQ(std::count(l.begin(), l.end(), "\n===== User 1: Enroll 1 of 3 =====\n"), 3);
  EXPECT_THAT(l, Contains("End of speech not found"));
  for (int n = 1; n <= 3; ++n) EXPECT_FALSE(readWave(file("user1_enroll" + std::to_string(n) + ".wav")).empty());
  // Two failed attempts, three stored; the source ran dry for the last two
  // tests, which end by themselves.
  EXPECT_EQ(script.starts, 8);
  const auto firstSaved = std::find(l.begin(), l.end(), "Saving wave...");
  EXPECT_NE(std::find(l.begin(), firstSaved, "No recognition result"), firstSaved) << "the other phrase";
}

// A source that never brings the phrase ends the demo after a bounded
// number of attempts; failures are logged, never printed, and leave nothing.
TEST_F(ConsoleSpeaker, VerificationFailuresAreLoggedWithTheirLabels) {
  {
    Script script;  // nothing at all
    EXPECT_EQ(verify(script), 1);
    EXPECT_EQ(script.starts, 12);
    EXPECT_THAT(log.texts(), Contains("enrollment - no usable recording in 12 attempts"));
  }
  {
    Script script;
    script.failStartAt = 1;
    log.clear();
    out.take();
    EXPECT_EQ(verify(script), 1);
    EXPECT_THAT(log.texts(), Contains("startRecording - could not start recording"));
    EXPECT_EQ(out.lines.back(), "\n===== User 1: Enroll 1 of 3 =====\n");
  }
  {
    std::remove(file(kvr::kTriggerAntiSpeaker).c_str());
    Script script;
    log.clear();
    EXPECT_EQ(verify(script), 1);
    bool found = false;
    for (const auto& t : log.texts()) found |= t.rfind("kvrSpeakerCreateFromFile - ", 0) == 0;
    EXPECT_TRUE(found) << ::testing::PrintToString(log.texts());
  }
  {
    Script script;
    log.clear();
    const std::string longDir(600, 'd');
    EXPECT_EQ(kvr::Console_speakerVerification(out.printer(), script.source(), longDir.c_str()), 1);
    EXPECT_THAT(log.texts(), Contains("SpeakerVerification - data directory too long"));
    EXPECT_EQ(script.starts, 0);
  }
}

// Live identification: three users enrol with three recordings each, the
// last enrollment adapts them all, and each of the nine held-out recordings
// is attributed to one of them.
TEST_F(ConsoleSpeaker, IdentificationNamesHeldOutSpeakers) {
  kvr::DemoHandle* h = kvr::Console_sidInit(out.printer(), 3, 3, dir().c_str());
  ASSERT_NE(h, nullptr) << ::testing::PrintToString(out.lines);
  EXPECT_EQ(out.take(),
            (std::vector<std::string>{"Loading recognizer: " + std::string(kvr::kTriggerModel),
                                      "Loading pre-built search: " + std::string(kvr::kTriggerSearchIdentify),
                                      "Setting parameters...", "Initializing recognizer...",
                                      "Initializing first speaker...", "Initializing additional speakers..."}));
  int utterance = 0;
  // Pipes a recording; the number of spots it gave.
  const auto say = [&](const std::string& name) {
    const std::vector<std::int16_t> s = recording(name);
    int spots = 0;
    for (std::size_t at = 0; at < s.size() && h; at += 480) {
      const std::size_t n = std::min<std::size_t>(480, s.size() - at);
      const int r = kvr::Console_sidPipe(&h, out.printer(), s.data() + at, static_cast<std::int64_t>(2 * n), 16000);
      if (r == 2) {
        ++spots;
        EXPECT_EQ(kvr::Console_sidResult(&h, out.printer(), static_cast<std::int32_t>(utterance++), 3, 3), 1);
      }
    }
    return spots;
  };
  for (int u = 1; u <= 3; ++u)
    for (int n = 1; n <= 3; ++n)
      ASSERT_EQ(say("sid_user" + std::to_string(u) + "_" + std::to_string(n) + ".wav"), 1) << u << " " << n;
  ASSERT_NE(h, nullptr) << ::testing::PrintToString(out.lines);
  EXPECT_THAT(out.lines, Contains("\n====== Learning user. Please wait ====="));
  out.take();
  int right = 0;
  std::vector<std::string> heard;
  for (int u = 1; u <= 3; ++u) {
    for (int n = 4; n <= 6; ++n) {
      const int spots = say("sid_user" + std::to_string(u) + "_" + std::to_string(n) + ".wav");
      ASSERT_NE(h, nullptr) << ::testing::PrintToString(out.lines);
      std::string line;
      for (const std::string& l : out.take())
        if (l.rfind("USER ", 0) == 0) line = l;
      heard.push_back(std::to_string(u) + ": " + line);
      if (spots == 1 && line.rfind("USER " + std::to_string(u) + " (score=", 0) == 0) ++right;
    }
  }
  std::printf("identification: %d of 9 held-out recordings named right\n", right);
  EXPECT_GE(right, 8) << ::testing::PrintToString(heard);
  kvr::Console_sidClose(h, out.printer());
  EXPECT_EQ(out.take(), std::vector<std::string>{"Done"});
}

// What the Java side hands in is checked: a refusal prints its panic line
// and destroys the handle.
TEST_F(ConsoleSpeaker, IdentificationRefusesBadArguments) {
  const struct {
    std::int32_t users, recordings;
    const char* line;
  } inits[] = {
      {0, 3, "Panic - speakerIdentificationInit: number of users outside 1 .. 65533\n\n"},
      {-2, 3, "Panic - speakerIdentificationInit: number of users outside 1 .. 65533\n\n"},
      {65534, 3, "Panic - speakerIdentificationInit: number of users outside 1 .. 65533\n\n"},
      {2, 0, "Panic - speakerIdentificationInit: recordings per user outside 1 .. 65535\n\n"},
  };
  for (const auto& c : inits) {
    EXPECT_EQ(kvr::Console_sidInit(out.printer(), c.users, c.recordings, dir().c_str()), nullptr);
    EXPECT_EQ(out.take(), std::vector<std::string>{c.line});
  }
  const std::int16_t quiet[320] = {};
  const struct {
    bool pipe;
    const void* buffer;
    std::int64_t capacity, rate;
    std::int32_t utterance, users, enrollments;
    const char* line;
  } calls[] = {
      {true, quiet, -1, 16000, -1, 0, 0, "Panic - speakerIdentificationPipe: buffer capacity below 0"},
      {true, quiet, 131072, 16000, -1, 0, 0, "Panic - speakerIdentificationPipe: buffer of more than 131070 bytes"},
      {true, nullptr, 640, 16000, -1, 0, 0, "Panic - speakerIdentificationPipe: no buffer address"},
      {true, quiet, 640, 0, -1, 0, 0, "Panic - speakerIdentificationPipe: sample rate outside 1 .. 4294967295"},
      {true, quiet, 640, 4294967296ll, -1, 0, 0,
       "Panic - speakerIdentificationPipe: sample rate outside 1 .. 4294967295"},
      {false, nullptr, 0, 0, -1, 2, 3, "Panic - speakerIdentificationResult: utterance number below 0"},
      {false, nullptr, 0, 0, 0, 0, 3, "Panic - speakerIdentificationResult: number of users outside 1 .. 65533"},
      {false, nullptr, 0, 0, 0, 2, 0, "Panic - speakerIdentificationResult: enrollments per user below 1"},
      {false, nullptr, 0, 0, 0, 2, -3, "Panic - speakerIdentificationResult: enrollments per user below 1"},
  };
  for (const auto& c : calls) {
    kvr::DemoHandle* h = kvr::Console_sidInit(out.printer(), 2, 3, dir().c_str());
    ASSERT_NE(h, nullptr);
    out.take();
    const int r = c.pipe ? kvr::Console_sidPipe(&h, out.printer(), c.buffer, c.capacity, c.rate)
                         : kvr::Console_sidResult(&h, out.printer(), c.utterance, c.users, c.enrollments);
    EXPECT_EQ(r, 0) << c.line;
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(out.take(), std::vector<std::string>{c.line});
  }
  kvr::DemoHandle* none = nullptr;
  EXPECT_EQ(kvr::Console_sidPipe(&none, out.printer(), quiet, 640, 16000), 0);
  EXPECT_EQ(kvr::Console_sidResult(&none, out.printer(), 0, 1, 1), 0);
  EXPECT_EQ(out.take(), (std::vector<std::string>{"Panic - speakerIdentificationPipe: no handle",
                                                  "Panic - speakerIdentificationResult: no handle"}));
  // A buffer at another rate is converted, with its line each time.
  kvr::DemoHandle* h = kvr::Console_sidInit(out.printer(), 1, 3, dir().c_str());
  ASSERT_NE(h, nullptr);
  out.take();
  EXPECT_EQ(kvr::Console_sidPipe(&h, out.printer(), quiet, 640, 8000), 1);
  EXPECT_EQ(kvr::Console_sidPipe(&h, out.printer(), quiet, 640, 8000), 1);
  EXPECT_EQ(kvr::Console_sidPipe(&h, out.printer(), quiet, 3, 16000), 1);
  EXPECT_EQ(out.take(), (std::vector<std::string>{"Converted samplerate: 8000 -> 16000",
                                                  "Converted samplerate: 8000 -> 16000"}));
  kvr::Console_sidClose(h, out.printer());
  kvr::Console_sidClose(nullptr, out.printer());
  EXPECT_EQ(out.take(), (std::vector<std::string>{"Done", "Done"}));
}

// The user-defined-trigger demo: two users enrol phrases of their own, the
// enrolled trigger is saved, exported and reloaded, and the tests name the
// phrase and its speaker.
TEST_F(ConsoleSpeaker, TriggerDemoEnrolsTwoUsersAndIdentifiesThem) {
  Script script;
  for (const char* f : {"udt_user1_1.wav", "udt_user1_2.wav", "udt_user1_3.wav", "udt_user2_1.wav", "udt_user2_2.wav",
                        "udt_user2_3.wav", "udt_user1_4.wav", "udt_user2_4.wav", "udt_user1_5.wav", "udt_user2_5.wav",
                        "udt_cross.wav"})
    script.playlist.push_back(recording(f));
  ASSERT_EQ(kvr::Console_udtsid(out.printer(), script.source(), dir().c_str()), 0)
      << ::testing::PrintToString(out.lines);
  EXPECT_EQ(out.lines.back(), "Done");
  std::vector<std::string> results;
  for (const std::string& l : out.lines)
    if (l.rfind("Result: ", 0) == 0 || l == "No recognition result" || l.rfind("ACCEPTED", 0) == 0 ||
        l.rfind("REJECTED", 0) == 0)
      results.push_back(l);
  // The fifth test is user 2's voice saying user 1's phrase.
  EXPECT_EQ(results, (std::vector<std::string>{"Result: user1", "ACCEPTED user1\n", "Result: user2", "ACCEPTED user2\n",
                                               "Result: user1", "ACCEPTED user1\n", "Result: user2", "ACCEPTED user2\n",
                                               "No recognition result"}));
  for (int u = 1; u <= 2; ++u)
    for (int n = 1; n <= 3; ++n)
      EXPECT_FALSE(readWave(file("user" + std::to_string(u) + "_enroll" + std::to_string(n) + ".wav")).empty());
  for (const char* f : {kvr::kUdtEnrolledSearch, kvr::kUdtEnrolledRecog, kvr::kEmbeddedRecog, kvr::kEmbeddedSearch})
    EXPECT_FALSE(kvrtest::readFile(file(f)).empty()) << f;
}

// A user none of whose attempts stored a recording is skipped with a line,
// and the other user is still enrolled and recognised; a failed attempt is
// not repeated, so the next file keeps its attempt number.
TEST_F(ConsoleSpeaker, TriggerDemoSkipsAUserWithoutRecordings) {
  Script script;
  // The quiet before a recording's speech: no phonemes in it.
  const std::vector<std::int16_t> lead = recording("udt_user2_1.wav");
  const std::vector<std::int16_t> quiet(lead.begin(), lead.begin() + 8000);
  for (int i = 0; i < 4; ++i) script.playlist.push_back(quiet);
  for (const char* f : {"udt_user2_2.wav", "udt_user2_3.wav", "udt_user2_4.wav"})
    script.playlist.push_back(recording(f));
  ASSERT_EQ(kvr::Console_udtsid(out.printer(), script.source(), dir().c_str()), 0)
      << out.lines.back();
  EXPECT_THAT(out.lines, Contains("No recording stored for user 1: the user is skipped"));
  EXPECT_THAT(out.lines, Contains("user2_enroll3.wav"));
  EXPECT_THAT(out.lines, ::testing::Not(Contains("user2_enroll1.wav")));
  std::vector<std::string> said;
  for (const std::string& l : out.lines)
    if (l != "quiet" && l != "sound" && l != "end-of-speech") said.push_back(l);
  EXPECT_THAT(said, Contains("ACCEPTED user2\n")) << ::testing::PrintToString(said);
  EXPECT_EQ(script.starts, 11);
}

// Failures print their line and leave nothing; with nobody enrolled the
// demo ends at enrollment.
TEST_F(ConsoleSpeaker, TriggerDemoFailuresPrintTheirLabels) {
  {
    Script script;
    EXPECT_EQ(kvr::Console_udtsid(out.printer(), script.source(), dir().c_str()), 1);
    EXPECT_EQ(out.lines.back(), "\nERROR: kvrUdtEnroll: no user has a recording");
    EXPECT_EQ(script.starts, 6);
  }
  {
    std::remove(file(kvr::kUdtSpeakerData).c_str());
    Script script;
    out.take();
    EXPECT_EQ(kvr::Console_udtsid(out.printer(), script.source(), dir().c_str()), 1);
    EXPECT_EQ(out.lines.back().rfind("\nERROR: kvrTuneCreateUserDefinedTrigger: ", 0), 0u) << out.lines.back();
  }
  {
    Script script;
    script.failStartAt = 1;
    out.take();
    std::filesystem::copy_file(file(kvr::kTriggerAntiSpeaker), file(kvr::kUdtSpeakerData));
    EXPECT_EQ(kvr::Console_udtsid(out.printer(), script.source(), dir().c_str()), 1);
    EXPECT_EQ(out.lines.back(), "\nERROR: startRecording: could not start recording");
  }
}

// The quality grades at their bounds: 0.35 and 0.7 compared in double
// precision (their single-precision values lie just below), 0.5 in single.
TEST(ConsoleTriggerQuality, GradesAtTheirBounds) {
  const struct {
    float quality;
    const char* grade;
  } cases[] = {{0.0f, "VERY POOR"}, {0.35f, "VERY POOR"}, {0.3501f, "POOR"}, {0.4999f, "POOR"}, {0.5f, "FAIR"},
               {0.7f, "FAIR"},      {0.7001f, "GOOD"},     {1.0f, "GOOD"}};
  for (const auto& c : cases) EXPECT_STREQ(kvr::Console_qualityGrade(c.quality), c.grade) << c.quality;
}

}  // namespace
