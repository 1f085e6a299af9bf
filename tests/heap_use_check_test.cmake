# The standard-library allocation check (cmake/check_heap_use.cmake) over the
# planted tree in tests/data/planted_heap_use: it must fail and name exactly
# the planted allocating lines, and none of the allowed ones.
#
#   cmake -DKVR_ROOT=<source tree> -P tests/heap_use_check_test.cmake
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/planted_check.cmake)

# Each named line as "<file>: <name>" (the quoted line after it may hold
# semicolons, which would split a list).
kvr_check_planted(
  ${KVR_ROOT}/cmake/check_heap_use.cmake ${KVR_ROOT}/tests/data/planted_heap_use "standard-library allocations"
  "([a-z_/]+\\.(cpp|h): std::[a-z_]+) in " "6 line\\(s\\) allocate through the standard library"
  "core/list.cpp: std::vector"
  "core/list.cpp: std::string"
  "core/list.cpp: std::make_unique"
  "speaker/table.h: std::map"
  "speaker/table.h: std::function"
  "platform/sys.cpp: std::unordered_map")
