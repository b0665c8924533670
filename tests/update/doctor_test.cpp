// --doctor's checks over given facts, on every platform: their order and the
// nodes they name, and what Windows shows. The Linux verdicts, over stand-in
// trees, are in tests/device/linux/doctor_linux_test.cpp.
#include "update/doctor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orv {
namespace {

using ::testing::HasSubstr;

// The per-node checks name the board and the node they are about, in order:
// the board's mode, then each node's access and ModemManager's hands.
TEST(DoctorChecks, OneBoardInBothModesGivesOneModeLineAndOneAccessLinePerNode)
{
    DoctorFacts facts;
    facts.platform = DoctorPlatform::Linux;
    facts.rule.path = "/usr/lib/udev/rules.d/70-orv-update.rules";
    facts.rule.serial = {true, true, "plugdev", "0660", true};
    facts.rule.bootloader = {true, true, "plugdev", "0660", false};
    facts.modem_manager = {true, "/usr/sbin/ModemManager", true};
    BoardNodeFacts application;
    application.board = {AttachedMode::Application, "/dev/ttyACM0", "ttyACM0", "1-2", "ORV-1", std::nullopt};
    application.modem_manager_ignored = true;
    BoardNodeFacts bootloader;
    bootloader.board = {AttachedMode::Bootloader, "/dev/hidraw3", "", "1-2", "ORV-1", std::nullopt};
    BoardNodeFacts other = application;
    other.board.location = "1-3";
    other.board.node = "/dev/ttyACM1";
    facts.nodes = {application, bootloader, other};
    std::vector<std::string> lines;
    for (const DoctorCheck& check : doctor_checks(facts)) {
        lines.push_back(check.name + " " + check.location + " " + check.node);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "udev-rule  ", "udev-rule-serial  ", "udev-rule-bootloader  ", "modem-manager  ",
                         "board  ", "mode 1-2 ", "access 1-2 /dev/ttyACM0",
                         "modem-manager-port 1-2 /dev/ttyACM0", "access 1-2 /dev/hidraw3", "mode 1-3 ",
                         "access 1-3 /dev/ttyACM1", "modem-manager-port 1-3 /dev/ttyACM1"}));
}

// On Windows: the board's devices and its COM port, nothing of udev.
TEST(DoctorChecks, WindowsShowsTheDevicesAndTheComPort)
{
    DoctorFacts facts;
    facts.platform = DoctorPlatform::Windows;
    BoardNodeFacts port;
    port.board = {AttachedMode::Application, "COM5", "COM5", "PCIROOT(0)#USB(2)", "ORV-1", std::nullopt};
    port.friendly_name = "Orvandelix (COM5)";
    facts.nodes = {port};
    const std::vector<DoctorCheck> checks = doctor_checks(facts);
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0].name, "board");
    EXPECT_EQ(checks[1].name, "mode");
    EXPECT_THAT(checks[1].text, HasSubstr("serial port COM5 (Orvandelix (COM5))"));
}

}  // namespace
}  // namespace orv
