# HID side: device search through SetupAPI and report I/O through HID.DLL.
add_library(orv_hid_win STATIC ${CMAKE_CURRENT_LIST_DIR}/hid_transport_win.cpp)
target_link_libraries(orv_hid_win PUBLIC orv_device_api setupapi hid)
