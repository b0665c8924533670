// find_board_ports_at against stand-in sysfs trees laid out like the
// kernel's: class/tty/<name> links into devices/, the tty's "device" link
// points at its USB interface (or a usb-serial port below it), and the USB
// device with idVendor, idProduct and product sits above that.
#include "device/linux/board_ports_linux.hpp"

#include "tests/device/linux/temp_tree.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orv {
namespace {

namespace fs = std::filesystem;

constexpr const char* hub = "devices/pci0000:00/0000:00:14.0/usb1";

// An attribute that is there but cannot be read.
constexpr const char* unreadable = "\x01unreadable";

struct UsbAttributes {
    std::string vendor;
    std::string product_id;
    std::string product;
};

class FakeSysfs : public testing::Test {
protected:
    void SetUp() override
    {
        // The root hub has ids of its own; a device's must win over them.
        tree.write_file(fs::path(hub) / "idVendor", "1d6b\n");
        tree.write_file(fs::path(hub) / "idProduct", "0002\n");
        tree.write_file(fs::path(hub) / "product", "Orvandelix Host Controller\n");
    }

    void write_usb_device(const fs::path& dir, const UsbAttributes& usb) const
    {
        write_attribute(dir / "idVendor", usb.vendor);
        write_attribute(dir / "idProduct", usb.product_id);
        write_attribute(dir / "product", usb.product);
        tree.write_file(dir / "manufacturer", "Orvandelix GmbH\n");
    }

    // cdc-acm: the tty hangs below the interface, "device" names the interface.
    void add_acm(const std::string& tty, const std::string& usb_name, const UsbAttributes& usb) const
    {
        const fs::path device = fs::path(hub) / usb_name;
        const fs::path interface = device / (usb_name + ":1.0");
        const fs::path tty_dir = interface / "tty" / tty;
        write_usb_device(device, usb);
        tree.make_dir(tty_dir);
        tree.write_file(interface / "bInterfaceClass", "02\n");
        tree.link(tty_dir / "device", interface);
        tree.link(fs::path("class/tty") / tty, tty_dir);
    }

    // usb-serial: one more level, the port device between interface and tty.
    void add_usb_serial(const std::string& tty, const std::string& usb_name, const UsbAttributes& usb) const
    {
        const fs::path device = fs::path(hub) / usb_name;
        const fs::path port = device / (usb_name + ":1.0") / tty;
        const fs::path tty_dir = port / "tty" / tty;
        write_usb_device(device, usb);
        tree.make_dir(tty_dir);
        tree.link(tty_dir / "device", port);
        tree.link(fs::path("class/tty") / tty, tty_dir);
    }

    // A UART on the platform bus: a device, but no USB one.
    void add_platform_tty(const std::string& tty) const
    {
        const fs::path device = "devices/platform/serial8250";
        const fs::path tty_dir = device / "tty" / tty;
        tree.make_dir(tty_dir);
        tree.write_file(device / "driver_override", "(null)\n");
        tree.link(tty_dir / "device", device);
        tree.link(fs::path("class/tty") / tty, tty_dir);
    }

    // Virtual consoles and the like have no device at all.
    void add_virtual_tty(const std::string& tty) const
    {
        const fs::path tty_dir = fs::path("devices/virtual/tty") / tty;
        tree.write_file(tty_dir / "dev", "4:0\n");
        tree.link(fs::path("class/tty") / tty, tty_dir);
    }

    std::vector<BoardPort> find() const { return find_board_ports_at(tree.root()); }

