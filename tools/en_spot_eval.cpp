/*
 * Builds synthetic speech streams for measuring how well a phrase spotter finds one phrase among
 * other speech, and scores the result. makeStreams forks a process per stream; each child runs
 * makeStream and hands its Stream back through a file that readStream loads and checks.
 * withCondition then mixes noise into a copy of a clean stream, spotStream runs a model over the
 * samples, and scoreSpots compares the spots with the phrase spans. Spans are half-open sample
 * ranges from the start of the stream, while spots are in milliseconds, 16 samples each. Within a
 * Stream the lists speech, pieces, babbleSource and texts run in parallel, one entry per
 * utterance, and must stay so.
 */
#include "en_spot_eval.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "acoustic/highpass.h"
#include "acoustic/noise_mix.h"
#include "core/heap.h"
#include "en_corpus.h"
#include "en_phones.h"
#include "support/temp_dir.h"

namespace enspot {

using kvrtest::tone::Random;

// The SNR of the clean entry is never used, because withCondition returns before reading it when
// the noise is kNone.
const Condition kConditions[5] = {
    {"clean", "clean", Noise::kNone, 0.0},
    {"white 15 dB", "white15", Noise::kWhite, 15.0},
    {"white 5 dB", "white5", Noise::kWhite, 5.0},
    {"babble 15 dB", "babble15", Noise::kBabble, 15.0},
    {"babble 5 dB", "babble5", Noise::kBabble, 5.0},
};

namespace {

// Speech level of an utterance: RMS over its phones, dBFS, around -26 dB.
constexpr double kLevelDb = -26.0;
// The offset is drawn uniformly on both sides, so levels run from -30 to -22 dBFS.
constexpr double kLevelSpreadDb = 4.0;
// Pauses between utterances, and between the phrase and a command spoken
// right after it (ms).
constexpr double kMinPauseMs = 150.0, kMaxPauseMs = 900.0;
constexpr double kMinCommandPauseMs = 80.0, kMaxCommandPauseMs = 300.0;
constexpr double kStreamLeadMs = 500.0;
// Shares of the distractors: everyday sentences, runs of dictionary words,
// and texts that share the phrase's sounds; and of phrases followed by a command.
constexpr double kSentenceShare = 0.45, kWordRunShare = 0.30;
// Drawn once per phrase inserted, so the number of commands varies from stream to stream.
constexpr double kCommandAfterPhrase = 0.35;
// Noise tracks are scaled to this RMS before the gain (keeps the 16-bit
// noise far from its limits), and babble has this many talkers.
constexpr double kNoiseRms = 3000.0;
constexpr int kBabbleTalkers = 4;

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF, which a plain char above 127 can be.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A substring test, deliberately broad in effect: "they" contains "hey" and "commuter" contains
// neither, so the first counts as sharing sounds and the second does not. makeStream uses it to
// keep such texts out of the babble.
bool holdsPhraseSounds(const std::string& text) {
  const std::string t = lower(text);
  return t.find("hey") != std::string::npos || t.find("comput") != std::string::npos;
}

// The corpus lines that may serve as everyday sentences: none holds "hey"
// and "computer" together.
const std::vector<std::string>& sentences() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    for (const std::string& l : entrain::readLines(entrain::corpusPath())) {
      const std::string t = lower(l);
      // Both substrings must occur for a line to be dropped, so "they use computers" goes while
      // "they left" stays.
      if (t.find("hey") != std::string::npos && t.find("comput") != std::string::npos) continue;
      out.push_back(l);
    }
    return out;
  }();
  return lines;
}

const std::vector<std::string>& words() {
  static const std::vector<std::string> w = entrain::dictionaryWords();
  return w;
}

// One utterance on its way into a stream. The phrase flag decides whether its span is scored as a
// target or counted as distractor speech; babble marks it as material for other streams' noise.
// Commands leave both flags false.
struct Piece {
  entrain::Utterance u;
  bool phrase = false, babble = false;
  std::string label;
};

