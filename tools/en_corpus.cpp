/*
 * Turns text into labelled 16 kHz speech and then into labelled feature frames. synthesise runs
 * espeak-ng, whose callback fills a Capture through a global pointer, then converts the samples
 * and turns phoneme events into phone spans that cover the audio without gaps. randomStream joins
 * several such utterances, applyCondition changes the samples but keeps their count so that the
 * spans still fit, and addFrames reads the spans to label each frame. The loaded voice, the
 * synthesiser's rate and the capture pointer are process-wide state, so synthesis calls must not
 * overlap. The rest reads and checks the voice list, word sources and options that the makers
 * start from.
 */
#include "en_corpus.h"

#include <espeak-ng/speak_lib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "acoustic/conditioning.h"
#include "acoustic/mfcc.h"
#include "acoustic/resample.h"
#include "core/heap.h"
#include "en_phones.h"

namespace entrain {

using kvrtest::tone::Random;

namespace {

// What the synthesis callback collects.
struct Capture {
  std::vector<std::int16_t> samples;  // espeak-ng's rate
  // An event marks only where a phoneme starts, counted in samples of espeak-ng's rate; synthesise
  // takes the end from the next event.
  struct Event {
    std::string mnemonic;
    std::uint64_t sample;
  };
  std::vector<Event> events;
};
// Points to a local of synthesise, and only while espeak_Synth runs; at other times it is null and
// onSynth asks espeak-ng to stop.
Capture* gCapture = nullptr;
// Zero means espeak-ng is not running; startSynth and stopSynth both test this.
int gSynthRate = 0;
std::string gVoice;  // the voice espeak-ng has loaded

// Loads a voice; for phonemes only unless it is the one loaded already
// (loading costs time and memory inside espeak-ng). Synthesis always loads
// it afresh, which also resets the voice's speaking state between texts.
bool useVoice(const std::string& voice, bool again) {
  if (voice == gVoice && !again) return true;
  // espeak-ng speaks a variant it cannot find in the base voice, without a
  // word: a voice of the list must not quietly become another.
  const std::size_t plus = voice.find('+');
  if (plus != std::string::npos &&
      access((std::string(KVR_ESPEAK_DATA) + "/espeak-ng-data/voices/!v/" + voice.substr(plus + 1)).c_str(), R_OK) != 0)
    return false;
  if (espeak_SetVoiceByName(voice.c_str()) != EE_OK) return false;
  // Recorded only after a successful load, so a refused voice is never taken for the loaded one.
  gVoice = voice;
  return true;
}

// espeak-ng calls this repeatedly with consecutive pieces of audio, so samples and events are
// appended. Returning 0 continues the synthesis, 1 aborts it. A call may bring events without
// audio, hence the separate test of wav.
int onSynth(short* wav, int n, espeak_EVENT* events) {
  if (!gCapture) return 1;
  if (wav && n > 0) gCapture->samples.insert(gCapture->samples.end(), wav, wav + n);
  for (espeak_EVENT* e = events; e && e->type != espeakEVENT_LIST_TERMINATED; ++e)
    if (e->type == espeakEVENT_PHONEME) {
      // The mnemonic fills a fixed-size field that need not end in a zero byte; the extra zeroed
      // byte terminates it even when all of the field is used.
      char m[sizeof e->id.string + 1] = {};
      std::memcpy(m, e->id.string, sizeof e->id.string);
      gCapture->events.push_back({m, e->sample < 0 ? 0u : static_cast<std::uint64_t>(e->sample)});
    }
  return 0;
}

// Samples of espeak-ng's rate to 16 kHz.
std::vector<std::int16_t> toModelRate(const std::vector<std::int16_t>& in, std::uint32_t rate) {
  return rate == kRate ? in : convertRate(in, rate, kRate);
}

std::vector<std::string> splitBlanks(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string t; in >> t;) out.push_back(t);
  return out;
}

double rmsOf(const std::int16_t* x, std::size_t n) {
  double e = 0.0;
  for (std::size_t i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
  return n ? std::sqrt(e / static_cast<double>(n)) : 0.0;
}

// Runs sox's reverb over the samples (16 kHz raw files in a private
// directory); the output keeps the input's length.
bool reverberate(std::vector<std::int16_t>& x, double reverberance, double roomScale, std::string* why) {
  // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/kvr-reverb-XXXXXX";
  if (!mkdtemp(dir)) {
    *why = "cannot make a scratch directory";
    return false;
  }
  const std::string in = std::string(dir) + "/in.raw", out = std::string(dir) + "/out.raw";
  bool ok = false;
  if (std::FILE* f = std::fopen(in.c_str(), "wb")) {
    ok = std::fwrite(x.data(), sizeof(std::int16_t), x.size(), f) == x.size();
    // fclose comes first in the condition so that the file is closed even after a short write; its
    // result counts because buffered data may fail to reach the disk only here.
    ok = std::fclose(f) == 0 && ok;
  }
  if (ok) {
    char cmd[512];
    // -R makes sox's random numbers repeatable and -D turns dithering off, so the same input gives
    // the same output on every run.
    std::snprintf(cmd, sizeof cmd,
                  "sox -R -D -t raw -r 16000 -e signed -b 16 -c 1 %s -t raw %s reverb %.0f 50 %.0f 2>/dev/null", in.c_str(),
                  out.c_str(), reverberance, roomScale);
    ok = std::system(cmd) == 0;
  }
  if (ok) {
    // Reading into a zeroed buffer of the input's size keeps the length: shorter output is padded
    // with silence, and anything beyond it is left unread. The phone spans depend on this length.
    std::vector<std::int16_t> y(x.size(), 0);
    if (std::FILE* f = std::fopen(out.c_str(), "rb")) {
      const std::size_t got = std::fread(y.data(), sizeof(std::int16_t), y.size(), f);
      std::fclose(f);
      ok = got > 0;
      x.swap(y);
    } else {
      ok = false;
    }
  }
  // Runs after success and failure alike; both files must go first because rmdir removes only an
  // empty directory.
  std::remove(in.c_str());
  std::remove(out.c_str());
  rmdir(dir);
  if (!ok) *why = "sox reverb failed";
  return ok;
}

}  // namespace

bool startSynth(std::string* why) {
  if (gSynthRate > 0) return true;
  // The build's data directory: espeak-ng's own data with our variants.
  const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 200, KVR_ESPEAK_DATA, espeakINITIALIZE_PHONEME_EVENTS);
  if (rate <= 0) {
    *why = "espeak-ng does not start";
    return false;
  }
  espeak_SetSynthCallback(onSynth);
  gSynthRate = rate;
  return true;
}

