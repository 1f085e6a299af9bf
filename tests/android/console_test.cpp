// The demo console's flows without a VM, on a data directory made from the
// starter English models and the console's synthesised audio: the searches
// they build load and hold the words they should, the recognition flows name
// what was said, and the live flow writes its files and refuses what it
// cannot take. (The Java side runs the same flows on the desktop JVM:
// tests/android/jvm.)
#include "android/console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/console_dir.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;

// The lines a flow printed.
struct Lines {
  std::vector<std::string> lines;
  // The printer holds a function without captures and `this` as its user pointer, so a flow's text
  // reaches this object through the first callback argument. The object must stay where it is and
  // outlive whatever still prints through it. Each text is copied into a std::string.
  kvr::DemoPrinter printer() {
    return {[](void* u, const char* t) { static_cast<Lines*>(u)->lines.push_back(t); }, this};
  }
  // Hands over the collected lines and leaves the list empty, so each check sees just what was
  // printed since the last take(). That is why the tests also call it bare, to drop the lines of a
  // preparation step.
  std::vector<std::string> take() { return std::exchange(lines, {}); }
};

// A fresh data directory; dir() ends with the separator.
class ConsoleDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // A fatal failure here keeps the test body from running, so the tests can rely on a complete
    // directory.
    ASSERT_TRUE(kvrtest::makeConsoleDir(tmp_.path(), &why)) << why;
  }
  std::string dir() const { return tmp_.path() + "/"; }
  std::string file(const std::string& name) const { return tmp_.file(name); }
  void copy(const std::string& from, const std::string& to) {
    // The targets exist already, as when call_person_8khz.wav replaces call_person.wav; without
    // overwrite_existing copy_file would throw.
    std::filesystem::copy_file(file(from), file(to), std::filesystem::copy_options::overwrite_existing);
  }
  // The words of a saved search, loaded for the demo's model.
  std::vector<std::string> searchWords(const std::string& name) {
    std::vector<std::string> out;
    kvrSession_t* s = kvrSessionCreate();
    kvrRecog_t* r = kvrRecogCreateFromFile(s, file(kvr::kConsoleAcousticModel).c_str(), 250, 65535, 0);
    // Without a model there is no search to load, and the null pointer makes the check below fail
    // with the session's last error.
    kvrSearch_t* search = r ? kvrSearchCreateFromFile(s, r, file(name).c_str(), 3) : nullptr;
    char** phrases = nullptr;
    std::uint16_t count = 0;
    // A fatal assertion needs a void function, so this is EXPECT: after a failed load `count` is
    // still 0, the loop adds nothing, and the releases below still run.
    EXPECT_TRUE(search && kvrSearchPhrases(s, search, &phrases, &count)) << kvrGetLastError(s);
    // The list's optional pause has no text.
    for (std::uint16_t i = 0; i < count; ++i)
      if (!phrases[i] || *phrases[i]) out.emplace_back(phrases[i] ? phrases[i] : "(null)");
    // The words were copied into `out`, so the array can go; then the search, the model and the
    // session follow in the reverse order of their creation.
    kvrFree(phrases);
    kvrSearchDestroy(search);
    kvrRecogDestroy(r);
    kvrSessionDestroy(s);
    return out;
  }
  std::vector<std::int16_t> wave(const std::string& name, std::uint32_t* rate) {
    kvrSession_t* s = kvrSessionCreate();
    std::int16_t* samples = nullptr;
    std::uint64_t count = 0;
    EXPECT_EQ(kvrWaveFromFile(s, file(name).c_str(), &samples, &count, rate), 1) << kvrGetLastError(s);
    // Copied before kvrFree gives the library's buffer back, so the caller owns an ordinary
    // vector.
    std::vector<std::int16_t> out(samples, samples + count);
    kvrFree(samples);
    kvrSessionDestroy(s);
    return out;
  }
  Lines out;
  // The flows' log lines, kept rather than echoed.
  kvrtest::LogCapture log;

 private:
  // Private, so tests go through dir() and file(). GoogleTest builds a new fixture for each test,
  // so a test may overwrite or delete files here without disturbing the others.
  kvrtest::TempDir tmp_;
};

