// Synthesised English speech for training and testing the English models:
// espeak-ng speaks a text in a voice, its phoneme events give the phone
// timings, the engine's sample-rate converter brings the audio to 16 kHz, and
// streams of utterances get levels, pauses, noise (white, pink, babble) and
// room reverberation. Features come from the engine's streaming front end, as
// a recogniser computes them, and every frame gets the part of the phone that
// covers its centre.
//
// espeak-ng (libespeak-ng, GPL-3) is linked by the tools only, never by the
// engine. It keeps global state: one synthesis at a time per process, so the
// trainer runs several processes side by side.
//
// Everything random is drawn from the engine's seeded generator; a seed gives
// the same streams on every run on the same machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/records.h"
#include "kvr.h"
#include "support/tone_task.h"

namespace entrain {

inline constexpr std::uint32_t kRate = 16000;  // Hz, the model's rate

// A phone of an utterance or stream: its class (en_phones.h) and its samples
// [start, end) at 16 kHz.
struct PhoneSpan {
  std::uint32_t phone;
  std::uint64_t start, end;
};

struct Utterance {
  std::vector<std::int16_t> samples;  // 16 kHz
  std::vector<PhoneSpan> phones;      // in time order, covering every sample (".pau" where silent)
  std::uint32_t words = 0;            // blank-separated words of the texts spoken
};

// Starts espeak-ng once per process (synchronous mode with phoneme events).
// False with the reason when it cannot.
bool startSynth(std::string* why);
// Releases espeak-ng (startSynth may start it again).
void stopSynth();

// Speaks `text` in `voice` ("en-us", "en-gb+f3"), rate in words per minute
// (80 .. 450) and pitch 0 .. 100 (espeak-ng's scale, 50 its default). False
// with the reason when the voice is unknown or a phoneme mnemonic has no
// entry in the mapping table (en_phones.h).
// warp (0.8 .. 1.25) scales every frequency of the voice, its formants and
// pitch alike, as a shorter or longer vocal tract would, and its tempo with
// them: the synthesiser's samples are taken as sampled at warp times its rate
// (rounded to 100 Hz) before they are converted to 16 kHz.
bool synthesise(const std::string& text, const std::string& voice, int wpm, int pitch, Utterance* out,
                std::string* why, double warp = 1.0);

// espeak-ng's phonemes of a text in a voice, mnemonics with stress marks
// ("h'eI k@mpj'u:t3"), one word per blank-separated token.
std::string textPhonemes(const std::string& text, const std::string& voice);

// Samples at `from` Hz to `to` Hz through the engine's converter, the
// converter's tail flushed (empty when it refuses the pair).
std::vector<std::int16_t> convertRate(const std::vector<std::int16_t>& in, std::uint32_t from, std::uint32_t to);

// A decimal command-line count (0 .. 2^32 - 1); false for anything else.
bool parseCount(const char* text, std::uint32_t* value);

// The options the makers of the speaker-side English files share: --quick,
// --seed N, --model PATH (the acoustic model, by default the committed
// models/en/acoustic.raw) and --out PATH, and the maker's own path options
// (`paths`: option and default value). False for an unknown option, a bad
// value or no --out.
struct MakerOptions {
  bool quick = false;
  std::uint32_t seed = 1;
  std::string model;
  std::string out;
  std::vector<std::pair<std::string, std::string>> paths;
};
bool parseMakerOptions(int argc, char** argv, MakerOptions* options);

// ---- The voice list (tools/en/voices.txt) ----

struct VoiceList {
  std::vector<std::string> trainBases, trainVariants;      // training: every base x (no variant + each variant)
  std::vector<std::string> heldOutBases, heldOutVariants;  // never trained on, in any combination
  std::vector<std::string> whisperVariants;                // neither trained on nor gated
  std::vector<std::string> eval;  // held-out voices for evaluation, demo audio, enrollment and speaker tests
  std::vector<std::string> anti;  // voices for speaker anti-data only: never enrolled or tested
  std::vector<std::string> maleVariants, femaleVariants;  // as espeak-ng's voice files declare them
  std::vector<std::string> training() const;
  // 'm' or 'f' for a voice whose variant declares a gender, else 0.
  char gender(const std::string& voice) const;
};

// Reads and checks the list: eval voices are held out and not whispered,
// anti voices are not eval voices, no variant is both trained and held out,
// gendered variants are training or held-out variants of one gender.
bool readVoiceList(const std::string& path, VoiceList* list, std::string* why);
// tools/en/voices.txt of the source tree.
std::string voiceListPath();

// ---- Text ----

// The committed corpus lines (tools/en/corpus.txt; '#' lines and blank lines
// skipped) and the lower-case alphabetic words of the system word list.
std::string corpusPath();
std::vector<std::string> readLines(const std::string& path);
std::vector<std::string> dictionaryWords();  // /usr/share/dict/american-english

// A random item text: a corpus line, or a few dictionary words.
std::string randomText(kvrtest::tone::Random& rng, const std::vector<std::string>& lines,
                       const std::vector<std::string>& words);

// What the speaker-side makers start from: the voice list, the corpus lines,
// the dictionary words and a recogniser of the model (options.model) in a
// session of its own, which the maker destroys. False, with the reason on the
// standard error stream and nothing left open, when one of them is missing.
struct MakerStart {
  VoiceList voices;
  std::vector<std::string> lines, words;
  kvrSession_t* session = nullptr;
  kvrRecog_t* recog = nullptr;
};
bool startMaker(const MakerOptions& options, MakerStart* start);

// ---- Streams ----

enum class Noise : std::uint8_t { kNone, kWhite, kPink, kBabble };

struct Condition {
  double levelDb = -26.0;  // RMS of the speech in dBFS
  Noise noise = Noise::kNone;
  double snrDb = 30.0;
  bool reverb = false;     // room reverberation by sox
  double reverberance = 50.0, roomScale = 50.0;  // sox reverb, 0 .. 100 each
};

// Strings utterances into one stream: `leadMs` of silence, each utterance,
// pauses of pausesMs[i] between them (one fewer than utterances), `leadMs` of
// silence at the end; the phone spans follow (pauses as ".pau").
Utterance joinUtterances(const std::vector<Utterance>& parts, const std::vector<double>& pausesMs, double leadMs);

// Applies a condition in place: speech scaled to the level, reverberation,
// then noise mixed at the SNR over the speech (the engine's noise mixing).
// `babble` is speech to build babble from (several utterances summed), used
// for Noise::kBabble. False with the reason when the mixing or sox fails.
bool applyCondition(Utterance& u, const Condition& c, const std::vector<std::vector<std::int16_t>>& babble,
                    std::uint32_t noiseSeed, std::string* why);

// ---- Frames ----

// Frames of a stream: features as a recogniser computes them (one front-end
// state, 30 ms pieces, no flush; vector v belongs to frame v), and per frame
// the network output of the phone part covering the frame's centre (phones
// split into equal thirds of their frames, or one part), its class, and
// whether its centre lies within `margin` frames of a phone boundary.
struct Frames {
  std::uint32_t dim = 0;
  std::vector<std::int16_t> features;
  std::vector<std::uint16_t> outputs;
  std::vector<std::uint8_t> classes;
  std::vector<std::uint8_t> nearBoundary;
  std::size_t count() const { return classes.size(); }
};
void addFrames(Frames& f, const kvr::mfccdd_iconstant5* constants, const Utterance& u, std::uint32_t margin);

// The front end of the English model: 16 kHz, 10 ms shift, 25 ms window, 26
// mel filters, 13 cepstra, deltas over 5 frames (39 features).
kvr::mfccdd_iconstant5* makeFrontEnd();

// A random training or test stream: `items` utterances of random texts in
// `voice` at a random rate (120 .. 220 wpm) and pitch (25 .. 75), 150 .. 900 ms
// apart, every one with the frequency warp (see synthesise). False with the
// reason when synthesis fails.
bool randomStream(kvrtest::tone::Random& rng, const std::string& voice, std::uint32_t items,
                  const std::vector<std::string>& lines, const std::vector<std::string>& words, Utterance* out,
                  std::string* why, double warp = 1.0);

}  // namespace entrain
