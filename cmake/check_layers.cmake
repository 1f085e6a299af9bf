# Names every include in the engine's folders that breaks the folder order of
# cmake/folders.cmake: a header of a layer above or beside the including
# file's own, other than the layer's extra headers, or a header outside the
# layers, platform/ and include/. Fails when there is any.
#
#   cmake -DKVR_ROOT=<source tree> -P cmake/check_layers.cmake
#
# A file belongs to the layer of the longest folder that holds it (so
# speaker/base/x.h to speaker_base, not speaker). A quoted include is read from
# the tree's root, or, when it starts with "." or has no "/", from the file's
# own folder; "kvr.h" is the public header.
cmake_minimum_required(VERSION 3.20)

if(NOT KVR_ROOT)
  message(FATAL_ERROR "usage: cmake -DKVR_ROOT=<source tree> -P check_layers.cmake")
endif()
get_filename_component(root "${KVR_ROOT}" ABSOLUTE)
include(${CMAKE_CURRENT_LIST_DIR}/folders.cmake)

kvr_folder_names(names)

# The layer whose folder is the longest prefix of path (relative to the root);
# empty when none is.
function(layer_of path out)
  set(best "")
  set(bestLength 0)
  foreach(n ${names})
    kvr_folder_dir(${n} d)
    string(LENGTH "${d}/" len)
    string(SUBSTRING "${path}" 0 ${len} head)
    if(head STREQUAL "${d}/" AND len GREATER bestLength)
      set(best ${n})
      set(bestLength ${len})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

set(problems)
set(checked 0)
foreach(n ${names})
  kvr_folder_dir(${n} dir)
  if(NOT IS_DIRECTORY ${root}/${dir})
    continue()
  endif()
  kvr_folder_visible(${n} visible)
  kvr_folder_extra_headers(${n} extra)
  file(GLOB_RECURSE files RELATIVE ${root}
       ${root}/${dir}/*.h ${root}/${dir}/*.cpp ${root}/${dir}/*.c ${root}/${dir}/*.def)
  list(SORT files)
  foreach(f ${files})
    layer_of(${f} own)
    if(NOT own STREQUAL n)
      continue()  # a file of a layer inside this folder (speaker/base in speaker)
    endif()
    math(EXPR checked "${checked} + 1")
    get_filename_component(fileDir ${f} DIRECTORY)
    file(STRINGS ${root}/${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" inc "${line}")
      if(inc STREQUAL "kvr.h")
        continue()
      endif()
      string(FIND "${inc}" "/" slash)
      string(SUBSTRING "${inc}" 0 1 first)
      if(slash EQUAL -1 OR first STREQUAL ".")
        get_filename_component(full ${root}/${fileDir}/${inc} ABSOLUTE)
        file(RELATIVE_PATH path ${root} ${full})
      else()
        set(path ${inc})
      endif()
      string(REGEX MATCH "^(platform|include)/" beneath "${path}")
      if(beneath)
        continue()
      endif()
      layer_of(${path} target)
      if(target STREQUAL "")
        list(APPEND problems "${f}: \"${inc}\" is outside the engine's layers")
      elseif(NOT target IN_LIST visible AND NOT path IN_LIST extra)
        list(APPEND problems "${f}: \"${inc}\" is a header of ${target}, above or beside ${n}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(problems)
  list(LENGTH problems count)
  foreach(p ${problems})
    message(NOTICE "${p}")
  endforeach()
  message(FATAL_ERROR "${count} include(s) break the folder order of cmake/folders.cmake")
endif()
message(STATUS "${checked} files follow the folder order")
