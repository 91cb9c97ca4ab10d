# Runs the README's C example and checks what it prints; the README must show the
# example's source exactly as it is built here.
#
# cmake -DPROGRAM=... -DSOURCE=... -DREADME=... [-DEXPECTED_OUT=... -DEXPECTED_ERR=...
#       -DARGUMENT=...] -P check_readme_example.cmake
# (the expected texts default to those of the toolkit's example)

file(READ "${SOURCE}" source)
file(READ "${README}" readme)
string(FIND "${readme}" "```c\n${source}```" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md does not show ${SOURCE} verbatim in a ```c block")
endif()

execute_process(COMMAND "${PROGRAM}" ${ARGUMENT}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(DEFINED EXPECTED_OUT)
  set(expected_out "${EXPECTED_OUT}\n")
  set(expected_err "${EXPECTED_ERR}\n")
else()
  set(expected_out "x.x = 6.75\n")
  set(expected_err "marginfit: lbVectorCopy(in, out): in and out do not have the same size\n")
endif()
if(NOT rc STREQUAL "0" OR NOT out STREQUAL expected_out OR NOT err STREQUAL expected_err)
  message(FATAL_ERROR "the README example exited with ${rc}\n"
                      "stdout: [${out}] expected [${expected_out}]\n"
                      "stderr: [${err}] expected [${expected_err}]")
endif()
