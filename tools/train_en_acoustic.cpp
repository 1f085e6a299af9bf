// Trains the English acoustic model on synthesised speech and writes it as an
// acoustic-model file (models/en/acoustic.raw).
//
//   train-en-acoustic [--quick] [--seed N] [--jobs N] [--hidden N] [--streams N]
//                     [--epochs N] --out PATH
//
// Steps:
//  1. make-en-corpus (beside this program) runs in --jobs processes side by
//     side, one shard each (espeak-ng keeps global state, so one synthesis per
//     process), and writes the labelled frames of training streams (the
//     training voices of tools/en/voices.txt) and of held-out streams (its
//     eval voices), every shard drawn from the seed; training streams with
//     a random frequency warp (en_corpus.h). Labels: each phone's frames
//     split into equal thirds (first, middle, last part) from espeak-ng's
//     phoneme timings; no forced realignment.
//  2. The network is trained in floating point (en_train.h) in --jobs threads.
//  3. The per-class 5th and 95th percentiles of the phone durations become
//     the phones' minimum and maximum durations; the names object, the front
//     end and the network quantised into the 8-bit record (the tone tool's
//     quantisation) are written with the model values below, and the file is
//     read back by kvrRecogCreateFromFile.
//  4. The 8-bit network's frame classification on the held-out streams is
//     printed: a class is the phone without stress, its parts counting as one,
//     the arg-max over all outputs; ".pau" frames and frames within two frames
//     of a phone boundary are not scored.
//
// The committed models/en/acoustic.raw is the full run with seed 1 and 9 jobs:
//   build/tools/train-en-acoustic --out models/en/acoustic.raw
// (about 28 minutes on a shared x86-64 machine: two minutes of synthesis,
// then 70 to 110 s per epoch).
// --quick trains a small network on a few streams in a few seconds, for CI to
// prove the tool works (two jobs whatever --jobs says). The same seed and jobs
// give the same file, byte for byte, on the same machine and build. Progress
// (streams synthesised, epochs, loss, time left) goes to standard output.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "acoustic/mfcc.h"
#include "acoustic/names.h"
#include "acoustic/nnet.h"
#include "en_corpus.h"
#include "en_phones.h"
#include "en_train.h"
#include "support/temp_dir.h"
#include "kvr.h"
#include "tone_model_file.h"
#include "tone_net.h"

using namespace entrain;