// The utterance at the level, with its speech span.
bool speak(Random& rng, const std::string& text, const std::string& voice, int wpm, int pitch, Piece* out,
           std::string* why) {
  if (!entrain::synthesise(text, voice, wpm, pitch, &out->u, why)) return false;
  out->label = voice + " " + std::to_string(wpm) + ": " + text;
  entrain::Condition c;
  // The level is drawn after synthesis, from the same generator as the text choices, so adding or
  // removing a draw here changes everything later in the stream for the same seed.
  c.levelDb = kLevelDb + rng.uniform(-kLevelSpreadDb, kLevelSpreadDb);
  return entrain::applyCondition(out->u, c, {}, 0, why);
}

// Runs from the first phone that is not a pause to the end of the last one, so pauses inside the
// utterance are included and those at its edges are not. With base 8000, a pause 0-800, speech
// 800-2400 and a pause 2400-3000 give 8800-10400. Without any speech phone the span is empty at
// base.
Span speechOf(const entrain::Utterance& u, std::uint64_t base) {
  Span s{base, base};
  bool any = false;
  for (const entrain::PhoneSpan& p : u.phones) {
    if (p.phone == entrain::enPauIndex()) continue;
    if (!any) s.start = base + p.start;
    s.end = base + p.end;
    any = true;
  }
  return s;
}

// Zero elements count as success without touching the file, since an empty vector's data() may be
// null.
bool writeAll(std::FILE* f, const void* p, std::size_t size, std::size_t n) {
  return n == 0 || std::fwrite(p, size, n, f) == n;
}
bool readAll(std::FILE* f, void* p, std::size_t size, std::size_t n) {
  return n == 0 || std::fread(p, size, n, f) == n;
}

// The format is a 64-bit element count followed by the raw bytes of the elements, so T must be
// trivially copyable and reader and writer must agree on its layout and byte order.
template <class T>
bool writeVector(std::FILE* f, const std::vector<T>& v) {
  const std::uint64_t n = v.size();
  return writeAll(f, &n, sizeof n, 1) && writeAll(f, v.data(), sizeof(T), v.size());
}
template <class T>
bool readVector(std::FILE* f, std::vector<T>* v) {
  std::uint64_t n = 0;
  // The count is bounded before the resize, so a damaged file fails here instead of asking for a
  // huge allocation. The limit is 2^34 bytes per vector, which is 2^33 elements for 16-bit
  // samples.
  if (!readAll(f, &n, sizeof n, 1) || n > (std::uint64_t{1} << 34) / sizeof(T)) return false;
  v->resize(static_cast<std::size_t>(n));
  return readAll(f, v->data(), sizeof(T), v->size());
}

// readStream refuses a file that does not begin with these eight bytes.
constexpr char kStreamMagic[8] = {'K', 'V', 'R', 'E', 'N', 'S', '2', 0};

// Mean power over the half-open range; an empty range gives 0 rather than a division by zero.
double meanSquare(const std::int16_t* x, std::uint64_t from, std::uint64_t to) {
  double e = 0.0;
  for (std::uint64_t k = from; k < to; ++k) e += static_cast<double>(x[k]) * x[k];
  return to > from ? e / static_cast<double>(to - from) : 0.0;
}

// Counts only the calling thread's processor time, so waiting and the work of other threads do not
// show in the figure spotStream reports.
double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

}  // namespace

bool sharesPhraseSounds(const std::string& text) { return holdsPhraseSounds(text); }

const std::vector<std::string>& confusableTexts() {
  static const std::vector<std::string> t = {
      "hey",        "computer",          "computers",        "a computer",          "the computer",
      "my computer", "hey there",        "hey there, computer", "heyday",           "hay",
      "they",       "okay",              "hey you",          "hey jude",            "hey Peter",
      "commuter",   "a commuter",        "compute",          "they compute",        "computed",
      "computing",  "they compute the total", "hey, come here", "pay the commuter", "play computer games",
      "the computer is on", "hey, how are you", "they commuted", "hey, put it there", "okay, computer",
      "his computer", "the computers are off", "hey, what time is it",
  };
  return t;
}