TEST(ConsoleStateText, EachColumnGivesItsWordingOfEachState) {
  using kvr::Console_stateText;
  // One row per state, one text per column; nullptr means the column has no wording. States from 6
  // up have a text in the live column alone, where 7 and 65535 both fall to "other".
  const struct {
    std::uint16_t state;
    const char *list, *block, *final, *live;
  } rows[] = {
      {0, "No speech detected", "quiet", "No speech detected", "quiet"},
      {1, "Time out--No speech detected", "silence", "Time out -- not speech detected", "timeout: silence"},
      {2, "Truncated speech", "speech", "Truncated speech", "sound"},
      {3, "Speech detected", "done", "Speech detected", "end-of-speech"},
      {4, "Too much speech", "maxrec", "Too much speech", "timeout: maxrecord"},
      {5, "Non speech sound detected", "ignore", "Non speech sound detected", "ignored"},
      {6, nullptr, nullptr, nullptr, "no audio data"},
      {7, nullptr, nullptr, nullptr, "other"},
      {65535, nullptr, nullptr, nullptr, "other"},
  };
  // Null is sorted out first, because building a std::string from a null pointer is undefined. An
  // expected nullptr matches nothing but nullptr, not an empty text.
  const auto same = [](const char* want, const char* got) {
    return want == nullptr ? got == nullptr : got != nullptr && std::string(want) == got;
  };
  for (const auto& r : rows) {
    EXPECT_TRUE(same(r.list, Console_stateText(kvr::kConsoleListFinal, r.state))) << r.state;
    EXPECT_TRUE(same(r.block, Console_stateText(kvr::kConsoleGrammarBlock, r.state))) << r.state;
    EXPECT_TRUE(same(r.final, Console_stateText(kvr::kConsoleGrammarFinal, r.state))) << r.state;
    EXPECT_TRUE(same(r.live, Console_stateText(kvr::kConsolePipeBuffer, r.state))) << r.state;
  }
  // A column value outside the four used above gives null, even for state 0, which all four of
  // them word.
  EXPECT_EQ(Console_stateText(static_cast<kvr::ConsoleStateColumn>(4), 0), nullptr);
}

// Root mean square of the samples in [from, to). An empty range gives 0 instead of dividing by
// zero. For the samples 3 and 4 the sum is 25, and the result is the root of 12.5, about 3.54.
double rms(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
  double e = 0.0;
  for (std::size_t i = from; i < to; ++i) e += static_cast<double>(s[i]) * s[i];
  return to > from ? std::sqrt(e / static_cast<double>(to - from)) : 0.0;
}

// The committed audio is what the demos need: the call recording fits one
// pipe call at 16 kHz, also once the 8 kHz copy is converted; both whole
// recordings end with at least 600 ms of quiet (the grammar demo never
// flushes); the truncated one stops inside speech and in half a sample.
TEST_F(ConsoleDir, AudioFitsTheDemos) {
  std::uint32_t rate = 0;
  const std::vector<std::int16_t> call = wave("call_person.wav", &rate);
  EXPECT_EQ(rate, 16000u);
  EXPECT_LE(call.size(), 64000u);  // 4.0 s
  const std::vector<std::int16_t> slow = wave("call_person_8khz.wav", &rate);
  EXPECT_EQ(rate, 8000u);
  // Going from 8 to 16 kHz doubles the samples, so the slow copy may hold at most 32767 of them to
  // stay within the 65535 that fit one pipe call of 131070 bytes.
  EXPECT_LE(2 * slow.size(), 65535u);

  const std::vector<unsigned char> whole = kvrtest::readFile(file(kvr::kConsoleGrammarAudio));
  const std::vector<unsigned char> cut = kvrtest::readFile(file("truncated_16khz.audio"));
  ASSERT_EQ(whole.size() % 2, 0u);
  ASSERT_EQ(cut.size() % 2, 1u);
  // Joins byte pairs, low byte first: 34 12 becomes 0x1234, and FF FF becomes 65535 and then -1
  // through the signed cast. The halved size rounds down, so the odd last byte of the truncated
  // file is left out.
  const auto samples = [](const std::vector<unsigned char>& b) {
    std::vector<std::int16_t> s(b.size() / 2);
    for (std::size_t i = 0; i < s.size(); ++i)
      s[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(b[2 * i] | (b[2 * i + 1] << 8)));
    return s;
  };
  const std::vector<std::int16_t> time = samples(whole), truncated = samples(cut);
  // Must hold before the comparison below: std::equal with three iterators reads as many samples
  // from `time` as `truncated` has, without checking the end of `time`.
  ASSERT_LT(truncated.size(), time.size());
  EXPECT_TRUE(std::equal(truncated.begin(), truncated.end(), time.begin()));
  for (const auto* s : {&call, &time}) {
    const double speech = rms(*s, 0, s->size());
    // 600 ms at 16 kHz are 9600 samples. A shorter recording would make the unsigned `size() -
    // 9600` wrap around, so this check is fatal.
    ASSERT_GT(s->size(), 9600u);
    // `speech` is the level of the whole recording, its quiet parts included; the tail has to lie
    // below a thirtieth of it.
    EXPECT_LT(rms(*s, s->size() - 9600, s->size()), speech / 30.0);  // the last 600 ms
  }
  // The last 800 samples, 50 ms, are still louder than a third of the whole recording's level,
  // which shows that the cut falls inside speech and not in a pause.
  EXPECT_GT(rms(truncated, truncated.size() - 800, truncated.size()), rms(time, 0, time.size()) / 3.0);
}

