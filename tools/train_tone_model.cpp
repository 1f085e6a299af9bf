// Trains the acoustic model of the tone task (tests/support/tone_task.h) and
// writes it as an acoustic-model file.
//
//   train-tone-model [--quick] [--seed N] --out PATH
//
// Steps: synthesise training streams (phones, phrases, distractor tones and
// backgrounds of the task); compute their features with the engine's streaming
// front end exactly as a recogniser does (one state per stream, fed piece by
// piece without flush); label every frame by the phone under its centre
// (distractors and gaps are ".pau"); train the one-hidden-layer network in
// floating point; quantise it into nn/cnnC; score held-out streams through the
// runtime (Nnet_forward) and refuse to write a model that classifies fewer than
// 95 % of their frames correctly (frames within three frames of a phone
// boundary left out); write the file and read it back to check it.
//
// The committed models/tone/acoustic.raw is the full run with seed 1:
//   build/tools/train-tone-model --out models/tone/acoustic.raw
// which takes about 20 s on one x86-64 core. --quick trains a small model from
// a few streams in well under a second, for CI to prove the tool still works;
// it skips the 95 % gate. Nothing depends on time or threads: the same seed
// gives the same file, byte for byte, on the same machine and build. The tone
// tests gate the committed file again on streams of another seed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "acoustic/mfcc.h"
#include "acoustic/names.h"
#include "acoustic/nnet.h"
#include "core/container.h"
#include "core/heap.h"
#include "core/registry.h"
#include "core/session.h"
#include "kvr.h"
#include "support/names_builder.h"
#include "support/tone_model.h"
#include "support/tone_task.h"
#include "tone_model_file.h"
#include "tone_net.h"

using namespace kvr;
namespace tone = kvrtest::tone;

