# Makes the build tree's package afresh in DIR, so that DIR holds that one
# package and nothing from an earlier version.
#   cmake -DCPACK=... -DCONFIG=.../CPackConfig.cmake -DGENERATOR=DEB -DDIR=... -P make_package.cmake
file(REMOVE_RECURSE ${DIR})
execute_process(COMMAND ${CPACK} --config ${CONFIG} -G ${GENERATOR} -B ${DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack -G ${GENERATOR} failed (${rc})")
endif()
