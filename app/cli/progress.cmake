# orv-update's progress line: the workflow's reports turned into bytes, rate and
# time left, and drawn for a terminal's width. Portable, with no platform code.
add_library(orv_cli_progress STATIC
  ${CMAKE_CURRENT_LIST_DIR}/progress_bar.cpp
  ${CMAKE_CURRENT_LIST_DIR}/progress_bar.hpp)
target_include_directories(orv_cli_progress PUBLIC ${ORV_ROOT})
