// The demo console's data directory, made from the starter English models
// (models/en/), the console's audio (models/en/console/, made by
// tools/make_console_audio.cpp) and the names of the English corpus: the
// files under the names the console reads. The tool make-console-dir writes
// it for people to run the demos on; the tests make their own copies.
#pragma once

#include <string>
#include <vector>

namespace kvrtest {

// The "call <first name> <last name>" lines of the English corpus
// (tools/en/corpus.txt), in corpus order.
std::vector<std::string> consoleNames();

// The bytes of names.txt: the names, the first half ending in a line feed,
// the second half in carriage return and line feed, with an empty line
// between the halves; then "*nota" (CRLF) and a last line "x" of one
// character without a line end. Both "x" and the empty line are shorter than
// two characters as read, so the list demo skips them.
std::string consoleNamesText();

// The words the list demo makes of names.txt: the names, then "*nota".
std::vector<std::string> consoleVocabulary();

// The speaker demos' recordings (models/en/console/), copied as they are.
std::vector<std::string> consoleSpeakerRecordings();

// The trigger searches' spotting values ("hey computer" at the English
// search's working point without its rival, as a trigger search has none:
// the prior chosen on the training voices as the search's own is, with the
// rival left out). The identification demo's search is at the working point
// itself. The verification demo adds 1200 to paramA before
// enrolling, and enrollment carries the offset into the enrolled search, so
// its search file is built lower; but it also spots the enrollment
// recordings themselves, and 1200 below the working point the first English
// model found only one of the three (600 below: all three), so it lies 600
// below.
inline constexpr int kConsoleTriggerParamA = -1780;
inline constexpr int kConsoleVerifySearchParamA = -2380;
inline constexpr int kConsoleTriggerParamB = 550;
inline constexpr int kConsoleTriggerParamC = 2000;

// Writes the data directory into `dir` (which exists): the copies, and the
// two trigger searches built from the English models. False with the reason.
bool makeConsoleDir(const std::string& dir, std::string* why);

}  // namespace kvrtest
