# Runs a maker of committed files into a scratch directory and checks that it
# writes the committed bytes again:
#   cmake -DTOOL=<maker> [-DEMULATOR=<runner>] -DDIR=<scratch dir>
#         "-DARGS=<arg>|<arg>|..." "-DCOMPARE=<made>=<committed>|..." -P check_made_files.cmake
# Arguments and pairs are separated by '|'; {DIR} in them stands for the
# scratch directory. A committed file that differs means the maker and the
# file went apart: remake the file with the maker and commit both.
file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}")

string(REPLACE "{DIR}" "${DIR}" args "${ARGS}")
string(REPLACE "|" ";" args "${args}")
execute_process(COMMAND ${EMULATOR} "${TOOL}" ${args}
                RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TOOL} ${args} failed (${rc}):\n${log}${err}")
endif()

string(REPLACE "{DIR}" "${DIR}" pairs "${COMPARE}")
string(REPLACE "|" ";" pairs "${pairs}")
foreach(pair IN LISTS pairs)
  string(REPLACE "=" ";" files "${pair}")
  list(GET files 0 made)
  list(GET files 1 committed)
  if(NOT EXISTS "${made}")
    message(FATAL_ERROR "the maker wrote no ${made}")
  endif()
  if(NOT EXISTS "${committed}")
    message(FATAL_ERROR "${committed} is missing")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${made}" "${committed}" RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "${made} differs from the committed ${committed}")
  endif()
endforeach()
file(REMOVE_RECURSE "${DIR}")