const std::vector<std::string>& commandTexts() {
  static const std::vector<std::string> t = {
      "what time is it", "turn the lights on", "call home", "play some music", "set an alarm for seven",
      "what is the weather like today", "stop", "open the door", "volume up", "next song",
  };
  return t;
}

SetShape heldOutSet(const std::vector<std::string>& voices) {
  SetShape shape;
  shape.seed = 31;
  shape.streams = 14;
  shape.phrasesPerStream = 15;
  shape.distractorSeconds = 540.0;
  shape.voices = voices;
  return shape;
}

// Only the seed differs from the held-out shape, so sizes and proportions change together when
// heldOutSet is edited.
SetShape trainingSet(const std::vector<std::string>& voices) {
  SetShape shape = heldOutSet(voices);
  shape.seed = 33;
  return shape;
}

bool makeStream(const SetShape& shape, std::uint32_t index, Stream* out, std::string* why) {
  if (shape.voices.empty()) {
    *why = "no voices";
    return false;
  }
  // Every choice in the stream comes from this one generator, seeded by the set's seed and the
  // stream's index. The order of the draws is therefore part of what defines a stream.
  Random rng(kvrtest::tone::streamSeed(shape.seed, index));
  const auto voice = [&] { return shape.voices[rng.below(static_cast<std::uint32_t>(shape.voices.size()))]; };
  const auto rate = [&] { return 120 + static_cast<int>(rng.below(101)); };
  const auto pitch = [&] { return 25 + static_cast<int>(rng.below(51)); };

  // The distractors first, until their speech lasts long enough.
  std::vector<Piece> distractors;
  // Counts speech spans only, without edge pauses, and the last distractor may carry the total
  // past the target.
  double seconds = 0.0;
  while (seconds < shape.distractorSeconds) {
    Piece p;
    // One draw picks the kind by cumulative share: below 0.45 a sentence, from there to 0.75 a run
    // of one to six dictionary words, and the remaining quarter a confusable text.
    const double kind = rng.uniform();
    std::string text;
    if (kind < kSentenceShare) {
      text = sentences()[rng.below(static_cast<std::uint32_t>(sentences().size()))];
    } else if (kind < kSentenceShare + kWordRunShare) {
      const std::uint32_t n = 1 + rng.below(6);
      for (std::uint32_t i = 0; i < n; ++i)
        text += (i ? " " : "") + words()[rng.below(static_cast<std::uint32_t>(words().size()))];
    } else {
      text = confusableTexts()[rng.below(static_cast<std::uint32_t>(confusableTexts().size()))];
    }
    // Speech that resembles the phrase must not become background noise, where it could trigger
    // spots that no span accounts for.
    p.babble = !holdsPhraseSounds(text);
    if (!speak(rng, text, voice(), rate(), pitch(), &p, why)) return false;
    const Span s = speechOf(p.u, 0);
    seconds += static_cast<double>(s.end - s.start) / kRate;
    distractors.push_back(std::move(p));
  }

  // The phrases go into distinct gaps between distractors (gap g comes
  // before distractor g), some followed by a command in the same voice.
  std::vector<std::uint32_t> gaps(distractors.size() + 1);
  for (std::uint32_t g = 0; g < gaps.size(); ++g) gaps[g] = g;
  // A Fisher-Yates shuffle. Keeping the first entries afterwards gives distinct gaps chosen at
  // random, and sorting them lets the merge below walk the gaps once in order.
  for (std::uint32_t g = static_cast<std::uint32_t>(gaps.size()) - 1; g > 0; --g) std::swap(gaps[g], gaps[rng.below(g + 1)]);
  // There is one gap more than there are distractors, so 3 distractors hold at most 4 phrases even
  // if the shape asks for 15.
  const std::uint32_t phrases = std::min<std::uint32_t>(shape.phrasesPerStream, static_cast<std::uint32_t>(gaps.size()));
  gaps.resize(phrases);
  std::sort(gaps.begin(), gaps.end());

  std::vector<Piece> pieces;
  std::vector<double> pauses;
  std::size_t next = 0;
  // Goes one step past the last distractor so that the final gap can receive a phrase too.
  for (std::uint32_t g = 0; g <= distractors.size(); ++g) {
    if (next < gaps.size() && gaps[next] == g) {
      ++next;
      const std::string v = voice();
      const int wpm = rate(), pp = pitch();
      Piece p;
      p.phrase = true;
      if (!speak(rng, kPhrase, v, wpm, pp, &p, why)) return false;
      // A pause is added only when something precedes the piece, which keeps pauses exactly one
      // shorter than pieces: pauses[i - 1] lies before piece i.
      if (!pieces.empty()) pauses.push_back(rng.uniform(kMinPauseMs, kMaxPauseMs));
      pieces.push_back(std::move(p));
      if (rng.uniform() < kCommandAfterPhrase) {
        Piece c;
        const std::string& text = commandTexts()[rng.below(static_cast<std::uint32_t>(commandTexts().size()))];
        if (!speak(rng, text, v, wpm, pp, &c, why)) return false;
        // Needs no check for an empty list, because the phrase has just been added.
        pauses.push_back(rng.uniform(kMinCommandPauseMs, kMaxCommandPauseMs));
        pieces.push_back(std::move(c));
      }
    }
    if (g < distractors.size()) {
      if (!pieces.empty()) pauses.push_back(rng.uniform(kMinPauseMs, kMaxPauseMs));
      pieces.push_back(std::move(distractors[g]));
    }
  }

  // The stream, with every utterance's speech and the pieces between the
  // pauses' midpoints.
  std::vector<entrain::Utterance> parts;
  parts.reserve(pieces.size());
  // Only the utterance is moved out; the label and flags stay in pieces and are read again below
  // by the same index.
  for (Piece& p : pieces) parts.push_back(std::move(p.u));
  std::vector<std::uint64_t> offsets;
  {
    // joinUtterances lays the parts out at these offsets.
    std::uint64_t at = static_cast<std::uint64_t>(kStreamLeadMs * kRate / 1000.0);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // Each pause is cut down to whole samples separately. This must match the rounding in
      // joinUtterances, or the spans drift away from the audio by more with every part.
      if (i) at += static_cast<std::uint64_t>(pauses[i - 1] * kRate / 1000.0);
      offsets.push_back(at);
      at += parts[i].samples.size();
    }
  }
  entrain::Utterance joined = entrain::joinUtterances(parts, pauses, kStreamLeadMs);
  *out = Stream{};
  out->samples = std::move(joined.samples);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The parts' phone times start at zero for each part, so the offset turns them into stream
    // positions.
    const Span s = speechOf(parts[i], offsets[i]);
    out->speech.push_back(s);
    out->babbleSource.push_back(pieces[i].babble ? 1 : 0);
    out->texts.push_back(pieces[i].label);
    if (pieces[i].phrase)
      out->phrases.push_back(s);
    else
      out->distractorSamples += s.end - s.start;
  }
  // Pieces tile the whole stream without gaps or overlap, the first from 0 and the last to the
  // end. If one utterance's speech ends at 24000 and the next starts at 32000, both pieces meet at
  // 28000. withCondition relies on this to give each sample exactly one gain.
  for (std::size_t i = 0; i < out->speech.size(); ++i) {
    const std::uint64_t a = i ? (out->speech[i - 1].end + out->speech[i].start) / 2 : 0;
    const std::uint64_t b =
        i + 1 < out->speech.size() ? (out->speech[i].end + out->speech[i + 1].start) / 2 : out->samples.size();
    out->pieces.push_back({a, b});
  }
  return true;
}

