// The demo console's audio (models/en/console/), spoken by espeak-ng in
// voices held out of training:
//
//   make-console-audio --out DIR
//
// DIR/call_person.wav        "call Mary Johnson", 16 kHz, at most 4.0 s (the
//                            list demo pipes it in one call of at most 65535
//                            samples)
// DIR/call_person_8khz.wav   the same at 8 kHz (the demo's conversion path)
// DIR/twelve_oclock_16khz.audio
//                            "twelve o'clock" as headerless 16-bit
//                            little-endian samples at 16 kHz
// DIR/truncated_16khz.audio  "twelve o'clock" cut in the middle of its last
//                            vowel, with half a sample (one byte) after it
//
// DIR/sv_enroll_<n>.wav      n = 1..3: the speaker demos' trigger phrase
//                            "hey computer" in the enrolled voice
// DIR/sv_test_same.wav       the phrase again in the enrolled voice
// DIR/sv_test_other_voice.wav  the phrase in another voice
// DIR/sv_test_other_phrase.wav "what time is it" in the enrolled voice
// DIR/sid_user<u>_<n>.wav    u = 1..3, n = 1..6: the phrase in three voices,
//                            1..3 to enrol, 4..6 held out
// DIR/udt_user<u>_<n>.wav    u = 1, 2; n = 1..5: each user's phrase of their
//                            own ("open sesame", "turn the lights on"), 1..3 to enrol
// DIR/udt_cross.wav          user 2's voice saying user 1's phrase
//
// Each recording has its own speaking rate and pitch. The two whole
// recordings of the search demos end with 800 ms of quiet: the grammar demo never
// flushes, so the speech detector's trailing silence must lie inside the
// file. Quiet is low white noise (40 dB below the speech), as a microphone
// gives, rather than digital zeros.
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

constexpr const char* kCallText = "call Mary Johnson";
constexpr const char* kCallVoice = "en-029+f2";
constexpr const char* kTimeText = "twelve o'clock";
constexpr const char* kTimeVoice = "en-us+m3";
constexpr const char* kTriggerText = "hey computer";
constexpr double kLeadMs = 800.0;
constexpr std::uint64_t kLongestCall = 64000;  // 4.0 s at 16 kHz

bool fail(const std::string& why) {
  std::fprintf(stderr, "make-console-audio: %s\n", why.c_str());
  return false;
}

// The speaker demos' voices, all held out: the verification demo enrols the
// first and hears the second as another speaker; identification enrols all
// three.
constexpr const char* kSpeakerVoices[] = {"en-us+f2", "en-gb-x-rp+ed", "en-us+m3"};
// Rate (words per minute) and pitch of the n-th recording of a voice.
constexpr int kRates[] = {165, 180, 150, 172, 158, 186};
constexpr int kPitches[] = {50, 44, 56, 47, 53, 59};

// The text in the voice, framed by kLeadMs of quiet, at -26 dBFS.
bool speak(const char* text, const char* voice, const VoiceList& voices, Utterance* out, int wpm = 170,
           int pitch = 50) {
  bool heldOut = false;
  for (const std::string& v : voices.eval) heldOut = heldOut || v == voice;
  if (!heldOut) return fail(std::string(voice) + " is not a held-out eval voice");
  std::string why;
  Utterance u;
  if (!synthesise(text, voice, wpm, pitch, &u, &why)) return fail(why);
  *out = joinUtterances({u}, {}, kLeadMs);
  Condition c;
  c.noise = Noise::kWhite;
  c.snrDb = 40.0;
  if (!applyCondition(*out, c, {}, 1, &why)) return fail(why);
  return true;
}

bool writeWave(const std::string& path, const std::vector<std::int16_t>& s, std::uint32_t rate) {
  kvr::GS_String* err = kvr::GS_create();
  const int rc = kvr::riffWriteWave(err, path.c_str(), s.data(), s.size(), rate, kvr::kWaveFormatPcm);
  const std::string why = rc != 0 ? path + ": " + err->text : "";
  kvr::GS_destroy(err);
  return rc == 0 || fail(why);
}

