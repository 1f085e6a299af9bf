// Writes the English demo's sample recording and its truth:
//
//   make-en-demo --out models/en/demo.wav --truth models/en/demo.txt
//
// About 20 s at 16 kHz: a short conversation of everyday speech, every line
// in a held-out voice (the eval voices of tools/en/voices.txt), with "hey
// computer" three times, each followed by a command, and words that share
// its sounds in between. The truth has one line "<start ms> <end ms> hey
// computer" per phrase, in time order: the first and last sample of its
// speech, in milliseconds from the start, rounded. espeak-ng speaks every
// line (en_corpus.h); the same espeak-ng gives the same bytes, which CI
// checks against the committed files.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "acoustic/wave.h"
#include "core/gstring.h"
#include "en_corpus.h"
#include "en_phones.h"

using namespace entrain;

namespace {

constexpr double kLevelDb = -26.0;  // RMS of each line's speech, dBFS
constexpr double kLeadMs = 400.0;   // silence before the first line and after the last

struct Line {
  const char* text;
  const char* voice;
  int wpm;
  double pauseMs;  // silence before the line (after the one before it)
};

constexpr const char* kPhrase = "hey computer";
constexpr Line kScript[] = {
    {"good morning, the weather looks fine today", "en-us+m3", 165, 0},
    {"hey computer", "en-us+f2", 165, 700},
    {"what time is it", "en-us+f2", 165, 250},
    {"my computer is slow again", "en+victor", 160, 800},
    {"hey there, how are you", "en-029+m8", 165, 600},
    {"hey computer", "en-gb-x-rp+ed", 150, 700},
    {"play some music", "en-gb-x-rp+ed", 150, 250},
    {"they compute the total every week", "en-us-nyc+Alex", 170, 800},
    {"hey computer", "en-us+m3", 175, 700},
    {"turn the lights on", "en-us+m3", 175, 250},
};

int usage() {
  std::fprintf(stderr, "usage: make-en-demo --out WAVE --truth TEXT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* out = nullptr;
  const char* truth = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--out") && i + 1 < argc)
      out = argv[++i];
    else if (!std::strcmp(argv[i], "--truth") && i + 1 < argc)
      truth = argv[++i];
    else
      return usage();
  }
  if (!out || !truth) return usage();

  std::string why;
  VoiceList voices;
  if (!readVoiceList(voiceListPath(), &voices, &why)) {
    std::fprintf(stderr, "make-en-demo: %s\n", why.c_str());
    return 1;
  }
  std::vector<Utterance> parts;
  std::vector<double> pauses;
  for (const Line& l : kScript) {
    bool held = false;
    for (const std::string& v : voices.eval) held = held || v == l.voice;
    if (!held) {
      std::fprintf(stderr, "make-en-demo: %s is not an eval voice of %s\n", l.voice, voiceListPath().c_str());
      return 1;
    }
    Utterance u;
    Condition level;
    level.levelDb = kLevelDb;
    if (!synthesise(l.text, l.voice, l.wpm, 50, &u, &why) || !applyCondition(u, level, {}, 0, &why)) {
      std::fprintf(stderr, "make-en-demo: %s\n", why.c_str());
      return 1;
    }
    if (!parts.empty()) pauses.push_back(l.pauseMs);
    parts.push_back(std::move(u));
  }
  const Utterance all = joinUtterances(parts, pauses, kLeadMs);

  // Each phrase's speech: where its line starts in the recording, then its
  // first and last phone.
  std::string lines;
  std::uint64_t at = static_cast<std::uint64_t>(kLeadMs * kRate / 1000.0);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) at += static_cast<std::uint64_t>(pauses[i - 1] * kRate / 1000.0);
    if (!std::strcmp(kScript[i].text, kPhrase)) {
      std::uint64_t first = 0, last = 0;
      bool any = false;
      for (const PhoneSpan& p : parts[i].phones)
        if (p.phone != enPauIndex()) {
          if (!any) first = p.start;
          last = p.end;
          any = true;
        }
      char line[96];
      std::snprintf(line, sizeof line, "%ld %ld %s\n", std::lround((at + first) / 16.0), std::lround((at + last) / 16.0),
                    kPhrase);
      lines += line;
    }
    at += parts[i].samples.size();
  }

  kvr::GS_String* err = kvr::GS_create();
  const int rc = kvr::riffWriteWave(err, out, all.samples.data(), all.samples.size(), kRate, kvr::kWaveFormatPcm);
  if (rc != 0) std::fprintf(stderr, "make-en-demo: %s: %s\n", out, err->text);
  kvr::GS_destroy(err);
  if (rc != 0) return 1;
  std::FILE* f = std::fopen(truth, "wb");
  const bool ok = f && std::fwrite(lines.data(), 1, lines.size(), f) == lines.size();
  if (!f || std::fclose(f) != 0 || !ok) {
    std::fprintf(stderr, "make-en-demo: cannot write %s\n", truth);
    return 1;
  }
  return 0;
}
