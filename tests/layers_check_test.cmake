# The include-order check (cmake/check_layers.cmake) over the planted tree in
# tests/data/planted_layers: it must fail and name exactly the planted
# includes that break the order, and none of those that follow it.
#
#   cmake -DKVR_ROOT=<source tree> -P tests/layers_check_test.cmake
cmake_minimum_required(VERSION 3.20)

execute_process(
  COMMAND ${CMAKE_COMMAND} -DKVR_ROOT=${KVR_ROOT}/tests/data/planted_layers -P ${KVR_ROOT}/cmake/check_layers.cmake
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "the check passed a tree with upward includes:\n${out}${err}")
endif()

set(expected
  "core/ring.cpp: \"udt/frontier.h\" is a header of udt, above or beside core"
  "speaker/base/release.h: \"speaker/speaker_object.h\" is a header of speaker, above or beside speaker_base"
  "acoustic/front.cpp: \"tests/support/helper.h\" is outside the engine's layers"
  "pronun/rules.cpp: \"grammar/graph.h\" is a header of grammar, above or beside pronun"
  "recog/decoder.cpp: \"../udt/tune.h\" is a header of udt, above or beside recog"
  "export/writer.cpp: \"grammar/compile.h\" is a header of grammar, above or beside export")
string(REPLACE "\n" ";" lines "${err}")
set(named)
foreach(line ${lines})
  if(line MATCHES "^[a-z_/]+\\.(cpp|h): ")
    list(APPEND named "${line}")
  endif()
endforeach()
list(SORT named)
list(SORT expected)
if(NOT named STREQUAL expected)
  string(REPLACE ";" "\n  " got "${named}")
  string(REPLACE ";" "\n  " want "${expected}")
  message(FATAL_ERROR "the check named\n  ${got}\ninstead of\n  ${want}")
endif()
if(NOT err MATCHES "6 include\\(s\\) break the folder order")
  message(FATAL_ERROR "no count of the includes that break the order:\n${err}")
endif()
list(LENGTH named count)
message(STATUS "the check names the ${count} planted includes")
