# Engine folders past core and what each builds on, lowest first. A folder
# joins the build once it holds sources.
#
# speaker/base holds the part of the speaker engine that the front end and the
# recogniser rely on (random generator, noise mixing, enrollment-check
# parameters, releasing speaker data), so that nothing below the speaker
# engine depends on the rest of it.
#
# pronun holds the pronunciation object with every part it owns, phonology
# rules included (they bind to the acoustic model's names object); hybrid
# recognisers hand pronunciation objects to one another, so recog builds on it.
# pronun code may read grammar headers for status codes and list types only.
set(_kvr_folders
  "speaker_base:speaker/base:kvr_core"
  "acoustic:acoustic:kvr_speaker_base kvr_core"
  "pronun:pronun:kvr_acoustic kvr_core"
  "recog:recog:kvr_pronun kvr_acoustic kvr_speaker_base kvr_core"
  "grammar:grammar:kvr_pronun kvr_recog kvr_acoustic kvr_core"
  "speaker:speaker:kvr_grammar kvr_recog kvr_acoustic kvr_speaker_base kvr_core"
  "udt:udt:kvr_speaker kvr_grammar kvr_recog kvr_acoustic kvr_core"
  "export:export:kvr_recog kvr_acoustic kvr_core"
  "android:android:kvr_udt kvr_speaker kvr_grammar kvr_recog kvr_core")
foreach(entry ${_kvr_folders})
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 dir)
  list(GET parts 2 deps)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  if(_srcs)
    separate_arguments(deps)
    set(present_deps)
    foreach(d ${deps})
      if(TARGET ${d})
        list(APPEND present_deps ${d})
      endif()
    endforeach()
    kvr_engine_folder(${name} ${dir} ${present_deps})
    list(APPEND KVR_ENGINE_OBJECTS $<TARGET_OBJECTS:kvr_${name}>)
  endif()
endforeach()
