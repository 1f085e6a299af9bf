/* Prints the library's version. */
#include <stdio.h>

#include "kvr.h"

int main(void) {
  printf("kvr %s\n", kvrVersion());
  return 0;
}
