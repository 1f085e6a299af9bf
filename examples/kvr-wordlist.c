/* kvr-wordlist: recognises each WAVE file as one of a list of words, with a
 * search built at run time from the words' spelling.
 *
 *   kvr-wordlist MODEL PRONUN WORDS WAVE...
 *
 * MODEL is an acoustic-model file, PRONUN a pronunciation file for its
 * language, WORDS the words separated by commas ("abc,cba,bac"; a word may
 * hold blanks, which become '_' in its result). Each word is pronounced by
 * the pronunciation object (text normalisation, then its dictionary or
 * letter-to-sound rules); a note line "# <word>: <pronunciation>" shows what
 * it made. Each file is then recognised as one utterance: its N-best list,
 * best first, one "<word> <score>" line per entry.
 *
 * The calls, in order: kvrSessionCreate, kvrRecogCreateFromFile,
 * kvrPronunCreateFromFile, kvrPronunCompute (only to show the
 * pronunciations), kvrSearchCreateFromList, kvrRecogInit; per file the
 * recognition of example.c (exRecogniseFile); kvrSearchDestroy,
 * kvrPronunDestroy, kvrRecogDestroy, kvrSessionDestroy. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "example.h"

/* The dialect: which rule group of the file's phonology rules applies. */
enum { kDialect = 0 };

int main(int argc, char **argv) {
  kvrSession_t *session;
  kvrRecog_t *recog = NULL;
  pronuns_t *pronun = NULL;
  kvrSearch_t *search = NULL;
  char **words = NULL;
  uint16_t count = 0, w;
  int ok = 1, i;

  exProgram = "kvr-wordlist";
  if (argc < 5) {
    fprintf(stderr, "usage: kvr-wordlist MODEL PRONUN WORDS WAVE...\n");
    return 2;
  }
  session = kvrSessionCreate();
  if (!session) return exFail(NULL, "no session", NULL), 1;
  words = exSplitWords(argv[3], ',', &count);
  if (!words) {
    fprintf(stderr, "kvr-wordlist: out of memory\n");
    kvrSessionDestroy(session);
    return 1;
  }

  recog = kvrRecogCreateFromFile(session, argv[1], EX_BUFFER_SAMPLES, 0, 0);
  if (!recog) ok = exFail(session, "cannot load the acoustic model", argv[1]);
  if (ok) {
    pronun = kvrPronunCreateFromFile(session, argv[2], kDialect);
    if (!pronun) ok = exFail(session, "cannot load the pronunciations", argv[2]);
  }
  /* What the list call will pronounce: the text belongs to the session and
   * lasts until its next call that returns a session text. */
  for (w = 0; ok && w < count; ++w) {
    const char *p = kvrPronunCompute(session, pronun, words[w], 0, NULL, NULL);
    if (!p) {
      ok = exFail(session, "cannot pronounce", words[w]);
      break;
    }
    fputs("# ", stdout);
    exPrintText(stdout, words[w]);
    fputs(": ", stdout);
    exPrintText(stdout, *p ? p : "(none)");
    fputc('\n', stdout);
  }
  /* The search: one of the words, each followed by an optional pause, with an
   * N-best list of kExNbest results. NULL pronunciations: pronun pronounces
   * them. */
  if (ok) {
    search = kvrSearchCreateFromList(session, recog, pronun, (const char *const *)words, NULL, count, kExNbest);
    if (!search) ok = exFail(session, "cannot build the word list", argv[3]);
  }
  /* Mode 0: a general search keeps no audio or alignments it is not asked for. */
  if (ok && !kvrRecogInit(session, recog, search, 0)) ok = exFail(session, "cannot bind the search", NULL);
  for (i = 4; ok && i < argc; ++i) ok = exRecogniseFile(session, recog, argv[i], 0);

  kvrSearchDestroy(search);
  kvrPronunDestroy(pronun);
  kvrRecogDestroy(recog);
  kvrSessionDestroy(session);
  if (words) free(words[0]);
  free(words);
  return ok ? 0 : 1;
}
