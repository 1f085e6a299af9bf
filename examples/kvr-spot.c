/* Spots phrases in WAVE files, or recognises each file against a word list.
 *
 *   kvr-spot MODEL SEARCH WAVE...         spotting with a phrase-spotting search
 *   kvr-spot --list MODEL SEARCH WAVE...  recognition with a word-list search
 *
 * MODEL is an acoustic-model file, SEARCH a search file made for it. Files at
 * another sample rate than the model's are converted first.
 *
 * Spotting pipes each file in 30 ms buffers and prints one line per spot:
 *   <start ms> <end ms> <phrase> <score>
 * with times from the start of its file. The recogniser is reset before each
 * file, not between spots: it does not report the same phrase twice and goes
 * on decoding after a spot.
 *
 * Recognition pipes the whole file, ends the input and prints the N-best
 * list, best first, one line per entry:
 *   <phrase> <score>
 *
 * On an error the library's reason goes to standard error and the exit
 * status is 1 (2 for wrong arguments).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kvr.h"

enum {
  kChunkMs = 30,   /* audio per pipe call */
  kMaxRate = 48000, /* Hz: the pipe buffers hold kChunkMs at model rates up to this */
  kNbest = 5,      /* N-best entries of a word-list search (the most there are) */
  kInitMode = 4,   /* full alignments, no kept audio */
  kSearchMode = 2, /* pipe mode: the search alone on every frame */
  kResultReady = 3 /* pipe state: a phrase was spotted or the utterance ended */
};

/* The reason of the last failed call, after our own context. */
static int fail(kvrSession_t *session, const char *what, const char *path) {
  if (path)
    fprintf(stderr, "kvr-spot: %s \"%s\": %s\n", what, path, kvrGetLastError(session));
  else
    fprintf(stderr, "kvr-spot: %s: %s\n", what, kvrGetLastError(session));
  return 0;
}

/* The file's samples at the model's rate: as read, or converted (the stream
 * flushed at its end). *samples is then freed with free(). */
static int readWave(kvrSession_t *session, kvrRecog_t *recog, const char *path, uint32_t modelRate,
                    int16_t **samples, uint64_t *count) {
  int16_t *raw = NULL, *converted = NULL, *tail = NULL, *all;
  uint64_t rawCount = 0, convertedCount = 0, tailCount = 0;
  uint32_t rate = 0;
  int ok;

  if (!kvrWaveFromFile(session, path, &raw, &rawCount, &rate)) return fail(session, "cannot read WAVE file", path);
  if (rate == modelRate) {
    /* Copied into our own block, so that every path frees alike. */
    all = malloc(rawCount ? rawCount * sizeof *all : 1);
    if (all && rawCount) memcpy(all, raw, rawCount * sizeof *all);
    kvrFree(raw);
    if (!all) {
      fprintf(stderr, "kvr-spot: out of memory for \"%s\"\n", path);
      return 0;
    }
    *samples = all;
    *count = rawCount;
    return 1;
  }

  kvrResetLastError(session);
  ok = kvrRecogSampleConvert(session, recog, rate, raw, rawCount, &converted, &convertedCount) &&
       kvrRecogSampleConvert(session, recog, rate, raw, 0, &tail, &tailCount);
  kvrFree(raw);
  if (!ok) {
    kvrFree(converted);
    fprintf(stderr, "kvr-spot: cannot convert \"%s\" from %u Hz to %u Hz%s%s\n", path, (unsigned)rate,
            (unsigned)modelRate, *kvrGetLastError(session) ? ": " : "", kvrGetLastError(session));
    return 0;
  }
  all = malloc((convertedCount + tailCount) ? (convertedCount + tailCount) * sizeof *all : 1);
  if (all) {
    if (convertedCount) memcpy(all, converted, convertedCount * sizeof *all);
    if (tailCount) memcpy(all + convertedCount, tail, tailCount * sizeof *all);
  }
  kvrFree(converted);
  kvrFree(tail);
  if (!all) {
    fprintf(stderr, "kvr-spot: out of memory for \"%s\"\n", path);
    return 0;
  }
  *samples = all;
  *count = convertedCount + tailCount;
  return 1;
}

/* The spot the recogniser holds: its start from the first word's timing line,
 * its end from the last one's. */
