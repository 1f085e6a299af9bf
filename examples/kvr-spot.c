/* kvr-spot: spots phrases in WAVE files, or recognises each file as one
 * utterance, with a search loaded from a file.
 *
 *   kvr-spot [--list] MODEL SEARCH WAVE...
 *
 * MODEL is an acoustic-model file, SEARCH a search file made for it. The
 * search decides what is done with each file:
 * - a phrase-spotting search spots: the file is piped in 30 ms buffers and
 *   each spot printed as "<start ms> <end ms> <phrase> <score>", with times
 *   from the start of its file;
 * - a general (word-list or grammar) search recognises: the whole file is
 *   piped, the input ended and the N-best list printed, best first, one
 *   "<phrase> <score>" line per entry.
 * --list recognises with either kind (a spotting search then gives one line:
 * its last spot). A first line "# ..." says which was done. Files at another
 * sample rate than the model's are converted first.
 *
 * The calls, in order: kvrSessionCreate, kvrRecogCreateFromFile,
 * kvrSearchCreateFromFile, kvrRecogInit; for each file kvrRecogReset, then
 * kvrRecogPipe per buffer, kvrRecogResult for each result, kvrRecogPipeFlush
 * at the end; kvrRecogDestroy, kvrSearchDestroy, kvrSessionDestroy. The
 * decoding itself is in example.c (exSpotFile, exRecogniseFile). */
#include <stdio.h>
#include <string.h>

#include "example.h"

/* kvrRecogInit mode 4: full alignments (word timing for the spot lines), no
 * kept audio. */
enum { kInitMode = 4 };

struct Options {
  int forceList;      /* --list */
  const char *model;  /* MODEL */
  const char *search; /* SEARCH */
  char **waves;       /* WAVE... */
  int waveCount;
};

static int usage(void) {
  fprintf(stderr, "usage: kvr-spot [--list] MODEL SEARCH WAVE...\n");
  return 0;
}

/* Options first, then MODEL SEARCH WAVE...; 0 after printing the usage. */
static int parseOptions(int argc, char **argv, struct Options *o) {
  int i = 1;
  memset(o, 0, sizeof *o);
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
    if (strcmp(argv[i], "--list") == 0)
      o->forceList = 1;
    else
      return usage();
  }
  if (argc - i < 3) return usage();
  o->model = argv[i];
  o->search = argv[i + 1];
  o->waves = argv + i + 2;
  o->waveCount = argc - i - 2;
  return 1;
}

int main(int argc, char **argv) {
  struct Options o;
  kvrSession_t *session;
  kvrRecog_t *recog = NULL;
  kvrSearch_t *search = NULL;
  int ok = 1, spotting = 0, i;

  exProgram = "kvr-spot";
  if (!parseOptions(argc, argv, &o)) return 2;
  /* Every call reports its failure in the session's last-error text. */
  session = kvrSessionCreate();
  if (!session) return exFail(NULL, "no session", NULL), 1;

  /* The recogniser: its frame buffers take the longest pipe call (no speech
   * detector: spotting and recognition run on every frame here). */
  recog = kvrRecogCreateFromFile(session, o.model, EX_BUFFER_SAMPLES, 0, 0);
  if (!recog) ok = exFail(session, "cannot load the acoustic model", o.model);
  if (ok) {
    search = kvrSearchCreateFromFile(session, recog, o.search, kExNbest);
    if (!search) ok = exFail(session, "cannot load the search", o.search);
  }
  if (ok) {
    spotting = exIsSpotting(session, recog, search);
    printf("# %s: %s\n",
           !o.forceList && spotting ? "spotting"
           : o.forceList            ? "recognising each file, as --list asks"
                                    : "recognising each file (a general search)",
           o.search);
  }
  if (ok && !kvrRecogInit(session, recog, search, kInitMode))
    ok = exFail(session, "cannot bind the search", o.search);
  for (i = 0; ok && i < o.waveCount; ++i)
    ok = spotting && !o.forceList ? exSpotFile(session, recog, o.waves[i], NULL, NULL)
                                  : exRecogniseFile(session, recog, o.waves[i], spotting);

  /* The search outlives its binding; destroying the recogniser never frees it. */
  kvrRecogDestroy(recog);
  kvrSearchDestroy(search);
  kvrSessionDestroy(session);
  return ok ? 0 : 1;
}
