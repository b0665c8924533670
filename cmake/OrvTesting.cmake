# GoogleTest: the distribution's package natively; built from Debian's bundled
# source for the Windows cross build, where no prebuilt library exists.
if(NOT ORV_BUILD_TESTS OR EMSCRIPTEN)
  return()
endif()

if(CMAKE_CROSSCOMPILING)
  set(ORV_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest source tree")
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${ORV_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/_gtest EXCLUDE_FROM_ALL SYSTEM)
else()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# orv_add_gtest(<target> <sources...> LIBS <libs...> [PROPERTIES <name> <value>...])
# Natively every test case becomes its own CTest test. Under Wine each process
# start costs one to three seconds, so there one executable is one CTest test.
# PROPERTIES go to every CTest test of the executable.
function(orv_add_gtest target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${target} ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest_main GTest::gmock)
  target_include_directories(${target} PRIVATE ${ORV_ROOT})
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${target} COMMAND ${target} --gtest_brief=1)
    set_tests_properties(${target} PROPERTIES FIXTURES_REQUIRED wine_prefix ${ARG_PROPERTIES})
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 PROPERTIES ${ARG_PROPERTIES})
  endif()
endfunction()

# orv_require_web_page(<test>...): the tests need the web page's folder
# (ORV_WEB_PAGE_DIR), which the wasm preset builds in this source tree's
# build/wasm. One fixture for all of them, so that two builds never run at
# once in that one build tree.
function(orv_require_web_page)
  get_property(defined GLOBAL PROPERTY ORV_WEB_PAGE_FIXTURE)
  if(NOT defined)
    add_test(NAME orv_web_page_build
             COMMAND ${CMAKE_COMMAND} -DROOT=${ORV_ROOT} -P ${ORV_ROOT}/cmake/build_web_page.cmake)
    set_tests_properties(orv_web_page_build PROPERTIES FIXTURES_SETUP orv_web_page PROCESSORS 2 TIMEOUT 600)
    set_property(GLOBAL PROPERTY ORV_WEB_PAGE_FIXTURE ON)
  endif()
  foreach(test IN LISTS ARGN)
    set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED orv_web_page)
  endforeach()
endfunction()
