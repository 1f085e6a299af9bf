# Makes the recordings and speaker files the example tests run on, in DIR:
#   cmake "-DSAMPLE=<make-tone-sample>" "-DSPEAKER=<make-tone-speaker>" -DDIR=<dir>
#         -DMODEL=<acoustic model> -DSEARCH=<spotting search> -P make_recordings.cmake
# Programs (with their emulator) are '|'-separated lists.
#   abc.wav, cba.wav, bac.wav          one item each
#   phrase-<seed>.wav                  "abc", takes 1 to 3 (tuning)
#   other-<item>.wav                   other orders, parts and a distractor tone (tuning)
#   voice<v>-<n>.wav, voice<v>-test.wav  "abc" in two voices: the second ten
#                                      percent higher; 8 takes each to enroll, one to test
#   voice-1.raw, voice-2.raw           the speakers enrolled from the takes
string(REPLACE "|" ";" sample "${SAMPLE}")
string(REPLACE "|" ";" speaker "${SPEAKER}")
file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}${err}")
  endif()
endfunction()

foreach(item abc cba bac)
  run(${sample} --out "${DIR}/${item}.wav" --item ${item})
endforeach()
foreach(seed 1 2 3)
  run(${sample} --out "${DIR}/phrase-${seed}.wav" --item abc --seed ${seed})
endforeach()
foreach(item cba ab bc bac acb)
  run(${sample} --out "${DIR}/other-${item}.wav" --item ${item})
endforeach()
# A distractor tone is the empty item, an argument a CMake list cannot carry.
execute_process(COMMAND ${sample} --out "${DIR}/other-tone.wav" --item "" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "failed (${rc}): the distractor tone")
endif()

set(takes1 "")
set(takes2 "")
foreach(n 1 2 3 4 5 6 7 8)
  math(EXPR other "${n} + 10")
  run(${sample} --out "${DIR}/voice1-${n}.wav" --item abc --seed ${n})
  run(${sample} --out "${DIR}/voice2-${n}.wav" --item abc --seed ${other} --voice 1.1)
  list(APPEND takes1 "${DIR}/voice1-${n}.wav")
  list(APPEND takes2 "${DIR}/voice2-${n}.wav")
endforeach()
run(${sample} --out "${DIR}/voice1-test.wav" --item abc --seed 21)
run(${sample} --out "${DIR}/voice2-test.wav" --item abc --seed 31 --voice 1.1)
run(${speaker} --model "${MODEL}" --search "${SEARCH}" --subject 1 --out "${DIR}/voice-1.raw" ${takes1})
run(${speaker} --model "${MODEL}" --search "${SEARCH}" --subject 2 --out "${DIR}/voice-2.raw" ${takes2})