// names.txt read by the reading rules: the empty and the one-character line
// skipped but logged, CRLF cut, "*nota" taken as it is; the saved searches
// load and hold their words.
TEST_F(ConsoleDir, BuildsTheThreeSearches) {
  // The entries are counted below, so the log may hold only what this one flow writes.
  log.clear();
  kvr::Console_buildList(out.printer(), dir().c_str());
  const std::vector<std::string> lines = out.take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Done");
  const std::vector<std::string> vocabulary = kvrtest::consoleVocabulary();
  std::vector<std::string> want = {"Loading recognizer: nn_en_us_mfcc_16k_15_250_v5.1.1.raw",
                                   "Loading pronunciation model: lts_en_us_9.5.2b.raw", "Reading vocab file: names.txt",
                                   "Generating pronunciations..."};
  // After the four opening lines each word takes two: the word at 4 + 2i and its pronunciation
  // right after it. The pronunciation is copied from the output itself, so this comparison fixes
  // its place but not its text. If the output is too short an empty string stands in, and the test
  // fails instead of reading past the end.
  for (std::size_t i = 0; i < vocabulary.size(); ++i) {
    want.push_back(vocabulary[i]);
    want.push_back(4 + 2 * i + 1 < lines.size() ? lines[4 + 2 * i + 1] : "");
  }
  for (const char* l : {"Compiling search...", "Saving search: names.raw", "Done"}) want.emplace_back(l);
  EXPECT_EQ(lines, want);
  // Three closing lines follow the last pronunciation, so the fourth from the end belongs to the
  // last word, "*nota". With 21 words that is index 45 of 49.
  EXPECT_EQ(lines[lines.size() - 4], ". .nota .");

  // The log entries are sorted by prefix into the raw lines read, the normalised names and the
  // final vocabulary; each stage drops or keeps different entries.
  std::vector<std::string> read, normalised, vocab;
  for (const auto& l : log.lines()) {
    EXPECT_EQ(l.tag, "VORAZuruzuz");
    if (l.text.rfind("line=(", 0) == 0) read.push_back(l.text);
    if (l.text.rfind("tnorm=(", 0) == 0) normalised.push_back(l.text);
    if (l.text.rfind("vocab ", 0) == 0) vocab.push_back(l.text);
  }
  const std::vector<std::string> names = kvrtest::consoleNames();
  ASSERT_EQ(names.size(), 20u);
  EXPECT_EQ(read.size(), names.size() + 3);  // the empty line, "*nota", "x"
  // The empty line stands after the first ten names, at index 10, and is logged with its newline
  // although it is skipped.
  EXPECT_EQ(read[names.size() / 2], "line=(\n)");
  // The last line of the file has no line ending, so nothing follows the single character. The
  // entry before it still shows both characters of its CRLF, since the raw line is logged before
  // cutting.
  EXPECT_EQ(read.back(), "line=(x)");
  EXPECT_EQ(read[read.size() - 2], "line=(*nota\r\n)");
  // Only the 20 names are normalised: the two skipped lines never get that far, and "*nota"
  // bypasses the step. The last normalised entry is therefore the last name, although "*nota"
  // comes later in the file.
  EXPECT_EQ(normalised.size(), names.size());
  EXPECT_EQ(normalised.back(), "tnorm=(" + names.back() + ")");
  // 20 names and "*nota" make 21 entries numbered from 0. The check is fatal because entry 19 is
  // read by index below.
  ASSERT_EQ(vocab.size(), vocabulary.size());
  EXPECT_EQ(vocab.back(), "vocab 20=(*nota)");
  EXPECT_EQ(vocab[19], "vocab 19=(" + names[19] + ")");

  // The saved search holds a name of several words as one entry joined by underscores, so "call
  // Mary Johnson" is looked up as "call_Mary_Johnson". The order in the search is left open, but
  // an extra or missing entry fails the test.
  std::vector<std::string> listWords;
  for (std::string w : vocabulary) {
    for (char& c : w)
      if (c == ' ') c = '_';
    listWords.push_back(w);
  }
  EXPECT_THAT(searchWords("names.raw"), ::testing::UnorderedElementsAreArray(listWords));

  kvr::Console_buildGrammar(out.printer(), dir().c_str());
  EXPECT_THAT(out.take(), ElementsAre("Loading recognizer: nn_en_us_mfcc_16k_15_250_v5.1.1.raw",
                                      "Loading pronunciation model: lts_en_us_9.5.2b.raw", "Compiling search...",
                                      "Saving search: time.raw", "Done"));
  const std::vector<std::string> time = searchWords("time.raw");
  // A sample of the grammar's words; others may be present.
  for (const char* w : {"twelve", "oclock", "noon", "midnight", "am", "pm", "thirty"})
    EXPECT_THAT(time, ::testing::Contains(w));

  kvr::Console_buildIncremental(out.printer(), dir().c_str());
  EXPECT_THAT(out.take(), ElementsAre("Loading recognizer: nn_en_us_mfcc_16k_15_250_v5.1.1.raw",
                                      "Loading pronunciation model: lts_en_us_9.5.2b.raw",
                                      "Saving search: incremental.raw", "Done"));
  const std::vector<std::string> incremental = searchWords("incremental.raw");
  for (const char* w : {"call", "John", "Smith", "Mary", "Johnson", "at", "cell", "home", "work"})
    EXPECT_THAT(incremental, ::testing::Contains(w));
}