bool writeStream(const std::string& path, const Stream& s) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = writeAll(f, kStreamMagic, 1, sizeof kStreamMagic) && writeVector(f, s.samples) &&
            writeVector(f, s.phrases) && writeVector(f, s.speech) && writeVector(f, s.pieces) &&
            writeVector(f, s.babbleSource) && writeAll(f, &s.distractorSamples, sizeof s.distractorSamples, 1);
  // The number of texts is not stored; readStream takes it from the speech list, so there must be
  // one text per speech span.
  for (const std::string& t : s.texts) ok = ok && writeVector(f, std::vector<char>(t.begin(), t.end()));
  // The close comes first in the expression so that it happens even after a failed write, and its
  // result counts because buffered data may only reach the disk then.
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

// On failure *s may be partly filled, so callers must not use it unless the result is true.
bool readStream(const std::string& path, Stream* s) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char magic[sizeof kStreamMagic] = {};
  bool ok = readAll(f, magic, 1, sizeof magic) && std::memcmp(magic, kStreamMagic, sizeof magic) == 0 &&
            readVector(f, &s->samples) && readVector(f, &s->phrases) && readVector(f, &s->speech) &&
            readVector(f, &s->pieces) && readVector(f, &s->babbleSource) &&
            readAll(f, &s->distractorSamples, sizeof s->distractorSamples, 1);
  s->texts.clear();
  for (std::size_t i = 0; ok && i < s->speech.size(); ++i) {
    std::vector<char> t;
    ok = readVector(f, &t);
    s->texts.emplace_back(t.begin(), t.end());
  }
  // Later code indexes these lists together and uses spans directly as sample positions, so
  // unequal lengths, reversed spans or spans past the end are rejected here.
  ok = ok && s->speech.size() == s->pieces.size() && s->speech.size() == s->babbleSource.size();
  for (const std::vector<Span>* v : {&s->phrases, &s->speech, &s->pieces})
    for (const Span& x : *v) ok = ok && x.start <= x.end && x.end <= s->samples.size();
  std::fclose(f);
  return ok;
}

