# orv::platform_devices() on Windows: the DeviceAccess over the HID and serial backends.
add_library(orv_platform_devices STATIC ${CMAKE_CURRENT_LIST_DIR}/platform_devices_win.cpp)
target_include_directories(orv_platform_devices PUBLIC ${ORV_ROOT})
target_link_libraries(orv_platform_devices PUBLIC orv_hid_win orv_serial_win)
