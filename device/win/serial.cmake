# Serial side on Windows: COM port discovery through SetupAPI and the registry,
# and the COM port behind plot_engine::SerialPort. Link this one library for
# find_board_ports and SerialPort.
add_library(orv_serial_win STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/board_ports_win.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/serial_win.cpp)
target_include_directories(orv_serial_win PUBLIC ${ORV_ROOT})
target_link_libraries(orv_serial_win
  PUBLIC orv_board_ports orv_serial_port
  PRIVATE setupapi advapi32)
