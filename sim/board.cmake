# The simulated board's whole life cycle (serial port, bootloader, restart) and
# the orv::DeviceAccess over it.
add_library(orv_sim_board STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sim_board.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_board.hpp
  ${CMAKE_CURRENT_LIST_DIR}/program_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/program_memory.hpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_fleet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_fleet.hpp)
target_include_directories(orv_sim_board PUBLIC ${ORV_ROOT})
target_link_libraries(orv_sim_board PUBLIC orv_sim orv_board_ports)