void stopSynth() {
  if (gSynthRate > 0) espeak_Terminate();
  gSynthRate = 0;
  // A restarted espeak-ng has no voice of ours loaded; a stale name here would make useVoice skip
  // the load.
  gVoice.clear();
}

bool synthesise(const std::string& text, const std::string& voice, int wpm, int pitch, Utterance* out,
                std::string* why, double warp) {
  if (!startSynth(why)) return false;
  // The forced load must come before the rate and pitch are set, since loading a voice resets the
  // speaking state.
  if (!useVoice(voice, true)) {
    *why = "unknown voice " + voice;
    return false;
  }
  espeak_SetParameter(espeakRATE, wpm, 0);
  espeak_SetParameter(espeakPITCH, pitch, 0);
  Capture cap;
  gCapture = &cap;
  // The length includes the terminating zero. In synchronous mode the callback runs inside this
  // call, so cap is complete when it returns.
  const espeak_ERROR rc = espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8,
                                       nullptr, nullptr);
  // Cleared before any return below, because cap goes out of scope with this function.
  gCapture = nullptr;
  if (rc != EE_OK) {
    *why = "espeak-ng fails on \"" + text + "\"";
    return false;
  }

  // The rate the samples are taken to have: a multiple of 100 Hz keeps the
  // converter's phase count small.
  const auto rate = static_cast<std::uint64_t>(
      warp == 1.0 ? gSynthRate : std::lround(gSynthRate * std::clamp(warp, 0.8, 1.25) / 100.0) * 100);
  out->samples = toModelRate(cap.samples, static_cast<std::uint32_t>(rate));
  out->phones.clear();
  out->words = static_cast<std::uint32_t>(splitBlanks(text).size());
  const std::uint64_t n = out->samples.size();
  // Maps an event position to 16 kHz, rounded to the nearest sample: at a rate of 22050, sample
  // 2205 becomes 1600. It must use the warped rate, like the conversion above, or the labels would
  // drift from the audio. The result is capped at n because converted audio may end slightly
  // before the last event.
  const auto at16k = [&](std::uint64_t s) {
    const std::uint64_t v = (s * kRate + rate / 2) / rate;
    return v < n ? v : n;
  };
  const std::uint32_t pau = enPauIndex();
  // Drops empty spans and merges a pause into a preceding pause, so two pause spans never stand
  // side by side. Merging only moves the end, which works because spans arrive in time order
  // without gaps.
  const auto push = [&](std::uint32_t phone, std::uint64_t a, std::uint64_t b) {
    if (b <= a) return;
    if (!out->phones.empty() && out->phones.back().phone == pau && phone == pau)
      out->phones.back().end = b;
    else
      out->phones.push_back({phone, a, b});
  };
  // End of the audio labelled so far; whatever lies between it and the next event becomes a pause.
  std::uint64_t pos = 0;
  for (std::size_t i = 0; i < cap.events.size(); ++i) {
    const std::uint64_t a = at16k(cap.events[i].sample);
    const std::uint64_t b = i + 1 < cap.events.size() ? at16k(cap.events[i + 1].sample) : n;
    // Null and blank differ here: null means the mnemonic has no mapping and fails the utterance,
    // while a blank mapping is a known mnemonic that is labelled as a pause.
    const char* mapped = enMapMnemonic(cap.events[i].mnemonic);
    if (!mapped) {
      *why = "no mapping for espeak-ng's phoneme \"" + cap.events[i].mnemonic + "\" (voice " + voice + ")";
      return false;
    }
    if (a > pos) push(pau, pos, a);
    const std::vector<std::string> phones = splitBlanks(mapped);
    if (phones.empty()) {
      push(pau, a, b);
    } else {
      // A mnemonic of several phones shares its span equally.
      for (std::size_t k = 0; k < phones.size(); ++k)
        push(enPhoneIndex(phones[k]), a + (b - a) * k / phones.size(), a + (b - a) * (k + 1) / phones.size());
    }
    pos = b > pos ? b : pos;
  }
  // Labels what is left as a pause, including the whole utterance when no phoneme event came.
  if (pos < n) push(pau, pos, n);
  return true;
}