static int printSpot(kvrSession_t *session, kvrRecog_t *recog) {
  float score = 0.0f;
  char *text = NULL, *times = NULL;
  const char *line;
  int start = -1, end = -1, s, e;

  if (!kvrRecogResult(session, recog, &score, &text, &times, NULL, NULL, NULL, NULL, NULL))
    return fail(session, "cannot read the spot", NULL);
  if (!text) return 1;
  for (line = times; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : NULL) {
    if (sscanf(line, "%d %d", &s, &e) != 2) continue;
    if (start < 0) start = s;
    end = e;
  }
  if (start < 0) {
    fprintf(stderr, "kvr-spot: the spot \"%s\" has no word timing\n", text);
    return 0;
  }
  printf("%d %d %s %.2f\n", start, end, text, score);
  return 1;
}

/* The N-best list of the utterance: one entry per call, until there are no
 * more. */
static int printNbest(kvrSession_t *session, kvrRecog_t *recog) {
  int i;
  for (i = 0; i < kNbest; ++i) {
    float score = 0.0f;
    char *text = NULL;
    if (!kvrRecogResult(session, recog, &score, &text, NULL, NULL, NULL, NULL, NULL, NULL)) {
      /* The list ended before kNbest entries. */
      if (i > 0) break;
      return fail(session, "cannot read the result", NULL);
    }
    if (!text) break;
    printf("%s %.2f\n", text, score);
  }
  return 1;
}

static int runFile(kvrSession_t *session, kvrRecog_t *recog, const char *path, uint32_t modelRate, int list) {
  int16_t *samples = NULL;
  uint64_t count = 0, at, chunk = (uint64_t)modelRate * kChunkMs / 1000;
  uint16_t state = 0;
  int ok = 1;

  if (!readWave(session, recog, path, modelRate, &samples, &count)) return 0;
  if (!kvrRecogReset(session, recog)) {
    free(samples);
    return fail(session, "cannot reset the recogniser", NULL);
  }
  for (at = 0; ok && at < count; at += chunk) {
    const uint64_t n = count - at < chunk ? count - at : chunk;
    if (!kvrRecogPipe(session, recog, n, samples + at, kSearchMode, &state))
      ok = fail(session, "cannot decode", path);
    else if (!list && state == kResultReady)
      ok = printSpot(session, recog);
  }
  free(samples);
  if (!ok) return 0;
  /* The end of input decides a spot still pending and ends the utterance. */
  if (!kvrRecogPipeFlush(session, recog, kSearchMode, &state)) return fail(session, "cannot end the input", path);
  if (list) return printNbest(session, recog);
  return state == kResultReady ? printSpot(session, recog) : 1;
}

int main(int argc, char **argv) {
  kvrSession_t *session;
  kvrRecog_t *recog = NULL;
  kvrSearch_t *search = NULL;
  uint32_t rate = 0;
  int first = 1, list = 0, ok = 1, i;

  if (argc > 1 && strcmp(argv[1], "--list") == 0) {
    list = 1;
    first = 2;
  }
  if (argc - first < 3) {
    fprintf(stderr, "usage: kvr-spot [--list] MODEL SEARCH WAVE...\n");
    return 2;
  }
  session = kvrSessionCreate();
  if (!session) {
    fprintf(stderr, "kvr-spot: %s\n", kvrGetLastError(NULL));
    return 1;
  }
  recog = kvrRecogCreateFromFile(session, argv[first], (uint64_t)kMaxRate * kChunkMs / 1000, 0, 0);
  if (!recog) ok = fail(session, "cannot load the acoustic model", argv[first]);
  if (ok) {
    rate = (uint32_t)kvrRecogGetSampleRate(session, recog);
    if (!rate) ok = fail(session, "the acoustic model has no sample rate", argv[first]);
  }
  if (ok) {
    search = kvrSearchCreateFromFile(session, recog, argv[first + 1], kNbest);
    if (!search) ok = fail(session, "cannot load the search", argv[first + 1]);
  }
  if (ok && !kvrRecogInit(session, recog, search, kInitMode))
    ok = fail(session, "cannot bind the search", argv[first + 1]);
  for (i = first + 2; ok && i < argc; ++i) ok = runFile(session, recog, argv[i], rate, list);

  /* The search outlives its binding; the recogniser never frees it. */
  kvrRecogDestroy(recog);
  kvrSearchDestroy(search);
  kvrSessionDestroy(session);
  return ok ? 0 : 1;
}
