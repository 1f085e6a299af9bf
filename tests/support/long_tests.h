// Long tests (suites named "...Long", labelled "long" in CTest) feed long audio
// through the pipeline at every buffer size. Under emulation (the arm64 suite
// runs in qemu-aarch64) that takes too long, so there they run at one size:
// KVR_LONG_TESTS_ONE_SIZE=1 in the environment asks for that. Cross builds set
// it on every test; set it by hand to do the same on the host.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace kvrtest {

// True when KVR_LONG_TESTS_ONE_SIZE is set to anything but "" or "0".
bool longTestsOneSize();

// The buffer sizes (samples per pipe call) a long test should run at: all of
// `sizes`, or only the first of them when longTestsOneSize().
std::vector<std::size_t> longTestBufferSizes(std::initializer_list<std::size_t> sizes);

}  // namespace kvrtest