bool makeStreams(const SetShape& shape, std::uint32_t jobs, std::vector<Stream>* out, std::string* why,
                 const std::function<void(std::uint32_t, std::uint32_t)>& progress) {
  kvrtest::TempDir dir;
  // Keeps at least one job, so jobs = 0 still makes progress, and no more than there are streams.
  jobs = std::max<std::uint32_t>(1, std::min(jobs, shape.streams));
  const auto streamFile = [&](std::uint32_t i) { return dir.file("stream-" + std::to_string(i)); };
  // Empties the stdio buffers before forking, so that no child starts with a copy of the parent's
  // pending output.
  std::fflush(nullptr);
  // One child process per stream, at most `jobs` at a time: espeak-ng keeps
  // state from one synthesis to the next, so a stream made after others in
  // the same process would not be the same stream.
  std::vector<pid_t> running;
  std::uint32_t started = 0, done = 0;
  bool ok = true;
  while (done < shape.streams) {
    while (ok && started < shape.streams && running.size() < jobs) {
      const std::uint32_t i = started;
      const pid_t pid = fork();
      if (pid < 0) {
        *why = "cannot start a synthesis process";
        ok = false;
        break;
      }
      if (pid == 0) {
        // The stream under a scratch name, renamed when complete; the reason
        // of a failure goes to a file.
        Stream s;
        std::string reason;
        // The rename puts the final name on a file only once it has been written and closed, so a
        // stream cut short is never found under that name.
        if (!makeStream(shape, i, &s, &reason) || !writeStream(streamFile(i) + ".part", s) ||
            std::rename((streamFile(i) + ".part").c_str(), streamFile(i).c_str()) != 0) {
          if (std::FILE* f = std::fopen(dir.file("failed-" + std::to_string(i)).c_str(), "wb")) {
            std::fputs(reason.empty() ? "cannot write a stream file" : reason.c_str(), f);
            std::fclose(f);
          }
          // The child must not return from this function: it would run on as a second copy of the
          // caller and destroy its copy of dir on the way. _exit also skips the exit handlers
          // inherited from the parent.
          _exit(1);
        }
        _exit(0);
      }
      running.push_back(pid);
      ++started;
    }
    // After a failure no new children start, but those already running are still waited for; the
    // loop then ends here, with done below the total.
    if (running.empty()) break;
    int status = 0;
    const pid_t r = waitpid(-1, &status, 0);
    const auto at = std::find(running.begin(), running.end(), r);
    if (at == running.end()) continue;
    running.erase(at);
    // A child killed by a signal fails the set just as a nonzero exit code does.
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    ++done;
    if (progress) progress(done, shape.streams);
  }
  if (!ok) {
    if (why->empty()) *why = "a synthesis process failed";
    // Adds the reason of the lowest-numbered stream that left one and ignores the rest, giving for
    // example "a synthesis process failed: no voices".
    for (std::uint32_t i = 0; i < shape.streams; ++i)
      if (std::FILE* f = std::fopen(dir.file("failed-" + std::to_string(i)).c_str(), "rb")) {
        char text[512] = {};
        const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
        std::fclose(f);
        *why += ": " + std::string(text, n);
        break;
      }
    return false;
  }
  out->assign(shape.streams, Stream{});
  for (std::uint32_t i = 0; i < shape.streams; ++i)
    if (!readStream(streamFile(i), &(*out)[i])) {
      *why = "cannot read back stream " + std::to_string(i);
      return false;
    }
  return true;
}

