# Serial side, portable part: the rules that pick and order the board's ports,
# and the SerialPort facade. The platform backends (win/serial.cmake) add the
# enumeration and the port implementation.
add_library(orv_board_ports STATIC ${CMAKE_CURRENT_SOURCE_DIR}/board_ports.cpp)
target_include_directories(orv_board_ports PUBLIC ${ORV_ROOT})

# Compiled on every platform; opening a port by name alone needs the backend
# that defines open_platform_port.
add_library(orv_serial_port STATIC ${CMAKE_CURRENT_SOURCE_DIR}/serial_port.cpp)
target_include_directories(orv_serial_port PUBLIC ${ORV_ROOT})
