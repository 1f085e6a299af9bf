// Writes labelled frames of synthesised English speech for training the
// English acoustic model (tools/train_en_acoustic.py runs several of these
// side by side, one per shard).
//
//   make-en-corpus --seed N --set train|eval --first I --count N --items K
//                  --out FRAMES [--durations FILE] [--quiet]
//   make-en-corpus --outputs        (prints the network's output count)
//
// Streams first .. first + count - 1 of the seed: each is K utterances of
// random texts (the committed corpus lines and words of the system word list)
// in one random voice of the set (tools/en/voices.txt), at a random rate and
// pitch (training streams also with a random frequency warp of 0.88 .. 1.12,
// en_corpus.h), strung with pauses, at a random level (-45 .. -12 dBFS), with
// reverberation in 15 % of the streams and noise in 70 % of them (white, pink
// or babble of other streams of the shard, 0 .. 30 dB SNR). Each stream is
// drawn from its own seed, but babble comes from the shard's earlier streams,
// so a shard's output depends on where it starts.
//
// FRAMES: "KVRENF1" and a NUL, u32 features per frame, u64 frames, then the
// features (s16, frame by frame), the network output of each frame (u16), its
// class (u8) and its near-boundary flag (u8, centre within two frames of a
// phone boundary); all in the machine's byte order.
// FILE: per phone of the clean timings, u8 class and u16 milliseconds.
// Progress ("streams N") goes to standard error, and at the end "words N",
// the words spoken.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "acoustic/mfcc.h"
#include "en_corpus.h"
#include "en_phones.h"

using namespace entrain;
using kvrtest::tone::Random;

