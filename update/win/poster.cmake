# PostMessageA behind orv::MessagePoster, and the platform's devices for the
# worker's default constructor.
target_sources(orv_update_worker PRIVATE ${CMAKE_CURRENT_LIST_DIR}/post_message_win.cpp)
target_link_libraries(orv_update_worker PUBLIC user32)
if(TARGET orv_platform_devices)
  target_link_libraries(orv_update_worker PUBLIC orv_platform_devices)
endif()