// Failure to start or to load the voice gives an empty string without a reason, the same as a text
// without phonemes.
std::string textPhonemes(const std::string& text, const std::string& voice) {
  std::string why;
  if (!startSynth(&why) || !useVoice(voice, false)) return "";
  std::string result;
  const void* p = text.c_str();
  // Each call translates one clause and moves p past it; espeak-ng sets p to null once the text is
  // used up.
  while (p) {
    // Mnemonics (mode 0) with '_' between the phonemes of a word.
    const char* ph = espeak_TextToPhonemes(&p, espeakCHARS_UTF8, '_' << 8);
    if (!ph) break;
    if (!result.empty() && *ph) result += ' ';
    result += ph;
  }
  return result;
}

std::vector<std::int16_t> convertRate(const std::vector<std::int16_t>& in, std::uint32_t from, std::uint32_t to) {
  std::vector<std::int16_t> out;
  // The converter takes the target rate first, the reverse of this function's own parameter order.
  kvr::SampleRateConverter* c = kvr::createRateConverter(to, from);
  if (!c) return out;
  std::uint64_t n = 0;
  if (!in.empty()) {
    std::int16_t* a = kvr::rateConverterProcess(c, in.data(), in.size(), &n);
    if (a) out.assign(a, a + n);
    kvr::DBFree(a);
  }
  // The converter holds back some samples while it waits for more input; without the flush the end
  // of the audio would be lost. Both returned buffers are copied and then released with the
  // engine's own DBFree.
  std::int16_t* b = kvr::rateConverterFlush(c, &n);
  if (b) out.insert(out.end(), b, b + n);
  kvr::DBFree(b);
  kvr::freeRateConverter(&c);
  return out;
}

bool parseCount(const char* text, std::uint32_t* value) {
  char* end = nullptr;
  // strtoull would accept leading blanks and a sign, and turn "-1" into a huge number, so the
  // first character must be a digit. Trailing characters as in "12x" are refused below, and an
  // overflowing number saturates above the 32-bit limit and is refused too.
  if (!text || *text < '0' || *text > '9') return false;
  const unsigned long long x = std::strtoull(text, &end, 10);
  if (!end || *end || x > 0xFFFFFFFFull) return false;
  *value = static_cast<std::uint32_t>(x);
  return true;
}