namespace {

constexpr double kWarp = 0.12;  // largest frequency warp of a training stream, either way

int usage() {
  std::fprintf(stderr,
               "usage: make-en-corpus --seed N --set train|eval --first I --count N --items K --out FRAMES"
               " [--durations FILE] [--quiet]\n");
  return 2;
}

bool writeAll(std::FILE* f, const void* p, std::size_t size, std::size_t n) {
  return n == 0 || std::fwrite(p, size, n, f) == n;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t seed = 1, first = 0, count = 0, items = 6;
  std::string set = "train";
  const char* out = nullptr;
  const char* durationsPath = nullptr;
  bool quiet = false;
  if (argc == 2 && !std::strcmp(argv[1], "--outputs")) {
    std::printf("%u\n", enOutputCount());
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    const bool more = i + 1 < argc;
    if (!std::strcmp(argv[i], "--seed") && more) {
      if (!parseCount(argv[++i], &seed)) return usage();
    } else if (!std::strcmp(argv[i], "--first") && more) {
      if (!parseCount(argv[++i], &first)) return usage();
    } else if (!std::strcmp(argv[i], "--count") && more) {
      if (!parseCount(argv[++i], &count)) return usage();
    } else if (!std::strcmp(argv[i], "--items") && more) {
      if (!parseCount(argv[++i], &items) || items == 0) return usage();
    } else if (!std::strcmp(argv[i], "--set") && more) {
      set = argv[++i];
    } else if (!std::strcmp(argv[i], "--out") && more) {
      out = argv[++i];
    } else if (!std::strcmp(argv[i], "--durations") && more) {
      durationsPath = argv[++i];
    } else if (!std::strcmp(argv[i], "--quiet")) {
      quiet = true;
    } else {
      return usage();
    }
  }
  if (!out || (set != "train" && set != "eval")) return usage();

  std::string why;
  VoiceList voices;
  if (!readVoiceList(voiceListPath(), &voices, &why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  const std::vector<std::string> pool = set == "train" ? voices.training() : voices.eval;
  const std::vector<std::string> lines = readLines(corpusPath());
  const std::vector<std::string> words = dictionaryWords();
  if (lines.empty() || words.empty()) {
    std::fprintf(stderr, "no corpus text (%s) or no word list (/usr/share/dict/american-english)\n",
                 corpusPath().c_str());
    return 1;
  }
  kvr::mfccdd_iconstant5* constants = makeFrontEnd();
  if (!constants || !startSynth(&why)) {
    std::fprintf(stderr, "%s\n", constants ? why.c_str() : "cannot make the front end");
    kvr::Mfcc_destroyConstants(constants);
    return 1;
  }

  Frames frames;
  std::uint64_t wordsSpoken = 0;
  std::vector<std::uint8_t> durations;
  std::vector<std::vector<std::int16_t>> babble;
  int rc = 0;
  for (std::uint32_t s = 0; s < count && rc == 0; ++s) {
    Random rng(kvrtest::tone::streamSeed(seed, first + s));
    const std::string& voice = pool[rng.below(static_cast<std::uint32_t>(pool.size()))];
    // Training streams warp the voice's frequencies, so that the model meets
    // more vocal tracts than the voices have.
    const double warp = set == "train" ? rng.uniform(1.0 - kWarp, 1.0 + kWarp) : 1.0;
    Utterance u;
    if (!randomStream(rng, voice, items, lines, words, &u, &why, warp)) {
      std::fprintf(stderr, "%s\n", why.c_str());
      rc = 1;
      break;
    }
    for (const PhoneSpan& p : u.phones) {
      const std::uint64_t ms = (p.end - p.start) * 1000 / kRate;
      durations.push_back(static_cast<std::uint8_t>(p.phone));
      const std::uint16_t v = static_cast<std::uint16_t>(ms > 65535 ? 65535 : ms);
      durations.push_back(static_cast<std::uint8_t>(v & 0xFF));
      durations.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    wordsSpoken += u.words;
    std::vector<std::int16_t> clean = u.samples;
    Condition c;
    c.levelDb = rng.uniform(-45.0, -12.0);
    c.reverb = rng.uniform() < 0.15;
    c.reverberance = rng.uniform(20.0, 80.0);
    c.roomScale = rng.uniform(20.0, 100.0);
    const double pick = rng.uniform();
    c.noise = pick < 0.3 ? Noise::kNone : pick < 0.5 ? Noise::kWhite : pick < 0.75 ? Noise::kPink : Noise::kBabble;
    c.snrDb = rng.uniform(0.0, 30.0);
    if (!applyCondition(u, c, babble, rng.next(), &why)) {
      std::fprintf(stderr, "%s\n", why.c_str());
      rc = 1;
      break;
    }
    addFrames(frames, constants, u, 2);
    if (babble.size() < 16) babble.push_back(std::move(clean));
    else babble[rng.below(16)] = std::move(clean);
    if (!quiet) std::fprintf(stderr, "streams %u\n", s + 1);
  }
  kvr::Mfcc_destroyConstants(constants);
  if (rc != 0) return rc;
  if (!quiet) std::fprintf(stderr, "words %llu\n", static_cast<unsigned long long>(wordsSpoken));

  std::FILE* f = std::fopen(out, "wb");
  const std::uint32_t dim = frames.dim;
  const std::uint64_t n = frames.count();
  bool ok = f && writeAll(f, "KVRENF1", 1, 8) && writeAll(f, &dim, sizeof dim, 1) && writeAll(f, &n, sizeof n, 1) &&
            writeAll(f, frames.features.data(), sizeof(std::int16_t), frames.features.size()) &&
            writeAll(f, frames.outputs.data(), sizeof(std::uint16_t), n) &&
            writeAll(f, frames.classes.data(), 1, n) && writeAll(f, frames.nearBoundary.data(), 1, n);
  if (f) ok = std::fclose(f) == 0 && ok;
  if (ok && durationsPath) {
    std::FILE* d = std::fopen(durationsPath, "wb");
    ok = d && writeAll(d, durations.data(), 1, durations.size());
    if (d) ok = std::fclose(d) == 0 && ok;
  }
  if (!ok) {
    std::fprintf(stderr, "cannot write %s\n", out);
    return 1;
  }
  return 0;
}
