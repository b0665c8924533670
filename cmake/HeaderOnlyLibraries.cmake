# CLI11 (command-line arguments) and nlohmann-json (JSON lines): header-only
# libraries from Debian's packages. Natively through their CMake packages; the
# cross build sees only their own header trees, linked into the build tree,
# never the rest of the host's /usr/include.
if(NOT CMAKE_CROSSCOMPILING)
  find_package(CLI11 CONFIG REQUIRED)
  find_package(nlohmann_json 3 CONFIG REQUIRED)
  return()
endif()

set(orv_header_only_dir ${CMAKE_BINARY_DIR}/header_only)
foreach(tree CLI nlohmann)
  if(NOT EXISTS /usr/include/${tree})
    message(FATAL_ERROR "/usr/include/${tree} is missing: run tools/deps.sh windows")
  endif()
  file(MAKE_DIRECTORY ${orv_header_only_dir})
  file(CREATE_LINK /usr/include/${tree} ${orv_header_only_dir}/${tree} SYMBOLIC)
endforeach()
add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${orv_header_only_dir})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${orv_header_only_dir})
