# Runs the README's C example and checks what it prints; the README must show the
# example's source exactly as it is built here.
#
# cmake -DPROGRAM=... -DSOURCE=... -DREADME=... -P check_readme_example.cmake

file(READ "${SOURCE}" source)
file(READ "${README}" readme)
string(FIND "${readme}" "```c\n${source}```" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md does not show ${SOURCE} verbatim in a ```c block")
endif()

execute_process(COMMAND "${PROGRAM}"
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
set(expected_out "x.x = 6.75\n")
set(expected_err "marginfit: lbVectorCopy(in, out): in and out do not have the same size\n")
if(NOT rc STREQUAL "0" OR NOT out STREQUAL expected_out OR NOT err STREQUAL expected_err)
  message(FATAL_ERROR "the README example exited with ${rc}\n"
                      "stdout: [${out}] expected [${expected_out}]\n"
                      "stderr: [${err}] expected [${expected_err}]")
endif()