// The list demo names the person at 16 kHz, and from the 8 kHz copy after
// converting it.
TEST_F(ConsoleDir, RecognisesTheCallAtBothRates) {
  // The recognition flow loads names.raw, so it has to be built in this directory first.
  kvr::Console_buildList(out.printer(), dir().c_str());
  out.take();
  // The 16 kHz pass must come first: the copy for the second pass overwrites call_person.wav, and
  // both passes read that one name.
  for (const bool eightKhz : {false, true}) {
    if (eightKhz) copy("call_person_8khz.wav", "call_person.wav");
    kvr::Console_recogList(out.printer(), dir().c_str());
    std::vector<std::string> want = {"Reading wavefile: call_person.wav",
                                     "Loading recognizer: nn_en_us_mfcc_16k_15_250_v5.1.1.raw",
                                     "Loading search: names.raw", "Initializing recognizer..."};
    // The conversion line belongs between the recognizer's start and speech detection, and appears
    // in the second pass alone.
    if (eightKhz) want.emplace_back("Converted samplerate");
    for (const char* l : {"Speech detection and wave recognition...", "Speech detected", "Recognition result..."})
      want.emplace_back(l);
    const std::vector<std::string> lines = out.take();
    // At least three lines follow the fixed ones: the speech bounds, the best result and "Done".
    // Fatal, because the lines are indexed below.
    ASSERT_GE(lines.size(), want.size() + 3) << eightKhz;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(want.size())), want);
    EXPECT_THAT(lines[want.size()], MatchesRegex("Found speech from [0-9]+ to [0-9]+ ms"));
    // The score is matched by its shape only; MatchesRegex has to cover the whole line.
    EXPECT_THAT(lines[want.size() + 1], MatchesRegex("Result 1: call_Mary_Johnson \\([0-9.-]+\\)"));
    EXPECT_EQ(lines.back(), "Done");
  }
}

