/*
 * Builds the demo data directory by copying model and audio files and writing names.txt from the
 * command lines found in the English corpus. One filter picks those lines, and the written text,
 * the vocabulary and the final emptiness check all derive from it, so they agree on names and
 * order. Source paths are resolved against KVR_SOURCE_DIR.
 */
#include "support/console_dir.h"

#include <fstream>
#include <sstream>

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
  // Closing flushes the buffer, so the test below also catches a write that fails only at the end.
  out.close();
  if (!out) return *why = "cannot write " + to, false;
  return true;
}

}  // namespace

std::vector<std::string> consoleNames() {
  std::vector<std::string> names;
  std::ifstream in(source("tools/en/corpus.txt"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string call, first, last, more;
    // The rebuilt line must match byte for byte: doubled blanks, tabs or a trailing carriage
    // return pass the word reads but are rejected here.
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
    // With five names the half is 2: names 0 and 1 end in LF, names 2 to 4 in CRLF.
    text += names[i] + (i < names.size() / 2 ? "\n" : "\r\n");
  }
  return text + "*nota\r\nx";
}

std::vector<std::string> consoleVocabulary() {
  std::vector<std::string> words = consoleNames();
  words.push_back("*nota");
  return words;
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
  };
  for (const auto& c : copies)
    if (!copyFile(source(c.from), dir + "/" + c.to, why)) return false;
  // A corpus that can't be opened also gives an empty list, so it is reported here.
  if (consoleNames().empty()) return *why = "no names in tools/en/corpus.txt", false;
  std::ofstream out(dir + "/names.txt", std::ios::binary | std::ios::trunc);
  out << consoleNamesText();
  out.close();
  if (!out) return *why = "cannot write " + dir + "/names.txt", false;
  return true;
}

}  // namespace kvrtest
