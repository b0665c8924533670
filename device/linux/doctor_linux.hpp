// The facts --doctor judges on Linux: the board's udev rule as udev would
// read it, this user's groups and seat, ModemManager, and each board node's
// access and udev properties. Every path is injectable, for stand-in trees.
#pragma once

#include "device/doctor_facts.hpp"
#include "device/linux/hid_transport_linux.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

inline constexpr const char* kUdevRuleName = "70-orv-update.rules";

struct LinuxDoctorPaths {
    HidrawRoots roots;
    // Where udev looks for rules, highest priority first: a file in an
    // earlier directory replaces one of the same name in a later one.
    std::vector<std::filesystem::path> rule_dirs = {"/etc/udev/rules.d", "/run/udev/rules.d",
                                                    "/usr/local/lib/udev/rules.d", "/usr/lib/udev/rules.d",
                                                    "/lib/udev/rules.d"};
    // udev's database of the devices it has handled, one file per device.
    std::filesystem::path udev_data = "/run/udev/data";
    // Any of these tells that ModemManager is installed.
    std::vector<std::filesystem::path> modem_manager = {
        "/usr/sbin/ModemManager", "/usr/bin/ModemManager", "/usr/lib/systemd/system/ModemManager.service",
        "/lib/systemd/system/ModemManager.service", "/etc/systemd/system/ModemManager.service"};
    std::filesystem::path proc = "/proc";
};

// What the rules in `text` (a rules file) do for a device of `subsystem`
// on a USB device with the ids `vendor` and `product` (lower-case hex, as
// sysfs has them): the rules whose match keys on subsystem and ids all hold
// (with udev's patterns: * ? [] and |; other match keys are taken to hold),
// and their assignments together.
UdevRuleMatch match_udev_rules(std::string_view text, std::string_view subsystem, std::string_view vendor,
                               std::string_view product);

// The board's rule file as udev finds it in `dirs` (highest priority first).
UdevRuleFacts read_udev_rule(const std::vector<std::filesystem::path>& dirs);

// This process's user, its groups (the process's and the database's) and
// its seat ($XDG_SEAT, which pam_systemd sets for a login at a seat).
UserFacts current_user_facts();

ModemManagerFacts modem_manager_facts(const LinuxDoctorPaths& paths);

// Whether the node is denied to this process (denied_access_at by default).
using AccessCheck = std::function<std::optional<DeniedNode>(const std::filesystem::path&)>;

// Everything at `paths`, with `user` for this user and `access` judging each
// node.
DoctorFacts linux_doctor_facts(const LinuxDoctorPaths& paths, const UserFacts& user,
                               const AccessCheck& access);

// The real system, this process's user, denied_access_at.
DoctorFacts linux_doctor_facts();

}  // namespace orv
