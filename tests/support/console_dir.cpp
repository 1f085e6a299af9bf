#include "support/console_dir.h"

#include <fstream>
#include <sstream>

#include "android/console_speaker.h"
#include "kvr.h"

namespace kvrtest {

namespace {

std::string source(const std::string& rel) { return std::string(KVR_SOURCE_DIR) + "/" + rel; }

bool isName(const std::string& w) {
  if (w.size() < 2 || w[0] < 'A' || w[0] > 'Z') return false;
  for (std::size_t i = 1; i < w.size(); ++i)
    if (w[i] < 'a' || w[i] > 'z') return false;
  return true;
}

bool copyFile(const std::string& from, const std::string& to, std::string* why) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return *why = "cannot read " + from, false;
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  out.close();
  if (!out) return *why = "cannot write " + to, false;
  return true;
}

// The trigger phrase's spotting search at `paramA`, saved to `path`.
bool buildTriggerSearch(const std::string& dir, int paramA, const std::string& path, std::string* why) {
  kvrSession_t* s = kvrSessionCreate();
  kvrRecog_t* r = kvrRecogCreateFromFile(s, (dir + "/" + kvr::kTriggerModel).c_str(), 250, 65535, 0);
  pronuns_t* pronun = r ? kvrPronunCreateFromFile(s, source("models/en/pronun.raw").c_str(), 0) : nullptr;
  std::vector<std::string> pronunciations;
  const char* words[] = {"hey", "computer"};
  for (const char* w : words) {
    const char* p = pronun ? kvrPronunCompute(s, pronun, w, 1, nullptr, nullptr) : nullptr;
    pronunciations.push_back(p ? p : "");
  }
  const char* prons[] = {pronunciations[0].c_str(), pronunciations[1].c_str()};
  const std::string grammar = "w1 = hey computer; g = $w1; paramA: $w1 " + std::to_string(paramA) +
                              "; paramB: $w1 " + std::to_string(kConsoleTriggerParamB) + "; paramC: $w1 " +
                              std::to_string(kConsoleTriggerParamC) + ";";
  kvrSearch_t* search =
      pronun ? kvrSearchCreateFromGrammar(s, r, pronun, grammar.c_str(), words, prons, 2, 1, 1) : nullptr;
  const bool ok = search && kvrSearchSaveToFile(s, search, path.c_str()) == 1;
  if (!ok) *why = "trigger search " + path + ": " + kvrGetLastError(s);
  kvrSearchDestroy(search);
  kvrPronunDestroy(pronun);
  kvrRecogDestroy(r);
  kvrSessionDestroy(s);
  return ok;
}

}  // namespace

std::vector<std::string> consoleNames() {
  std::vector<std::string> names;
  std::ifstream in(source("tools/en/corpus.txt"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string call, first, last, more;
    if (words >> call >> first >> last && !(words >> more) && call == "call" && isName(first) && isName(last) &&
        line == call + " " + first + " " + last)
      names.push_back(line);
  }
  return names;
}

std::string consoleNamesText() {
  const std::vector<std::string> names = consoleNames();
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i == names.size() / 2) text += "\n";
    text += names[i] + (i < names.size() / 2 ? "\n" : "\r\n");
  }
  return text + "*nota\r\nx";
}

std::vector<std::string> consoleVocabulary() {
  std::vector<std::string> words = consoleNames();
  words.push_back("*nota");
  return words;
}

std::vector<std::string> consoleSpeakerRecordings() {
  std::vector<std::string> files = {"sv_enroll_1.wav",  "sv_enroll_2.wav",         "sv_enroll_3.wav",
                                    "sv_test_same.wav", "sv_test_other_voice.wav", "sv_test_other_phrase.wav"};
  for (int u = 1; u <= 3; ++u)
    for (int n = 1; n <= 6; ++n) files.push_back("sid_user" + std::to_string(u) + "_" + std::to_string(n) + ".wav");
  for (int u = 1; u <= 2; ++u)
    for (int n = 1; n <= 5; ++n) files.push_back("udt_user" + std::to_string(u) + "_" + std::to_string(n) + ".wav");
  files.push_back("udt_cross.wav");
  return files;
}

bool makeConsoleDir(const std::string& dir, std::string* why) {
  const struct {
    const char* from;
    const char* to;
  } copies[] = {
      {"models/en/acoustic.raw", "nn_en_us_mfcc_16k_15_250_v5.1.1.raw"},
      {"models/en/pronun.raw", "lts_en_us_9.5.2b.raw"},
      {"models/en/console/call_person.wav", "call_person.wav"},
      {"models/en/console/call_person_8khz.wav", "call_person_8khz.wav"},
      {"models/en/console/twelve_oclock_16khz.audio", "twelve_oclock_16khz.audio"},
      {"models/en/console/truncated_16khz.audio", "truncated_16khz.audio"},
      // The speaker demos' trigger model, its anti-speaker data and the
      // trigger demo's phoneme search and speaker data.
      {"models/en/acoustic.raw", kvr::kTriggerModel},
      {"models/en/speaker.raw", kvr::kTriggerAntiSpeaker},
      {"models/en/phoneme-search.raw", "phonemeSearch_1_5.raw"},
      {"models/en/speaker.raw", "svsid_1_1.raw"},
  };
  for (const auto& c : copies)
    if (!copyFile(source(c.from), dir + "/" + c.to, why)) return false;
  for (const std::string& f : consoleSpeakerRecordings())
    if (!copyFile(source("models/en/console/" + f), dir + "/" + f, why)) return false;
  if (!buildTriggerSearch(dir, kConsoleVerifySearchParamA, dir + "/" + kvr::kTriggerSearchVerify,
                          why) ||
      !buildTriggerSearch(dir, kConsoleTriggerParamA, dir + "/" + kvr::kTriggerSearchIdentify, why))
    return false;
  if (consoleNames().empty()) return *why = "no names in tools/en/corpus.txt", false;
  std::ofstream out(dir + "/names.txt", std::ios::binary | std::ios::trunc);
  out << consoleNamesText();
  out.close();
  if (!out) return *why = "cannot write " + dir + "/names.txt", false;
  return true;
}

}  // namespace kvrtest
