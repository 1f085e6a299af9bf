// Speaks a text in one espeak-ng voice and writes it as a 16 kHz WAVE file
// with its phone timings, for evaluation sets, demo recordings and speaker
// data made from the voices of tools/en/voices.txt.
//
//   synth-en --voice V --text T --out WAVE [--phones FILE] [--rate WPM]
//            [--pitch P] [--level DBFS] [--noise none|white|pink|babble]
//            [--snr DB] [--reverb R] [--lead MS] [--seed N]
//
// Defaults: rate 170 words per minute, pitch 50, level -26 dBFS (RMS of the
// speech), no noise (--snr 20 when noise is asked for), no reverberation
// (--reverb R: sox reverberance 0 .. 100), 300 ms of silence before and after
// the speech. Babble is made from the same text spoken by four other eval
// voices. FILE gets one line per phone: "<start ms> <end ms> <phone>", the
// phones of the acoustic model's classes (".pau" for silence).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "acoustic/wave.h"
#include "core/gstring.h"
#include "en_corpus.h"
#include "en_phones.h"

using namespace entrain;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: synth-en --voice V --text T --out WAVE [--phones FILE] [--rate WPM] [--pitch P]"
               " [--level DBFS] [--noise none|white|pink|babble] [--snr DB] [--reverb R] [--lead MS]"
               " [--seed N]\n");
  return 2;
}

bool parseNumber(const char* s, double lo, double hi, double* v) {
  char* end = nullptr;
  const double x = std::strtod(s, &end);
  if (!end || end == s || *end || !(x >= lo && x <= hi)) return false;
  *v = x;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string voice, text, noise = "none";
  const char* out = nullptr;
  const char* phonesPath = nullptr;
  double rate = 170, pitch = 50, level = -26, snr = 20, reverb = -1, lead = 300, seed = 1;
  for (int i = 1; i < argc; ++i) {
    const bool more = i + 1 < argc;
    const char* a = argv[i];
    bool ok = more;
    if (!more) return usage();
    if (!std::strcmp(a, "--voice")) voice = argv[++i];
    else if (!std::strcmp(a, "--text")) text = argv[++i];
    else if (!std::strcmp(a, "--out")) out = argv[++i];
    else if (!std::strcmp(a, "--phones")) phonesPath = argv[++i];
    else if (!std::strcmp(a, "--noise")) noise = argv[++i];
    else if (!std::strcmp(a, "--rate")) ok = parseNumber(argv[++i], 80, 450, &rate);
    else if (!std::strcmp(a, "--pitch")) ok = parseNumber(argv[++i], 0, 100, &pitch);
    else if (!std::strcmp(a, "--level")) ok = parseNumber(argv[++i], -90, 0, &level);
    else if (!std::strcmp(a, "--snr")) ok = parseNumber(argv[++i], -20, 80, &snr);
    else if (!std::strcmp(a, "--reverb")) ok = parseNumber(argv[++i], 0, 100, &reverb);
    else if (!std::strcmp(a, "--lead")) ok = parseNumber(argv[++i], 0, 10000, &lead);
    else if (!std::strcmp(a, "--seed")) ok = parseNumber(argv[++i], 0, 4294967295.0, &seed);
    else return usage();
    if (!ok) return usage();
  }
  if (voice.empty() || text.empty() || !out) return usage();
  Condition c;
  c.levelDb = level;
  c.snrDb = snr;
  c.reverb = reverb >= 0;
  c.reverberance = reverb;
  if (noise == "none") c.noise = Noise::kNone;
  else if (noise == "white") c.noise = Noise::kWhite;
  else if (noise == "pink") c.noise = Noise::kPink;
  else if (noise == "babble") c.noise = Noise::kBabble;
  else return usage();

  std::string why;
  Utterance u;
  if (!synthesise(text, voice, static_cast<int>(rate), static_cast<int>(pitch), &u, &why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  std::vector<std::vector<std::int16_t>> babble;
  if (c.noise == Noise::kBabble) {
    VoiceList voices;
    if (!readVoiceList(voiceListPath(), &voices, &why)) {
      std::fprintf(stderr, "%s\n", why.c_str());
      return 1;
    }
    for (const std::string& v : voices.eval) {
      if (v == voice || babble.size() == 4) continue;
      Utterance b;
      if (!synthesise(text, v, static_cast<int>(rate), 50, &b, &why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
      }
      babble.push_back(std::move(b.samples));
    }
  }
  u = joinUtterances({u}, {}, lead);
  if (!applyCondition(u, c, babble, static_cast<std::uint32_t>(seed), &why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  kvr::GS_String* err = kvr::GS_create();
  const int rc = kvr::riffWriteWave(err, out, u.samples.data(), u.samples.size(), kRate, kvr::kWaveFormatPcm);
  if (rc != 0) std::fprintf(stderr, "%s: %s\n", out, err->text);
  kvr::GS_destroy(err);
  if (rc != 0) return 1;
  if (phonesPath) {
    std::FILE* f = std::fopen(phonesPath, "w");
    bool ok = f != nullptr;
    for (const PhoneSpan& p : u.phones)
      if (ok)
        ok = std::fprintf(f, "%.1f %.1f %s\n", p.start * 1000.0 / kRate, p.end * 1000.0 / kRate,
                          kEnPhones[p.phone].name) > 0;
    if (f) ok = std::fclose(f) == 0 && ok;
    if (!ok) {
      std::fprintf(stderr, "cannot write %s\n", phonesPath);
      return 1;
    }
  }
  return 0;
}
