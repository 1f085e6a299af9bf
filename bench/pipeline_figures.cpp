// Whole-pipeline figures through the public calls: a recogniser and a
// phrase-spotting search made from files, bound in init mode 4, fed ten
// minutes of synthesised audio in 30 ms buffers in pipe mode 2 (the search on
// every frame, as barge-in spotting runs), every spot read back with
// kvrRecogResult. The set-ups:
//   Pipeline/tone               the tone model (models/tone/acoustic.raw) with
//                               its "abc" spotting search (spot-abc.raw)
//   Pipeline/net:256x1000/phrases:N   a 40 x 256 x 1000 network (tests/support/
//                               model_builder.h) with a spotting search of N
//                               phrases (bench/speech_shapes.h), N = 1, 20,
//                               100 and 500
// The audio is the tone task's synthesis (tests/support/tone_task.h): tones,
// phrases, distractors, silence and noise, in 10 s streams made as they are
// piped, so the program holds no more than one of them.
//
// Figures, one "name value unit" line each:
//   audio-s/cpu-s      real-time factor: audio seconds per CPU second of the
//                      calling thread (CLOCK_THREAD_CPUTIME_ID) spent in the
//                      pipe and result calls
//   heap-peak-bytes    the most the engine's heap held at once, from creating
//                      the recogniser to the end (bytes as the system
//                      allocator holds them: block headers and rounding included)
//   model-bytes        what the model file's objects take on the heap when
//                      read alone (kvrObjRead), counted the same way
//   heap-beside-model-bytes  heap-peak-bytes less model-bytes: search,
//                      decoder, history, front end and buffers
//   rss-peak-KiB       the process's peak resident memory over the ten
//                      minutes (getrusage ru_maxrss): program, libraries, one
//                      audio stream being made and the engine
//   heap-calls/frame   engine heap calls (allocations, reallocations and
//                      frees) per frame over the ten minutes, after a first
//                      stream of warm-up: spots allocate their results
//   heap-calls/unspotted-frame  the same over the pipe calls that reported
//                      no spot: it should be 0
//   heap-calls/quiet-frame  the same over 30 s of background noise piped
//                      afterwards, leaving out its first 2 s (where a decision
//                      may still be pending): it should be 0
//   spots              phrases spotted in the ten minutes
// Each set-up runs in a process of its own (the program runs itself again),
// so that the peak resident memory is that set-up's alone.
//
//   pipeline_figures [REGEX]    the set-ups whose names match (all by default)
//   pipeline_figures --wave FILE [REGEX]
//                      the network set-ups on the samples of a 16 kHz WAVE
//                      file instead (the speech comparison of scripts/bench):
//                      "Speech/net:256x1000/phrases:N V cpu-s/audio-s" lines,
//                      CPU seconds of the pipe calls per audio second
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "acoustic/names.h"
#include "kvr.h"
#include "platform/platform.h"
#include "speech_shapes.h"
#include "support/model_builder.h"
#include "support/names_builder.h"
#include "support/temp_dir.h"
#include "support/tone_task.h"

namespace {

constexpr std::uint32_t kRate = 16000;         // Hz, both models
constexpr std::uint32_t kChunk = 480;          // samples per pipe call: 30 ms
constexpr std::uint32_t kFrameShift = 160;     // samples per frame: 10 ms
constexpr double kStreamSeconds = 10.0;
constexpr std::uint32_t kWarmupStreams = 1;
constexpr std::uint32_t kMeasuredStreams = 60;  // ten minutes
constexpr std::uint32_t kAudioSeed = 25;
constexpr std::uint32_t kQuietSeconds = 30, kQuietSettleSeconds = 2;
constexpr std::uint8_t kInitMode = 4;           // full alignments, no kept audio
constexpr std::uint8_t kSearchMode = 2;         // the search alone on every frame
constexpr std::uint16_t kResultReady = 3;
constexpr std::uint16_t kBigNetModels = 1000;
constexpr std::uint32_t kPhraseCounts[] = {1, 20, 100, 500};

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

std::uint64_t heapCalls() {
  const kvr::AllocStats s = kvr::plat_allocStats();
  return s.mallocs + s.reallocs + s.frees;
}

int fail(kvrSession_t* session, const char* what) {
  std::fprintf(stderr, "pipeline_figures: %s: %s\n", what, session ? kvrGetLastError(session) : "no session");
  return 1;
}

// Heap bytes the objects of the model file take when read alone.
std::int64_t modelBytes(kvrSession_t* session, const char* modelPath) {
  const std::int64_t before = kvr::plat_allocStats().liveBytes;
  kvrObjList_t* list = kvrObjRead(session, modelPath);
  const std::int64_t bytes = kvr::plat_allocStats().liveBytes - before;
  kvrObjListDestroy(session, list);
  return list ? bytes : 0;
}

struct Bound {
  kvrSession_t* session = nullptr;
  kvrRecog_t* recog = nullptr;
  kvrSearch_t* search = nullptr;
  ~Bound() {
    kvrRecogDestroy(recog);
    kvrSearchDestroy(search);
    kvrSessionDestroy(session);
  }
};

bool bind(Bound& b, const char* modelPath, const char* searchPath) {
  b.recog = kvrRecogCreateFromFile(b.session, modelPath, kChunk, 65535, 0);
  if (!b.recog) return fail(b.session, "cannot create the recogniser") == 0;
  b.search = kvrSearchCreateFromFile(b.session, b.recog, searchPath, 0);
  if (!b.search) return fail(b.session, "cannot load the search") == 0;
  if (!kvrRecogInit(b.session, b.recog, b.search, kInitMode)) return fail(b.session, "cannot bind the search") == 0;
  return true;
}

// Pipe calls over one set of samples, reading every spot; CPU time, samples
// and heap calls are counted from sample `countFrom` on.
struct Piper {
  Bound& b;
  double cpu = 0.0;
  std::uint64_t samples = 0, calls = 0, spots = 0;
  std::uint64_t unspottedSamples = 0, unspottedCalls = 0;

