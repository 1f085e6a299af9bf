// Measuring how well a phrase-spotting search spots "hey computer" in
// synthesised English speech: held-out streams with the truth of every
// phrase instance, noise mixed in at a chosen signal-to-noise ratio, the
// stream run through a recogniser, and the spots scored against the truth.
// The evaluation program (eval_en_spot.cpp) and the gate tests
// (en_search_test.cpp) share it.
//
// A stream is a run of utterances, each spoken by espeak-ng in a random voice
// of the given list at a random rate and pitch, with pauses between them:
// instances of the phrase (alone, or followed at once by a command), and
// distractors: everyday sentences, runs of dictionary words, and words and
// phrases that share the phrase's sounds ("computer" and "hey" alone among
// them). No distractor holds the phrase. Everything is drawn from the engine's
// seeded generator: a seed and a stream index give the same stream on every
// run, however many processes make the streams.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/tone_run.h"

namespace enspot {

inline constexpr const char* kPhrase = "hey computer";
inline constexpr std::uint32_t kRate = 16000;  // Hz

// Samples [start, end) of a stream.
struct Span {
  std::uint64_t start = 0, end = 0;
};

struct Stream {
  std::vector<std::int16_t> samples;  // 16 kHz
  std::vector<Span> phrases;          // the speech of each phrase instance, in time order
  // Per utterance, in time order: its speech (first to last sample of its
  // phones), the part of the stream its noise level covers (the pieces tile
  // the stream, their bounds halfway through the pauses), and whether it may
  // go into babble (a distractor sentence that shares no sound on purpose).
  std::vector<Span> speech, pieces;
  std::vector<std::uint8_t> babbleSource;
  std::vector<std::string> texts;  // per utterance: "<voice> <wpm>: <text>", for reports
  std::uint64_t distractorSamples = 0;  // samples of the distractor utterances' speech
  double hours() const { return static_cast<double>(samples.size()) / kRate / 3600.0; }
};

// A held-out set: `streams` streams of the seed, each holding about
// `phrasesPerStream` phrase instances and distractor utterances until their
// speech lasts `distractorSeconds`, in the voices given.
struct SetShape {
  std::uint32_t seed = 1;
  std::uint32_t streams = 1;
  std::uint32_t phrasesPerStream = 15;
  double distractorSeconds = 600.0;
  std::vector<std::string> voices;
};

// The held-out set of scripts/eval and of the gate tests: 14 streams of 15
// phrases and 9 minutes of distractor speech each (210 phrases, 2.1 hours of
// distractor speech), in the eval voices given. Its seed is one that neither
// the trainer nor the other tests use.
SetShape heldOutSet(const std::vector<std::string>& voices);
// A set like it in the training voices, of another seed: what the spotting
// search's parameters are chosen on.
SetShape trainingSet(const std::vector<std::string>& voices);

// Stream `index` of the set (this process synthesises; see makeStreams).
bool makeStream(const SetShape& shape, std::uint32_t index, Stream* out, std::string* why);

// Every stream of the set, each made by a child process of its own, `jobs`
// of them side by side (espeak-ng keeps state from one synthesis to the
// next, so the set is the same whatever `jobs` is). progress(done, total) is
// called as streams arrive.
bool makeStreams(const SetShape& shape, std::uint32_t jobs, std::vector<Stream>* out, std::string* why,
                 const std::function<void(std::uint32_t, std::uint32_t)>& progress = {});

// Stream files: a stream with its truth and utterance bounds, in the
// machine's byte order (scratch files between processes, and the
// evaluation's cache).
bool writeStream(const std::string& path, const Stream& s);
bool readStream(const std::string& path, Stream* s);

// ---- Conditions ----

enum class Noise : std::uint8_t { kNone, kWhite, kBabble };

struct Condition {
  const char* name;  // "clean", "white 15 dB", ...
  const char* key;   // the same without blanks: "clean", "white15", ...
  Noise noise;
  double snrDb;
};
// clean; white noise at 15 and 5 dB; babble at 15 and 5 dB.
extern const Condition kConditions[5];

// The stream with noise mixed in: every utterance's piece gets the noise gain
// that gives its speech the SNR, measured as measureSnrAndMixNoise measures
// it (mean squares of the 1 kHz high-passed signals: the speech span's less
// that of the rest of the piece, over the noise's in the span). White noise
// is Gaussian; babble sums four talkers, each a run of babble-source
// utterances of `babble` (streams other than this one) at equal levels. The
// noise runs on through the pieces without a break. The mix is scaled down
// where a sample would pass 32767. A clean condition copies the stream.
Stream withCondition(const Stream& clean, const Condition& c, const std::vector<const Stream*>& babble,
                     std::uint32_t seed);

// Every stream of a set in the condition, its babble drawn from the set's
// other streams, each stream with its own noise seed.
std::vector<Stream> setInCondition(const std::vector<Stream>& clean, const Condition& c);

// The SNR of a piece's speech span as measureSnrAndMixNoise measures it
// (target 255 dB: nothing mixed), in dB.
float measuredSnr(const Stream& s, std::size_t utterance);

// ---- Spotting and scoring ----

using kvrtest::tone::Spot;

// Spots of the stream with the search file on the model file: a fresh
// recogniser (pipe calls of up to 4000 samples) and a freshly loaded search,
// paramA offset added when not 0, the stream piped in `piece`-sample calls,
// then flushed. cpuSeconds (may be NULL) receives the thread's CPU time of
// the whole run.
bool spotStream(const std::string& model, const std::string& search, float paramAOffset,
                const std::vector<std::int16_t>& samples, std::size_t piece, std::vector<Spot>* spots,
                double* cpuSeconds, std::string* why);

// Spots scored against the truth: a spot finds the first instance not yet
// found whose speech, widened by `toleranceMs` at both ends, holds the spot's
// midpoint; every other spot is false. False spots are counted per hour of
// the stream's audio outside the phrase instances.
struct Score {
  std::size_t phrases = 0, found = 0, falseSpots = 0;
  double hours = 0.0;
  double missRate() const { return phrases ? 1.0 - static_cast<double>(found) / static_cast<double>(phrases) : 0.0; }
  double falsePerHour() const { return hours > 0.0 ? static_cast<double>(falseSpots) / hours : 0.0; }
  Score& operator+=(const Score& o);
};
inline constexpr double kMatchToleranceMs = 150.0;

// The spots' times as [startMs, endMs] of the stream; `falseOut` (may be
// NULL) receives the indices of the false spots.
Score scoreSpots(const std::vector<Span>& phrases, std::uint64_t samples, const std::vector<Spot>& spots,
                 double toleranceMs = kMatchToleranceMs, std::vector<std::size_t>* falseOut = nullptr);

// The texts of the sets: everyday sentences without the phrase, the words and
// phrases that share its sounds, and the commands that follow it.
const std::vector<std::string>& confusableTexts();
// True when the text holds "hey" or "comput" (any case): a distractor that
// shares the phrase's sounds.
bool sharesPhraseSounds(const std::string& text);
const std::vector<std::string>& commandTexts();

}  // namespace enspot