// The grammar demo on the whole recording, on one that stops inside speech
// (and ends in half a sample), on the whole one with an odd byte after it,
// and on a file that cannot be read.
TEST_F(ConsoleDir, RecognisesTheTimeBlockByBlock) {
  kvr::Console_buildGrammar(out.printer(), dir().c_str());
  out.take();
  const std::vector<std::string> opening = {"Loading recognizer: nn_en_us_mfcc_16k_15_250_v5.1.1.raw",
                                            "Loading search: time.raw", "Initializing recognizer...", "Recognizing..."};
  // Runs the flow on whatever the audio file holds at that moment, checks the four opening lines
  // and returns the rest. Output that is too short comes back whole, so the iterator four lines in
  // never passes the end.
  const auto run = [&] {
    kvr::Console_recogGrammar(out.printer(), dir().c_str());
    std::vector<std::string> lines = out.take();
    EXPECT_GE(lines.size(), opening.size());
    if (lines.size() < opening.size()) return lines;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), opening);
    return std::vector<std::string>(lines.begin() + 4, lines.end());
  };
  const std::vector<std::string> whole = run();
  std::size_t at = 0;
  while (at < whole.size() && whole[at] == "quiet") ++at;
  // At least one quiet block must come before the speech; the loops then step over the "speech"
  // blocks to the first other line.
  EXPECT_GT(at, 0u);
  while (at < whole.size() && whole[at] == "speech") ++at;
  ASSERT_LT(at + 3, whole.size());
  EXPECT_EQ(whole[at], "done");
  EXPECT_EQ(whole[at + 1], "Speech detected");
  EXPECT_THAT(whole[at + 2], MatchesRegex("Found speech from [0-9]+ to [0-9]+ ms"));
  EXPECT_THAT(whole[at + 3], MatchesRegex("Result 1: twelve oclock \\([0-9.-]+\\)"));
  EXPECT_EQ(whole.back(), "Done");

  {
    // Appending one byte gives the even-sized recording half a sample at its end. The run must
    // then print exactly the same lines, with the same times and scores, so the odd byte may not
    // reach the recognizer.
    std::FILE* f = std::fopen(file(kvr::kConsoleGrammarAudio).c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fputc(0x7F, f);
    std::fclose(f);
  }
  EXPECT_EQ(run(), whole);

  // Replaces the recording with the odd byte as well, so this case starts from the committed
  // truncated file.
  copy("truncated_16khz.audio", kvr::kConsoleGrammarAudio);
  const std::vector<std::string> cut = run();
  at = 0;
  while (at < cut.size() && (cut[at] == "quiet" || cut[at] == "speech")) ++at;
  ASSERT_LT(at + 1, cut.size());
  // The file ends while speech is still going on, so no "done" block appears and the final state
  // is "Truncated speech".
  EXPECT_EQ(cut[at - 1], "speech");
  EXPECT_EQ(cut[at], "Truncated speech");
  EXPECT_THAT(cut[at + 1], MatchesRegex("Found speech from [0-9]+ to [0-9]+ ms"));
  // What half an utterance is recognised as is left open; only the form of the result line is
  // checked.
  EXPECT_THAT(cut[at + 2], MatchesRegex("Result 1: .* \\([0-9.-]+\\)"));

  // A directory opens but never reads: the loop must end.
  std::filesystem::remove(file(kvr::kConsoleGrammarAudio));
  // On Linux, reading a stream that fopen opened on a directory sets its error flag and not its
  // end-of-file flag, so a loop waiting for end of file alone would never stop.
  std::filesystem::create_directory(file(kvr::kConsoleGrammarAudio));
  EXPECT_THAT(run(), ElementsAre("Failed to read audio file: twelve_oclock_16khz.audio", "No speech detected",
                                 "No recognition result", "Done"));
}

