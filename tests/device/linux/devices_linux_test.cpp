// The Linux backend's listing against stand-in sysfs and /dev trees laid out
// like the kernel's: a USB device directory (idVendor, idProduct, serial)
// with an interface below it; in application mode the cdc-acm tty hangs
// below the interface (class/tty/ttyACMn links to it, its "device" link names
// the interface), in bootloader mode the HID device does, with the hidraw
// node below that (class/hidraw/hidrawN links to it, its "device" link names
// the HID device, whose uevent carries HID_ID). And denied_access_at against
// files of given modes, checked as an unprivileged user.
#include "device/linux/devices_linux.hpp"

#include "tests/device/linux/temp_tree.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace orv {
namespace {

namespace fs = std::filesystem;

// Relative to the scratch tree's root and starting with sys, so that what is written below it is
// found through roots.sysfs.
constexpr const char* hub = "sys/devices/pci0000:00/0000:00:14.0/usb1";

// The attribute texts without their line end; write_usb_device adds the newline that sysfs shows.
struct UsbDevice {
    std::string vendor;
    std::string product_id;
    std::string product;
    std::optional<std::string> serial;  // nothing: the device reports none
};

// The two modes of one board: the same vendor and serial number, but another product id. Tests
// that put both on different locations therefore tell them apart by mode, node and location, not
// by serial.
const UsbDevice board_app{"04d8", "fd92", "Orvandelix", "ORV-0001"};
const UsbDevice board_boot{"04d8", "003c", "USB HID Bootloader", "ORV-0001"};

class FakeTrees : public testing::Test {
protected:
    // The roots are built from tree.root(), which works because tree is declared before roots and
    // members are constructed in that order. Swapping the two declarations would read a tree that
    // does not exist yet.
    FakeTrees() : roots{tree.root() / "sys", tree.root() / "dev"}
    {
        // The directory stays empty. The listing is expected to name nodes below it all the same,
        // so a board is recognised from sysfs, without its node having to exist.
        tree.make_dir("dev");
        // The root hub has ids and a serial of its own; the board's must win.
        write_usb_device(hub, {"1d6b", "0002", "xHCI Host Controller", "0000:00:14.0"});
    }

    // `location` is the path of the USB device below the root hub, e.g.
    // "1-2" or "1-2/1-2.3" (a board behind a hub).
    void write_usb_device(const fs::path& dir, const UsbDevice& usb) const
    {
        tree.write_file(dir / "idVendor", usb.vendor + "\n");
        tree.write_file(dir / "idProduct", usb.product_id + "\n");
        tree.write_file(dir / "product", usb.product + "\n");
        // A missing serial means no file at all, not an empty one, which is what the tests of a
        // device without a serial number rely on.
        if (usb.serial) {
            tree.write_file(dir / "serial", *usb.serial + "\n");
        }
    }

    // The last part of the location, as the kernel names interfaces after their own device:
    // "1-2/1-2.3" gives "1-2.3", whose first interface is then "1-2.3:1.0".
    static std::string name_of(const std::string& location) { return fs::path(location).filename().string(); }

    void add_acm(const std::string& tty, const std::string& location, const UsbDevice& usb) const
    {
        const fs::path device = fs::path(hub) / location;
        const fs::path interface = device / (name_of(location) + ":1.0");
        const fs::path tty_dir = interface / "tty" / tty;
        write_usb_device(device, usb);
        tree.make_dir(tty_dir);
        tree.write_file(tty_dir / "dev", "166:0\n");
        // The link names the interface, one level below the directory with idVendor and serial, so
        // the USB device has to be found by going up from here.
        tree.link(tty_dir / "device", interface);
        tree.link(fs::path("sys/class/tty") / tty, tty_dir);
    }

    void add_hidraw(const std::string& name, const std::string& location, const UsbDevice& usb) const
    {
        // The USB attributes and the HID_ID get the same ids here. Tests that need them to differ
        // call add_hid_interface alone on a device that is already there.
        write_usb_device(fs::path(hub) / location, usb);
        add_hid_interface(name, location, "0", usb.vendor, usb.product_id);
    }