namespace {

// Model values of the first raw record (network scores are natural logs x
// 1024; the penalties are in those units).
//
// Word penalty 0: the word list and the demo grammars choose among whole
// phrases, whose scores already differ by their fit; a penalty per word would
// only favour short phrases.
//
// Early-leave factor 0.01: leaving a state before its minimum duration costs
// ln 0.01 per missing frame, what a frame the network gives 1 % costs, so a
// path cannot skip through a phone yet a phone a frame or two short (fast
// speech) is still found. Overstay factor 0.05 (about -3 per frame past the
// maximum, the 95th percentile): long pauses and drawn-out vowels stay
// possible but a phone cannot swallow its neighbours.
//
// Garbage -1536 (ln p = -1.5, p = 0.22): the per-frame reference of phrase
// spotting with explicit parameters. A path gains against garbage on a frame
// whose phone part the network gives more than 0.22 and loses on the others,
// so a phrase that was spoken (about two frames in three classified right in
// clean held-out speech) gains over its length, while a phrase of other
// phones, whose outputs sit near 0, loses on most frames. Searches with
// automatic parameters take their reference from the operating-point table
// instead.
//
// Any -2048 and nota -2048 (p = 0.135): the per-frame scores of "*any" and
// "*nota", below the garbage reference, so that a phrase that fits beats the
// "*nota" alternative of the time grammar and the names list, while speech
// that fits no phrase (many frames near 0 on every path) goes to "*nota".
constexpr float kModelValues[7] = {
    0.0f,      // word penalty of general searches
    0.01f,     // early-leave factor
    0.05f,     // default overstay factor
    -1536.0f,  // garbage base penalty
    -2048.0f,  // any base penalty
    -2048.0f,  // nota base penalty
    0.0f,      // adaptation phrases
};

int usage() {
  std::fprintf(stderr,
               "usage: train-en-acoustic [--quick] [--seed N] [--jobs N] [--hidden N] [--streams N] [--epochs N]"
               " --out PATH\n");
  return 2;
}

struct Settings {
  std::uint32_t trainStreams, heldStreams, items, hidden, epochs, jobs;
};
// Twice the streams of the first models: with the children's and the higher
// voices the training voices doubled, and each voice needs its share.
constexpr Settings kFull{9600, 160, 6, 384, 20, 9};
constexpr Settings kQuick{12, 4, 3, 12, 2, 2};
// Stream indices of the held-out set, far above the training ones.
constexpr std::uint32_t kHeldOutFirst = 10000000;

extern "C" char** environ;

// Runs make-en-corpus shards for streams [first, first + count); their frame
// and duration files come back in shard order. Progress lines of the shards
// (their standard error, in files) are summed every two seconds.
bool runShards(const std::string& tool, std::uint32_t seed, const char* set, std::uint32_t first, std::uint32_t count,
               std::uint32_t items, std::uint32_t jobs, const std::string& dir, std::vector<std::string>* frames,
               std::vector<std::string>* durations, std::uint64_t* words) {
  const std::uint32_t per = (count + jobs - 1) / jobs;
  std::vector<pid_t> pids;
  std::vector<std::string> logs;
  bool ok = true;
  for (std::uint32_t j = 0; j < jobs && ok; ++j) {
    const std::uint32_t a = first + j * per;
    if (a >= first + count) break;
    const std::uint32_t nStreams = std::min(per, first + count - a);
    const std::string base = dir + "/" + set + "-" + std::to_string(j);
    frames->push_back(base + ".frames");
    durations->push_back(base + ".durations");
    logs.push_back(base + ".log");
    const std::vector<std::string> args = {tool, "--seed", std::to_string(seed), "--set", set,
                                           "--first", std::to_string(a), "--count", std::to_string(nStreams),
                                           "--items", std::to_string(items), "--out", frames->back(),
                                           "--durations", durations->back()};
    std::vector<char*> argv;
    for (const std::string& s : args) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, logs.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    ok = posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    if (ok) pids.push_back(pid);
  }
  const auto started = std::chrono::steady_clock::now();
  std::size_t running = pids.size();
  std::vector<int> status(pids.size(), -1);
  while (running > 0) {
    for (int tick = 0; tick < 20 && running > 0; ++tick) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      for (std::size_t k = 0; k < pids.size(); ++k) {
        int st = 0;
        if (status[k] == -1 && waitpid(pids[k], &st, WNOHANG) == pids[k]) {
          status[k] = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
          --running;
        }
      }
    }
    std::uint32_t done = 0;
    *words = 0;
    for (const std::string& log : logs) {
      std::FILE* f = std::fopen(log.c_str(), "r");
      char line[256];
      std::uint32_t last = 0;
      unsigned long long spoken = 0;
      while (f && std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "streams %u", &last) != 1) std::sscanf(line, "words %llu", &spoken);
      if (f) std::fclose(f);
      done += last;
      *words += spoken;
    }
    const double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("  %s: %u/%u streams synthesised, %.0f s, about %.0f s left\n", set, done, count, el,
                done ? el * (count - done) / done : 0.0);
    std::fflush(stdout);
  }
  for (std::size_t k = 0; k < pids.size(); ++k)
    if (status[k] != 0) {
      std::fprintf(stderr, "make-en-corpus shard %zu failed (%d); its log:\n", k, status[k]);
      if (std::FILE* f = std::fopen(logs[k].c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f))
          if (std::strncmp(line, "streams ", 8) != 0 && std::strncmp(line, "words ", 6) != 0) std::fputs(line, stderr);
        std::fclose(f);
      }
      ok = false;
    }
  return ok && !pids.empty();
}

bool readAllFrames(const std::vector<std::string>& paths, Frames* all);

bool readExact(std::FILE* f, void* p, std::size_t size, std::size_t n) { return n == 0 || std::fread(p, size, n, f) == n; }

bool readDurations(const char* path, std::vector<std::vector<std::uint16_t>>& perClass) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  std::uint8_t rec[3];
  while (std::fread(rec, 1, 3, f) == 3)
    if (rec[0] < perClass.size()) perClass[rec[0]].push_back(static_cast<std::uint16_t>(rec[1] | rec[2] << 8));
  std::fclose(f);
  return true;
}

