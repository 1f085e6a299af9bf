// Whole-pipeline figures through the public calls: a recogniser and a
// phrase-spotting search made from files, bound in init mode 4, fed ten
// minutes of synthesised audio in 30 ms buffers in pipe mode 2 (the search on
// every frame, as barge-in spotting runs), every spot read back with
// kvrRecogResult. Two set-ups:
//   Pipeline/tone               the tone model (models/tone/acoustic.raw) with
//                               its "abc" spotting search (spot-abc.raw)
//   Pipeline/net:256x1000/...   a 40 x 256 x 1000 network (tests/support/
//                               model_builder.h) with a spotting search of 20
//                               phrases (bench/speech_shapes.h)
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
//   rss-peak-KiB       the process's peak resident memory over the ten
//                      minutes (getrusage ru_maxrss): program, libraries, one
//                      audio stream being made and the engine
//   heap-calls/frame   engine heap calls (allocations, reallocations and
//                      frees) per frame over the ten minutes, after a first
//                      stream of warm-up: spots, and the alignments of phrase
//                      ends waiting for their decision, allocate
//   heap-calls/quiet-frame  the same over 30 s of background noise piped
//                      afterwards, leaving out its first 2 s (where a decision
//                      may still be pending): what a frame with no phrase in
//                      sight costs, which should be nothing
//   spots              phrases spotted in the ten minutes
// Each set-up runs in a process of its own (the program runs itself again),
// so that the peak resident memory is that set-up's alone.
//
//   pipeline_figures [REGEX]    the set-ups whose names match (all by default)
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
constexpr std::uint32_t kBigPhrases = 20;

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

// One set-up, measured in this process.
int measure(const char* name, const char* modelPath, const char* searchPath) {
  const std::int64_t baseline = kvr::plat_allocStats().liveBytes;
  kvr::plat_resetAllocPeak();
  kvrSession_t* session = kvrSessionCreate();
  if (!session) return fail(nullptr, "cannot create a session");
  kvrRecog_t* recog = kvrRecogCreateFromFile(session, modelPath, kChunk, 65535, 0);
  if (!recog) return fail(session, "cannot create the recogniser");
  kvrSearch_t* search = kvrSearchCreateFromFile(session, recog, searchPath, 0);
  if (!search) return fail(session, "cannot load the search");
  if (!kvrRecogInit(session, recog, search, kInitMode)) return fail(session, "cannot bind the search");

  // Pipes one stream in kChunk buffers, reading every spot; CPU time, samples
  // and heap calls are counted from sample `countFrom` on.
  double cpu = 0.0;
  std::uint64_t samples = 0, calls = 0, spots = 0;
  auto pipe = [&](const std::vector<std::int16_t>& audio, std::size_t countFrom) {
    for (std::size_t at = 0; at < audio.size(); at += kChunk) {
      const std::size_t n = std::min<std::size_t>(kChunk, audio.size() - at);
      std::uint16_t state = 0;
      const std::uint64_t before = heapCalls();
      const double t0 = threadCpuSeconds();
      if (!kvrRecogPipe(session, recog, n, audio.data() + at, kSearchMode, &state)) return false;
      if (state == kResultReady) {
        float score = 0.0f;
        char* text = nullptr;
        char* times = nullptr;
        if (!kvrRecogResult(session, recog, &score, &text, &times, nullptr, nullptr, nullptr, nullptr, nullptr))
          return false;
      }
      const double t1 = threadCpuSeconds();
      if (at < countFrom) continue;
      cpu += t1 - t0;
      samples += n;
      calls += heapCalls() - before;
      spots += state == kResultReady;
    }
    return true;
  };
  for (std::uint32_t i = 0; i < kWarmupStreams + kMeasuredStreams; ++i) {
    const kvrtest::tone::Stream stream = kvrtest::tone::makeStream(kAudioSeed, i, kStreamSeconds);
    if (!pipe(stream.samples, i < kWarmupStreams ? stream.samples.size() : 0)) return fail(session, "cannot decode");
  }
  const double rtf = cpu > 0.0 ? static_cast<double>(samples) / kRate / cpu : 0.0;
  const double callsPerFrame = samples ? static_cast<double>(calls) * kFrameShift / static_cast<double>(samples) : 0.0;
  const std::uint64_t spotted = spots;
  rusage usage{};  // before the longer quiet stream is made
  getrusage(RUSAGE_SELF, &usage);

  const kvrtest::tone::Stream quiet = kvrtest::tone::renderScene(
      kvrtest::tone::emptyScene(kQuietSeconds * kRate, kvrtest::tone::Background::kPink, -45.0), kAudioSeed);
  samples = calls = 0;
  if (!pipe(quiet.samples, std::size_t{kQuietSettleSeconds} * kRate)) return fail(session, "cannot decode");
  const double quietCallsPerFrame =
      samples ? static_cast<double>(calls) * kFrameShift / static_cast<double>(samples) : 0.0;

  std::uint16_t state = 0;
  if (!kvrRecogPipeFlush(session, recog, kSearchMode, &state)) return fail(session, "cannot end the input");
  const std::int64_t peak = kvr::plat_allocStats().peakBytes - baseline;
  kvrRecogDestroy(recog);
  kvrSearchDestroy(search);
  kvrSessionDestroy(session);

  std::printf("%s %.0f audio-s/cpu-s\n", name, rtf);
  std::printf("%s %" PRId64 " heap-peak-bytes\n", name, peak);
  std::printf("%s %ld rss-peak-KiB\n", name, usage.ru_maxrss);
  std::printf("%s %.4g heap-calls/frame\n", name, callsPerFrame);
  std::printf("%s %.4g heap-calls/quiet-frame\n", name, quietCallsPerFrame);
  std::printf("%s %" PRIu64 " spots\n", name, spotted);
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

// The 40 x 256 x 1000 model and its 20-phrase spotting search.
bool writeBigFiles(const std::string& modelPath, const std::string& searchPath) {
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

  kvrbench::Shape shape = kvrbench::spottingShape(kBigNetModels, 0, kBigPhrases, 21);
  shape.builder.setNets({0}, {crc});
  kvrtest::ModelFile search;
  search.add("usearch/searchfC14", shape.builder.build());
  return search.write(searchPath);
}

struct Setup {
  std::string name, model, search;
};

int runChild(const Setup& s) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    execl("/proc/self/exe", "pipeline_figures", "--measure", s.name.c_str(), s.model.c_str(), s.search.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--measure") == 0) return measure(argv[2], argv[3], argv[4]);
  const std::regex filter(argc > 1 ? argv[1] : ".");

  const std::string tone = std::string(KVR_SOURCE_DIR) + "/models/tone/";
  kvrtest::TempDir dir;
  std::vector<Setup> setups{
      {"Pipeline/tone", tone + "acoustic.raw", tone + "spot-abc.raw"},
      {"Pipeline/net:256x1000/phrases:20", dir.file("net.raw"), dir.file("spot20.raw")},
  };
  int status = 0;
  for (const Setup& s : setups) {
    if (!std::regex_search(s.name, filter)) continue;
    if (s.model == dir.file("net.raw") && !writeBigFiles(s.model, s.search)) {
      std::fprintf(stderr, "pipeline_figures: cannot write the 256 x 1000 model and search\n");
      status = 1;
      continue;
    }
    if (runChild(s) != 0) status = 1;
  }
  return status;
}
