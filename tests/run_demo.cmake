# Runs the demonstration program without and with arguments: standard output must match the
# expected file byte for byte, standard error must stay empty and the exit status must be 0.
file(READ "${EXPECTED}" expected)
foreach(arguments IN ITEMS "" "one;--two;3")
  execute_process(COMMAND "${DEMO}" ${arguments}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "qv_demo ${arguments}: exit status ${status}")
  endif()
  if(NOT err STREQUAL "")
    message(FATAL_ERROR "qv_demo ${arguments}: wrote to standard error:\n${err}")
  endif()
  if(NOT out STREQUAL expected)
    message(FATAL_ERROR "qv_demo ${arguments}: standard output differs:\n${out}")
  endif()
endforeach()