// Returns a copy of the clean stream with noise added; the spans and texts carry over unchanged
// because no sample moves. Equal seeds and sources give the same noise track, whatever the SNR.
Stream withCondition(const Stream& clean, const Condition& c, const std::vector<const Stream*>& babble,
                     std::uint32_t seed) {
  Stream s = clean;
  if (c.noise == Noise::kNone || s.samples.empty()) return s;
  const std::uint64_t n = s.samples.size();
  Random rng(seed);

  // The noise track.
  std::vector<double> track(n, 0.0);
  std::vector<Span> sources;
  std::vector<const Stream*> owners;
  for (const Stream* b : babble)
    for (std::size_t i = 0; i < b->speech.size(); ++i)
      if (b->babbleSource[i] && b->speech[i].end > b->speech[i].start) {
        sources.push_back(b->speech[i]);
        owners.push_back(b);
      }
  // Babble without any usable source falls back to white noise.
  if (c.noise == Noise::kWhite || sources.empty()) {
    for (double& x : track) x = rng.gaussian();
  } else {
    // Each talker: babble-source utterances back to back at one level.
    for (int t = 0; t < kBabbleTalkers; ++t) {
      std::uint64_t at = 0;
      while (at < n) {
        const std::uint32_t k = rng.below(static_cast<std::uint32_t>(sources.size()));
        const std::int16_t* x = owners[k]->samples.data();
        const Span& sp = sources[k];
        // Dividing by the RMS brings loud and quiet utterances to about the same level, so no
        // talker dominates; the added 1 keeps digital silence from dividing by zero.
        const double rms = std::sqrt(meanSquare(x, sp.start, sp.end)) + 1.0;
        for (std::uint64_t i = sp.start; i < sp.end && at < n; ++i, ++at) track[at] += x[i] / rms;
      }
    }
  }
  double e = 0.0;
  for (double x : track) e += x * x;
  // Brings the whole track to the common RMS. The clamp below then matters only for peaks beyond
  // about 10.9 times that RMS.
  const double scale = e > 0.0 ? kNoiseRms / std::sqrt(e / static_cast<double>(n)) : 0.0;
  std::vector<std::int16_t> noise(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const double v = std::round(track[i] * scale);
    noise[i] = static_cast<std::int16_t>(std::clamp(v, -32767.0, 32767.0));
  }

  // Per piece the gain that gives its speech the SNR.
  const auto count = static_cast<std::uint32_t>(n);
  // Powers are measured on high-passed copies, while the mix itself uses the unfiltered samples.
  // Both buffers belong to this function and are released at the end.
  std::int16_t* hs = kvr::highPassFilter(clean.samples.data(), count, kRate);
  std::int16_t* hn = kvr::highPassFilter(noise.data(), count, kRate);
  const double target = std::pow(10.0, c.snrDb / 10.0);
  for (std::size_t u = 0; u < s.pieces.size(); ++u) {
    const Span& p = s.pieces[u];
    const Span& sp = s.speech[u];
    // A piece without speech has no level to aim at and keeps its clean samples.
    if (sp.end <= sp.start) continue;
    const double ps = meanSquare(hs, sp.start, sp.end);
    const std::uint64_t outside = (sp.start - p.start) + (p.end - sp.end);
    // Power of the clean piece before and after the speech, weighted by length: the background
    // already present.
    const double pn = outside ? (meanSquare(hs, p.start, sp.start) * static_cast<double>(sp.start - p.start) +
                                 meanSquare(hs, sp.end, p.end) * static_cast<double>(p.end - sp.end)) /
                                    static_cast<double>(outside)
                              : 1e-10;
    const double pnn = meanSquare(hn, sp.start, sp.end);
    // Solves (ps - pn) / (pn + g2 * pnn) = target, counting the existing background as noise. With
    // ps = 1010, pn = 10, target 10 (10 dB) and pnn = 360, the total noise may be 100, so 90 is
    // added and g2 = 0.25, a gain of 0.5. A negative result means the background already exceeds
    // the allowance, and no noise is added.
    const double g2 = pnn > 0.0 ? ((ps - pn) / target - pn) / pnn : 0.0;
    const double g = g2 > 0.0 ? std::sqrt(g2) : 0.0;
    double peak = 0.0;
    for (std::uint64_t k = p.start; k < p.end; ++k)
      peak = std::max(peak, std::fabs(std::trunc(clean.samples[k] + g * noise[k] + 0.5)));
    // Scales speech and noise down together when the sum would leave the 16-bit range, which keeps
    // their ratio. A peak of 40000 gives a factor of about 0.82 for the whole piece, instead of
    // clipping.
    const double down = peak > 32766.0 ? 32766.0 / peak : 1.0;
    for (std::uint64_t k = p.start; k < p.end; ++k)
      s.samples[k] = static_cast<std::int16_t>(std::trunc((clean.samples[k] + g * noise[k]) * down + 0.5));
  }
  kvr::DBFree(hs);
  kvr::DBFree(hn);
  return s;
}

