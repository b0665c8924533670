// The texts a front end shows beside a run, as the window shows them: the
// status line for the board's state, and the firmware's label and the log
// lines of choosing it.
#pragma once

#include "update/presence_probe.hpp"

#include <string>
#include <string_view>

namespace orv {

inline constexpr char kSearchingText[] = "Searching for an ORV...";
inline constexpr char kNoBoardText[] = "No ORV detected. Connect an ORV to update.";
inline constexpr char kSerialReadyText[] = "ORV detected - ready to update.";
inline constexpr char kBootloaderReadyText[] = "ORV in bootloader mode - ready.";

inline constexpr char kBundledLabelPrefix[] = "Bundled firmware, version ";
inline constexpr char kFileLabelPrefix[] = "Firmware file: ";
inline constexpr char kFileChosenPrefix[] = "Selected firmware file: ";
inline constexpr char kStartingText[] = "Starting firmware update...";

inline const char* device_state_text(DeviceState state)
{
    switch (state) {
    case DeviceState::None: return kNoBoardText;
    case DeviceState::Bootloader: return kBootloaderReadyText;
    default: return kSerialReadyText;
    }
}

inline std::string bundled_label(std::string_view version) { return kBundledLabelPrefix + std::string(version); }

inline std::string bundled_chosen_line(std::string_view version)
{
    return "Selected the bundled firmware (version " + std::string(version) + ").";
}

}  // namespace orv