// Appends one make-en-corpus frame file.
bool readFrames(const char* path, Frames* fr) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  char magic[8] = {};
  std::uint32_t dim = 0;
  std::uint64_t n = 0;
  bool ok = readExact(f, magic, 1, 8) && std::memcmp(magic, "KVRENF1", 8) == 0 && readExact(f, &dim, 4, 1) &&
            readExact(f, &n, 8, 1) && dim == 39 && n < (1ull << 32);
  if (ok) {
    const std::size_t at = fr->count();
    fr->dim = dim;
    fr->features.resize((at + n) * dim);
    fr->outputs.resize(at + n);
    fr->classes.resize(at + n);
    fr->nearBoundary.resize(at + n);
    ok = readExact(f, &fr->features[at * dim], 2, n * dim) && readExact(f, &fr->outputs[at], 2, n) &&
         readExact(f, &fr->classes[at], 1, n) && readExact(f, &fr->nearBoundary[at], 1, n);
  }
  std::fclose(f);
  return ok;
}

bool readAllFrames(const std::vector<std::string>& paths, Frames* all) {
  for (const std::string& p : paths)
    if (!readFrames(p.c_str(), all)) {
      std::fprintf(stderr, "cannot read %s\n", p.c_str());
      return false;
    }
  return true;
}

