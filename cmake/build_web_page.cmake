# The wasm preset's web page folder, built from the source tree ROOT: the
# CTest fixture of the tests that need the page in a native build.
#   cmake -DROOT=<source tree> -P build_web_page.cmake
if(NOT ROOT)
  message(FATAL_ERROR "build_web_page.cmake needs -DROOT=<source tree>")
endif()
find_program(EMCC em++)
if(NOT EMCC)
  message(FATAL_ERROR "The web page needs emscripten: tools/deps.sh web")
endif()
# Configured once; the build reconfigures by itself when a CMakeLists changes.
if(NOT EXISTS ${ROOT}/build/wasm/CMakeCache.txt)
  execute_process(COMMAND ${CMAKE_COMMAND} --preset wasm WORKING_DIRECTORY ${ROOT} OUTPUT_QUIET
                  COMMAND_ERROR_IS_FATAL ANY)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build --preset wasm --target orv_web_page WORKING_DIRECTORY ${ROOT}
                COMMAND_ERROR_IS_FATAL ANY)