// A live demo on one directory.
class Live {
 public:
  // The handle may come back null, for example when names.raw is missing, so tests check handle()
  // before piping.
  Live(const std::string& dir, Lines& out) : dir_(dir), out_(out) {
    h_ = kvr::Console_pipeInit(out_.printer(), dir_.c_str());
  }
  // Closing prints "Done". A failed pipe call has already destroyed the handle and set h_ to null,
  // and the test here avoids closing it a second time.
  ~Live() {
    if (h_) kvr::Console_pipeClose(h_, out_.printer());
  }
  kvr::DemoHandle* handle() const { return h_; }
  int pipe(const void* buffer, std::int64_t bytes, std::int64_t rate) {
    // Passes the address of h_, so that a refusal can clear it.
    return kvr::Console_pipePipe(&h_, out_.printer(), buffer, bytes, rate, dir_.c_str());
  }
  // The samples in buffers of `perBuffer` until an outcome other than 1 (or the
  // end); the outcome, and in *used the samples piped.
  int feed(const std::vector<std::int16_t>& s, std::size_t perBuffer, std::uint32_t rate, std::size_t* used) {
    int r = 1;
    std::size_t at = 0;
    for (; r == 1 && at < s.size(); at += perBuffer) {
      // The last buffer may be shorter: 1000 samples in buffers of 480 go out as 480, 480 and 40.
      // The pipe takes its length in bytes, hence the doubling below.
      const std::size_t n = std::min(perBuffer, s.size() - at);
      r = pipe(s.data() + at, static_cast<std::int64_t>(2 * n), rate);
    }
    if (used) *used = at;
    return r;
  }

 private:
  // A copy, since the fixture's dir() returns a temporary that a reference would outlive.
  std::string dir_;
  // The printer points at this object, so it must outlive the demo; the tests pass the fixture's
  // member, which lives longer than the test body.
  Lines& out_;
  kvr::DemoHandle* h_ = nullptr;
};

