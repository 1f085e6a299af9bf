/* kvr-normalize: normalises texts with a pronunciation object's text
 * normaliser and pronounces them, as search building does before it turns
 * words into phones.
 *
 *   kvr-normalize PRONUN TEXT...
 *
 * PRONUN is a pronunciation file. For each TEXT one line
 *   <normalised text>: <pronunciation>
 * where the pronunciation holds the phones of each word between "."
 * boundaries, "(... | ...)" around alternatives (the tone task's file folds
 * upper case to lower case, spells the letters a, b, c as the phones of the
 * same name and knows the words abc, cba and bac).
 *
 * The calls, in order: kvrSessionCreate, kvrPronunCreateFromFile; per text
 * kvrTextNormalize (its result freed with kvrFree) and kvrPronunCompute;
 * kvrPronunDestroy, kvrSessionDestroy. */
#include <stdio.h>

#include "example.h"

enum {
  kDialect = 0,     /* rule group of the file's phonology rules */
  kConditions = 0,  /* condition bits: rules that carry none always run */
  kAllVariants = 0  /* pronunciation variants kept per word: 0 keeps all */
};

int main(int argc, char **argv) {
  kvrSession_t *session;
  pronuns_t *pronun = NULL;
  int ok = 1, i;

  exProgram = "kvr-normalize";
  if (argc < 3) {
    fprintf(stderr, "usage: kvr-normalize PRONUN TEXT...\n");
    return 2;
  }
  session = kvrSessionCreate();
  if (!session) return exFail(NULL, "no session", NULL), 1;
  pronun = kvrPronunCreateFromFile(session, argv[1], kDialect);
  if (!pronun) ok = exFail(session, "cannot load the pronunciations", argv[1]);
  for (i = 2; ok && i < argc; ++i) {
    const char *pronunciation;
    /* A new string: ours to free with kvrFree. */
    char *normal = kvrTextNormalize(session, pronun, argv[i], kConditions);
    if (!normal) {
      ok = exFail(session, "cannot normalise", argv[i]);
      break;
    }
    /* The pronunciation belongs to the session until its next call that
     * returns a session text; an empty one: letter-to-sound found none. */
    pronunciation = kvrPronunCompute(session, pronun, normal, kAllVariants, NULL, NULL);
    if (!pronunciation) {
      ok = exFail(session, "cannot pronounce", normal);
    } else {
      exPrintText(stdout, normal);
      fputs(": ", stdout);
      exPrintText(stdout, *pronunciation ? pronunciation : "(none)");
      fputc('\n', stdout);
    }
    kvrFree(normal);
  }
  kvrPronunDestroy(pronun);
  kvrSessionDestroy(session);
  return ok ? 0 : 1;
}