bool parseMakerOptions(int argc, char** argv, MakerOptions* o) {
  o->model = std::string(KVR_SOURCE_DIR) + "/models/en/acoustic.raw";
  for (int i = 1; i < argc; ++i) {
    // Apart from --quick every option takes a value, so an option in last place without one is an
    // error.
    const bool more = i + 1 < argc;
    const std::string a = argv[i];
    if (a == "--quick") {
      o->quick = true;
      continue;
    }
    if (!more) return false;
    if (a == "--seed") {
      if (!parseCount(argv[++i], &o->seed)) return false;
    } else if (a == "--model") {
      o->model = argv[++i];
    } else if (a == "--out") {
      o->out = argv[++i];
    } else {
      bool known = false;
      for (auto& [option, value] : o->paths)
        if (a == option) {
          value = argv[++i];
          known = true;
        }
      if (!known) return false;
    }
  }
  return !o->out.empty();
}

// ---- The voice list ----

std::vector<std::string> VoiceList::training() const {
  // Two bases and three variants give 2 x (1 + 3) = 8 voices, each base directly followed by its
  // variants.
  std::vector<std::string> v;
  for (const std::string& b : trainBases) {
    v.push_back(b);
    for (const std::string& x : trainVariants) v.push_back(b + "+" + x);
  }
  return v;
}

namespace {

bool contains(const std::vector<std::string>& v, const std::string& s) {
  for (const std::string& x : v)
    if (x == s) return true;
  return false;
}

// Without a '+' find gives npos, and substr then returns the whole name.
std::string baseOf(const std::string& voice) { return voice.substr(0, voice.find('+')); }
std::string variantOf(const std::string& voice) {
  const std::size_t p = voice.find('+');
  return p == std::string::npos ? "" : voice.substr(p + 1);
}

}  // namespace

char VoiceList::gender(const std::string& voice) const {
  const std::string v = variantOf(voice);
  if (v.empty()) return 0;
  return contains(maleVariants, v) ? 'm' : contains(femaleVariants, v) ? 'f' : 0;
}

// Sets may come in any order in the file, so the checks across sets wait until all lines are read.
// On failure the list may be partly filled and must not be used.
bool readVoiceList(const std::string& path, VoiceList* list, std::string* why) {
  std::ifstream in(path);
  if (!in) {
    *why = "cannot read " + path;
    return false;
  }
  *list = VoiceList{};
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // A '#' starts a comment anywhere in the line; a line holding nothing else is skipped but
    // still counted for messages.
    const std::vector<std::string> t = splitBlanks(line.substr(0, line.find('#')));
    if (t.empty()) continue;
    if (t.size() != 2) {
      *why = path + ":" + std::to_string(number) + ": expected \"<set> <name>\"";
      return false;
    }
    std::vector<std::string>* set = t[0] == "train-base"        ? &list->trainBases
                                    : t[0] == "train-variant"    ? &list->trainVariants
                                    : t[0] == "heldout-base"     ? &list->heldOutBases
                                    : t[0] == "heldout-variant"  ? &list->heldOutVariants
                                    : t[0] == "whisper-variant"  ? &list->whisperVariants
                                    : t[0] == "eval"             ? &list->eval
                                    : t[0] == "anti"             ? &list->anti
                                    : t[0] == "male-variant"     ? &list->maleVariants
                                    : t[0] == "female-variant"   ? &list->femaleVariants
                                                                 : nullptr;
    if (!set) {
      *why = path + ":" + std::to_string(number) + ": unknown set \"" + t[0] + "\"";
      return false;
    }
    set->push_back(t[1]);
  }
  for (const std::string& v : list->trainVariants)
    if (contains(list->heldOutVariants, v) || contains(list->whisperVariants, v)) {
      *why = "variant " + v + " is both trained and held out";
      return false;
    }
  for (const std::string& b : list->trainBases)
    if (contains(list->heldOutBases, b)) {
      *why = "base voice " + b + " is both trained and held out";
      return false;
    }
  for (const std::string& v : list->eval) {
    const std::string b = baseOf(v), x = variantOf(v);
    // One held-out part is enough: a training base with a held-out variant may be an eval voice,
    // since training never hears that combination. Both parts must still be listed, which catches
    // misspelt names.
    const bool heldOut = contains(list->heldOutBases, b) || contains(list->heldOutVariants, x);
    const bool known = (contains(list->heldOutBases, b) || contains(list->trainBases, b)) &&
                       (x.empty() || contains(list->heldOutVariants, x) || contains(list->trainVariants, x));
    if (!known || !heldOut || contains(list->whisperVariants, x)) {
      *why = "eval voice " + v + " is not a held-out, unwhispered voice of the list";
      return false;
    }
  }
  for (const std::string& v : list->anti)
    if (contains(list->eval, v) || contains(list->whisperVariants, variantOf(v))) {
      *why = "anti voice " + v + " is also an eval or whisper voice";
      return false;
    }
  for (const std::vector<std::string>* set : {&list->maleVariants, &list->femaleVariants})
    for (const std::string& v : *set) {
      // A variant listed under both genders is refused, because gender() would silently report it
      // as male.
      const bool known = contains(list->trainVariants, v) || contains(list->heldOutVariants, v);
      if (!known || (contains(list->maleVariants, v) && contains(list->femaleVariants, v))) {
        *why = "gendered variant " + v + " is not a training or held-out variant of one gender";
        return false;
      }
    }
  if (list->trainBases.empty() || list->eval.empty()) {
    *why = path + ": no training or eval voices";
    return false;
  }
  return true;
}

