# Trains on DATA with the trainer (its OPTIONS) and with the C host (SOLVER, KERNEL
# codes), and requires the two model files to be the same bytes.
#
# cmake -DTRAINER=... -DHOST=... -DDATA=... -DOUT=... -DSOLVER=n -DKERNEL=n
#       -DOPTIONS=--solver,kernel -P check_same_model.cmake   (options comma-separated)
string(REPLACE "," ";" OPTIONS "${OPTIONS}")
execute_process(COMMAND "${TRAINER}" train -q ${OPTIONS} "${DATA}" "${OUT}.trainer.json"
  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
if(NOT rc STREQUAL "0")
  message(FATAL_ERROR "the trainer failed (${rc}): ${err}")
endif()
execute_process(COMMAND "${HOST}" "${DATA}" "${OUT}.c.json" ${SOLVER} ${KERNEL}
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc STREQUAL "0")
  message(FATAL_ERROR "the C host failed (${rc}): ${err}")
endif()
file(SHA256 "${OUT}.trainer.json" trainer)
file(SHA256 "${OUT}.c.json" host)
if(NOT trainer STREQUAL host)
  message(FATAL_ERROR "the C host's model ${OUT}.c.json differs from the trainer's ${OUT}.trainer.json")
endif()
