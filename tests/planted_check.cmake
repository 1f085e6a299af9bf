# For the tests of the source checks in cmake/: runs a check over a planted
# tree, which must make it fail, and compares what it names with what was
# planted.
#
#   kvr_check_planted(<check script> <planted tree> <what the tree holds>
#                     <item regex> <summary regex> <expected item>...)
#
# Every match of <item regex> in the check's messages (its group 1) is one
# named item; the sorted items must equal the expected ones, and the messages
# must match <summary regex> (the count the check gives).
function(kvr_check_planted check tree holds itemRegex summary)
  execute_process(COMMAND ${CMAKE_COMMAND} -DKVR_ROOT=${tree} -P ${check}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0)
    message(FATAL_ERROR "the check passed a tree with ${holds}:\n${out}${err}")
  endif()
  string(REGEX MATCHALL "${itemRegex}" found "${err}")
  set(named)
  foreach(item IN LISTS found)
    string(REGEX REPLACE "${itemRegex}" "\\1" item "${item}")
    list(APPEND named "${item}")
  endforeach()
  set(expected ${ARGN})
  list(SORT named)
  list(SORT expected)
  if(NOT named STREQUAL expected)
    string(REPLACE ";" "\n  " got "${named}")
    string(REPLACE ";" "\n  " want "${expected}")
    message(FATAL_ERROR "the check named\n  ${got}\ninstead of\n  ${want}")
  endif()
  if(NOT err MATCHES "${summary}")
    message(FATAL_ERROR "no count of the named items:\n${err}")
  endif()
  list(LENGTH named count)
  message(STATUS "the check names the ${count} planted items")
endfunction()
