#include "acoustic/wave_calls.h"

#include <cstdio>

#include "acoustic/audio_texts.h"
#include "acoustic/wave.h"
#include "core/gstring.h"
#include "core/heap.h"
#include "core/session.h"

using namespace kvr;

namespace {

// riffReadWave's channel selector for the average of both channels.
constexpr int kAverageChannels = 0;

// The session text becomes prefix + text, cut to what the session holds
// (rather than emptied, as whole-piece failure texts are).
void reportCut(kvrSession_t* session, const char* prefix, const char* text) {
  GS_String* whole = GS_create();
  GS_append(whole, prefix, text, nullptr);
  strncpy_s(session->lastError, kSessionTextSize, whole->text, kSessionTextSize - 1);
  GS_destroy(whole);
}

}  // namespace

extern "C" {

KVR_API int kvrWaveFromFile(kvrSession_t* session, const char* path, int16_t** samples, uint64_t* count,
                            uint32_t* rate) {
  if (!session || !samples || !count || !rate) return 0;
  *samples = nullptr;
  *count = 0;
  std::FILE* f = path ? std::fopen(path, "rb") : nullptr;
  if (!f) {
    reportFailure(session, {kAudioTexts[kTextWaveOpen]});
    return 0;
  }
  GS_String* err = GS_create();
  std::int16_t* read = nullptr;
  std::uint64_t n = 0;
  std::uint32_t r = 0;
  // Start 0 and end -1: the whole recording.
  const int rc = riffReadWave(err, f, &read, &r, &n, kAverageChannels, nullptr, 0, -1);
  std::fclose(f);
  GS_destroy(err);
  if (rc != 0) {
    reportFailure(session, {kAudioTexts[kTextWaveRead]});
    return 0;
  }
  *samples = read;
  *count = n;
  *rate = r;
  return 1;
}

KVR_API int kvrWaveSaveToFile(kvrSession_t* session, const char* path, const int16_t* samples, uint64_t count,
                              uint32_t rate) {
  if (!session) return 0;
  GS_String* err = GS_create();
  // A missing path is one the writer cannot open, and says so.
  const int rc = riffWriteWave(err, path ? path : "", samples, count, rate, kWaveFormatPcm);
  if (rc != 0) reportCut(session, kAudioTexts[kTextWaveSave], err->text);
  GS_destroy(err);
  return rc == 0 ? 1 : 0;
}

KVR_API int kvrWavePlay(kvrSession_t* session, const int16_t* samples, uint64_t count, uint32_t rate) {
  (void)samples;
  (void)count;
  (void)rate;
  reportFailure(session, {kAudioTexts[kTextWavePlay]});
  return 0;
}

KVR_API int kvrWavePlayStop(void) { return 0; }

KVR_API uint32_t kvrAudioDiscardInitialSamples(kvrAudio_t* audio, uint32_t n) {
  if (audio) audio->discardInitialSamples = n;
  return n;
}

}  // extern "C"
