# Runs a model trainer (train-tone-model, train-en-acoustic) in its quick mode,
# as CI does to prove the tool still works without retraining the committed
# model:
#   cmake -DTOOL=<trainer> -DDIR=<scratch dir> [-DEMULATOR=<runner>] -DMODE=<mode> -P check_train_tone_model.cmake
# MODE "writes": one run writes a file, which the tool reads back and checks
# (its exit status says whether the file holds the model it trained).
# MODE "repeats": two runs with the same seed give the same bytes, and a run
# with another seed gives other bytes.
file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}")

function(train seed out)
  execute_process(COMMAND ${EMULATOR} "${TOOL}" --quick --seed ${seed} --out "${out}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${TOOL} --quick --seed ${seed} failed (${rc}):\n${log}${err}")
  endif()
  if(NOT EXISTS "${out}")
    message(FATAL_ERROR "${TOOL} reported success but wrote no ${out}")
  endif()
  file(SIZE "${out}" size)
  if(size LESS 1000)
    message(FATAL_ERROR "${out} holds only ${size} bytes")
  endif()
endfunction()

if(MODE STREQUAL "writes")
  train(7 "${DIR}/acoustic.raw")
elseif(MODE STREQUAL "repeats")
  train(7 "${DIR}/first.raw")
  train(7 "${DIR}/second.raw")
  train(8 "${DIR}/other.raw")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${DIR}/first.raw" "${DIR}/second.raw"
                  RESULT_VARIABLE same)
  if(NOT same EQUAL 0)
    message(FATAL_ERROR "two runs with seed 7 wrote different files")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${DIR}/first.raw" "${DIR}/other.raw"
                  RESULT_VARIABLE differ)
  if(differ EQUAL 0)
    message(FATAL_ERROR "seeds 7 and 8 wrote the same file: the seed is not used")
  endif()
else()
  message(FATAL_ERROR "MODE must be writes or repeats")
endif()
file(REMOVE_RECURSE "${DIR}")
