# Names every line in the engine's folders (cmake/folders.cmake, platform/ and
# include/) that allocates through the standard library instead of the
# tagged heap: std::vector, std::string (std::string_view is fine: it holds
# no text of its own), std::function, std::map, std::unordered_map,
# make_unique or make_shared. Their allocations bypass the heap and its
# counting, and their throws would cross the C interface. Text after // is
# not read. Fails when there is any such line.
#
#   cmake -DKVR_ROOT=<source tree> -P cmake/check_heap_use.cmake
cmake_minimum_required(VERSION 3.20)

if(NOT KVR_ROOT)
  message(FATAL_ERROR "usage: cmake -DKVR_ROOT=<source tree> -P check_heap_use.cmake")
endif()
get_filename_component(root "${KVR_ROOT}" ABSOLUTE)
include(${CMAKE_CURRENT_LIST_DIR}/folders.cmake)

kvr_folder_names(names)
set(dirs platform include)
foreach(n ${names})
  kvr_folder_dir(${n} d)
  list(APPEND dirs ${d})
endforeach()
set(globs)
foreach(d ${dirs})
  list(APPEND globs ${root}/${d}/*.h ${root}/${d}/*.cpp ${root}/${d}/*.c ${root}/${d}/*.def)
endforeach()
file(GLOB_RECURSE files RELATIVE ${root} ${globs})
list(REMOVE_DUPLICATES files)
list(SORT files)

set(banned "std::(vector|string|function|map|unordered_map|make_unique|make_shared)([^_a-zA-Z0-9]|$)")

# Lines are reported as they are found: a line's semicolons would split a list.
set(count 0)
foreach(f ${files})
  file(STRINGS ${root}/${f} lines REGEX "std::")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "//.*$" "" code "${line}")
    string(REGEX MATCH "${banned}" found "${code}")
    if(found)
      string(REGEX REPLACE "${banned}" "std::\\1" name "${found}")
      string(STRIP "${code}" shown)
      message(NOTICE "${f}: ${name} in \"${shown}\"")
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
endforeach()

if(count GREATER 0)
  message(FATAL_ERROR
    "${count} line(s) allocate through the standard library: engine code allocates on the tagged heap "
    "(owned arrays and lists in core/owned.h, HeapArray in core/heaparray.h) and takes callbacks as a "
    "template parameter or a function pointer with a context")
endif()
list(LENGTH files checked)
message(STATUS "${checked} engine files allocate on the tagged heap only")
