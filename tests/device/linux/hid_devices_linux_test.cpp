// The hidraw search against stand-in sysfs and /dev trees:
// class/hidraw/hidrawN links into devices/, and the HID device's uevent
// (reached through hidrawN/device) carries HID_ID=bus:vendor:product.
#include "device/linux/hid_transport_linux.hpp"

#include "tests/device/linux/temp_tree.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace orv {
namespace {

namespace fs = std::filesystem;

// HID_ID in a uevent writes these as eight hex digits, 000004D8 and 0000003C, so the search has to
// compare numbers rather than text.
constexpr std::uint16_t vendor = 0x04D8;
constexpr std::uint16_t product = 0x003C;

class FakeHidraw : public testing::Test {
protected:
    // Creates dev but nothing below sys. A test that adds no entry therefore runs against a
    // missing class/hidraw directory.
    FakeHidraw() : roots{tree.root() / "sys", tree.root() / "dev"} { tree.make_dir("dev"); }

    // `uevent` nullopt: a hidraw entry without a device behind it.
    void add_hidraw(const std::string& name, const std::optional<std::string>& hid_id) const
    {
        // The directory name carries 04D8:003C whatever `hid_id` says, so a search that trusted
        // the name instead of HID_ID would match entries it should skip.
        const fs::path hid = fs::path("sys/devices/pci0000:00/usb1/1-1/1-1:1.0") / ("0003:04D8:003C." + name);
        const fs::path class_dir = hid / "hidraw" / name;
        tree.make_dir(class_dir);
        if (hid_id) {
            tree.write_file(hid / "uevent",
                            "DRIVER=hid-generic\nHID_ID=" + *hid_id
                                + "\nHID_NAME=Microchip Technology Inc.\nMODALIAS=hid:b0003\n");
            // The only way from the class entry to the uevent. With nullopt neither the file nor
            // this link exists, and the entry must be passed over without ending the search.
            tree.link(class_dir / "device", hid);
        }
        tree.link(fs::path("sys/class/hidraw") / name, class_dir);
    }

    fs::path node(const std::string& name) const { return roots.dev / name; }

    // A real character node needs root to create. A link to /dev/null gives one to whoever follows
    // the link.
    void make_char_node(const std::string& name) const { fs::create_symlink("/dev/null", node(name)); }

    void make_fifo(const std::string& name) const { ASSERT_EQ(::mkfifo(node(name).c_str(), 0600), 0); }

    // Must stay declared before `roots`, whose initialiser calls tree.root(); members are built in
    // declaration order.
    testing_support::TempTree tree;
    HidrawRoots roots;
};

TEST_F(FakeHidraw, FindsEveryNodeWithBothIdsInNaturalOrder)
{
    add_hidraw("hidraw0", "0003:0000046D:0000C52B");
    add_hidraw("hidraw10", "0005:000004D8:0000003C");  // same ids on another bus
    add_hidraw("hidraw2", "0003:000004D8:0000003C");
    add_hidraw("hidraw3", std::nullopt);
    // Two fields instead of three.
    add_hidraw("hidraw4", "0003:04D8");
    // Cut to 16 bits, 0x000104D8 would become 0x04D8 and match by mistake, so the width has to be
    // checked before narrowing.
    add_hidraw("hidraw5", "0003:000104D8:0000003C");  // wider than a USB id
    // The number is followed by a stray character, so a parser that stops at the first non-digit
    // would accept it.
    add_hidraw("hidraw6", "0003:000004D8:0000003Cx");
    add_hidraw("hidraw7", "0003:000004D8:0000FD92");
    // The vendor field is empty and must not pass as zero or as a wildcard.
    add_hidraw("hidraw8", "0003::0000003C");
    // Here uevent is a directory, so reading it as a file fails. The entry is skipped and the
    // others are still found.
    tree.make_dir("sys/class/hidraw/hidraw9/device/uevent");  // unreadable

    // As plain text "hidraw10" sorts before "hidraw2"; natural order compares 2 with 10. The two
    // matches also differ in bus, which plays no part.
    EXPECT_EQ(find_hidraw_nodes(roots, vendor, product),
              (std::vector<fs::path>{node("hidraw2"), node("hidraw10")}));
    EXPECT_EQ(find_hidraw_nodes(roots, 0x046D, 0xC52B), (std::vector<fs::path>{node("hidraw0")}));
    EXPECT_TRUE(find_hidraw_nodes(roots, 0x1234, 0x5678).empty());
}

TEST_F(FakeHidraw, MissingTreeFindsNothing)
{
    EXPECT_TRUE(find_hidraw_nodes(roots, vendor, product).empty());
    EXPECT_FALSE(hid_device_present_at(roots, vendor, product));
    EXPECT_EQ(open_hid_transport_at(roots, vendor, product), nullptr);
}

TEST_F(FakeHidraw, PresentNeedsADeviceNodeForSomeMatch)
{
    add_hidraw("hidraw1", "0003:000004D8:0000003C");
    add_hidraw("hidraw2", "0003:000004D8:0000003C");
    EXPECT_FALSE(hid_device_present_at(roots, vendor, product));  // no nodes at all

    tree.write_file("dev/hidraw1", "");  // not a device
    EXPECT_FALSE(hid_device_present_at(roots, vendor, product));

    // hidraw1 still matches and is still a plain file, so the answer has to come from looking past
    // the first match.
    make_char_node("hidraw2");
    EXPECT_TRUE(hid_device_present_at(roots, vendor, product));
    EXPECT_FALSE(hid_device_present_at(roots, vendor, 0x003D));
}

TEST_F(FakeHidraw, OpensTheFirstMatchingNodeThatOpens)
{
    add_hidraw("hidraw2", "0003:000004D8:0000003C");
    add_hidraw("hidraw10", "0003:000004D8:0000003C");
    make_fifo("hidraw2");
    make_fifo("hidraw10");

    // A FIFO lets a writer in only while someone has it open for reading:
    // that tells which node the transport holds.
    const auto held_open = [this](const std::string& name) {
        // Opening a FIFO with O_WRONLY and O_NONBLOCK fails at once when it has no reader, so the
        // descriptor's validity is the answer. It closes again on return.
        const UniqueFd writer(::open(node(name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        return static_cast<bool>(writer);
    };
    {
        // Lives only in this block. Its end releases hidraw2 before the second half of the test.
        const auto transport = open_hid_transport_at(roots, vendor, product);
        ASSERT_NE(transport, nullptr);
        EXPECT_TRUE(held_open("hidraw2"));
        EXPECT_FALSE(held_open("hidraw10"));
        // And it reads what arrives there.
        const UniqueFd writer(::open(node("hidraw2").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        const std::vector<std::uint8_t> report(64, 0xA2);
        ASSERT_EQ(::write(writer.get(), report.data(), report.size()), 64);
        const auto payload = transport->read_report(1000);
        ASSERT_TRUE(payload.has_value());
        EXPECT_EQ((*payload)[63], 0xA2);
    }
    // Only the node goes. The sysfs entry of hidraw2 stays and still matches first, so the open
    // fails there and has to go on to hidraw10.
    fs::remove(node("hidraw2"));
    const auto transport = open_hid_transport_at(roots, vendor, product);
    ASSERT_NE(transport, nullptr);
    EXPECT_TRUE(held_open("hidraw10"));

    EXPECT_EQ(open_hid_transport_at(roots, vendor, 0x003D), nullptr);
}

}  // namespace
}  // namespace orv
