/* kvr-spot: spots phrases in WAVE files, or recognises each file as one
 * utterance, with a search loaded from a file or built from text.
 *
 *   kvr-spot [--list] MODEL SEARCH WAVE...
 *   kvr-spot [--list] --pronun PRONUN --phrase "TEXT" MODEL WAVE...
 *   kvr-spot [--list] --pronun PRONUN --words "A|B|C" MODEL WAVE...
 *
 * MODEL is an acoustic-model file, SEARCH a search file made for it. With
 * --phrase or --words the search is built here instead, from text that the
 * pronunciation file PRONUN pronounces: a spotting search for the phrase
 * TEXT, or a word-list search of the words separated by '|' (a word may
 * hold blanks). Both are built by text_search.c with the calls and
 * arguments of the tool that writes the shipped English searches, so
 * --phrase "hey computer" spots as models/en/spot-hey-computer.raw does.
 * The search decides what is done with each file:
 * - a phrase-spotting search spots: the file is piped in 30 ms buffers and
 *   each spot printed as "<start ms> <end ms> <phrase> <score>", with times
 *   from the start of its file (a "nota#" word, a phrase's rival, is no
 *   spot and is not printed);
 * - a general (word-list or grammar) search recognises: the whole file is
 *   piped, the input ended and the N-best list printed, best first, one
 *   "<phrase> <score>" line per entry.
 * --list recognises with either kind (a spotting search then gives one line:
 * its last spot). A first line "# ..." says which was done. Files at another
 * sample rate than the model's are converted first.
 *
 * The calls, in order: kvrSessionCreate, kvrRecogCreateFromFile,
 * kvrSearchCreateFromFile (or kvrPronunCreateFromFile and the calls of
 * text_search.c), kvrRecogInit; for each file kvrRecogReset, then
 * kvrRecogPipe per buffer, kvrRecogResult for each result, kvrRecogPipeFlush
 * at the end; kvrRecogDestroy, kvrSearchDestroy, kvrSessionDestroy. The
 * decoding itself is in example.c (exSpotFile, exRecogniseFile). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "example.h"
#include "text_search.h"

/* kvrRecogInit mode 4: full alignments (word timing for the spot lines), no
 * kept audio. */
enum { kInitMode = 4 };

/* The dialect: which rule group of the pronunciation file's phonology rules applies. */
enum { kDialect = 0 };

struct Options {
  int forceList;      /* --list */
  const char *pronun; /* --pronun PRONUN */
  const char *phrase; /* --phrase TEXT */
  const char *words;  /* --words A|B|C */
  const char *model;  /* MODEL */
  const char *search; /* SEARCH, or NULL with --phrase or --words */
  char **waves;       /* WAVE... */
  int waveCount;
};

static int usage(void) {
  fprintf(stderr,
          "usage: kvr-spot [--list] MODEL SEARCH WAVE...\n"
          "       kvr-spot [--list] --pronun PRONUN (--phrase \"TEXT\" | --words \"A|B|C\") MODEL WAVE...\n");
  return 0;
}

/* Options first, then MODEL [SEARCH] WAVE...; 0 after printing the usage. */
static int parseOptions(int argc, char **argv, struct Options *o) {
  int i = 1, fromText;
  memset(o, 0, sizeof *o);
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
    const int more = i + 1 < argc;
    if (strcmp(argv[i], "--list") == 0)
      o->forceList = 1;
    else if (strcmp(argv[i], "--pronun") == 0 && more)
      o->pronun = argv[++i];
    else if (strcmp(argv[i], "--phrase") == 0 && more)
      o->phrase = argv[++i];
    else if (strcmp(argv[i], "--words") == 0 && more)
      o->words = argv[++i];
    else
      return usage();
  }
  fromText = o->phrase || o->words;
  /* A search comes from one place only, and text needs its pronunciations. */
  if ((o->phrase && o->words) || (fromText != (o->pronun != NULL))) return usage();
  if (argc - i < (fromText ? 2 : 3)) return usage();
  o->model = argv[i++];
  o->search = fromText ? NULL : argv[i++];
  o->waves = argv + i;
  o->waveCount = argc - i;
  return 1;
}

/* The search the options ask for: loaded from SEARCH, or built from
 * --phrase or --words with the pronunciations of --pronun. NULL after
 * writing the failure. */
static kvrSearch_t *makeSearch(kvrSession_t *session, kvrRecog_t *recog, const struct Options *o) {
  pronuns_t *pronun;
  kvrSearch_t *search = NULL;
  if (o->search) {
    search = kvrSearchCreateFromFile(session, recog, o->search, kExNbest);
    if (!search) exFail(session, "cannot load the search", o->search);
    return search;
  }
  pronun = kvrPronunCreateFromFile(session, o->pronun, kDialect);
  if (!pronun) {
    exFail(session, "cannot load the pronunciations", o->pronun);
    return NULL;
  }
  if (o->phrase) {
    const char *why = NULL;
    search = textPhraseSearch(session, recog, pronun, o->phrase, NULL, &why);
    if (!search && why)
      fprintf(stderr, "kvr-spot: cannot build a spotting search for the phrase: %s\n", why);
    else if (!search)
      exFail(session, "cannot build a spotting search for the phrase", NULL);
  } else {
    uint16_t count = 0;
    char **words = exSplitWords(o->words, '|', &count);
    if (!words)
      fprintf(stderr, "kvr-spot: out of memory, or too many words\n");
    else if (!(search = textWordSearch(session, recog, pronun, (const char *const *)words, count)))
      exFail(session, "cannot build the word list", NULL);
    if (words) free(words[0]);
    free(words);
  }
  /* A built search keeps nothing of its pronunciation object. */
  kvrPronunDestroy(pronun);
  return search;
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
  if (ok) ok = (search = makeSearch(session, recog, &o)) != NULL;
  if (ok) {
    spotting = exIsSpotting(session, recog, search);
    printf("# %s: %s\n",
           !o.forceList && spotting ? "spotting"
           : o.forceList            ? "recognising each file, as --list asks"
                                    : "recognising each file (a general search)",
           o.search ? o.search : o.phrase ? o.phrase : o.words);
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
