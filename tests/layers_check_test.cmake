# The include-order check (cmake/check_layers.cmake) over the planted tree in
# tests/data/planted_layers: it must fail and name exactly the planted
# includes that break the order, and none of those that follow it.
#
#   cmake -DKVR_ROOT=<source tree> -P tests/layers_check_test.cmake
cmake_minimum_required(VERSION 3.20)

include(${CMAKE_CURRENT_LIST_DIR}/planted_check.cmake)

kvr_check_planted(
  ${KVR_ROOT}/cmake/check_layers.cmake ${KVR_ROOT}/tests/data/planted_layers "upward includes"
  "([a-z_/]+\\.(cpp|h): [^\n]*)" "6 include\\(s\\) break the folder order"
  "core/ring.cpp: \"udt/frontier.h\" is a header of udt, above or beside core"
  "speaker/base/release.h: \"speaker/speaker_object.h\" is a header of speaker, above or beside speaker_base"
  "acoustic/front.cpp: \"tests/support/helper.h\" is outside the engine's layers"
  "pronun/rules.cpp: \"grammar/graph.h\" is a header of grammar, above or beside pronun"
  "recog/decoder.cpp: \"../udt/tune.h\" is a header of udt, above or beside recog"
  "export/writer.cpp: \"grammar/compile.h\" is a header of grammar, above or beside export")
