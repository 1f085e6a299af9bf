/* kvr-export: writes a recogniser's acoustic network and a phrase-spotting
 * search for an embedded target, as binary images and as C source.
 *
 *   kvr-export MODEL SEARCH TARGET DIR
 *   kvr-export --targets
 *
 * MODEL is an acoustic-model file, SEARCH a phrase-spotting search (or a
 * general one with one result) made for it, TARGET one of the target codes
 * that --targets lists, DIR an existing directory. It writes
 *   DIR/net.raw, DIR/net.c         the network: image and C array
 *   DIR/search.raw, DIR/search.c   the search: image and C array
 *   DIR/search.h                   the vocabulary: a C header of word identifiers
 * and prints each file's path.
 *
 * The calls, in order: kvrSessionCreate, kvrEmbeddedTargetsGet,
 * kvrRecogCreateFromFile, kvrSearchCreateFromFile, kvrSaveEmbedded;
 * kvrSearchDestroy, kvrRecogDestroy, kvrSessionDestroy. */
#include <stdio.h>
#include <string.h>

#include "example.h"

/* kvrSaveEmbedded mode 1: the binary images, both C files and the header. */
enum { kWriteAll = 1, kMaxPath = 4096 };

int main(int argc, char **argv) {
  static const char *const written[] = {"net.raw", "net.c", "search.raw", "search.c", "search.h"};
  const char *const *targets = NULL;
  uint32_t count = 0, t;
  char net[kMaxPath], search[kMaxPath];
  kvrSession_t *session;
  kvrRecog_t *recog = NULL;
  kvrSearch_t *spot = NULL;
  int ok = 1, known = 0;
  size_t f;

  exProgram = "kvr-export";
  if (!(argc == 2 && strcmp(argv[1], "--targets") == 0) && argc != 5) {
    fprintf(stderr, "usage: kvr-export MODEL SEARCH TARGET DIR | kvr-export --targets\n");
    return 2;
  }
  session = kvrSessionCreate();
  if (!session) return exFail(NULL, "no session", NULL), 1;
  /* The table of target codes is the library's: read it, never free it. */
  if (!kvrEmbeddedTargetsGet(session, &targets, &count)) ok = exFail(session, "no target list", NULL);
  if (ok && argc == 2) {
    for (t = 0; t < count; ++t) printf("%s\n", targets[t]);
    kvrSessionDestroy(session);
    return 0;
  }
  for (t = 0; ok && t < count; ++t) known = known || strcmp(targets[t], argv[3]) == 0;
  if (ok && !known) {
    fprintf(stderr, "kvr-export: unknown target \"");
    exPrintText(stderr, argv[3]);
    fprintf(stderr, "\" (kvr-export --targets lists them)\n");
    ok = 0;
  }
  /* The C files' names are the binary names with "raw" replaced by "c", the
   * header's with "h". */
  if (ok && ((size_t)snprintf(net, sizeof net, "%s/net.raw", argv[4]) >= sizeof net ||
             (size_t)snprintf(search, sizeof search, "%s/search.raw", argv[4]) >= sizeof search)) {
    fprintf(stderr, "kvr-export: the directory's path is too long\n");
    ok = 0;
  }
  if (ok) {
    recog = kvrRecogCreateFromFile(session, argv[1], EX_BUFFER_SAMPLES, 0, 0);
    if (!recog) ok = exFail(session, "cannot load the acoustic model", argv[1]);
  }
  if (ok) {
    spot = kvrSearchCreateFromFile(session, recog, argv[2], 1);
    if (!spot) ok = exFail(session, "cannot load the search", argv[2]);
  }
  /* flag 0: no extra flag bit in the search image's header. */
  if (ok && !kvrSaveEmbedded(session, recog, spot, argv[3], net, search, kWriteAll, 0))
    ok = exFail(session, "cannot export to", argv[4]);
  for (f = 0; ok && f < sizeof written / sizeof written[0]; ++f) {
    exPrintText(stdout, argv[4]);
    printf("/%s\n", written[f]);
  }

  kvrSearchDestroy(spot);
  kvrRecogDestroy(recog);
  kvrSessionDestroy(session);
  return ok ? 0 : 1;
}