  bool pipe(const std::int16_t* audio, std::size_t count, std::size_t countFrom) {
    for (std::size_t at = 0; at < count; at += kChunk) {
      const std::size_t n = std::min<std::size_t>(kChunk, count - at);
      std::uint16_t state = 0;
      const std::uint64_t before = heapCalls();
      const double t0 = threadCpuSeconds();
      if (!kvrRecogPipe(b.session, b.recog, n, audio + at, kSearchMode, &state)) return false;
      if (state == kResultReady) {
        float score = 0.0f;
        char* text = nullptr;
        char* times = nullptr;
        if (!kvrRecogResult(b.session, b.recog, &score, &text, &times, nullptr, nullptr, nullptr, nullptr, nullptr))
          return false;
      }
      const double t1 = threadCpuSeconds();
      if (at < countFrom) continue;
      cpu += t1 - t0;
      samples += n;
      const std::uint64_t made = heapCalls() - before;
      calls += made;
      if (state == kResultReady) {
        ++spots;
      } else {
        unspottedSamples += n;
        unspottedCalls += made;
      }
    }
    return true;
  }
  void restart() { cpu = 0.0, samples = calls = spots = unspottedSamples = unspottedCalls = 0; }
};

double perFrame(std::uint64_t calls, std::uint64_t samples) {
  return samples ? static_cast<double>(calls) * kFrameShift / static_cast<double>(samples) : 0.0;
}

// One set-up, measured in this process.
int measure(const char* name, const char* modelPath, const char* searchPath) {
  const std::int64_t baseline = kvr::plat_allocStats().liveBytes;
  Bound b;
  b.session = kvrSessionCreate();
  if (!b.session) return fail(nullptr, "cannot create a session");
  const std::int64_t model = modelBytes(b.session, modelPath);
  kvr::plat_resetAllocPeak();
  if (!bind(b, modelPath, searchPath)) return 1;

  Piper p{b};
  for (std::uint32_t i = 0; i < kWarmupStreams + kMeasuredStreams; ++i) {
    const kvrtest::tone::Stream stream = kvrtest::tone::makeStream(kAudioSeed, i, kStreamSeconds);
    if (!p.pipe(stream.samples.data(), stream.samples.size(), i < kWarmupStreams ? stream.samples.size() : 0))
      return fail(b.session, "cannot decode");
  }
  const double rtf = p.cpu > 0.0 ? static_cast<double>(p.samples) / kRate / p.cpu : 0.0;
  const double callsPerFrame = perFrame(p.calls, p.samples);
  const double unspottedPerFrame = perFrame(p.unspottedCalls, p.unspottedSamples);
  const std::uint64_t spotted = p.spots;
  rusage usage{};  // before the longer quiet stream is made
  getrusage(RUSAGE_SELF, &usage);

  const kvrtest::tone::Stream quiet = kvrtest::tone::renderScene(
      kvrtest::tone::emptyScene(kQuietSeconds * kRate, kvrtest::tone::Background::kPink, -45.0), kAudioSeed);
  p.restart();
  if (!p.pipe(quiet.samples.data(), quiet.samples.size(), std::size_t{kQuietSettleSeconds} * kRate))
    return fail(b.session, "cannot decode");
  const double quietCallsPerFrame = perFrame(p.calls, p.samples);

  std::uint16_t state = 0;
  if (!kvrRecogPipeFlush(b.session, b.recog, kSearchMode, &state)) return fail(b.session, "cannot end the input");
  const std::int64_t peak = kvr::plat_allocStats().peakBytes - baseline;

  std::printf("%s %.0f audio-s/cpu-s\n", name, rtf);
  std::printf("%s %" PRId64 " heap-peak-bytes\n", name, peak);
  std::printf("%s %" PRId64 " model-bytes\n", name, model);
  std::printf("%s %" PRId64 " heap-beside-model-bytes\n", name, peak - model);
  std::printf("%s %ld rss-peak-KiB\n", name, usage.ru_maxrss);
  std::printf("%s %.4g heap-calls/frame\n", name, callsPerFrame);
  std::printf("%s %.4g heap-calls/unspotted-frame\n", name, unspottedPerFrame);
  std::printf("%s %.4g heap-calls/quiet-frame\n", name, quietCallsPerFrame);
  std::printf("%s %" PRIu64 " spots\n", name, spotted);
  return 0;
}

// One set-up on the samples of a WAVE file: CPU seconds per audio second.
int measureWave(const char* name, const char* modelPath, const char* searchPath, const char* wavePath) {
  Bound b;
  b.session = kvrSessionCreate();
  if (!b.session) return fail(nullptr, "cannot create a session");
  std::int16_t* audio = nullptr;
  std::uint64_t count = 0;
  std::uint32_t rate = 0;
  if (!kvrWaveFromFile(b.session, wavePath, &audio, &count, &rate)) return fail(b.session, "cannot read the wave");
  if (rate != kRate) {
    kvrFree(audio);
    std::fprintf(stderr, "pipeline_figures: %s is not at %u Hz\n", wavePath, kRate);
    return 1;
  }
  if (!bind(b, modelPath, searchPath)) return kvrFree(audio), 1;
  Piper p{b};
  const bool ok = p.pipe(audio, count, 0);
  kvrFree(audio);
  if (!ok) return fail(b.session, "cannot decode");
  const double seconds = static_cast<double>(p.samples) / kRate;
  std::printf("%s %.5f cpu-s/audio-s\n", name, seconds > 0.0 ? p.cpu / seconds : 0.0);
  return 0;
}

// A names object over netModels base models: silence and 39 phones whose
// middle models are their second states' first context variants.
kvr::nn_descript3* bigNames() {
  kvrtest::NamesBuilder b;
  auto named = [](char kind, unsigned i) {
    std::string name(1, kind);
    name += std::to_string(i);
    return name;
  };
  for (std::uint16_t m = 0; m < kBigNetModels; ++m) b.base(named('m', m));
  b.standardExtras();
  b.phone(".pau", 1, 30, 500);
  for (std::uint16_t p = 1; p < kvrbench::kPhones; ++p)
    b.phone(named('p', p), static_cast<std::uint16_t>(p * kvrbench::kStatesPerPhone + 1), 20, 300);
  return b.build();
}

// The 40 x 256 x 1000 model and a spotting search of `phrases` phrases.
bool writeBigFiles(const std::string& modelPath, const std::string& searchPath, std::uint32_t phrases) {
  kvr::nn_descript3* names = bigNames();
  const std::uint32_t crc = kvr::Descript3_crc(names);
  kvrtest::ModelValues values;
  // The spotting reference, about the best output of a frame of this untrained
  // network: paths neither run away from it nor die at once.
  values.garbage = -100.0f;
  kvrtest::ModelFile model;
  model.net(kvrtest::makeTestNet(40, 256, kBigNetModels, 3))
      .names(names)
      .constants(kvrtest::makeTestConstants())
      .raw(kvrtest::modelValueBytes(values));
  if (!model.write(modelPath)) return false;

  kvrbench::Shape shape = kvrbench::spottingShape(kBigNetModels, 0, phrases, 21);
  shape.builder.setNets({0}, {crc});
  kvrtest::ModelFile search;
  search.add("usearch/searchfC14", shape.builder.build());
  return search.write(searchPath);
}

struct Setup {
  std::string name, model, search;
  std::uint32_t phrases;  // 0: the tone set-up
};

int runChild(const Setup& s, const char* wave) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    if (wave) {
      execl("/proc/self/exe", "pipeline_figures", "--measure-wave", s.name.c_str(), s.model.c_str(), s.search.c_str(),
            wave, static_cast<char*>(nullptr));
    } else {
      execl("/proc/self/exe", "pipeline_figures", "--measure", s.name.c_str(), s.model.c_str(), s.search.c_str(),
            static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--measure") == 0) return measure(argv[2], argv[3], argv[4]);
  if (argc == 6 && std::strcmp(argv[1], "--measure-wave") == 0) return measureWave(argv[2], argv[3], argv[4], argv[5]);
  const char* wave = nullptr;
  int next = 1;
  if (argc > 2 && std::strcmp(argv[1], "--wave") == 0) {
    wave = argv[2];
    next = 3;
  }
  const std::regex filter(argc > next ? argv[next] : ".");

  const std::string tone = std::string(KVR_SOURCE_DIR) + "/models/tone/";
  kvrtest::TempDir dir;
  std::vector<Setup> setups;
  if (!wave) setups.push_back({"Pipeline/tone", tone + "acoustic.raw", tone + "spot-abc.raw", 0});
  for (std::uint32_t n : kPhraseCounts) {
    const std::string count = std::to_string(n);
    setups.push_back({std::string(wave ? "Speech" : "Pipeline") + "/net:256x1000/phrases:" + count,
                      dir.file("net.raw"), dir.file("spot" + count + ".raw"), n});
  }
  int status = 0;
  for (const Setup& s : setups) {
    if (!std::regex_search(s.name, filter)) continue;
    if (s.phrases && !writeBigFiles(s.model, s.search, s.phrases)) {
      std::fprintf(stderr, "pipeline_figures: cannot write the 256 x 1000 model and search\n");
      status = 1;
      continue;
    }
    if (runChild(s, wave) != 0) status = 1;
  }
  return status;
}
