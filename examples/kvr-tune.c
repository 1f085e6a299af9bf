/* kvr-tune: chooses a phrase's spotting threshold from recordings, builds
 * the tuned phrase-spotting search and spots with it.
 *
 *   kvr-tune [--save TUNE] MODEL --phrase WAVE... --other WAVE... --spot WAVE...
 *
 * MODEL is an acoustic-model file. The phrase is the tone task's "abc" (see
 * kPhrase below). --phrase recordings hold the phrase, --other recordings
 * hold anything else (other orders, parts of the phrase, other sounds): the
 * tune object runs each through a tuning search, collects how the phrase
 * scores in both, and chooses the threshold that keeps false spots rare
 * while missing as few phrases as it can. The tuned search then spots in
 * each --spot file, one "<start ms> <end ms> <phrase> <score>" line per
 * spot. --save also writes the tune object to a tune file, which
 * kvrTuneCreateFromFile reads back (to add data later and tune again).
 *
 * The calls, in order: kvrSessionCreate, kvrRecogCreateFromFile,
 * kvrTuneCreate, kvrTuneAddField per recording, kvrTuneSaveToFile,
 * kvrTuneCreateSearch, kvrRecogInit; per --spot file the spotting of
 * example.c; kvrSearchDestroy, kvrTuneDestroy, kvrRecogDestroy,
 * kvrSessionDestroy. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "example.h"

/* The phrase, its one word and the word's pronunciation: phones of the
 * model, with an optional short pause (".pau" of 0 to 60 ms) between them,
 * as the tone task's phrases have. */
static const char *const kPhrase = "abc";
static const char *const kPronunciation = "a [.pau,0,60] b [.pau,0,60] c";

enum {
  kDelayMs = 200,      /* spotting delay of the tuned search */
  kSensitivity = 2,    /* 2 keeps the chosen thresholds; each step above raises them */
  kMemoryLimit = 1 << 20 /* bytes of spot data the tune object may keep */
};

/* Candidate thresholds (1/32 natural-log units) and garbage values tried. */
static const int16_t kLevels[] = {-256, -192, -160, -128, -96, -64};
static const uint16_t kGarbage[] = {0, 50, 100};
/* The tuned search's absolute beam in natural-log units: paths more than
 * 320 below the threshold's zero are dropped. */
static const float kScoreOffset = 320.0f;

/* Adds the recording at path as a field for phrase ("" for other material). */
static int addField(kvrSession_t *session, kvrTune_t *tune, kvrRecog_t *recog, const char *path, const char *phrase) {
  int16_t *samples = NULL;
  uint64_t count = 0;
  int ok;
  if (!exReadWave(session, recog, path, &samples, &count)) return 0;
  /* The field's name (here its path) is how kvrTuneListFields and
   * kvrTuneDeleteField know it. */
  ok = kvrTuneAddField(session, tune, recog, count, samples, phrase, path);
  free(samples);
  return ok ? 1 : exFail(session, "cannot add", path);
}

int main(int argc, char **argv) {
  const char *phrases[1], *words[1], *pronuns[1];
  const char *save = NULL, *model;
  kvrSession_t *session;
  kvrRecog_t *recog = NULL;
  kvrTune_t *tune = NULL;
  kvrSearch_t *search = NULL;
  int ok = 1, i = 1, kind = 0, added[2] = {0, 0};

  exProgram = "kvr-tune";
  if (i + 1 < argc && strcmp(argv[i], "--save") == 0) {
    save = argv[i + 1];
    i += 2;
  }
  if (argc - i < 7 || strcmp(argv[i + 1], "--phrase") != 0) {
    fprintf(stderr, "usage: kvr-tune [--save TUNE] MODEL --phrase WAVE... --other WAVE... --spot WAVE...\n");
    return 2;
  }
  model = argv[i++];
  session = kvrSessionCreate();
  if (!session) return exFail(NULL, "no session", NULL), 1;
  recog = kvrRecogCreateFromFile(session, model, EX_BUFFER_SAMPLES, 0, 0);
  if (!recog) ok = exFail(session, "cannot load the acoustic model", model);

  /* A tune object for one phrase of one word; no pronunciation object (the
   * pronunciation is given). Counting mode 0: a detection in other material
   * is one false spot per field. */
  phrases[0] = words[0] = kPhrase;
  pronuns[0] = kPronunciation;
  if (ok) {
    tune = kvrTuneCreate(session, recog, NULL, 0, phrases, 1, words, pronuns, 1,
                         (uint16_t)(sizeof kLevels / sizeof kLevels[0]), kLevels,
                         (uint16_t)(sizeof kGarbage / sizeof kGarbage[0]), kGarbage, kDelayMs, kMemoryLimit,
                         kScoreOffset);
    if (!tune) ok = exFail(session, "cannot make the tune object", NULL);
  }
  /* --phrase and --other recordings become fields; --spot ends the data. */
  for (; ok && i < argc && strcmp(argv[i], "--spot") != 0; ++i) {
    if (strcmp(argv[i], "--phrase") == 0)
      kind = 1;
    else if (strcmp(argv[i], "--other") == 0)
      kind = 2;
    else if (kind == 0)
      ok = 0; /* a recording before --phrase or --other: told below */
    else if ((ok = addField(session, tune, recog, argv[i], kind == 1 ? kPhrase : "")) != 0)
      ++added[kind - 1];
  }
  if (!ok && kind == 0) {
    fprintf(stderr, "kvr-tune: a recording before --phrase or --other\n");
  } else if (ok && (i == argc || !added[0] || !added[1])) {
    fprintf(stderr, "kvr-tune: give --phrase and --other recordings, then --spot recordings\n");
    ok = 0;
  }
  if (ok) printf("# tuned on %d phrase and %d other recordings\n", added[0], added[1]);
  if (ok && save && !kvrTuneSaveToFile(session, tune, save)) ok = exFail(session, "cannot save the tune object to", save);
  /* The first search call optimises the thresholds; 0: no plosive marks. */
  if (ok) {
    search = kvrTuneCreateSearch(session, tune, recog, NULL, kSensitivity, 0);
    if (!search) ok = exFail(session, "cannot build the tuned search", NULL);
  }
  if (ok && !kvrRecogInit(session, recog, search, 4)) ok = exFail(session, "cannot bind the tuned search", NULL);
  for (++i; ok && i < argc; ++i) ok = exSpotFile(session, recog, argv[i], NULL, NULL);

  kvrSearchDestroy(search);
  kvrTuneDestroy(tune);
  kvrRecogDestroy(recog);
  kvrSessionDestroy(session);
  return ok ? 0 : 1;
}