// Noise for a stream comes from the other streams only, so it never hears its own utterances as
// babble; a set of one stream therefore gets white noise in the babble conditions. The seed
// depends only on the index, so the 15 dB and 5 dB versions share a noise track and differ in
// gain.
std::vector<Stream> setInCondition(const std::vector<Stream>& clean, const Condition& c) {
  std::vector<Stream> mixed(clean.size());
  for (std::size_t i = 0; i < clean.size(); ++i) {
    std::vector<const Stream*> others;
    for (std::size_t j = 0; j < clean.size(); ++j)
      if (j != i) others.push_back(&clean[j]);
    mixed[i] = withCondition(clean[i], c, others, static_cast<std::uint32_t>(1000 + i));
  }
  return mixed;
}

// The speech bounds are passed in milliseconds relative to the piece: speech starting 4000 samples
// into it becomes 250 ms. The returned buffer is not needed and is freed at once, and -1000 comes
// back if no measurement is written.
float measuredSnr(const Stream& s, std::size_t utterance) {
  const Span& p = s.pieces[utterance];
  const Span& sp = s.speech[utterance];
  float before = -1000.0f;
  std::int16_t* copy = kvr::measureSnrAndMixNoise(
      s.samples.data() + p.start, static_cast<std::uint32_t>(p.end - p.start), nullptr, 0, kRate, &before, nullptr,
      255.0f, static_cast<float>(sp.start - p.start) / 16.0f, static_cast<float>(sp.end - p.start) / 16.0f);
  kvr::DBFree(copy);
  return before;
}

