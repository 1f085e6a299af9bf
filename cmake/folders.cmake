# Engine folders past core and what each builds on. A folder joins the build
# once it holds sources.
set(_kvr_folder_deps
  "acoustic:kvr_core"
  "recog:kvr_acoustic kvr_core"
  "pronun:kvr_core"
  "grammar:kvr_pronun kvr_recog kvr_acoustic kvr_core"
  "speaker:kvr_grammar kvr_recog kvr_acoustic kvr_core"
  "udt:kvr_speaker kvr_grammar kvr_recog kvr_acoustic kvr_core"
  "export:kvr_recog kvr_acoustic kvr_core")
foreach(entry ${_kvr_folder_deps})
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 dir)
  list(GET parts 1 deps)
  if(dir IN_LIST KVR_PRESENT_DIRS)
    separate_arguments(deps)
    set(present_deps)
    foreach(d ${deps})
      if(TARGET ${d})
        list(APPEND present_deps ${d})
      endif()
    endforeach()
    kvr_engine_folder(${dir} ${present_deps})
    list(APPEND KVR_ENGINE_OBJECTS $<TARGET_OBJECTS:kvr_${dir}>)
  endif()
endforeach()