// Samples as little-endian bytes, and `extra` bytes after them.
bool writeRaw(const std::string& path, const std::vector<std::int16_t>& s, const std::vector<std::uint8_t>& extra) {
  std::vector<std::uint8_t> bytes;
  for (std::int16_t x : s) {
    const auto u = static_cast<std::uint16_t>(x);
    bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  bytes.insert(bytes.end(), extra.begin(), extra.end());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  bool ok = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (f) ok = std::fclose(f) == 0 && ok;
  return ok || fail("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--out") != 0) {
    std::fprintf(stderr, "usage: make-console-audio --out DIR\n");
    return 2;
  }
  const std::string dir = std::string(argv[2]) + "/";
  std::string why;
  VoiceList voices;
  if (!readVoiceList(voiceListPath(), &voices, &why)) return fail(why), 1;

  Utterance call;
  if (!speak(kCallText, kCallVoice, voices, &call)) return 1;
  if (call.samples.size() > kLongestCall) return fail("the call recording is longer than 4.0 s"), 1;
  if (!writeWave(dir + "call_person.wav", call.samples, kRate)) return 1;
  if (!writeWave(dir + "call_person_8khz.wav", convertRate(call.samples, kRate, 8000), 8000)) return 1;

  Utterance time;
  if (!speak(kTimeText, kTimeVoice, voices, &time)) return 1;
  if (!writeRaw(dir + "twelve_oclock_16khz.audio", time.samples, {})) return 1;

  // The middle of the last vowel.
  const PhoneSpan* vowel = nullptr;
  for (const PhoneSpan& p : time.phones)
    if (kEnPhones[p.phone].vowel) vowel = &p;
  if (!vowel) return fail("no vowel in \"twelve o'clock\""), 1;
  const std::uint64_t cut = (vowel->start + vowel->end) / 2;
  const std::vector<std::int16_t> head(time.samples.begin(), time.samples.begin() + static_cast<std::ptrdiff_t>(cut));
  const auto next = static_cast<std::uint16_t>(time.samples[cut]);
  if (!writeRaw(dir + "truncated_16khz.audio", head, {static_cast<std::uint8_t>(next & 0xFF)})) return 1;

  const struct {
    std::string name;
    const char* text;
    const char* voice;
    int take;
  } speakerFiles[] = {
      {"sv_enroll_1.wav", kTriggerText, kSpeakerVoices[0], 0},
      {"sv_enroll_2.wav", kTriggerText, kSpeakerVoices[0], 1},
      {"sv_enroll_3.wav", kTriggerText, kSpeakerVoices[0], 2},
      {"sv_test_same.wav", kTriggerText, kSpeakerVoices[0], 3},
      {"sv_test_other_voice.wav", kTriggerText, kSpeakerVoices[1], 3},
      {"sv_test_other_phrase.wav", "what time is it", kSpeakerVoices[0], 4},
  };
  for (const auto& f : speakerFiles) {
    Utterance u;
    if (!speak(f.text, f.voice, voices, &u, kRates[f.take], kPitches[f.take])) return 1;
    if (!writeWave(dir + f.name, u.samples, kRate)) return 1;
  }
  for (int user = 1; user <= 3; ++user) {
    for (int n = 1; n <= 6; ++n) {
      Utterance u;
      if (!speak(kTriggerText, kSpeakerVoices[user - 1], voices, &u, kRates[n - 1], kPitches[n - 1])) return 1;
      const std::string name = "sid_user" + std::to_string(user) + "_" + std::to_string(n) + ".wav";
      if (!writeWave(dir + name, u.samples, kRate)) return 1;
    }
  }
  const char* const udtTexts[] = {"open sesame", "turn the lights on"};
  for (int user = 1; user <= 2; ++user) {
    for (int n = 1; n <= 5; ++n) {
      Utterance u;
      if (!speak(udtTexts[user - 1], kSpeakerVoices[user - 1], voices, &u, kRates[n - 1], kPitches[n - 1])) return 1;
      if (!writeWave(dir + "udt_user" + std::to_string(user) + "_" + std::to_string(n) + ".wav", u.samples, kRate))
        return 1;
    }
  }
  Utterance cross;
  if (!speak(udtTexts[0], kSpeakerVoices[1], voices, &cross, kRates[5], kPitches[5])) return 1;
  if (!writeWave(dir + "udt_cross.wav", cross.samples, kRate)) return 1;
  return 0;
}
