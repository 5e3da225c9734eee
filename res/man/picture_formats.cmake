# Puts the picture reader's list of formats (the output of NAMES) in place
# of %PICTURE_FORMATS% in INPUT, writing OUTPUT.
execute_process(COMMAND ${NAMES} OUTPUT_VARIABLE names OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NAMES} failed")
endif()
file(READ ${INPUT} text)
string(REPLACE "%PICTURE_FORMATS%" "${names}" text "${text}")
file(WRITE ${OUTPUT} "${text}")
