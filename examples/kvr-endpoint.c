/* kvr-endpoint: finds where the speech of each WAVE file starts and ends,
 * with the recogniser's speech endpoint detector alone (no search).
 *
 *   kvr-endpoint MODEL WAVE...
 *
 * MODEL is an acoustic-model file (for its front end and sample rate). For
 * each file one line "<start ms> <end ms> <how it ended>", times from the
 * start of the file (the end includes the trailing silence that ended the
 * speech), where <how it ended> is
 *   end-of-speech     trailing silence followed the speech
 *   time-out          no speech came within the time-out (times 0 0)
 *   too-much-speech   the speech went on past the longest utterance
 *   end-of-file       the input ended first (speech still going on, or none)
 *
 * The calls, in order: kvrSessionCreate, kvrRecogCreateFromFile with a
 * detector, kvrRecogConfigSet for its timings, kvrRecogInit with no search;
 * per file kvrRecogReset, kvrRecogPipe in mode 1 (the detector alone) per
 * buffer until it reports the end, kvrRecogGetSpeechRange;
 * kvrRecogDestroy, kvrSessionDestroy. */
#include <stdio.h>
#include <stdlib.h>

#include "example.h"

enum {
  /* Lead-in: how much audio before the speech's start the detector hands on
   * as speech (65535: 300 ms), so that a decoder fed the detected speech
   * (pipe mode 3) hears its beginning. 0 here: the start is the speech's own. */
  kLeadInMs = 0,
  kTrailingSilenceMs = 300, /* silence that ends an utterance */
  kNoSpeechTimeoutMs = 5000 /* the detector gives up after this long without speech */
};

static const char *endName(uint16_t state) {
  switch (state) {
    case KVR_PIPE_RESULT: return "end-of-speech";
    case KVR_PIPE_TIMEOUT: return "time-out";
    case KVR_PIPE_TOO_MUCH_SPEECH: return "too-much-speech";
    default: return "end-of-file";
  }
}

static int endpointFile(kvrSession_t *session, kvrRecog_t *recog, const char *path) {
  int16_t *samples = NULL;
  uint64_t count = 0, at, chunk;
  uint16_t state = KVR_PIPE_NO_SPEECH;
  float start = 0.0f, end = 0.0f;

  if (!exStartFile(session, recog, path, &samples, &count, &chunk)) return 0;
  /* Mode 1: the detector alone. It reports no speech yet (0) or speech in
   * progress (2) until the utterance ends: end of speech (3), time-out (1)
   * or too much speech (4). Then it reads no more samples until a reset. */
  for (at = 0; at < count; at += chunk) {
    const uint64_t n = count - at < chunk ? count - at : chunk;
    if (!kvrRecogPipe(session, recog, n, samples + at, 1, &state)) {
      free(samples);
      return exFail(session, "cannot detect speech in", path);
    }
    if (state == KVR_PIPE_RESULT || state == KVR_PIPE_TIMEOUT || state == KVR_PIPE_TOO_MUCH_SPEECH) break;
  }
  free(samples);
  /* The file ended first: the end of input pads a little low noise, which
   * lets trailing silence end speech still going on. */
  if (state == KVR_PIPE_NO_SPEECH || state == KVR_PIPE_SPEECH) {
    if (!kvrRecogPipeFlush(session, recog, 1, &state)) return exFail(session, "cannot end the input", path);
  }
  if (!kvrRecogGetSpeechRange(session, recog, &start, &end)) return exFail(session, "no speech range for", path);
  printf("%.0f %.0f %s\n", start, end, endName(state));
  return 1;
}

int main(int argc, char **argv) {
  kvrSession_t *session;
  kvrRecog_t *recog = NULL;
  int ok = 1, i;

  exProgram = "kvr-endpoint";
  if (argc < 3) {
    fprintf(stderr, "usage: kvr-endpoint MODEL WAVE...\n");
    return 2;
  }
  session = kvrSessionCreate();
  if (!session) return exFail(NULL, "no session", NULL), 1;
  /* The last argument 1 gives the recogniser a speech endpoint detector. */
  recog = kvrRecogCreateFromFile(session, argv[1], EX_BUFFER_SAMPLES, kLeadInMs, 1);
  if (!recog) ok = exFail(session, "cannot load the acoustic model", argv[1]);
  if (ok && (!kvrRecogConfigSet(session, recog, REC_TRAILING_SILENCE, kTrailingSilenceMs) ||
             !kvrRecogConfigSet(session, recog, REC_NO_SPEECH_TIMEOUT, kNoSpeechTimeoutMs)))
    ok = exFail(session, "cannot set the detector's timings", NULL);
  /* No search: the recogniser runs its detector only. */
  if (ok && !kvrRecogInit(session, recog, NULL, 0)) ok = exFail(session, "cannot prepare the recogniser", NULL);
  for (i = 2; ok && i < argc; ++i) ok = endpointFile(session, recog, argv[i]);

  kvrRecogDestroy(recog);
  kvrSessionDestroy(session);
  return ok ? 0 : 1;
}
