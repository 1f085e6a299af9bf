/* A plain C program on the installed library: it loads an acoustic model and
 * prints the library's version and the model's sample rate. */
#include <stdio.h>

#include "kvr.h"

int main(int argc, char **argv) {
  kvrSession_t *session = kvrSessionCreate();
  kvrRecog_t *recog;
  if (argc != 2 || !session) return 2;
  recog = kvrRecogCreateFromFile(session, argv[1], 480, 0, 0);
  if (!recog) {
    fprintf(stderr, "%s\n", kvrGetLastError(session));
    kvrSessionDestroy(session);
    return 1;
  }
  printf("kvr %s, %u Hz\n", kvrVersion(), (unsigned)kvrRecogGetSampleRate(session, recog));
  kvrRecogDestroy(recog);
  kvrSessionDestroy(session);
  return 0;
}
