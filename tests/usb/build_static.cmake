# The usb-vm preset's static orv-update and orv-usb-board, built from the
# source tree ROOT: the CTest fixture of the VM test.
if(NOT ROOT)
  message(FATAL_ERROR "build_static.cmake needs -DROOT=<source tree>")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --preset usb-vm WORKING_DIRECTORY ${ROOT} OUTPUT_QUIET
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build --preset usb-vm WORKING_DIRECTORY ${ROOT}
                COMMAND_ERROR_IS_FATAL ANY)