bool spotStream(const std::string& model, const std::string& search, float paramAOffset,
                const std::vector<std::int16_t>& samples, std::size_t piece, std::vector<Spot>* spots,
                double* cpuSeconds, std::string* why) {
  // Started before the model is opened, so the reported time includes loading the model and search
  // as well as spotting.
  const double t0 = threadCpuSeconds();
  kvrtest::tone::ToneRun run;
  if (!run.openModel(model)) {
    *why = run.error();
    return false;
  }
  kvrSearch_t* s = kvrSearchCreateFromFile(run.session(), run.recog(), search.c_str(), 0);
  if (!s) {
    *why = std::string("cannot load ") + search + ": " + kvrGetLastError(run.session());
    return false;
  }
  // An offset of exactly 0 skips the call and leaves the search's own setting in place.
  if (paramAOffset != 0.0f && !kvrPhrasespotConfigSet(run.session(), run.recog(), s, PS_PARAM_A, paramAOffset)) {
    *why = kvrGetLastError(run.session());
    kvrSearchDestroy(s);
    return false;
  }
  if (!run.bind(s) || !run.spot(samples, piece, spots)) {
    *why = run.error();
    return false;
  }
  // Written only on success, and a null pointer means the caller does not want the time.
  if (cpuSeconds) *cpuSeconds = threadCpuSeconds() - t0;
  return true;
}

// Adds counts and hours rather than rates, so rates worked out from a total weigh each stream by
// its size.
Score& Score::operator+=(const Score& o) {
  phrases += o.phrases;
  found += o.found;
  falseSpots += o.falseSpots;
  hours += o.hours;
  return *this;
}

// A spot is a hit when its midpoint lies within a phrase not yet found, widened by the tolerance.
// For a phrase at samples 16000-32000 (1000-2000 ms) and 200 ms tolerance, a spot at 1900-2300 ms
// has its midpoint at 2100 and counts. falseOut, if given, receives the indexes of the false
// spots.
Score scoreSpots(const std::vector<Span>& phrases, std::uint64_t samples, const std::vector<Spot>& spots,
                 double toleranceMs, std::vector<std::size_t>* falseOut) {
  Score sc;
  sc.phrases = phrases.size();
  std::vector<bool> found(phrases.size(), false);
  std::uint64_t phraseSamples = 0;
  for (const Span& p : phrases) phraseSamples += p.end - p.start;
  for (std::size_t i = 0; i < spots.size(); ++i) {
    const double mid = 0.5 * static_cast<double>(spots[i].startMs + spots[i].endMs);
    bool hit = false;
    for (std::size_t k = 0; k < phrases.size() && !hit; ++k) {
      // A phrase can be found only once, so a second spot on it counts as false unless another
      // phrase still unfound is in reach.
      if (found[k]) continue;
      const double a = static_cast<double>(phrases[k].start) / 16.0 - toleranceMs;
      const double b = static_cast<double>(phrases[k].end) / 16.0 + toleranceMs;
      if (mid >= a && mid <= b) hit = found[k] = true;
    }
    if (hit) {
      ++sc.found;
    } else {
      ++sc.falseSpots;
      if (falseOut) falseOut->push_back(i);
    }
  }
  // Hours cover the stream without its phrases, the time in which only false spots are possible.
  // The min keeps the unsigned subtraction from wrapping when the phrases add up to more than the
  // stream.
  sc.hours = static_cast<double>(samples - std::min(samples, phraseSamples)) / kRate / 3600.0;
  return sc;
}

}  // namespace enspot
