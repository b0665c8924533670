# The update worker and its window messages: portable, with the PostMessageA
# poster added on Windows.
find_package(Threads REQUIRED)
add_library(orv_update_worker STATIC
  ${CMAKE_CURRENT_LIST_DIR}/update_worker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_worker.hpp
  ${CMAKE_CURRENT_LIST_DIR}/message_poster.hpp
  ${CMAKE_CURRENT_LIST_DIR}/window_messages.hpp)
target_include_directories(orv_update_worker PUBLIC ${ORV_ROOT})
target_link_libraries(orv_update_worker PUBLIC orv_update Threads::Threads)
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/win/poster.cmake)
else()
  target_sources(orv_update_worker PRIVATE ${CMAKE_CURRENT_LIST_DIR}/no_window_poster.cpp)
endif()