std::uint16_t percentile(std::vector<std::uint16_t>& v, double q) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::uint32_t seed = 1, jobs = 0, hidden = 0, streams = 0, epochs = 0;
  const char* out = nullptr;
  for (int i = 1; i < argc; ++i) {
    const bool more = i + 1 < argc;
    if (!std::strcmp(argv[i], "--quick")) {
      quick = true;
    } else if (!std::strcmp(argv[i], "--seed") && more) {
      if (!parseCount(argv[++i], &seed)) return usage();
    } else if (!std::strcmp(argv[i], "--jobs") && more) {
      if (!parseCount(argv[++i], &jobs) || jobs == 0 || jobs > 64) return usage();
    } else if (!std::strcmp(argv[i], "--hidden") && more) {
      // One hidden unit more (the constant one) must fit the engine's 513.
      if (!parseCount(argv[++i], &hidden) || hidden == 0 || hidden > 512) return usage();
    } else if (!std::strcmp(argv[i], "--streams") && more) {
      if (!parseCount(argv[++i], &streams) || streams == 0) return usage();
    } else if (!std::strcmp(argv[i], "--epochs") && more) {
      if (!parseCount(argv[++i], &epochs) || epochs == 0) return usage();
    } else if (!std::strcmp(argv[i], "--out") && more) {
      out = argv[++i];
    } else {
      return usage();
    }
  }
  if (!out) return usage();
  Settings st = quick ? kQuick : kFull;
  if (jobs && !quick) st.jobs = jobs;
  if (hidden) st.hidden = hidden;
  if (streams) st.trainStreams = streams;
  if (epochs) st.epochs = epochs;

  char self[4096] = {};
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string tool = len > 0 ? std::string(self, static_cast<std::size_t>(len)) : std::string(argv[0]);
  tool = tool.substr(0, tool.rfind('/') + 1) + "make-en-corpus";

  const auto began = std::chrono::steady_clock::now();
  kvrtest::TempDir dir;
  std::vector<std::string> trainFrames, trainDurations, heldFrames, heldDurations;
  std::uint64_t trainWords = 0, heldWords = 0;
  std::printf("seed %u: %u training streams of %u utterances, %u jobs\n", seed, st.trainStreams, st.items, st.jobs);
  if (!runShards(tool, seed, "train", 0, st.trainStreams, st.items, st.jobs, dir.path(), &trainFrames,
                 &trainDurations, &trainWords) ||
      !runShards(tool, seed, "eval", kHeldOutFirst, st.heldStreams, st.items, st.jobs, dir.path(), &heldFrames,
                 &heldDurations, &heldWords))
    return 1;
  Frames train, held;
  if (!readAllFrames(trainFrames, &train) || !readAllFrames(heldFrames, &held)) return 1;
  std::printf("%zu training frames (%.2f h of audio, %llu words spoken), %zu held-out frames (%llu words), %u outputs,"
              " %u hidden units\n",
              train.count(), static_cast<double>(train.count()) / 360000.0, static_cast<unsigned long long>(trainWords),
              held.count(), static_cast<unsigned long long>(heldWords), enOutputCount(), st.hidden);

  NetOptions options;
  options.hidden = st.hidden;
  options.epochs = st.epochs;
  options.threads = st.jobs;
  options.seed = seed;
  const tonetrain::FloatNet fnet = trainEnNet(train, enOutputCount(), options);
  const double trainedAt = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  std::vector<std::vector<std::uint16_t>> perClass(kEnPhoneCount);
  for (const std::string& d : trainDurations)
    if (!readDurations(d.c_str(), perClass)) {
      std::fprintf(stderr, "cannot read %s\n", d.c_str());
      return 1;
    }
  std::vector<PhoneDurations> durations(kEnPhoneCount);
  std::printf("phone durations (ms): 5th, 50th, 95th percentile, count\n");
  for (std::uint32_t c = 0; c < kEnPhoneCount; ++c) {
    std::vector<std::uint16_t>& v = perClass[c];
    PhoneDurations& d = durations[c];
    if (v.empty()) {
      // Only a small corpus (the quick mode) lacks a phone: a broad span.
      std::printf("  %-5s no durations in the corpus: 30 .. 300\n", kEnPhones[c].name);
      d = {30, 300};
      continue;
    }
    d.minMs = std::max<std::uint16_t>(percentile(v, 0.05), 10);
    const std::uint16_t median = percentile(v, 0.5);
    d.maxMs = std::max<std::uint16_t>(percentile(v, 0.95), static_cast<std::uint16_t>(d.minMs + 10));
    std::printf("  %-5s %4u %4u %4u %7zu%s\n", kEnPhones[c].name, d.minMs, median, d.maxMs, v.size(),
                kEnPhones[c].parts == 3 && d.minMs < 30 ? "  (three parts, shorter than three frames)" : "");
  }

  kvrSession_t* session = kvrSessionCreate();
  kvr::mfccdd_iconstant5* constants = makeFrontEnd();
  kvr::nn_cnnC* net = tonetrain::quantiseNet(fnet);
  kvr::nn_descript3* names = makeEnNames(durations);
  int rc = 0;
  char reason[256] = "";
  if (!session || !constants || !net) {
    std::fprintf(stderr, "%s\n", net ? "cannot make the front end" : "a weight does not fit the 8-bit network");
    rc = 1;
  } else if (!kvr::Descript3_validate(names, reason, sizeof reason)) {
    std::fprintf(stderr, "names object refused: %s\n", reason);
    rc = 1;
  }
  if (rc == 0) {
    const Frames& fr = held;
    {
      kvr::nn_cnn* rt = kvr::Nnet_createRuntime(net);
      std::vector<std::int16_t> scores(net->dims[2]);
      std::size_t scored = 0, right = 0;
      for (std::size_t k = 0; k < fr.count(); ++k) {
        if (fr.classes[k] == enPauIndex() || fr.nearBoundary[k]) continue;
        kvr::Nnet_forward(rt, &fr.features[k * fr.dim], scores.data(), nullptr);
        const auto best = static_cast<std::uint32_t>(std::max_element(scores.begin(), scores.end()) - scores.begin());
        ++scored;
        right += enClassOfOutput(best) == fr.classes[k];
      }
      kvr::Nnet_destroyRuntime(rt);
      std::printf("8-bit network, held-out voices: %.2f %% of %zu speech frames\n",
                  scored ? 100.0 * right / scored : 0.0, scored);
    }
  }
  if (rc == 0) {
    tonetrain::ModelFileParts parts{};
    parts.names = names;
    parts.constants = constants;
    parts.net = net;
    std::memcpy(parts.values, kModelValues, sizeof parts.values);
    if (tonetrain::writeToneModel(session, out, parts) != 0) {
      std::fprintf(stderr, "%s\n", kvrGetLastError(session));
      rc = 1;
    } else if (kvrRecog_t* recog = kvrRecogCreateFromFile(session, out, 250, -1, 0)) {
      kvrRecogDestroy(recog);
      std::printf("wrote %s: %u x %u x %u network; trained in %.0f s, %.0f s in all\n", out, net->dims[0],
                  net->dims[1], net->dims[2], trainedAt,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    } else {
      std::fprintf(stderr, "%s does not load: %s\n", out, kvrGetLastError(session));
      rc = 1;
    }
  }
  kvr::Descript3_destroy(names);
  kvr::Nnet_destroyConstants(net);
  kvr::Mfcc_destroyConstants(constants);
  kvrSessionDestroy(session);
  return rc;
}
