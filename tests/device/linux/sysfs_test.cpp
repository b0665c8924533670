// The ordering, attribute reading and walk up to the USB device shared by
// the sysfs searches.
#include "device/linux/sysfs.hpp"

#include "device/posix/unique_fd.hpp"
#include "tests/device/linux/temp_tree.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Digits at the end of a name compare as a number, and only between names with the same text
// before them. So "ttyACM2" comes before "ttyACM10", while "ttyACM1a", whose digit is not at the
// end, sorts by its text after the whole "ttyACM" group. The bare stem leads its group, and of two
// equal values the one with the leading zero, "ttyACM02", comes first.
TEST(NaturalOrder, NumbersCountByValueWithinTheSameStem)
{
    std::vector<std::string> names = {"ttyS0",    "ttyACM10", "hidraw1",  "ttyACM2", "ttyACM",
                                      "ttyACM02", "ttyUSB0",  "hidraw10", "hidraw9", "ttyACM1a"};
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return natural_less(a, b); });
    EXPECT_EQ(names, (std::vector<std::string>{"hidraw1", "hidraw9", "hidraw10", "ttyACM", "ttyACM02",
                                               "ttyACM2", "ttyACM10", "ttyACM1a", "ttyS0", "ttyUSB0"}));
    // std::sort needs a strict ordering, so a name must not be less than itself.
    EXPECT_FALSE(natural_less("ttyACM2", "ttyACM2"));
}

TEST(ReadAttribute, DropsTheTrailingNewlineAndFailsOnWhatCannotBeRead)
{
    const testing_support::TempTree tree;
    // Two spaces and the newline all go from the end, whereas the newline inside "a\nb\n" below
    // stays.
    tree.write_file("product", "Orvandelix  \n");
    tree.write_file("empty", "");
    tree.write_file("inner", "a\nb\n");
    tree.make_dir("directory");
    EXPECT_EQ(read_attribute(tree.root() / "product"), "Orvandelix");
    // An empty attribute is a successful read of nothing, which callers can tell from the nullopt
    // of a failed one.
    EXPECT_EQ(read_attribute(tree.root() / "empty"), "");
    EXPECT_EQ(read_attribute(tree.root() / "inner"), "a\nb");
    // Linux lets a directory be opened for reading and fails only the read itself, so that later
    // error has to give nullopt too.
    EXPECT_EQ(read_attribute(tree.root() / "directory"), std::nullopt);
    EXPECT_EQ(read_attribute(tree.root() / "missing"), std::nullopt);
}

