// Fuzz target: the bytes as an acoustic-model file, made into a recogniser
// without and (with two lead-ins and buffer sizes) with a speech detector. A
// failed creation must say why. A recogniser that is made gets a pipe hook in
// place of a search, which scores every frame it is handed through the
// recogniser's network, and takes a few hundred samples through the front end
// alone (mode 0), the detector (mode 1), every frame (mode 2) and the detected
// speech (mode 3), each decoding mode flushed and reset; then its getters and
// result are read and it is destroyed. None of it may overrun, leak or hang.
//
// The seeds in corpus/model are written by tools/make_fuzz_seeds.cpp: the
// test builder's plain model and its variants (keyed settings, word lists, a
// duration model, 8 kHz, adaptation phrases, a descript2 names object) and the
// tone task's model; crash-* files are inputs that once failed.
#include <cmath>
#include <cstdint>
#include <vector>

#include "acoustic/nnet.h"
#include "core/session.h"
#include "fuzz/memory_read.h"
#include "kvr.h"
#include "recog/recog.h"

namespace {

// Stands in for a decoder: the frames go through the network, nothing is
// ever spotted.
int scoreFrames(RecogObject* r, std::int16_t** frames, std::uint16_t count) {
  const kvr::nn_cnnC* net = r->modelInfo ? r->modelInfo->net : nullptr;
  if (!r->runtime || !net) return 0;
  std::vector<std::int16_t> out(net->dims[2]);
  for (std::uint16_t i = 0; i < count; ++i) kvr::Nnet_forward(r->runtime, frames[i], out.data(), nullptr);
  return 0;
}

// A tone sweep with loud stretches, so the detector has something to find.
std::vector<std::int16_t> testSignal(std::size_t n) {
  std::vector<std::int16_t> s(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double level = (i / 120) % 2 ? 30000.0 : 200.0;
    s[i] = static_cast<std::int16_t>(level * std::sin(0.0004 * double(i) * double(i)));
  }
  return s;
}

void pipeAll(kvrSession_t* s, RecogObject* r, const std::vector<std::int16_t>& samples, std::uint8_t mode,
             std::size_t piece) {
  for (std::size_t at = 0; at < samples.size(); at += piece) {
    const std::size_t n = samples.size() - at < piece ? samples.size() - at : piece;
    std::uint16_t state = 0;
    if (!kvrRecogPipe(s, r, n, samples.data() + at, mode, &state)) return;
  }
}

void exercise(kvrSession_t* s, RecogObject* r, std::size_t piece) {
  const std::vector<std::int16_t> samples = testSignal(480);
  // Without a bound search the pipe takes only the detector mode; the hook
  // stands in for the search.
  r->pipeHook = scoreFrames;
  std::uint16_t state = 0;
  pipeAll(s, r, samples, 0, piece);
  pipeAll(s, r, samples, 1, piece);
  kvrRecogReset(s, r);
  for (std::uint8_t mode : {2, 3}) {
    pipeAll(s, r, samples, mode, piece);
    kvrRecogPipeFlush(s, r, mode, &state);
    kvrRecogReset(s, r);
  }
  r->pipeHook = nullptr;
  float a = 0.0f, b = 0.0f;
  kvrRecogGetSpeechRange(s, r, &a, &b);
  kvrRecogGetClipping(s, r, &a);
  kvrRecogGetSampleRate(s, r);
  char* text = nullptr;
  kvrRecogResult(s, r, &a, &text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  struct Setting {
    std::uint64_t bufferSamples;
    std::uint16_t leadInMs;
    std::uint8_t useDetector;
  };
  const Setting settings[] = {{160, 0, 0}, {400, 65535, 1}, {480, 100, 1}};
  kvrSession_t* s = kvrSessionCreate();
  for (const Setting& set : settings) {
    s->lastError[0] = '\0';
    fuzz::Mem m{data, size, 0};
    RecogObject* r = kvrRecogCreateFromFunc(s, fuzz::memRead, &m, set.bufferSamples, set.leadInMs, set.useDetector);
    if (!r) {
      if (kvrGetLastError(s)[0] == '\0') __builtin_trap();  // a failure always says why
      continue;
    }
    exercise(s, r, set.bufferSamples);
    kvrRecogDestroy(r);
  }
  kvrSessionDestroy(s);
  return 0;
}