std::string voiceListPath() { return std::string(KVR_SOURCE_DIR) + "/tools/en/voices.txt"; }
std::string corpusPath() { return std::string(KVR_SOURCE_DIR) + "/tools/en/corpus.txt"; }

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  // Trailing carriage returns and blanks are removed, so files with Windows line ends work. Only a
  // '#' in the first column marks a comment here. An unreadable file yields no lines, which
  // startMaker reports.
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> dictionaryWords() {
  std::vector<std::string> words;
  std::ifstream in("/usr/share/dict/american-english");
  for (std::string w; std::getline(in, w);) {
    bool ok = !w.empty();
    // Drops names, possessives and accented words, since a capital, an apostrophe or a non-ASCII
    // byte fails the range test.
    for (char ch : w) ok = ok && ch >= 'a' && ch <= 'z';
    if (ok) words.push_back(w);
  }
  return words;
}

std::string randomText(Random& rng, const std::vector<std::string>& lines, const std::vector<std::string>& words) {
  // At least one of the lists must have entries. The uniform draw happens only when both do, so
  // emptying one list also shifts the later draws of a seed.
  if (words.empty() || (!lines.empty() && rng.uniform() < 0.6)) return lines[rng.below(static_cast<std::uint32_t>(lines.size()))];
  std::string t;
  const std::uint32_t n = 1 + rng.below(6);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (i) t += ' ';
    t += words[rng.below(static_cast<std::uint32_t>(words.size()))];
  }
  return t;
}

bool startMaker(const MakerOptions& o, MakerStart* start) {
  std::string why;
  if (!readVoiceList(voiceListPath(), &start->voices, &why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return false;
  }
  start->lines = readLines(corpusPath());
  start->words = dictionaryWords();
  if (start->lines.empty() || start->words.empty()) {
    std::fprintf(stderr, "no corpus lines or no dictionary words\n");
    return false;
  }
  // The session is opened after the other checks, so the returns above have nothing to release.
  start->session = kvrSessionCreate();
  start->recog = kvrRecogCreateFromFile(start->session, o.model.c_str(), 4800, 65535, 0);
  if (!start->recog) {
    // The error text is fetched through the session and must be printed before the session is
    // destroyed.
    std::fprintf(stderr, "%s\n", kvrGetLastError(start->session));
    kvrSessionDestroy(start->session);
    start->session = nullptr;
    return false;
  }
  return true;
}

// ---- Streams ----

Utterance joinUtterances(const std::vector<Utterance>& parts, const std::vector<double>& pausesMs, double leadMs) {
  Utterance s;
  const std::uint32_t pau = enPauIndex();
  // 300 ms give 4800 zero samples. Silence extends a pause that ends the previous utterance, so
  // the stream shows one long pause and addFrames sees no phone boundary inside it.
  const auto silence = [&](double ms) {
    const auto n = static_cast<std::uint64_t>(ms * kRate / 1000.0);
    if (n == 0) return;
    const std::uint64_t a = s.samples.size();
    s.samples.insert(s.samples.end(), n, 0);
    if (!s.phones.empty() && s.phones.back().phone == pau)
      s.phones.back().end = a + n;
    else
      s.phones.push_back({pau, a, a + n});
  };
  silence(leadMs);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // A missing pause length falls back to 300 ms.
    if (i) silence(i - 1 < pausesMs.size() ? pausesMs[i - 1] : 300.0);
    // Taken after the silence is added, since it is the offset that moves the utterance's spans to
    // their place in the stream.
    const std::uint64_t base = s.samples.size();
    s.samples.insert(s.samples.end(), parts[i].samples.begin(), parts[i].samples.end());
    s.words += parts[i].words;
    for (const PhoneSpan& p : parts[i].phones) {
      if (!s.phones.empty() && s.phones.back().phone == pau && p.phone == pau)
        s.phones.back().end = base + p.end;
      else
        s.phones.push_back({p.phone, base + p.start, base + p.end});
    }
  }
  silence(leadMs);
  return s;
}

