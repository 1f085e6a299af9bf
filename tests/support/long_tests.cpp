/*
 * Reads the environment afresh on each call and, when one size is asked for, cuts a longer list
 * down to its first entry.
 */
#include "support/long_tests.h"

#include <cstdlib>
#include <cstring>

namespace kvrtest {

bool longTestsOneSize() {
  const char* v = std::getenv("KVR_LONG_TESTS_ONE_SIZE");
  return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
}

std::vector<std::size_t> longTestBufferSizes(std::initializer_list<std::size_t> sizes) {
  std::vector<std::size_t> out(sizes);
  if (longTestsOneSize() && out.size() > 1) out.resize(1);
  return out;
}

}  // namespace kvrtest
