// Writes the tone task's pronunciation file, which the examples that build
// searches on the device and normalise text read:
//
//   make-tone-pronun --out models/tone/pronun.raw
//
// The records are the test support's tone pronunciation
// (tests/support/tone_pronun.h): letters a, b, c pronounced as the phones of
// the same name, the words "abc", "cba" and "bac" in the exception
// dictionary, upper case folded to lower case by the text normaliser, and
// phonology rules of two groups: "tone" (dialect 0) runs none, "swapped"
// (dialect 1) rewrites a b as b a. Nothing
// depends on time or randomness: CI remakes the file and compares its bytes
// with the committed one.
#include <cstdio>
#include <cstring>

#include "support/tone_pronun.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--out") != 0) {
    std::fprintf(stderr, "usage: make-tone-pronun --out PRONUN.raw\n");
    return 2;
  }
  if (!kvrtest::tone::tonePronunFile().write(argv[2])) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
