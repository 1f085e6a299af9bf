// The demo console's data directory (tests/support/console_dir.h): the
// starter English models and the console's audio under the names the
// console reads, and names.txt made from the English corpus's names.
//
//   make-console-dir --out DIR
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/console_dir.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--out") != 0) {
    std::fprintf(stderr, "usage: make-console-dir --out DIR\n");
    return 2;
  }
  std::error_code ec;
  std::filesystem::create_directories(argv[2], ec);
  std::string why;
  if (ec || !kvrtest::makeConsoleDir(argv[2], &why)) {
    std::fprintf(stderr, "make-console-dir: %s\n", ec ? ec.message().c_str() : why.c_str());
    return 1;
  }
  return 0;
}
