# The replay program's own test: cmake -DPROGRAM=<replay program holding the
# target FaultOnRequest> -DFOLDER=<scratch folder> -P ReplayChecks.cmake. A
# replay that passed a failing input would leave every fuzz test of the normal
# build passing.
file(REMOVE_RECURSE ${FOLDER})

function(replay expected_failure needle)
  execute_process(COMMAND ${PROGRAM} FaultOnRequest ${ARGN} RESULT_VARIABLE result ERROR_VARIABLE output OUTPUT_VARIABLE output)
  if(expected_failure AND result EQUAL 0)
    message(FATAL_ERROR "replay of ${ARGN} passed, a failure was expected:\n${output}")
  elseif(NOT expected_failure AND NOT result EQUAL 0)
    message(FATAL_ERROR "replay of ${ARGN} failed (${result}):\n${output}")
  endif()
  string(FIND "${output}" "${needle}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "replay of ${ARGN} did not say \"${needle}\":\n${output}")
  endif()
endfunction()

file(WRITE ${FOLDER}/seeds/fine-1 "fine")
file(WRITE ${FOLDER}/seeds/fine-2 "")
replay(FALSE "2 inputs of ${FOLDER}/seeds passed" ${FOLDER}/seeds ${FOLDER}/no-findings-yet)

foreach(kind IN ITEMS abort trap null throw)
  file(WRITE ${FOLDER}/${kind}/a-fine "fine")
  file(WRITE ${FOLDER}/${kind}/b-fails "${kind}")
  replay(TRUE "${FOLDER}/${kind}/b-fails" ${FOLDER}/seeds ${FOLDER}/${kind})
endforeach()

replay(TRUE "no input at all" ${FOLDER}/no-seeds ${FOLDER}/no-findings-yet)
file(REMOVE_RECURSE ${FOLDER})
