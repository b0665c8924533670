// The checks of --doctor: what stands between this user and the boards, each
// judged from the platform's facts, with the command that fixes a failure.
// Portable, so that any front end can show them.
#pragma once

#include "device/device_access.hpp"
#include "device/doctor_facts.hpp"

#include <string>
#include <vector>

namespace orv {

struct DoctorCheck {
    // What is checked, for machines: "udev-rule", "udev-rule-serial",
    // "udev-rule-bootloader", "modem-manager", "board", "mode", "access",
    // "modem-manager-port".
    std::string name;
    bool ok = false;
    std::string text;  // one line for people
    std::string fix;   // when failed: the command to run (and what else to do)
    // For the checks of one board, or of one of its nodes; empty otherwise.
    std::string location;
    std::string node;
};

// The checks in the order they are shown: the udev rule and ModemManager
// (Linux), whether a board is attached, then each board's mode and each
// node's access and ModemManager's hands off its serial port.
std::vector<DoctorCheck> doctor_checks(const DoctorFacts& facts);

// The facts every platform can give, through the device seam: the boards, and
// for each serial port the friendly name find_board_ports gives it.
DoctorFacts device_doctor_facts(DeviceAccess& devices, DoctorPlatform platform);

// The commands that install the board's udev rule and apply it to boards
// already plugged in.
inline constexpr const char* kInstallRuleFix =
    "sudo cp packaging/linux/70-orv-update.rules /etc/udev/rules.d/ && sudo udevadm control --reload-rules "
    "&& sudo udevadm trigger";

}  // namespace orv