namespace {

// Front end: 10 ms shift, 25 ms window, 16 kHz, 26 mel filters, 13 cepstra,
// deltas over 5 frames: 39 features, so the network has 40 inputs.
constexpr MfccParams kFrontEnd{10.0f, 25.0f, tone::kSampleRate, 26, 13, 5};

// Samples per front-end call while computing features (a 30 ms pipe buffer;
// the vectors do not depend on it).
constexpr std::uint32_t kPiece = 480;

// Model values of the first raw record.
//
// Garbage base penalty -256. The pipeline writes it into the garbage model's
// slot of the frame's network scores, so the phrase-spotting decoder reads it
// like a score: its reference is g = -256 >> 5 = -8 (1/32 natural-log units)
// and every active path adds (network score >> 5) - g per frame, its
// log-likelihood ratio against garbage. A frame that the network gives to the
// path's phone with certainty (score 0, which the output table reaches above a
// probability of about 0.94) gains 8/32 = 0.25, so a whole phrase of 36 to 90
// frames gains 9 to 22 in natural-log units; a frame given less than
// e^-0.25 = 0.78 loses, and a mismatched frame (probability 0.01 or less,
// score -4716 or lower) loses at least 140/32 = 4.4. Matched frames thus gain
// a little and mismatched ones lose much, so one wrong phone in an item (a
// partial phrase, another order) sinks its path.
//
// Early-leave factor 0.01: leaving a state before its minimum duration costs
// floor(32 ln 0.01 + 0.5) = -147 per missing frame, what a frame the network
// gives only 1 % costs: a path cannot skip through a phone, but a phone a few
// frames short (ramps, frames at a boundary) is still found at a bounded cost.
// (A factor of 0 would mean no penalty at all.)
//
// Overstay factor 0.05 (-96 per frame past the maximum duration) is the one
// the phrase-spotting searches get from the search builder; the word penalty
// of general searches is 0. The any and nota models get the garbage value: the
// task has no other use for them yet.
constexpr float kModelValues[tone::kModelValueCount] = {
    0.0f,     // word penalty of general searches
    0.01f,    // early-leave factor
    0.05f,    // default overstay factor
    -256.0f,  // garbage base penalty
    -256.0f,  // any base penalty
    -256.0f,  // nota base penalty
    0.0f,     // adaptation phrases
};

// The share of held-out frames (away from phone boundaries) that the 8-bit
// network must classify right before a full run writes the model.
constexpr double kGate = 0.95;

// Phone durations in milliseconds. The phones last 120..300 ms; a recognised
// phone can lose a little at its ramps, so the minimum is 80 ms. ".pau" spans
// the gaps inside an item (0 to 40 ms, so from one frame up), the background
// between items (300 ms and more) and the distractors. The extra phones stand
// for any stretch of audio and get the span of ".pau".
constexpr std::uint16_t kPhoneMinMs = 80, kPhoneMaxMs = 400;
constexpr std::uint16_t kPauMinMs = 10, kPauMaxMs = 2000;
constexpr std::uint16_t kBoundaryMaxMs = 60;

struct Settings {
  std::uint32_t trainStreams, heldOutStreams;
  double seconds;         // per stream
  std::uint32_t hidden;   // trained hidden units
  std::uint32_t epochs;
  bool gate;              // refuse a model below kGate
};
constexpr Settings kFullRun{120, 12, 20.0, 32, 12, true};
constexpr Settings kQuickRun{4, 1, 10.0, 8, 2, false};

// Held-out streams come from the same seed at indices far above the training ones.
constexpr std::uint32_t kValidationIndex = 100000;

// The names object: base models "a", "b", "c", ".pau" (the network's outputs
// in order), the extra models ".garbage", ".any", ".nota"; one phone per base
// model (its middle part only, no context), then one phone per extra model, as
// the phoneme recognisers' naming expects, with the word boundary "." on the
// pause model before the extra phones; defaultPhone ".pau".
nn_descript3* makeToneNames() {
  kvrtest::NamesBuilder b;
  const std::uint16_t ma = b.base("a"), mb = b.base("b"), mc = b.base("c"), mp = b.base(".pau");
  const std::uint16_t mg = b.extra(".garbage"), my = b.extra(".any"), mn = b.extra(".nota");
  b.phone("a", ma, kPhoneMinMs, kPhoneMaxMs);
  b.phone("b", mb, kPhoneMinMs, kPhoneMaxMs);
  b.phone("c", mc, kPhoneMinMs, kPhoneMaxMs);
  const std::uint16_t pau = b.phone(".pau", mp, kPauMinMs, kPauMaxMs);
  // The word boundary that frames every generated pronunciation (". a b c .")
  // and the silence word (". .pau ."): a short stretch of the pause model.
  b.phone(".", mp, kPauMinMs, kBoundaryMaxMs);
  b.phone(".garbage", mg, kPauMinMs, kPauMaxMs);
  b.phone(".any", my, kPauMinMs, kPauMaxMs);
  b.phone(".nota", mn, kPauMinMs, kPauMaxMs);
  b.setDefaultPhone(pau);
  return b.build();
}

void printAccuracy(const char* what, const tone::Accuracy& a) {
  std::printf("%s: %.2f %% of %zu frames (", what, 100.0 * a.overall(), a.total());
  for (std::uint32_t c = 0; c < tone::kClassCount; ++c)
    std::printf("%s%s %.2f %%", c ? ", " : "", tone::kClassNames[c], 100.0 * a.ofClass(c));
  std::printf(")\n");
}

template <class T>
bool sameArray(const T* a, const T* b, std::size_t n) {
  return n == 0 || (a && b && std::memcmp(a, b, n * sizeof(T)) == 0);
}

// Reads the written file back through the checks the tone tests make
// (tests/support/tone_model.h) and compares the network read with the one in
// memory. 0 when it checks out.
int checkFile(const char* path, const nn_cnnC* net, const tonetrain::ModelFileParts& parts) {
  kvrtest::tone::ModelFile model;
  std::string why;
  if (!model.read(path, &why)) {
    std::fprintf(stderr, "%s: %s\n", path, why.c_str());
    return 1;
  }
  const nn_cnnC* r = model.net();
  const bool sameNet = std::memcmp(r->dims, net->dims, sizeof net->dims) == 0 && r->tableLength == net->tableLength &&
                       r->numScales == net->numScales && r->numWeightBytes == net->numWeightBytes &&
                       sameArray(r->sigmoidTable, net->sigmoidTable, net->tableLength) &&
                       sameArray(r->logSigmoidTable, net->logSigmoidTable, net->tableLength) &&
                       sameArray(r->scales, net->scales, net->numScales) &&
                       sameArray(r->weights, net->weights, net->numWeightBytes);
  const float* v = parts.values;
  bool sameValues = true;
  for (int i = 0; i < kvrtest::tone::kModelValueCount; ++i)
    sameValues = sameValues && model.value(static_cast<kvrtest::tone::ModelValue>(i)) == v[i];
  if (!sameNet || !sameValues) {
    std::fprintf(stderr, "%s: the file does not hold the model written\n", path);
    return 1;
  }
  return 0;
}

int usage() {
  std::fprintf(stderr, "usage: train-tone-model [--quick] [--seed N] --out PATH\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::uint32_t seed = 1;
  const char* out = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
      char* end = nullptr;
      const unsigned long long v = std::strtoull(argv[++i], &end, 10);
      if (!end || end == argv[i] || *end || v > 0xFFFFFFFFull) return usage();
      seed = static_cast<std::uint32_t>(v);
    } else if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
      out = argv[++i];
    } else {
      return usage();
    }
  }
  if (!out) return usage();
  const Settings& settings = quick ? kQuickRun : kFullRun;
  tonetrain::TrainOptions options;
  options.hidden = settings.hidden;
  options.epochs = settings.epochs;
  options.seed = seed;

  kvrSession_t* session = kvrSessionCreate();
  mfccdd_iconstant5* constants = Mfcc_buildConstants(&kFrontEnd);
  if (!session || !constants) {
    std::fprintf(stderr, "cannot make the front end\n");
    Mfcc_destroyConstants(constants);
    kvrSessionDestroy(session);
    return 1;
  }

  std::printf("seed %u, %u training streams of %.0f s\n", seed, settings.trainStreams, settings.seconds);
  const tone::FrameSet train =
      tone::collectFrames(constants, seed, 0, settings.trainStreams, settings.seconds, kPiece);
  const tone::FrameSet held =
      tone::collectFrames(constants, seed, kValidationIndex, settings.heldOutStreams, settings.seconds, kPiece);
  std::printf("%zu training frames, %zu held-out frames\n", train.frames(), held.frames());

  const tonetrain::FloatNet fnet = tonetrain::trainNet(train, tone::kClassCount, options);
  printAccuracy("float network, held out", tonetrain::floatAccuracy(fnet, held, true));
  nn_cnnC* net = tonetrain::quantiseNet(fnet);
  int rc = 0;
  if (!net) {
    std::fprintf(stderr, "a weight does not fit the 8-bit network\n");
    rc = 1;
  } else {
    const tone::Accuracy acc = tone::classifyFrames(net, held, true);
    printAccuracy("8-bit network, held out", acc);
    if (settings.gate && acc.overall() < kGate) {
      std::fprintf(stderr, "below %.0f %%: no model written\n", 100.0 * kGate);
      rc = 1;
    }
  }
  nn_descript3* names = makeToneNames();
  if (rc == 0) {
    tonetrain::ModelFileParts parts{};
    parts.names = names;
    parts.constants = constants;
    parts.net = net;
    std::memcpy(parts.values, kModelValues, sizeof parts.values);
    if (tonetrain::writeToneModel(session, out, parts) != 0) {
      std::fprintf(stderr, "%s\n", kvrGetLastError(session));
      rc = 1;
    } else if (checkFile(out, net, parts) != 0) {
      rc = 1;
    } else {
      std::printf("wrote %s\n", out);
    }
  }
  Descript3_destroy(names);
  Nnet_destroyConstants(net);
  Mfcc_destroyConstants(constants);
  kvrSessionDestroy(session);
  return rc;
}