    // A HID interface of the USB device at `location`, whose HID_ID names
    // `vendor` and `product`.
    void add_hid_interface(const std::string& name, const std::string& location, const std::string& number,
                           const std::string& vendor, const std::string& product) const
    {
        // Writes nothing into the USB device's own directory, so that must have been filled
        // before. Number "1" at "1-9" with 04d8 and 003c gives the interface "1-9:1.1" and below
        // it the HID device "0003:04d8:003c.0001".
        const fs::path interface = fs::path(hub) / location / (name_of(location) + ":1." + number);
        const fs::path hid = interface / ("0003:" + vendor + ":" + product + ".000" + number);
        const fs::path hidraw_dir = hid / "hidraw" / name;
        // HID_ID is bus, vendor and product, the latter two eight digits wide: the ids must be
        // four digits long, and 04d8 and 003c become "0003:000004d8:0000003c". Bus 0003 is USB.
        tree.write_file(hid / "uevent", "DRIVER=hid-generic\nHID_ID=0003:0000" + vendor + ":0000" + product
                                            + "\nHID_NAME=Microchip Technology Inc.\n");
        tree.make_dir(hidraw_dir);
        tree.link(hidraw_dir / "device", hid);
        tree.link(fs::path("sys/class/hidraw") / name, hidraw_dir);
    }

    // Made without a "device" link, which is what sets a virtual console apart from the ttys of
    // add_acm.
    void add_virtual_tty(const std::string& tty) const
    {
        const fs::path tty_dir = fs::path("sys/devices/virtual/tty") / tty;
        tree.write_file(tty_dir / "dev", "4:0\n");
        tree.link(fs::path("sys/class/tty") / tty, tty_dir);
    }

    // Walks the trees anew at each call, so a test may add devices between two listings.
    std::vector<AttachedBoard> list() const { return list_boards_at(roots); }

    std::string dev(const std::string& name) const { return (roots.dev / name).string(); }

