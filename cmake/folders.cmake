# The engine's folders, lowest layer first, each with the folders it builds
# on (name:folder:names). A folder may include the headers of its own layer
# and of the layers below it (what it builds on, and what those build on), and
# nothing above or beside it. The build holds that order: each folder's
# library sees only those folders (a tree of links in the build directory,
# layers/<name>), and the test IncludesFollowTheFolderOrder
# (cmake/check_layers.cmake) names every include that breaks it. platform/
# and include/kvr.h lie beneath every layer. A folder joins the build once it
# holds sources.
#
# speaker/base holds the services of the speaker engine that the layers below
# the speaker engine use: the enrollment-check parameters, recordings, the
# checks and the release of speaker records, the random generator and the
# user records.
# acoustic's network tools release float networks through it.
#
# pronun holds the pronunciation object with every part it owns, phonology
# rules included (they bind to the acoustic model's names object); hybrid
# recognisers hand pronunciation objects to one another, so recog builds on it.
#
# export builds on recog alone, beside grammar, speaker and udt.
set(KVR_FOLDERS
  "core:core:"
  "speaker_base:speaker/base:core"
  "acoustic:acoustic:speaker_base core"
  "pronun:pronun:acoustic core"
  "recog:recog:pronun acoustic speaker_base core"
  "grammar:grammar:pronun recog acoustic core"
  "speaker:speaker:grammar recog acoustic speaker_base core"
  "udt:udt:speaker grammar recog acoustic core"
  "export:export:recog acoustic core"
  "android:android:udt speaker grammar recog core")

# Headers a folder may include from a layer that is not below it
# (name:header ...): pronun reads the status codes of search construction
# (grammar/errtext.h), which its phonology rules report through.
set(KVR_FOLDER_EXTRA_HEADERS
  "pronun:grammar/errtext.h")

# The folder of layer `name` in `dirOut`, the layers it builds on directly
# in `depsOut`.
function(kvr_folder_entry name dirOut depsOut)
  foreach(entry ${KVR_FOLDERS})
    string(REPLACE ":" ";" parts "${entry}")
    list(GET parts 0 n)
    if(n STREQUAL name)
      list(GET parts 1 dir)
      list(LENGTH parts count)
      set(deps)
      if(count GREATER 2)
        list(GET parts 2 deps)
        separate_arguments(deps)
      endif()
      set(${dirOut} ${dir} PARENT_SCOPE)
      set(${depsOut} ${deps} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "no engine folder named ${name}")
endfunction()

# The name of every layer, lowest first, in `out`.
function(kvr_folder_names out)
  set(names)
  foreach(entry ${KVR_FOLDERS})
    string(REPLACE ":" ";" parts "${entry}")
    list(GET parts 0 n)
    list(APPEND names ${n})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

function(kvr_folder_dir name out)
  kvr_folder_entry(${name} dir deps)
  set(${out} ${dir} PARENT_SCOPE)
endfunction()

function(kvr_folder_deps name out)
  kvr_folder_entry(${name} dir deps)
  set(${out} ${deps} PARENT_SCOPE)
endfunction()

# `name` and every layer below it, in `out`.
function(kvr_folder_visible name out)
  set(seen ${name})
  set(todo ${name})
  while(todo)
    list(POP_FRONT todo n)
    kvr_folder_deps(${n} deps)
    foreach(d ${deps})
      if(NOT d IN_LIST seen)
        list(APPEND seen ${d})
        list(APPEND todo ${d})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The extra headers of layer `name`.
function(kvr_folder_extra_headers name out)
  set(headers)
  foreach(entry ${KVR_FOLDER_EXTRA_HEADERS})
    string(REPLACE ":" ";" parts "${entry}")
    list(GET parts 0 n)
    if(n STREQUAL name)
      list(GET parts 1 h)
      list(APPEND headers ${h})
    endif()
  endforeach()
  set(${out} ${headers} PARENT_SCOPE)
endfunction()

# The check scripts read the order and stop here.
if(CMAKE_SCRIPT_MODE_FILE)
  return()
endif()

# The include tree of layer `name` in `out`: a folder of links, one to each
# visible folder (speaker/base alone below a real speaker/ where the speaker
# layer is not visible), one to platform/ and one to each extra header. It is
# made again only when what it should hold changes.
function(kvr_folder_include_tree name out)
  set(tree ${PROJECT_BINARY_DIR}/layers/${name})
  set(src ${PROJECT_SOURCE_DIR})
  kvr_folder_visible(${name} visible)
  set(dirs)
  foreach(v ${visible})
    kvr_folder_dir(${v} d)
    list(APPEND dirs ${d})
  endforeach()
  set(links platform)
  foreach(d ${dirs})
    get_filename_component(parent ${d} DIRECTORY)
    if(NOT parent OR NOT parent IN_LIST dirs)
      list(APPEND links ${d})
    endif()
  endforeach()
  kvr_folder_extra_headers(${name} extra)
  list(APPEND links ${extra})
  list(SORT links)
  string(REPLACE ";" "\n" layout "${src}\n${links}")
  set(stamp ${tree}/.links)
  set(old "")
  if(EXISTS ${stamp})
    file(READ ${stamp} old)
  endif()
  if(NOT old STREQUAL layout)
    file(REMOVE_RECURSE ${tree})
    foreach(l ${links})
      get_filename_component(parent ${tree}/${l} DIRECTORY)
      file(MAKE_DIRECTORY ${parent})
      file(CREATE_LINK ${src}/${l} ${tree}/${l} SYMBOLIC)
    endforeach()
    file(WRITE ${stamp} "${layout}")
  endif()
  set(${out} ${tree} PARENT_SCOPE)
endfunction()

set(KVR_ENGINE_OBJECTS)
foreach(entry ${KVR_FOLDERS})
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  if(_srcs)
    kvr_folder_deps(${name} deps)
    set(present_deps)
    foreach(d ${deps})
      if(TARGET kvr_${d})
        list(APPEND present_deps kvr_${d})
      endif()
    endforeach()
    kvr_folder_include_tree(${name} tree)
    kvr_engine_folder(${name} ${dir} ${tree} ${present_deps})
    list(APPEND KVR_ENGINE_OBJECTS $<TARGET_OBJECTS:kvr_${name}>)
  endif()
endforeach()