bool applyCondition(Utterance& u, const Condition& c, const std::vector<std::vector<std::int16_t>>& babble,
                    std::uint32_t noiseSeed, std::string* why) {
  const std::size_t n = u.samples.size();
  if (n == 0) return true;
  // Level over the speech spans.
  double e = 0.0;
  std::uint64_t covered = 0;
  std::vector<kvr::SampleSpan> speech;
  for (const PhoneSpan& p : u.phones)
    if (p.phone != enPauIndex()) {
      speech.push_back({p.start, p.end});
      for (std::uint64_t i = p.start; i < p.end; ++i) e += static_cast<double>(u.samples[i]) * u.samples[i];
      covered += p.end - p.start;
    }
  // A stream of pauses only has no speech level to scale or mix against, so it is left unchanged,
  // without noise.
  if (covered == 0) return true;
  const double rms = std::sqrt(e / static_cast<double>(covered));
  // At -26 dB the target RMS is 32768 x 0.0501, about 1642; speech with an RMS of 821 gets a gain
  // of 2. Pauses do not enter the RMS, so their length does not affect the level, but they are
  // scaled too.
  const double gain = rms > 0.0 ? 32768.0 * std::pow(10.0, c.levelDb / 20.0) / rms : 1.0;
  for (std::int16_t& x : u.samples) {
    const double v = std::round(x * gain);
    x = static_cast<std::int16_t>(v > 32767.0 ? 32767.0 : v < -32767.0 ? -32767.0 : v);
  }
  if (c.reverb && !reverberate(u.samples, c.reverberance, c.roomScale, why)) return false;
  if (c.noise == Noise::kNone) return true;

  Random rng(noiseSeed);
  std::vector<std::int16_t> noise(n, 0);
  // Babble without any speech to build it from falls back to pink noise, because pink below means
  // anything but white.
  if (c.noise == Noise::kWhite || c.noise == Noise::kPink || babble.empty()) {
    // Pink by Kellet's three-pole filter of white noise.
    double b0 = 0.0, b1 = 0.0, b2 = 0.0;
    const bool pink = c.noise != Noise::kWhite;
    for (std::size_t i = 0; i < n; ++i) {
      const double w = rng.gaussian();
      double v = w;
      if (pink) {
        b0 = 0.99765 * b0 + w * 0.0990460;
        b1 = 0.96300 * b1 + w * 0.2965164;
        b2 = 0.57000 * b2 + w * 1.0526913;
        v = (b0 + b1 + b2 + w * 0.1848) * 0.5;
      }
      const double s = std::round(v * 3000.0);
      noise[i] = static_cast<std::int16_t>(s > 32767.0 ? 32767.0 : s < -32767.0 ? -32767.0 : s);
    }
  } else {
    // Babble: four talkers, each a stretch of other speech looped from a random offset.
    std::vector<double> sum(n, 0.0);
    for (int t = 0; t < 4; ++t) {
      const std::vector<std::int16_t>& b = babble[rng.below(static_cast<std::uint32_t>(babble.size()))];
      // Also guards the offset draw and the modulo below, which need a non-zero length.
      if (b.empty()) continue;
      // Brings each talker to an RMS near 1 so that none dominates the sum; the added 1 avoids a
      // division by zero for silent speech.
      const double g = 1.0 / (rmsOf(b.data(), b.size()) + 1.0);
      std::size_t k = rng.below(static_cast<std::uint32_t>(b.size()));
      for (std::size_t i = 0; i < n; ++i, ++k) sum[i] += b[k % b.size()] * g;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double s = std::round(sum[i] * 3000.0);
      noise[i] = static_cast<std::int16_t>(s > 32767.0 ? 32767.0 : s < -32767.0 ? -32767.0 : s);
    }
  }
  // The spans restrict the speech level to the phones, so long pauses do not distort the ratio.
  std::int16_t* mixed = kvr::addNoiseAtSnr(u.samples.data(), static_cast<std::uint32_t>(n), kRate, noise.data(),
                                           static_cast<std::uint32_t>(n), speech.data(),
                                           static_cast<std::uint32_t>(speech.size()), nullptr, 0,
                                           static_cast<float>(c.snrDb));
  if (!mixed) {
    *why = "noise mixing refused the stream";
    return false;
  }
  std::memcpy(u.samples.data(), mixed, n * sizeof(std::int16_t));
  kvr::DBFree(mixed);
  return true;
}

