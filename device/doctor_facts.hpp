// What --doctor looks at: the facts a platform gathers about the way to its
// boards (the udev rule, this user, ModemManager, each node), for the checks
// and their texts in update/doctor.hpp to judge.
#pragma once

#include "device/device_access.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orv {

enum class DoctorPlatform {
    Linux,    // udev, groups, seats and ModemManager stand between user and board
    Windows,  // the board's devices and its COM port
    Other,    // only the boards
};

// What one rule of the board's udev rule file does for the devices it matches.
struct UdevRuleMatch {
    bool matches = false;                // a rule matches the subsystem and both ids as udev compares them
    bool uaccess = false;                // TAG+="uaccess"
    std::string group;                   // GROUP=, empty when none
    std::string mode;                    // MODE=, empty when none
    bool modem_manager_ignored = false;  // ENV{ID_MM_DEVICE_IGNORE}="1"
};

struct UdevRuleFacts {
    // The file udev reads under the rule's name: the first directory of the
    // search that has it wins, as in udev; empty when none has it.
    std::string path;
    // The file there is empty or a link to /dev/null: udev reads no rule of
    // that name at all.
    bool masked = false;
    std::vector<std::string> searched;  // the directories looked in, in udev's order
    UdevRuleMatch serial;               // SUBSYSTEM=="tty", the board's application (04D8:FD92)
    UdevRuleMatch bootloader;           // SUBSYSTEM=="hidraw", its bootloader (04D8:003C)
};

struct UserFacts {
    std::string name;  // the user name, or the numeric id when it has none
    bool root = false;
    // The groups this process has (what opening a node goes by).
    std::vector<std::string> groups;
    // The groups the group database gives the user: one missing from `groups`
    // was added after this login began.
    std::vector<std::string> member_of;
    // The seat of this login (a local desktop or console), empty over SSH or
    // as a service: uaccess gives access only to the user at a seat.
    std::string seat;
};

struct ModemManagerFacts {
    bool present = false;
    std::string found;     // what tells it: its binary or its service unit
    bool running = false;  // a process of that name runs now
};

// One node of one attached board.
struct BoardNodeFacts {
    AttachedBoard board;  // with `denied` as the platform judges it
    // Whether the node is there at all (sysfs may list a device whose node
    // udev has not made yet). True where the platform cannot tell.
    bool node_exists = true;
    // The node's group and permission bits, where the platform tells them
    // (empty group: it does not).
    std::string node_group;
    std::uint32_t node_mode = 0;
    // Whether the udev database gives the node ID_MM_DEVICE_IGNORE=1 (the rule
    // was applied to this port); nothing when there is no database to ask.
    std::optional<bool> modem_manager_ignored;
    // The serial port's name as Windows shows it, e.g. "Orvandelix (COM5)".
    std::string friendly_name;
};

struct DoctorFacts {
    DoctorPlatform platform = DoctorPlatform::Other;
    UdevRuleFacts rule;                 // Linux
    UserFacts user;                     // Linux
    ModemManagerFacts modem_manager;    // Linux
    std::vector<BoardNodeFacts> nodes;  // by location, then by node
};

}  // namespace orv