    testing_support::TempTree tree;

private:
    void write_attribute(const fs::path& file, const std::string& text) const
    {
        if (text == unreadable) {
            tree.make_dir(file);  // opens, but every read fails
        } else {
            tree.write_file(file, text + "\n");
        }
    }
};

std::vector<std::string> names_of(const std::vector<BoardPort>& ports)
{
    std::vector<std::string> names;
    for (const BoardPort& port : ports) {
        names.push_back(port.port_name);
    }
    return names;
}

TEST_F(FakeSysfs, ListsNameMatchesThenIdOnlyMatchesInNaturalOrder)
{
    add_acm("ttyACM0", "1-1", {"04d8", "fd92", "CDC Device"});              // id only
    add_acm("ttyACM9", "1-2", {"04d8", "fd92", "ORVANDELIX"});              // both: name group
    add_acm("ttyACM2", "1-3", {"04d8", "0001", "Some Gadget"});             // other product id
    add_acm("ttyACM10", "1-4", {"1234", "5678", "orvandelix controller"});  // name only
    add_usb_serial("ttyUSB0", "1-5", {"0403", "6001", "Orvandelix Adapter"});
    add_acm("ttyACM3", "1-6", {"04D8", "FD92", unreadable});  // id only, no name
    add_platform_tty("ttyS0");
    add_virtual_tty("tty0");

    const std::vector<BoardPort> ports = find();
    EXPECT_EQ(names_of(ports),
              (std::vector<std::string>{"ttyACM9", "ttyACM10", "ttyUSB0", "ttyACM0", "ttyACM3"}));
    ASSERT_EQ(ports.size(), 5u);
    EXPECT_EQ(ports[0].friendly_name, "ORVANDELIX (ttyACM9)");
    EXPECT_EQ(ports[1].friendly_name, "orvandelix controller (ttyACM10)");
    EXPECT_EQ(ports[2].friendly_name, "Orvandelix Adapter (ttyUSB0)");
    EXPECT_EQ(ports[3].friendly_name, "CDC Device (ttyACM0)");
    EXPECT_EQ(ports[4].friendly_name, "");
}

TEST_F(FakeSysfs, UnreadableIdsLeaveOnlyTheNameTest)
{
    add_acm("ttyACM0", "1-1", {unreadable, "fd92", "Orvandelix"});
    add_acm("ttyACM1", "1-2", {"04d8", unreadable, "CDC Device"});
    add_acm("ttyACM2", "1-3", {unreadable, unreadable, "CDC Device"});
    EXPECT_EQ(names_of(find()), (std::vector<std::string>{"ttyACM0"}));
}

TEST_F(FakeSysfs, TtysWithoutAUsbDeviceAreLeftOut)
{
    add_platform_tty("ttyS0");
    add_virtual_tty("tty0");
    add_virtual_tty("console");
    // A tty whose device link leads nowhere.
    tree.make_dir("devices/virtual/tty/ttyX/tty");
    tree.link("class/tty/ttyX", "devices/virtual/tty/ttyX");
    tree.link("devices/virtual/tty/ttyX/device", "devices/gone");
    EXPECT_TRUE(find().empty());
}

TEST_F(FakeSysfs, TtyWithoutADeviceOutsideTheVirtualDirectoryIsLeftOut)
{
    // The kernel puts device-less ttys under devices/virtual/tty; one found
    // elsewhere is still looked at, and still has no device.
    tree.make_dir("devices/odd/tty/ttyODD0");
    tree.link("class/tty/ttyODD0", "devices/odd/tty/ttyODD0");
    add_acm("ttyACM0", "1-1", {"04d8", "fd92", "Orvandelix"});
    EXPECT_EQ(names_of(find()), (std::vector<std::string>{"ttyACM0"}));
}

TEST_F(FakeSysfs, BoardBehindAHubHasTheIdsOfItsOwnDeviceNotOfTheHub)
{
    // 1-2 is a hub from the board's vendor; the board is 1-2.3 below it.
    const fs::path board = fs::path(hub) / "1-2" / "1-2.3";
    write_usb_device(fs::path(hub) / "1-2", {"04d8", "fd92", "Orvandelix Hub"});
    write_usb_device(board, {"1234", "5678", "CDC Device"});
    const fs::path tty_dir = board / "1-2.3:1.0" / "tty" / "ttyACM0";
    tree.make_dir(tty_dir);
    tree.link(tty_dir / "device", board / "1-2.3:1.0");
    tree.link("class/tty/ttyACM0", tty_dir);
    EXPECT_TRUE(find().empty());
}

TEST_F(FakeSysfs, WalkKeepsTheUsbDeviceOfEachTty)
{
    add_usb_serial("ttyUSB0", "1-5", {"0403", "6001", "Orvandelix Adapter"});
    add_virtual_tty("tty0");
    const std::vector<UsbTty> ttys = find_usb_ttys_at(tree.root());
    ASSERT_EQ(ttys.size(), 1u);
    EXPECT_EQ(ttys[0].candidate.port_name, "ttyUSB0");
    EXPECT_TRUE(ttys[0].candidate.name_match);
    EXPECT_FALSE(ttys[0].candidate.id_match);
    EXPECT_EQ(fs::canonical(ttys[0].usb_device.path), fs::canonical(tree.root() / hub / "1-5"));
}

TEST_F(FakeSysfs, MissingOrEmptyTreeGivesNoPorts)
{
    EXPECT_TRUE(find_board_ports_at(tree.root() / "no-such-root").empty());
    EXPECT_TRUE(find().empty());  // only the hub, no class/tty
    tree.make_dir("class/tty");
    EXPECT_TRUE(find().empty());
}

}  // namespace
}  // namespace orv
