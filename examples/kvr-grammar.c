/* kvr-grammar: a search built at run time from a grammar text (the grammar
 * language is described in docs/grammar.md), then used to recognise WAVE
 * files.
 *
 *   kvr-grammar MODEL PRONUN GRAMMAR WORDS WAVE...
 *
 * MODEL is an acoustic-model file, PRONUN a pronunciation file for its
 * language, GRAMMAR a file holding the grammar text, WORDS the grammar's
 * words separated by commas ("abc,cba,bac"). Every word of a grammar needs a
 * pronunciation: each listed word, and each of the special words "*sil",
 * "*any" and "*nota" that the grammar uses, is pronounced by the
 * pronunciation object, and a note line "# <word>: <pronunciation>" shows
 * it. Each file is recognised as one utterance and its N-best list printed,
 * best first, one "<text> <score>" line per entry.
 *
 * The calls, in order: kvrSessionCreate, kvrRecogCreateFromFile,
 * kvrPronunCreateFromFile, kvrPronunCompute for each word,
 * kvrSearchCreateFromGrammar, kvrRecogInit; per file the recognition of
 * example.c (exRecogniseFile); kvrSearchDestroy, kvrPronunDestroy,
 * kvrRecogDestroy, kvrSessionDestroy. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "example.h"

enum { kDialect = 0, kMaxWords = 64, kMaxGrammar = 65536 };

/* The whole file at path as a NUL-terminated text (free with free()), or
 * NULL after writing why. */
static char *readText(const char *path) {
  FILE *f = fopen(path, "rb");
  char *text = malloc(kMaxGrammar + 1);
  size_t n = 0;
  if (f && text) n = fread(text, 1, kMaxGrammar + 1, f);
  if (!f || !text || ferror(f) || n > kMaxGrammar) {
    fprintf(stderr, "kvr-grammar: cannot read the grammar \"");
    exPrintText(stderr, path);
    fprintf(stderr, "\": %s\n", !f ? "cannot open it" : n > kMaxGrammar ? "longer than 64 KiB" : "read error");
    if (f) fclose(f);
    free(text);
    return NULL;
  }
  fclose(f);
  text[n] = '\0';
  return text;
}

/* Adds word with its pronunciation (copied: the text belongs to the session
 * until its next call that returns a session text) to the lists; 0 after
 * writing why. */
static int addWord(kvrSession_t *session, pronuns_t *pronun, const char *word, const char **words,
                   char **pronunciations, uint16_t *count) {
  const char *text;
  if (*count == kMaxWords) {
    fprintf(stderr, "kvr-grammar: more than %d words\n", kMaxWords);
    return 0;
  }
  text = kvrPronunCompute(session, pronun, word, 0, NULL, NULL);
  if (!text) return exFail(session, "cannot pronounce", word);
  pronunciations[*count] = malloc(strlen(text) + 1);
  if (!pronunciations[*count]) {
    fprintf(stderr, "kvr-grammar: out of memory\n");
    return 0;
  }
  strcpy(pronunciations[*count], text);
  words[(*count)++] = word;
  fputs("# ", stdout);
  exPrintText(stdout, word);
  fputs(": ", stdout);
  exPrintText(stdout, *text ? text : "(none)");
  fputc('\n', stdout);
  return 1;
}

int main(int argc, char **argv) {
  static const char *const special[] = {"*sil", "*any", "*nota"};
  const char *words[kMaxWords];
  char *pronunciations[kMaxWords];
  char *grammar = NULL, *list = NULL, *p;
  kvrSession_t *session;
  kvrRecog_t *recog = NULL;
  pronuns_t *pronun = NULL;
  kvrSearch_t *search = NULL;
  uint16_t count = 0, w;
  int ok = 1, i;

  exProgram = "kvr-grammar";
  if (argc < 6) {
    fprintf(stderr, "usage: kvr-grammar MODEL PRONUN GRAMMAR WORDS WAVE...\n");
    return 2;
  }
  session = kvrSessionCreate();
  if (!session) return exFail(NULL, "no session", NULL), 1;

  recog = kvrRecogCreateFromFile(session, argv[1], EX_BUFFER_SAMPLES, 0, 0);
  if (!recog) ok = exFail(session, "cannot load the acoustic model", argv[1]);
  if (ok) {
    pronun = kvrPronunCreateFromFile(session, argv[2], kDialect);
    if (!pronun) ok = exFail(session, "cannot load the pronunciations", argv[2]);
  }
  if (ok) ok = (grammar = readText(argv[3])) != NULL;
  /* The words and their pronunciations: two lists of the same length. */
  if (ok) {
    list = malloc(strlen(argv[4]) + 1);
    ok = list != NULL;
    if (ok) strcpy(list, argv[4]);
  }
  for (p = list; ok && p;) {
    const char *word = p;
    p = strchr(p, ',');
    if (p) *p++ = '\0';
    ok = addWord(session, pronun, word, words, pronunciations, &count);
  }
  for (w = 0; ok && w < sizeof special / sizeof special[0]; ++w)
    if (strstr(grammar, special[w])) ok = addWord(session, pronun, special[w], words, pronunciations, &count);
  /* A general search (spotting 0) with kExNbest results; pronun also
   * supplies its phonology rules. */
  if (ok) {
    search = kvrSearchCreateFromGrammar(session, recog, pronun, grammar, words,
                                        (const char *const *)pronunciations, count, kExNbest, 0);
    if (!search) ok = exFail(session, "cannot build a search from the grammar", argv[3]);
  }
  if (ok && !kvrRecogInit(session, recog, search, 0)) ok = exFail(session, "cannot bind the search", NULL);
  for (i = 5; ok && i < argc; ++i) ok = exRecogniseFile(session, recog, argv[i], 0);

  kvrSearchDestroy(search);
  kvrPronunDestroy(pronun);
  kvrRecogDestroy(recog);
  kvrSessionDestroy(session);
  for (w = 0; w < count; ++w) free(pronunciations[w]);
  free(list);
  free(grammar);
  return ok ? 0 : 1;
}