// `read` of the FIFO at `fifo`, bounded: should it wait for a writer, the test
// fails instead of hanging, released by a writer that comes and goes (end of
// file for the reader).
std::optional<std::string> read_fifo_bounded(const fs::path& fifo,
                                             const std::function<std::optional<std::string>()>& read)
{
    // The read gets a thread of its own because a blocked one could not be timed from here. The
    // future's destructor waits for that thread, so a stuck read has to be released before this
    // function can return.
    auto reading = std::async(std::launch::async, read);
    if (reading.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "the read waits on the FIFO " << fifo;
        // A non-blocking open for writing succeeds only while a reader has the FIFO open or is
        // waiting to open it. The descriptor closes at the end of this block, before get(), and
        // that close is what gives the reader its end of file.
        const UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    return reading.get();
}

TEST(ReadAttribute, FifoGivesNothingAtOnce)
{
    const testing_support::TempTree tree;
    const fs::path fifo = tree.root() / "product";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A plain blocking open for reading would wait here, since the FIFO has no writer.
    EXPECT_EQ(read_fifo_bounded(fifo, [&fifo] { return read_attribute(fifo); }), std::nullopt);
}

TEST(ReadAttribute, DeviceNodeGivesNothing)
{
    const testing_support::TempTree tree;
    // Reading /dev/null gives end of file at once, so without a check of the file type it would
    // pass for an empty attribute. The link shows that the type of the target counts.
    fs::create_symlink("/dev/null", tree.root() / "product");
    EXPECT_EQ(read_attribute("/dev/null"), std::nullopt);
    EXPECT_EQ(read_attribute(tree.root() / "product"), std::nullopt);
}

TEST(ReadAttribute, AtReadsTheNamedFileOfAnOpenDirectory)
{
    const testing_support::TempTree tree;
    tree.write_file("usb/serial", "ORV-0042\n");
    ASSERT_EQ(::mkfifo((tree.root() / "usb" / "fifo").c_str(), 0600), 0);
    // An O_PATH descriptor cannot be read itself but can serve as the starting point for opening
    // names below it, which is all that is asked of it here.
    const UniqueFd dir(::open((tree.root() / "usb").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    EXPECT_EQ(read_attribute_at(dir.get(), "serial"), "ORV-0042");
    EXPECT_EQ(read_attribute_at(dir.get(), "missing"), std::nullopt);
    EXPECT_EQ(read_fifo_bounded(tree.root() / "usb" / "fifo",
                                [&dir] { return read_attribute_at(dir.get(), "fifo"); }),
              std::nullopt);
}

// Here digits anywhere in the text compare by value, not just those at the end. "1-2.3" precedes
// "1-2.10" because 3 < 10, "1-10" follows both because 10 > 2 is decided earlier, and a text that
// is the start of another comes first.
TEST(NaturalOrderOfNumbers, EveryRunOfDigitsCountsByValue)
{
    std::vector<std::string> locations = {"10-1", "1-10", "1-2.10", "2-1",    "1-2.3",
                                          "1-2",  "",     "1-02",   "1-1.9.9"};
    std::sort(locations.begin(), locations.end(),
              [](const std::string& a, const std::string& b) { return natural_less_numbers(a, b); });
    EXPECT_EQ(locations, (std::vector<std::string>{"", "1-1.9.9", "1-02", "1-2", "1-2.3", "1-2.10", "1-10",
                                                   "2-1", "10-1"}));
    EXPECT_FALSE(natural_less_numbers("1-2", "1-2"));
    EXPECT_TRUE(natural_less_numbers("/dev/hidraw2", "/dev/hidraw10"));
    // The letters differ before any digit is reached, so "h" against "t" decides and the 10 and
    // the 0 are never compared.
    EXPECT_TRUE(natural_less_numbers("/dev/hidraw10", "/dev/ttyACM0"));
}

// usb_device_above over a tree with the links sysfs has: class entry ->
// tty directory, "device" -> the interface below the USB device.
class UsbDeviceAbove : public testing::Test {
protected:
    void SetUp() override
    {
        tree.write_file("devices/usb1/idVendor", "1d6b\n");  // the root hub
        tree.write_file("devices/usb1/idProduct", "0002\n");
        tree.write_file("devices/usb1/1-2/idVendor", "04d8\n");
        tree.write_file("devices/usb1/1-2/idProduct", "fd92\n");
        // The interface directory has no ids of its own, so a walk starting there has to climb at
        // least one level.
        tree.write_file("devices/usb1/1-2/1-2:1.0/bInterfaceClass", "02\n");
        tree.make_dir("devices/usb1/1-2/1-2:1.0/tty/ttyACM0");
        tree.link("devices/usb1/1-2/1-2:1.0/tty/ttyACM0/device", "devices/usb1/1-2/1-2:1.0");
        // The path class/tty/ttyACM0/device therefore passes two links, first to the tty directory
        // and then to the interface directory.
        tree.link("class/tty/ttyACM0", "devices/usb1/1-2/1-2:1.0/tty/ttyACM0");
    }

    // GoogleTest builds a new fixture object for each test, so files that one test removes or adds
    // do not reach the next.
    testing_support::TempTree tree;
};

TEST_F(UsbDeviceAbove, FindsTheNearestDirectoryWithBothIdsThroughTheLinks)
{
    const auto usb = usb_device_above(tree.root() / "class/tty/ttyACM0/device", tree.root());
    ASSERT_TRUE(usb.has_value());
    // The ".." has to stay in the path. The kernel applies it to the directory the link leads to,
    // giving 1-2, whereas shortening the text would give class/tty/ttyACM0.
    EXPECT_EQ(usb->path, tree.root() / "class/tty/ttyACM0/device/..");
    EXPECT_EQ(fs::canonical(usb->path), fs::canonical(tree.root() / "devices/usb1/1-2"));
    EXPECT_EQ(read_attribute_at(usb->fd.get(), "idProduct"), "fd92");
    EXPECT_EQ(read_attribute(usb->path / "idProduct"), "fd92");
}

TEST_F(UsbDeviceAbove, OneIdIsNotEnough)
{
    // idVendor remains in 1-2, so a walk that checked just one of the two files would still stop
    // there.
    fs::remove(tree.root() / "devices/usb1/1-2/idProduct");
    const auto usb = usb_device_above(tree.root() / "class/tty/ttyACM0/device", tree.root());
    ASSERT_TRUE(usb.has_value());
    EXPECT_EQ(fs::canonical(usb->path), fs::canonical(tree.root() / "devices/usb1"));  // the hub, then
}

TEST_F(UsbDeviceAbove, StopsAtTheTopAndOnWhatDoesNotLead)
{
    // Both ids now lie in the top directory itself, so each search below would find them if the
    // walk included its top.
    tree.write_file("idVendor", "ffff\n");  // above the walk's end
    tree.write_file("idProduct", "ffff\n");
    tree.make_dir("devices/platform/serial8250/tty/ttyS0");
    EXPECT_FALSE(usb_device_above(tree.root() / "devices/platform/serial8250", tree.root()).has_value());
    EXPECT_FALSE(usb_device_above(tree.root() / "class/tty/ttyS9/device", tree.root()).has_value());
    // The link exists but its target does not, unlike ttyS9 above, where the entry itself is
    // missing.
    tree.link("class/tty/ttyX/device", "devices/gone");
    EXPECT_FALSE(usb_device_above(tree.root() / "class/tty/ttyX/device", tree.root()).has_value());
    // The start is a regular file. Its parent holds both ids, yet the walk must not begin from
    // something that is no directory.
    EXPECT_FALSE(usb_device_above(tree.root() / "devices/usb1/1-2/idVendor", tree.root()).has_value());
    // The ids are within reach here, but a top that does not exist gives no result.
    EXPECT_FALSE(
        usb_device_above(tree.root() / "class/tty/ttyACM0/device", tree.root() / "missing").has_value());
    // Without a top on the way, the file system root ends the walk.
    EXPECT_FALSE(usb_device_above("/proc/self", tree.root()).has_value());
}

}  // namespace
}  // namespace orv
