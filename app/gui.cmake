# The updater's window. gui/: its reactions, portable and built everywhere.
# win/: the Win32 program (orv-updater.exe) and its demo on a simulated board.
add_library(orv_gui STATIC
  ${CMAKE_CURRENT_LIST_DIR}/gui/updater_logic.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gui/updater_logic.hpp
  ${CMAKE_CURRENT_LIST_DIR}/gui/main_view.hpp
  ${CMAKE_CURRENT_LIST_DIR}/gui/about_layout.hpp
  ${CMAKE_CURRENT_LIST_DIR}/gui/app_texts.hpp
  ${CMAKE_CURRENT_LIST_DIR}/gui/updater_ids.hpp)
target_include_directories(orv_gui PUBLIC ${ORV_ROOT})
target_link_libraries(orv_gui PUBLIC orv_update orv_firmware_loading orv_bundled_firmware_version)

if(NOT WIN32)
  return()
endif()

enable_language(RC)
set(ORV_WIN_APP_DIR ${CMAKE_CURRENT_LIST_DIR}/win)

# The version block and the manifest take their version from project(), the
# one place it is set.
if(NOT PROJECT_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "project() must set a MAJOR.MINOR.PATCH version, not '${PROJECT_VERSION}'")
endif()
set(ORV_VERSION_FOUR ${PROJECT_VERSION}.0)
set(ORV_WIN_GENERATED_DIR ${CMAKE_CURRENT_BINARY_DIR}/win-generated)
configure_file(${ORV_WIN_APP_DIR}/orv_version.h.in ${ORV_WIN_GENERATED_DIR}/orv_version.h @ONLY)
configure_file(${ORV_WIN_APP_DIR}/updater.manifest.in ${ORV_WIN_GENERATED_DIR}/updater.manifest @ONLY)

# Everything of the program except its entry point and its devices, so the
# program, the demo and the window tests share it.
add_library(orv_updater_win STATIC
  ${ORV_WIN_APP_DIR}/updater_app.cpp
  ${ORV_WIN_APP_DIR}/updater_app.hpp
  ${ORV_WIN_APP_DIR}/about_dialog.cpp
  ${ORV_WIN_APP_DIR}/about_dialog.hpp
  ${ORV_WIN_APP_DIR}/firmware_loader_win.cpp
  ${ORV_WIN_APP_DIR}/firmware_loader_win.hpp)
target_link_libraries(orv_updater_win PUBLIC orv_gui orv_update_worker comctl32 comdlg32 gdi32)

# Icon, manifest, version block and the bundled firmware.
add_library(orv_updater_resources OBJECT ${ORV_WIN_APP_DIR}/updater.rc)
target_include_directories(orv_updater_resources PRIVATE ${ORV_ROOT} ${ORV_WIN_APP_DIR} ${ORV_WIN_GENERATED_DIR})
target_link_libraries(orv_updater_resources PRIVATE orv_bundled_firmware_version)
set_source_files_properties(${ORV_WIN_APP_DIR}/updater.rc PROPERTIES OBJECT_DEPENDS
  "${ORV_WIN_APP_DIR}/resource.h;${ORV_WIN_APP_DIR}/orv.ico;${ORV_WIN_GENERATED_DIR}/orv_version.h;${ORV_WIN_GENERATED_DIR}/updater.manifest;${ORV_BUNDLED_HEX}")

add_executable(orv-updater WIN32
  ${ORV_WIN_APP_DIR}/main.cpp
  ${ORV_WIN_APP_DIR}/updater_app_platform.cpp)
target_link_libraries(orv-updater PRIVATE orv_updater_win orv_updater_resources orv_platform_devices)

add_executable(orv-updater-demo WIN32 ${ORV_WIN_APP_DIR}/demo_main.cpp)
target_link_libraries(orv-updater-demo PRIVATE orv_updater_win orv_updater_resources orv_sim_board)
