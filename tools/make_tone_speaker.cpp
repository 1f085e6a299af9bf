// Enrolls a speaker of the tone task from recordings of the phrase and writes
// the subject's speaker file, which the speaker example (examples/kvr-verify.c)
// reads:
//
//   make-tone-speaker --model ACOUSTIC.raw --search SPOT.raw --subject ID --out SPEAKER.raw WAVE...
//
// Each WAVE (at the model's rate) must hold the search's phrase: it is spotted
// through the public calls, the spotted phrase is stored as one recording of
// subject ID, and the subject is saved with its recordings
// (kvrSpeakerSaveToFile with SPEAKER_READ_DATA); every step is a public call.
// Make the recordings with make-tone-sample --item abc (--voice for another
// speaker, --seed for another take).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kvr.h"

namespace {

constexpr std::uint64_t kPiece = 160;  // samples per pipe call (10 ms at 16 kHz)

int usage() {
  std::fprintf(stderr,
               "usage: make-tone-speaker --model ACOUSTIC.raw --search SPOT.raw --subject ID --out SPEAKER.raw "
               "WAVE...\n");
  return 2;
}

int fail(kvrSession_t* s, const char* what, const char* path) {
  std::fprintf(stderr, "make-tone-speaker: %s %s: %s\n", what, path, kvrGetLastError(s));
  return 1;
}

// Pipes the recording until the phrase is spotted and reads the result, which
// leaves the phrase in the recogniser's speaker object; false when no phrase
// was spotted.
bool spot(kvrSession_t* s, kvrRecog_t* r, const std::int16_t* samples, std::uint64_t count) {
  if (kvrRecogReset(s, r) != 1) return false;
  for (std::uint64_t at = 0; at < count; at += kPiece) {
    std::uint16_t state = 0;
    const std::uint64_t n = count - at < kPiece ? count - at : kPiece;
    if (kvrRecogPipe(s, r, n, samples + at, 2, &state) != 1) return false;
    if (state == KVR_PIPE_RESULT) {
      char* text = nullptr;
      return kvrRecogResult(s, r, nullptr, &text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == 1 &&
             text;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const char *model = nullptr, *search = nullptr, *out = nullptr;
  long subject = -1;
  int i = 1;
  for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
    if (std::strcmp(argv[i], "--model") == 0)
      model = argv[i + 1];
    else if (std::strcmp(argv[i], "--search") == 0)
      search = argv[i + 1];
    else if (std::strcmp(argv[i], "--out") == 0)
      out = argv[i + 1];
    else if (std::strcmp(argv[i], "--subject") == 0)
      subject = std::strtol(argv[i + 1], nullptr, 10);
    else
      return usage();
  }
  // Subject IDs 65534 and 65535 are the engine's own.
  if (!model || !search || !out || subject < 0 || subject > 65533 || i >= argc) return usage();
  const auto id = static_cast<std::uint16_t>(subject);
  const auto recordings = static_cast<std::uint16_t>(argc - i);

  kvrSession_t* s = kvrSessionCreate();
  kvrRecog_t* r = kvrRecogCreateFromFile(s, model, kPiece, 0, 0);
  kvrSearch_t* sr = r ? kvrSearchCreateFromFile(s, r, search, 1) : nullptr;
  int rc = 0;
  if (!r) rc = fail(s, "cannot load", model);
  if (!rc && !sr) rc = fail(s, "cannot load", search);
  if (!rc && (kvrRecogInit(s, r, sr, RECOG_KEEP_WAVE_WORD_PHONEME) != 1 || kvrSpeakerInit(s, r, id, recordings) != 1))
    rc = fail(s, "cannot make a speaker recogniser with", search);
  for (; !rc && i < argc; ++i) {
    std::int16_t* samples = nullptr;
    std::uint64_t count = 0;
    std::uint32_t rate = 0;
    if (kvrWaveFromFile(s, argv[i], &samples, &count, &rate) != 1) {
      rc = fail(s, "cannot read", argv[i]);
    } else if (rate != kvrRecogGetSampleRate(s, r) || !spot(s, r, samples, count)) {
      std::fprintf(stderr, "make-tone-speaker: no phrase spotted in %s (at %u Hz)\n", argv[i], rate);
      rc = 1;
    } else if (kvrSpeakerStoreLastRecording(s, r, id, 100, 1) != 1) {
      std::fprintf(stderr, "make-tone-speaker: cannot store the phrase of %s: %s\n", argv[i], kvrGetLastError(s));
      rc = 1;
    }
    kvrFree(samples);
  }
  if (!rc && kvrSpeakerSaveToFile(s, r, id, out, SPEAKER_READ_DATA) != 1) rc = fail(s, "cannot write", out);
  kvrRecogDestroy(r);
  kvrSearchDestroy(sr);
  kvrSessionDestroy(s);
  return rc;
}