// ---- Frames ----

kvr::mfccdd_iconstant5* makeFrontEnd() {
  // In order: shift and window in milliseconds, rate, mel filters, cepstra and delta length. At 16
  // kHz this is a shift of 160 and a window of 400 samples.
  const kvr::MfccParams p{10.0f, 25.0f, kRate, 26, 13, 5};
  return kvr::Mfcc_buildConstants(&p);
}

void addFrames(Frames& f, const kvr::mfccdd_iconstant5* constants, const Utterance& u, std::uint32_t margin) {
  std::uint32_t count = 0;
  // The 480 samples are the 30 ms pieces; count receives the number of frames.
  const std::vector<std::int16_t> feats =
      kvrtest::tone::streamFeatures(constants, u.samples.data(), u.samples.size(), 480, &count);
  f.dim = 3u * constants->numCep;
  // Streams are appended one after another; features grow by dim values per frame and the label
  // vectors by one, so they stay aligned.
  f.features.insert(f.features.end(), feats.begin(), feats.end());
  const std::uint64_t shift = constants->frameShift, half = constants->windowLength / 2;
  // Frame centres only move forward, so the span index never goes back and one pass serves all
  // frames. Centres past the last span keep that span.
  std::size_t p = 0;
  for (std::uint32_t v = 0; v < count; ++v) {
    const std::uint64_t centre = v * shift + half;
    while (p + 1 < u.phones.size() && u.phones[p].end <= centre) ++p;
    const PhoneSpan& span = u.phones[p];
    // Frames whose centre lies in the span: [first, last).
    const std::uint64_t first = span.start > half ? (span.start - half + shift - 1) / shift : 0;
    // Rounds up, so a centre exactly on the end belongs to the next span. With shift 160 and half
    // 200, a span from 1000 to 2440 has first 5 and last 14; its nine frames split into 5-7, 8-10
    // and 11-13 for a phone of three parts.
    const std::uint64_t last = span.end > half ? (span.end - half + shift - 1) / shift : 0;
    const std::uint32_t parts = kEnPhones[span.phone].parts;
    std::uint32_t part = 0;
    if (parts > 1 && last > first) part = static_cast<std::uint32_t>((v - first) * parts / (last - first));
    if (part >= parts) part = parts - 1;
    f.outputs.push_back(static_cast<std::uint16_t>(enOutputOf(span.phone, part)));
    f.classes.push_back(static_cast<std::uint8_t>(span.phone));
    const std::uint64_t reach = std::uint64_t{margin} * shift;
    // The outer edges of the first and last span are the stream's ends and do not count as
    // boundaries. Adding reach instead of subtracting it keeps the unsigned values from wrapping
    // below zero.
    const bool near = (centre < span.start + reach && p > 0) || (span.end < centre + reach && p + 1 < u.phones.size());
    f.nearBoundary.push_back(near ? 1 : 0);
  }
}

bool randomStream(Random& rng, const std::string& voice, std::uint32_t items, const std::vector<std::string>& lines,
                  const std::vector<std::string>& words, Utterance* out, std::string* why, double warp) {
  std::vector<Utterance> parts(items);
  std::vector<double> pauses;
  // Rate and pitch are drawn once and hold for the whole stream, as for one speaker. The order of
  // the draws here is part of what a seed reproduces.
  const int wpm = 120 + static_cast<int>(rng.below(101));
  const int pitch = 25 + static_cast<int>(rng.below(51));
  for (std::uint32_t i = 0; i < items; ++i) {
    if (!synthesise(randomText(rng, lines, words), voice, wpm, pitch, &parts[i], why, warp)) return false;
    if (i) pauses.push_back(rng.uniform(150.0, 900.0));
  }
  *out = joinUtterances(parts, pauses, rng.uniform(100.0, 400.0));
  return true;
}

}  // namespace entrain