// The live demo: states per buffer, the results of the utterance with its
// audio and alignment files, then a time-out without speech and an empty
// buffer; the 8 kHz copy is converted buffer by buffer.
TEST_F(ConsoleDir, RecognisesLiveBuffers) {
  kvr::Console_buildList(out.printer(), dir().c_str());
  out.take();
  std::uint32_t rate = 0;
  const std::vector<std::int16_t> call = wave("call_person.wav", &rate);
  ASSERT_EQ(rate, 16000u);
  {
    // The inner scope makes the destructor run before the "Done" check that follows it.
    Live live(dir(), out);
    ASSERT_NE(live.handle(), nullptr);
    EXPECT_THAT(out.take(), ElementsAre("Loading recognizer: nn_en_us_mfcc_16k_15_250_v5.1.1.raw",
                                        "Loading search: names.raw", "Setting parameters...",
                                        "Initializing recognizer..."));
    // 480 samples are 30 ms at 16 kHz. Feeding stops at the buffer that ends the utterance, so the
    // rest of the recording is not piped.
    ASSERT_EQ(live.feed(call, 480, 16000, nullptr), kvr::kConsolePipeFinished) << out.lines.back();
    std::vector<std::string> lines = out.take();
    std::size_t at = 0;
    while (at < lines.size() && lines[at] == "quiet") ++at;
    EXPECT_GT(at, 0u);
    while (at < lines.size() && lines[at] == "sound") ++at;
    ASSERT_LT(at + 3, lines.size());
    EXPECT_EQ(lines[at], "end-of-speech");
    EXPECT_THAT(lines[at + 1], MatchesRegex("Found speech from [0-9]+ to [0-9]+ ms"));
    EXPECT_EQ(lines[at + 2], "Recognition results...");
    EXPECT_THAT(lines[at + 3], MatchesRegex("Result 1: call_Mary_Johnson \\([0-9.-]+\\)"));
    // Each shown result: its line, then its two alignments as written.
    at += 3;
    // Each result takes five lines: the result, two headings and the alignment text under each.
    // `n` counts from 1 and also numbers the files, so the first result goes with
    // result_1_best.wrd and result_1_best.phn.
    for (int n = 1; at < lines.size(); ++n) {
      // Makes sure the whole group of five is there before it is indexed.
      ASSERT_LT(at + 4, lines.size());
      EXPECT_THAT(lines[at], MatchesRegex("Result " + std::to_string(n) + ": .*"));
      EXPECT_EQ(lines[at + 1], "word alignment:");
      EXPECT_EQ(lines[at + 3], "phoneme alignment:");
      const std::string header = "MillisecondsPerFrame: 1\nEND OF HEADER\n";
      for (const auto& [ext, text] : {std::pair{"wrd", lines[at + 2]}, std::pair{"phn", lines[at + 4]}}) {
        const std::vector<unsigned char> bytes =
            kvrtest::readFile(file("result_" + std::to_string(n) + "_best." + ext));
        // The file must equal the header plus the printed alignment, byte for byte.
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), header + text) << n << ext;
      }
      at += 5;
    }
    for (const char* name : {"recorded.wav", "detected.wav"}) {
      std::uint32_t r = 0;
      EXPECT_FALSE(wave(name, &r).empty()) << name;
      EXPECT_EQ(r, 16000u) << name;
    }

    // 20 s without speech.
    const std::vector<std::int16_t> quiet(16000 * 21, 0);
    std::size_t used = 0;
    // The same handle goes on to a second utterance without a new init. The 21 buffers of one
    // second reach past the 20 s limit, so the time-out comes before the samples run out.
    EXPECT_EQ(live.feed(quiet, 16000, 16000, &used), kvr::kConsolePipeFinished);
    lines = out.take();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "timeout: silence");
    EXPECT_EQ(lines.back(), "No recognition result");

    const std::int16_t none[1] = {0};
    EXPECT_EQ(live.pipe(none, 0, 16000), kvr::kConsolePipeOpen);
    // A null address is accepted when the length is 0; with 2 bytes announced it is refused, as
    // RefusesWhatTheLiveDemoCannotTake checks.
    EXPECT_EQ(live.pipe(nullptr, 0, 16000), kvr::kConsolePipeOpen);
    EXPECT_THAT(out.take(), ElementsAre("no audio data", "no audio data"));
  }
  EXPECT_THAT(out.take(), ElementsAre("Done"));

  const std::vector<std::int16_t> slow = wave("call_person_8khz.wav", &rate);
  ASSERT_EQ(rate, 8000u);
  Live live(dir(), out);
  out.take();
  // 240 samples at 8 kHz are again 30 ms, so the buffers last as long as in the 16 kHz run.
  ASSERT_EQ(live.feed(slow, 240, 8000, nullptr), kvr::kConsolePipeFinished) << out.lines.back();
  const std::vector<std::string> lines = out.take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Converted samplerate: 8000 -> 16000");
  EXPECT_THAT(lines, ::testing::Contains(MatchesRegex("Result 1: call_Mary_Johnson \\([0-9.-]+\\)")));
}