    testing_support::TempTree tree;
    HidrawRoots roots;
};

// What a test states about one board. The port name is derived from mode and node in
// expect_boards, and the access verdict is not compared there.
struct Expected {
    AttachedMode mode;
    std::string node;
    std::string location;
    std::string serial_number;
};

// Compares in order, so it checks the sorting as well as the contents. The ASSERT on the sizes
// leaves this function before the loop could index past the shorter vector, but it does not end
// the calling test.
void expect_boards(const std::vector<AttachedBoard>& boards, const std::vector<Expected>& expected)
{
    ASSERT_EQ(boards.size(), expected.size());
    for (std::size_t i = 0; i < boards.size(); ++i) {
        SCOPED_TRACE(expected[i].node);
        EXPECT_EQ(boards[i].mode, expected[i].mode);
        EXPECT_EQ(boards[i].node, expected[i].node);
        EXPECT_EQ(boards[i].location, expected[i].location);
        EXPECT_EQ(boards[i].serial_number, expected[i].serial_number);
        // What the serial-port listing calls the tty; nothing for a bootloader.
        EXPECT_EQ(boards[i].port_name, expected[i].mode == AttachedMode::Application
                                           ? std::filesystem::path(expected[i].node).filename().string()
                                           : std::string());
    }
}

TEST_F(FakeTrees, NothingAttachedListsNothing)
{
    EXPECT_TRUE(list().empty());
    add_virtual_tty("tty0");
    EXPECT_TRUE(list().empty());
    // Roots that do not exist must give an empty listing too, not an exception.
    EXPECT_TRUE(list_boards_at({tree.root() / "no-sys", tree.root() / "no-dev"}).empty());
}

TEST_F(FakeTrees, BoardInApplicationMode)
{
    add_virtual_tty("tty0");
    add_acm("ttyACM0", "1-2", board_app);
    expect_boards(list(), {{AttachedMode::Application, dev("ttyACM0"), "1-2", "ORV-0001"}});
}

TEST_F(FakeTrees, BoardInBootloaderMode)
{
    add_hidraw("hidraw3", "1-2", board_boot);
    expect_boards(list(), {{AttachedMode::Bootloader, dev("hidraw3"), "1-2", "ORV-0001"}});
}

// The tty is added first but sits on 1-4, so the expected order shows that location decides, not
// the order of creation or the mode.
TEST_F(FakeTrees, BoardsInBothModesOnDifferentLocations)
{
    add_acm("ttyACM0", "1-4", board_app);
    add_hidraw("hidraw1", "1-3", {"04d8", "003c", "USB HID Bootloader", "ORV-0002"});
    expect_boards(list(), {{AttachedMode::Bootloader, dev("hidraw1"), "1-3", "ORV-0002"},
                           {AttachedMode::Application, dev("ttyACM0"), "1-4", "ORV-0001"}});
}

// The location is the name of the board's own directory, "1-2.3", not the path through the hub.
// The hub has a serial as well, and "HUB-SERIAL" would turn up if the search went one device too
// far up.
TEST_F(FakeTrees, BoardBehindAHubHasTheLocationAndSerialOfItsOwnDevice)
{
    write_usb_device(fs::path(hub) / "1-2", {"05e3", "0610", "USB2.1 Hub", "HUB-SERIAL"});
    add_acm("ttyACM0", "1-2/1-2.3", board_app);
    add_hidraw("hidraw0", "1-2/1-2.4", board_boot);
    expect_boards(list(), {{AttachedMode::Application, dev("ttyACM0"), "1-2.3", "ORV-0001"},
                           {AttachedMode::Bootloader, dev("hidraw0"), "1-2.4", "ORV-0001"}});
}

TEST_F(FakeTrees, OtherTtysAndOtherHidDevicesAreLeftOut)
{
    add_virtual_tty("tty0");
    add_virtual_tty("console");
    add_acm("ttyACM0", "1-1", {"1234", "5678", "CDC Device", "X"});       // an ACM tty of another vendor
    add_acm("ttyACM1", "1-5", {"04d8", "000a", "Microchip CDC", "Y"});    // the vendor's, not the board
    add_hidraw("hidraw0", "1-6", {"046d", "c52b", "USB Receiver", "Z"});  // a keyboard receiver
    // These are the ids of the board in application mode. On a HID node they must not count, for
    // there the bootloader's product id is wanted.
    add_hidraw("hidraw1", "1-7", {"04d8", "fd92", "Orvandelix", "W"});    // HID, but not the bootloader
    // A UART on the platform bus.
    tree.make_dir("sys/devices/platform/serial8250/tty/ttyS0");
    // This tty does have a device, unlike the virtual ones, but no directory above it carries USB
    // ids.
    tree.link("sys/devices/platform/serial8250/tty/ttyS0/device", "sys/devices/platform/serial8250");
    tree.link("sys/class/tty/ttyS0", "sys/devices/platform/serial8250/tty/ttyS0");
    EXPECT_TRUE(list().empty());

    // A real board among all these is still found, so the empty listing before came from the
    // choice of devices and not from a walk that stopped at one of them.
    add_acm("ttyACM2", "1-8", board_app);
    expect_boards(list(), {{AttachedMode::Application, dev("ttyACM2"), "1-8", "ORV-0001"}});
}

TEST_F(FakeTrees, ApplicationBoardsAreTheTtysTheBoardPortRulesAccept)
{
    // The product string alone is enough for the rules, as are the ids alone.
    add_acm("ttyACM0", "1-1", {"1234", "5678", "Orvandelix (rebadged)", "A"});
    // Upper-case hex digits must match as well; the product string gives no help here, so this
    // entry hangs on the ids alone.
    add_acm("ttyACM1", "1-2", {"04D8", "FD92", "CDC Device", "B"});
    expect_boards(list(), {{AttachedMode::Application, dev("ttyACM0"), "1-1", "A"},
                           {AttachedMode::Application, dev("ttyACM1"), "1-2", "B"}});
}

// The root hub above both devices has the serial "0000:00:14.0". An empty string shows that the
// search stays at the board's device instead of borrowing the next serial further up.
TEST_F(FakeTrees, MissingSerialGivesAnEmptyOne)
{
    add_acm("ttyACM0", "1-2", {"04d8", "fd92", "Orvandelix", std::nullopt});
    add_hidraw("hidraw0", "1-3", {"04d8", "003c", "USB HID Bootloader", std::nullopt});
    expect_boards(list(), {{AttachedMode::Application, dev("ttyACM0"), "1-2", ""},
                           {AttachedMode::Bootloader, dev("hidraw0"), "1-3", ""}});
}

// Numbers are compared by value: 1-9 comes before 1-10, where plain text order would put 1-10
// first. A shorter location precedes the longer one that starts with it, so 1-2 comes before
// 1-2.3. On the shared location 1-9 the node decides, again by value: hidraw4 before hidraw12.
TEST_F(FakeTrees, OrderedByLocationWithNumbersByValueThenByNode)
{
    add_acm("ttyACM0", "1-10", board_app);
    add_acm("ttyACM1", "1-2/1-2.3", board_app);
    add_hidraw("hidraw10", "2-1", board_boot);
    add_hidraw("hidraw12", "1-9", board_boot);
    add_acm("ttyACM2", "1-2", board_app);
    add_hid_interface("hidraw4", "1-9", "1", "04d8", "003c");  // a second interface of the same device
    expect_boards(list(), {
                              {AttachedMode::Application, dev("ttyACM2"), "1-2", "ORV-0001"},
                              {AttachedMode::Application, dev("ttyACM1"), "1-2.3", "ORV-0001"},
                              {AttachedMode::Bootloader, dev("hidraw4"), "1-9", "ORV-0001"},
                              {AttachedMode::Bootloader, dev("hidraw12"), "1-9", "ORV-0001"},
                              {AttachedMode::Application, dev("ttyACM0"), "1-10", "ORV-0001"},
                              {AttachedMode::Bootloader, dev("hidraw10"), "2-1", "ORV-0001"},
                          });
}

TEST_F(FakeTrees, OneDeviceInBothModesAtOnceGivesBothEntriesByNode)
{
    // The serial interface and the bootloader's HID interface side by side,
    // as while the board changes over.
    add_acm("ttyACM0", "1-2", board_app);
    // The USB device keeps the application's product id fd92 from add_acm while this interface's
    // HID_ID says 003c. That the node is still listed as a bootloader shows that HID_ID is what
    // identifies it. Both entries have the same location, so "hidraw7" sorts before "ttyACM0".
    add_hid_interface("hidraw7", "1-2", "2", "04d8", "003c");
    expect_boards(list(), {{AttachedMode::Bootloader, dev("hidraw7"), "1-2", "ORV-0001"},
                           {AttachedMode::Application, dev("ttyACM0"), "1-2", "ORV-0001"}});
}

TEST_F(FakeTrees, BootloaderOnAnotherBusHasNoLocation)
{
    // HID_ID names the ids on the Bluetooth bus, with no USB device above.
    const fs::path hid = "sys/devices/virtual/misc/uhid/0005:04D8:003C.0009";
    // Bus 0005 is Bluetooth, and the ids are in upper case. The ids match, so the node is listed,
    // but with neither location nor serial; the empty location then sorts ahead of "1-2".
    tree.write_file(hid / "uevent", "HID_ID=0005:000004D8:0000003C\n");
    tree.make_dir(hid / "hidraw" / "hidraw9");
    tree.link(hid / "hidraw" / "hidraw9" / "device", hid);
    tree.link("sys/class/hidraw/hidraw9", hid / "hidraw" / "hidraw9");
    add_acm("ttyACM0", "1-2", board_app);
    expect_boards(list(), {{AttachedMode::Bootloader, dev("hidraw9"), "", ""},
                           {AttachedMode::Application, dev("ttyACM0"), "1-2", "ORV-0001"}});
}

// Goes through the class instead of list_boards_at, to show that the roots handed to the
// constructor are the ones searched.
TEST_F(FakeTrees, DevicesListTheTreesTheyWereGiven)
{
    add_acm("ttyACM0", "1-2", board_app);
    DevicesLinux directory(roots);
    expect_boards(directory.list_boards(), {{AttachedMode::Application, dev("ttyACM0"), "1-2", "ORV-0001"}});
}

// --- denied_access ---------------------------------------------------------

constexpr uid_t nobody = 65534;
// Given as numbers, since setgid() and setuid() take numbers and the test then needs no entry of
// that name in the user database.
constexpr gid_t nogroup = 65534;

// A directory under /tmp that every user may enter, removed afterwards.
class OpenScratch {
public:
    // mkdtemp() makes the directory with mode 0700. Without the chmod to 0755 the child running as
    // nobody could not enter it, and the checks would fail on the directory instead of on the
    // node's own mode.
    OpenScratch()
    {
        char pattern[] = "/tmp/orv-denied-XXXXXX";
        if (::mkdtemp(pattern) == nullptr || ::chmod(pattern, 0755) != 0) {
            throw std::system_error(errno, std::generic_category(), "scratch directory");
        }
        dir_ = pattern;
    }
    ~OpenScratch()
    {
        // The overload with an error code does not throw on a file system error, which would end
        // the program if it left a destructor.
        std::error_code error;
        fs::remove_all(dir_, error);
    }
    OpenScratch(const OpenScratch&) = delete;
    OpenScratch& operator=(const OpenScratch&) = delete;

