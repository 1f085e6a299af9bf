# The standard-library allocation check (cmake/check_heap_use.cmake) over the
# planted tree in tests/data/planted_heap_use: it must fail and name exactly
# the planted allocating lines, and none of the allowed ones.
#
#   cmake -DKVR_ROOT=<source tree> -P tests/heap_use_check_test.cmake
cmake_minimum_required(VERSION 3.20)

execute_process(
  COMMAND ${CMAKE_COMMAND} -DKVR_ROOT=${KVR_ROOT}/tests/data/planted_heap_use -P ${KVR_ROOT}/cmake/check_heap_use.cmake
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "the check passed a tree with standard-library allocations:\n${out}${err}")
endif()

# Each named line as "<file>: <name>" (the quoted line after it may hold
# semicolons, which would split a list).
set(expected
  "core/list.cpp: std::vector"
  "core/list.cpp: std::string"
  "core/list.cpp: std::make_unique"
  "speaker/table.h: std::map"
  "speaker/table.h: std::function"
  "platform/sys.cpp: std::unordered_map")
string(REGEX MATCHALL "(^|\n)[a-z_/]+\\.(cpp|h): std::[a-z_]+ in " found "${err}")
set(named)
foreach(item IN LISTS found)
  string(REGEX REPLACE "^\n?(.*) in $" "\\1" item "${item}")
  list(APPEND named "${item}")
endforeach()
list(SORT named)
list(SORT expected)
if(NOT named STREQUAL expected)
  string(REPLACE ";" "\n  " got "${named}")
  string(REPLACE ";" "\n  " want "${expected}")
  message(FATAL_ERROR "the check named\n  ${got}\ninstead of\n  ${want}")
endif()
if(NOT err MATCHES "6 line\\(s\\) allocate through the standard library")
  message(FATAL_ERROR "no count of the allocating lines:\n${err}")
endif()
message(STATUS "the check names the 6 planted lines")
