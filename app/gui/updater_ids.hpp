// Control, menu and timer ids of the main window.
#pragma once

namespace orv {

inline constexpr int IDC_STATUS = 101;
inline constexpr int IDC_FIRMWARE_LABEL = 102;
inline constexpr int IDC_PROGRESS = 103;
inline constexpr int IDC_UPDATE_BUTTON = 104;
inline constexpr int IDC_LOG = 105;

inline constexpr int IDM_USE_BUILTIN = 201;
inline constexpr int IDM_OPEN_FILE = 202;
inline constexpr int IDM_ABOUT = 301;

inline constexpr unsigned STATUS_TIMER_ID = 1;
inline constexpr unsigned STATUS_TIMER_PERIOD_MS = 250;

// The progress bar runs from 0 to this position.
inline constexpr int kProgressRange = 1000;

}  // namespace orv