// Buffers, rates and directories the live demo cannot take: the panic line,
// and the handle destroyed (leaks would show in the sanitizer build).
TEST_F(ConsoleDir, RefusesWhatTheLiveDemoCannotTake) {
  kvr::Console_buildList(out.printer(), dir().c_str());
  out.take();
  // 131072 bytes, so the refused length of 131071 still lies inside real memory.
  const std::vector<std::int16_t> samples(65536, 0);
  const std::string longDir(kvr::kConsoleLongestDirectory + 1, 'd');
  // Each row changes one argument of an otherwise valid call. A null `dir` stands for the
  // fixture's directory, and an empty one makes the call pass a null pointer. The limits are tried
  // one step past: 131071 bytes against 131070, and a rate of 4294967296 against 4294967295.
  const struct {
    const void* buffer;
    std::int64_t bytes, rate;
    const char* dir;
    const char* line;
  } cases[] = {
      {samples.data(), -1, 16000, nullptr, "Panic - recogPipePipe: buffer capacity below 0"},
      {samples.data(), 131071, 16000, nullptr, "Panic - recogPipePipe: buffer of more than 131070 bytes"},
      {nullptr, 2, 16000, nullptr, "Panic - recogPipePipe: no buffer address"},
      {samples.data(), 320, 0, nullptr, "Panic - recogPipePipe: sample rate outside 1 .. 4294967295"},
      {samples.data(), 320, -8000, nullptr, "Panic - recogPipePipe: sample rate outside 1 .. 4294967295"},
      {samples.data(), 320, 4294967296ll, nullptr, "Panic - recogPipePipe: sample rate outside 1 .. 4294967295"},
      {samples.data(), 320, 16000, "", "Panic - recogPipePipe: missing data directory"},
      {samples.data(), 320, 16000, longDir.c_str(), "Panic - recogPipePipe: data directory too long"},
  };
  for (const auto& c : cases) {
    // A refusal destroys the handle, so each case needs a new one; the lines of its init are
    // dropped before the call.
    kvr::DemoHandle* h = kvr::Console_pipeInit(out.printer(), dir().c_str());
    ASSERT_NE(h, nullptr);
    out.take();
    const std::string d = c.dir ? c.dir : dir();
    EXPECT_EQ(kvr::Console_pipePipe(&h, out.printer(), c.buffer, c.bytes, c.rate,
                                    c.dir && !*c.dir ? nullptr : d.c_str()),
              kvr::kConsolePipeFailed);
    EXPECT_EQ(h, nullptr);
    // Exactly one line: the refusal comes before any state or conversion line is printed.
    EXPECT_THAT(out.take(), ElementsAre(c.line));
  }
  // 65535 samples at 8 kHz are twice too many once converted.
  kvr::DemoHandle* h = kvr::Console_pipeInit(out.printer(), dir().c_str());
  out.take();
  // 131070 bytes pass the check on the buffer's size, but conversion turns the 65535 samples into
  // about 131070. The refusal therefore comes after the conversion line, and from the recognition
  // step.
  EXPECT_EQ(kvr::Console_pipePipe(&h, out.printer(), samples.data(), 131070, 8000, dir().c_str()),
            kvr::kConsolePipeFailed);
  EXPECT_EQ(h, nullptr);
  EXPECT_THAT(out.take(), ElementsAre("Converted samplerate: 8000 -> 16000", MatchesRegex("Panic - recogPipe: .+")));
  // `h` is null since the refusal above and serves as the call without a handle.
  EXPECT_EQ(kvr::Console_pipePipe(&h, out.printer(), samples.data(), 320, 16000, dir().c_str()),
            kvr::kConsolePipeFailed);
  EXPECT_THAT(out.take(), ElementsAre("Panic - recogPipePipe: no handle"));
}

// Failures of the file flows: one panic line each, nothing written, nothing
// left allocated.
TEST_F(ConsoleDir, ReportsMissingFiles) {
  std::filesystem::remove(file("names.txt"));
  kvr::Console_buildList(out.printer(), dir().c_str());
  // The panic line must be the last one: the flow stops there and does not print "Done".
  EXPECT_EQ(out.take().back(), "Panic - names.txt: Could not open file\n\n");
  EXPECT_FALSE(std::filesystem::exists(file("names.raw")));
  // names.raw was never built in this directory, so the flow names the sample that creates it. The
  // same holds for time.raw in the grammar demo below.
  kvr::Console_recogList(out.printer(), dir().c_str());
  EXPECT_THAT(out.take(), ElementsAre("Panic - Missing file: Use 'BuildList' Sample to create file: names.raw: \n\n"));
  kvr::Console_recogGrammar(out.printer(), dir().c_str());
  EXPECT_THAT(out.take(),
              ElementsAre("Panic - Missing data file: Use 'BuildGrammar' Sample to create file:time.raw: \n\n"));
  EXPECT_EQ(kvr::Console_pipeInit(out.printer(), dir().c_str()), nullptr);
  // The live demo words this without the "Panic - " prefix and the trailing newlines of the file
  // flows, and returns null instead of a handle.
  EXPECT_THAT(out.take(), ElementsAre("Missing data file: Use 'BuildList' Sample to create file: names.raw"));
  kvr::Console_buildList(out.printer(), nullptr);
  EXPECT_THAT(out.take(), ElementsAre("Panic - buildList: missing data directory\n\n"));

  // The acoustic model is still there, so the flow gets past it and fails at the pronunciation
  // model, before a search is saved.
  std::filesystem::remove(file(kvr::kConsolePronunModel));
  kvr::Console_buildGrammar(out.printer(), dir().c_str());
  EXPECT_THAT(out.take().back(), MatchesRegex("Panic - pronunCreateFromFile: .*Could not open .*\n\n"));
  EXPECT_FALSE(std::filesystem::exists(file("time.raw")));
}

}  // namespace