    // An empty file `name` with permission bits `mode`.
    fs::path file(const std::string& name, mode_t mode) const
    {
        const fs::path path = dir_ / name;
        // The temporary stream closes at the end of this statement, before the chmod. The order
        // matters for a mode such as 0000, with which an ordinary user could no longer open the
        // file for writing. Setting the mode by chmod also keeps the umask out of it.
        std::ofstream(path).put('x');
        if (::chmod(path.c_str(), mode) != 0) {
            throw std::system_error(errno, std::generic_category(), "chmod");
        }
        return path;
    }

    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
};

// What `check` says when run by an unprivileged user. As root (for whom
// access() always succeeds) in a forked child that drops to nobody:nogroup
// and writes the result back through a pipe; as anyone else right here.
std::optional<DeniedNode> as_unprivileged(const std::function<std::optional<DeniedNode>()>& check)
{
    // An ordinary user owns the scratch files, so the check then runs with the owner's
    // permissions, not those of a stranger. Tests whose result depends on this branch on geteuid()
    // themselves.
    if (::geteuid() != 0) {
        return check();
    }
    int ends[2] = {-1, -1};
    if (::pipe(ends) != 0) {
        ADD_FAILURE() << "pipe";
        return std::nullopt;
    }
    // A failed fork gives -1 and falls through to the parent's part: the read there meets the end
    // of the pipe at once, and the test of child below reports the failure.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        // The user id goes last: once it is given up, the process may no longer change its groups.
        // Called as root, setuid() changes the real id too, which is the one access() goes by.
        // Should any step fail, the check must not run with rights left over, so the child exits
        // with 2.
        if (::setgroups(0, nullptr) != 0 || ::setgid(nogroup) != 0 || ::setuid(nobody) != 0) {
            ::_exit(2);
        }
        // Runs in the child's copy of the process: changes it makes, and test failures it records,
        // do not reach the parent. Only the text sent through the pipe does.
        const std::optional<DeniedNode> denied = check();
        std::string text = "none";
        if (denied) {
            // One field per line, so no field may contain a newline. The mode travels in decimal:
            // 0444 is sent as "292" and read back by stoul as the same number.
            text = "denied\n" + denied->node + "\n" + denied->owner + "\n" + denied->group + "\n"
                   + std::to_string(denied->mode) + "\n";
        }
        // A short or failed write becomes exit status 3, so that the parent reports it instead of
        // parsing half a message. The child leaves by _exit(), which runs no destructors;
        // otherwise its copy of OpenScratch could delete the directory the parent still uses.
        const bool sent = ::write(ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(sent ? 0 : 3);
    }
    ::close(ends[1]);
    std::string text;
    char chunk[256];
    // Ends when read() gives 0, which needs every write end closed: the parent's own just above,
    // and the child's when it exits. Without that close the loop would wait for ever. An
    // interrupted read is tried again.
    for (ssize_t got; (got = ::read(ends[0], chunk, sizeof chunk)) != 0;) {
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    int status = 0;
    // Checks that there was a child, that it could be reaped and that it exited with 0. The status
    // printed is the raw one of waitpid(), so exit code 2 shows as 512.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)
        || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the unprivileged check failed, status " << status;
        return std::nullopt;
    }
    if (text == "none") {
        return std::nullopt;
    }
    // Takes the lines in the order the child wrote them: tag, node, owner, group, mode.
    std::istringstream lines(text);
    std::string tag;
    std::string mode;
    DeniedNode denied;
    std::getline(lines, tag);
    std::getline(lines, denied.node);
    std::getline(lines, denied.owner);
    std::getline(lines, denied.group);
    std::getline(lines, mode);
    EXPECT_EQ(tag, "denied");
    denied.mode = static_cast<std::uint32_t>(std::stoul(mode));
    return denied;
}

std::optional<DeniedNode> denied_as_unprivileged(const fs::path& node)
{
    // The path is copied into the lambda, so the check does not depend on the caller's argument
    // staying alive.
    return as_unprivileged([node] { return denied_access_at(node); });
}

// The same rule the verdict is held to: the name where the user database has one, else the number
// as text.
std::string expected_user(uid_t uid)
{
    const passwd* entry = ::getpwuid(uid);
    return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

std::string expected_group(gid_t gid)
{
    const group* entry = ::getgrgid(gid);
    return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

TEST(DeniedAccess, NodeWithoutPermissionsNamesItsOwnerGroupAndMode)
{
    const OpenScratch scratch;
    const fs::path node = scratch.file("ttyACM0", 0000);
    const auto denied = denied_as_unprivileged(node);
    ASSERT_TRUE(denied.has_value());
    EXPECT_EQ(denied->node, node.string());
    // The files belong to whoever runs the tests, not to the user the check runs as, so the
    // effective ids of this process are the expected ones.
    EXPECT_EQ(denied->owner, expected_user(::geteuid()));
    EXPECT_EQ(denied->group, expected_group(::getegid()));
    EXPECT_EQ(denied->mode, 0u);
    if (::geteuid() == 0) {
        EXPECT_EQ(denied->owner, "root");
    }
}

TEST(DeniedAccess, ReadableButNotWritableIsDenied)
{
    const OpenScratch scratch;
    // Everyone may read, no one is granted writing. A verdict here shows that a node counts as
    // usable only with both.
    const fs::path node = scratch.file("hidraw0", 0444);
    const auto denied = denied_as_unprivileged(node);
    ASSERT_TRUE(denied.has_value());
    EXPECT_EQ(denied->mode, 0444u);
}

TEST(DeniedAccess, OwnerWithoutANameIsGivenByNumber)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a file away takes root";
    }
    constexpr uid_t unnamed_user = 54321;
    constexpr gid_t unnamed_group = 54322;
    // With an entry for either id the verdict would carry a name, and the comparison with the bare
    // numbers would fail for a reason that lies in this machine.
    if (::getpwuid(unnamed_user) != nullptr || ::getgrgid(unnamed_group) != nullptr) {
        GTEST_SKIP() << "the ids have names here";
    }
    const OpenScratch scratch;
    const fs::path node = scratch.file("ttyACM0", 0660);
    ASSERT_EQ(::chown(node.c_str(), unnamed_user, unnamed_group), 0);
    // Mode 0660 grants nothing to others, and nobody is neither the new owner nor in the new
    // group, so the check must be refused.
    const auto denied = denied_as_unprivileged(node);
    ASSERT_TRUE(denied.has_value());
    EXPECT_EQ(denied->owner, "54321");
    EXPECT_EQ(denied->group, "54322");
    EXPECT_EQ(denied->mode, 0660u);
}

TEST(DeniedAccess, SetIdBitsArePartOfTheMode)
{
    const OpenScratch scratch;
    // The extra bit is the sticky one, 01000. A mode cut down to the nine permission bits would
    // come back as 0400 instead of 01400. Without write permission the owner is denied too, so the
    // test holds for an ordinary user.
    const fs::path node = scratch.file("node", 01000 | 0400);
    const auto denied = denied_as_unprivileged(node);
    ASSERT_TRUE(denied.has_value());
    EXPECT_EQ(denied->mode, 01400u);
}

TEST(DeniedAccess, ReadableAndWritableNodeGivesNothing)
{
    const OpenScratch scratch;
    EXPECT_EQ(denied_as_unprivileged(scratch.file("ttyACM0", 0666)), std::nullopt);
    EXPECT_EQ(denied_as_unprivileged("/dev/null"), std::nullopt);
    // Called directly as well, so that as root both kinds of user are covered.
    EXPECT_EQ(denied_access_at("/dev/null"), std::nullopt);
}

TEST(DeniedAccess, MissingNodeGivesNothing)
{
    const OpenScratch scratch;
    const fs::path missing = scratch.dir() / "ttyACM9";
    // A node that is not there is absent, not forbidden. The same goes for a link whose target is
    // missing and for an empty path below.
    EXPECT_EQ(denied_as_unprivileged(missing), std::nullopt);
    EXPECT_EQ(denied_access_at(missing), std::nullopt);
    fs::create_symlink(missing, scratch.dir() / "dangling");
    EXPECT_EQ(denied_as_unprivileged(scratch.dir() / "dangling"), std::nullopt);
    EXPECT_EQ(denied_access_at(""), std::nullopt);
}

TEST(DeniedAccess, LinksAreFollowedToTheNode)
{
    const OpenScratch scratch;
    const fs::path node = scratch.file("ttyACM0", 0600);
    fs::create_symlink(node, scratch.dir() / "by-id");
    const auto denied = denied_as_unprivileged(scratch.dir() / "by-id");
    if (::geteuid() == 0) {
        ASSERT_TRUE(denied.has_value());
        // The verdict keeps the path that was asked for, while the mode is that of the file behind
        // it: 0600, not the link's own.
        EXPECT_EQ(denied->node, (scratch.dir() / "by-id").string());
        EXPECT_EQ(denied->mode, 0600u);
    } else {
        EXPECT_EQ(denied, std::nullopt);  // the owner may
    }
}

TEST(DeniedAccess, DirectoryTakesBareNamesBelowItsDevRoot)
{
    const OpenScratch scratch;
    const fs::path node = scratch.file("ttyACM0", 0000);
    const DevicesLinux directory({"/sys", scratch.dir()});
    // The bare name is looked up below the dev root given above, and the verdict carries the full
    // path. A path that is already full, as in the next check, gives the same node.
    const auto denied = as_unprivileged([&directory] { return directory.denied_access("ttyACM0"); });
    ASSERT_TRUE(denied.has_value());
    EXPECT_EQ(denied->node, node.string());
    const auto by_path =
        as_unprivileged([&directory, &node] { return directory.denied_access(node.string()); });
    ASSERT_TRUE(by_path.has_value());
    EXPECT_EQ(by_path->node, node.string());
    EXPECT_EQ(as_unprivileged([&directory] { return directory.denied_access("ttyACM9"); }), std::nullopt);
    EXPECT_EQ(as_unprivileged([&directory] { return directory.denied_access(""); }), std::nullopt);
}

// The listing carries each node's verdict, as denied_access gives it.
TEST_F(FakeTrees, ListingCarriesEachNodesVerdict)
{
    // Locations 1-2 and 1-3 fix the order of the listing, so boards[0] is the tty with the
    // forbidden node and boards[1] the one open to all.
    add_acm("ttyACM0", "1-2", board_app);
    add_acm("ttyACM1", "1-3", board_app);
    const OpenScratch scratch;
    const fs::path forbidden = scratch.file("ttyACM0", 0000);
    scratch.file("ttyACM1", 0666);
    // The unprivileged check must be able to read the stand-in sysfs.
    fs::permissions(tree.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                     | fs::perms::others_read | fs::perms::others_exec);
    // The sysfs comes from the fake tree but the nodes from the scratch directory, where files
    // with the wanted modes really exist.
    DevicesLinux devices({roots.sysfs, scratch.dir()});
    const auto first = as_unprivileged([&devices]() -> std::optional<DeniedNode> {
        const std::vector<AttachedBoard> boards = devices.list_boards();
        // One verdict is all that as_unprivileged can carry back, so a wrong count or a verdict on
        // the open node is sent as a made-up one. Its node name then fails the comparison with the
        // forbidden path and shows in the message.
        if (boards.size() != 2 || boards[1].denied) return DeniedNode{"unexpected listing", "", "", 0};
        return boards[0].denied;
    });
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->node, forbidden.string());
    EXPECT_EQ(first->mode, 0u);
}

TEST(PlatformDevices, OneInstanceForTheProcess)
{
    EXPECT_EQ(&platform_devices(), &platform_devices());
    EXPECT_EQ(DevicesLinux().denied_access("/dev/orv-no-such-node"), std::nullopt);
    EXPECT_EQ(DevicesLinux().denied_access("/dev/null"), std::nullopt);
    // Whatever is attached here: the listing must hold together.
    for (const AttachedBoard& board : platform_devices().list_boards()) {
        // rfind with position 0 looks for a match at the very start only, so a result of 0 means
        // that the node begins with "/dev/". With no board attached the loop body does not run.
        EXPECT_EQ(board.node.rfind("/dev/", 0), 0u) << board.node;
    }
}

}  // namespace
}  // namespace orv
