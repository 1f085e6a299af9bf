/* Compiles the public header as C and calls into the shared library. */
#include "kvr.h"

#include <stdio.h>
#include <string.h>

int main(void) {
  char buf[8];
  if (strcpy_s(buf, sizeof buf, "abc") != 0 || strcmp(buf, "abc") != 0) {
    fprintf(stderr, "strcpy_s failed\n");
    return 1;
  }
  return 0;
}
