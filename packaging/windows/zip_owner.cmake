# CPack's script after the zip is made: the builder's uid and gid out of it.
foreach(zip IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND "${CPACK_ORV_PYTHON}" "${CPACK_ORV_ZIP_OWNER}" "${zip}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "zip_owner.py failed (${rc}) on ${zip}")
  endif()
endforeach()
