// Kernel uevent messages and the datagrams that carry them, judged without a
// socket: what counts as a change to a board's node and what is left alone.
#include "device/linux/kernel_uevent.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orv {
namespace {

using namespace std::string_literals;

// A board's serial port arriving, as the kernel sends it.
const std::string kTtyAdd = "add@/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/tty/ttyACM0\0"
                            "ACTION=add\0"
                            "DEVPATH=/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/tty/ttyACM0\0"
                            "SUBSYSTEM=tty\0"
                            "MAJOR=166\0"
                            "MINOR=0\0"
                            "DEVNAME=ttyACM0\0"
                            "SEQNUM=4242\0"s;

// The s suffix keeps the full length with its inner NULs; turned into a string without it, the
// text would end at the first NUL. This message has no MAJOR, MINOR or DEVNAME and still has to
// parse.
const std::string kHidrawRemove = "remove@/devices/virtual/misc/x/0003:04D8:003C.0001/hidraw/hidraw0\0"
                                  "ACTION=remove\0"
                                  "DEVPATH=/devices/virtual/misc/x/0003:04D8:003C.0001/hidraw/hidraw0\0"
                                  "SUBSYSTEM=hidraw\0"
                                  "SEQNUM=4243\0"s;

// Well formed but of another subsystem. It parses, yet is no change to a board's node, which keeps
// the two judgements apart in the tables below.
const std::string kUsbAdd = "add@/devices/pci0000:00/0000:00:14.0/usb1/1-1\0"
                            "ACTION=add\0"
                            "DEVPATH=/devices/pci0000:00/0000:00:14.0/usb1/1-1\0"
                            "SUBSYSTEM=usb\0"
                            "DEVTYPE=usb_device\0"
                            "SEQNUM=4241\0"s;

// udevd's own message on the same device: a binary header after "libudev",
// then the properties.
const std::string kUdevdMessage = "libudev\0\xfe\xed\xca\xfe\x28\0\0\0\x28\0\0\0\x60\0\0\0"
                                  "ACTION=add\0"
                                  "DEVPATH=/devices/virtual/tty/tty0\0"
                                  "SUBSYSTEM=tty\0"s;

// One row of the parser table: the raw message and either the three values expected from it or a
// rejection.
struct ParseCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::string message;
    bool parses;
    // Views, not copies: they must point at text that outlives the row. The table passes string
    // literals, which last for the whole run.
    std::string_view action, devpath, subsystem;
};

ParseCase parses(const char* name, std::string message, std::string_view action, std::string_view devpath,
                 std::string_view subsystem)
{
    return {name, std::move(message), true, action, devpath, subsystem};
}

// Leaves the three views empty; the test returns before it would look at them.
ParseCase rejected(const char* name, std::string message)
{
    return {name, std::move(message), false, {}, {}, {}};
}

class ParseKernelUevent : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseKernelUevent, TakesOnlyWholeKernelUevents)
{
    const ParseCase& row = GetParam();
    const std::optional<KernelUevent> parsed = parse_kernel_uevent(row.message);
    if (!row.parses) {
        // The text after << is evaluated only when the check fails, that is when `parsed` holds a
        // value, so the dereferences are valid there.
        EXPECT_FALSE(parsed) << "parsed as " << parsed->action << " " << parsed->devpath << " "
                             << parsed->subsystem;
        return;
    }
    // Has to be an ASSERT: the lines below dereference `parsed`, which EXPECT would let them do
    // while it is empty.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->action, row.action);
    EXPECT_EQ(parsed->devpath, row.devpath);
    EXPECT_EQ(parsed->subsystem, row.subsystem);
}

// The cut rows end at chosen places. Dropping 5 bytes removes "4242" and its NUL, leaving
// "SEQNUM=" unterminated though the three needed fields are whole. Taking 12 of the 13 characters
// of "SUBSYSTEM=tty" leaves "tt", which must not pass as a name. The cut before SUBSYSTEM ends on
// a complete field, so only the missing key rejects it. "NoDevpathInHeader" has an empty path in
// both places: agreement between header and fields is not enough.
INSTANTIATE_TEST_SUITE_P(
    Messages, ParseKernelUevent,
    ::testing::Values(
        parses("TtyAdded", kTtyAdd, "add", "/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/tty/ttyACM0",
               "tty"),
        parses("HidrawRemoved", kHidrawRemove, "remove",
               "/devices/virtual/misc/x/0003:04D8:003C.0001/hidraw/hidraw0", "hidraw"),
        parses("OtherSubsystem", kUsbAdd, "add", "/devices/pci0000:00/0000:00:14.0/usb1/1-1", "usb"),
        parses(
            "FieldsInAnyOrder",
            "change@/devices/virtual/tty/tty0\0SEQNUM=7\0SUBSYSTEM=tty\0DEVPATH=/devices/virtual/tty/tty0\0"
            "ACTION=change\0"s,
            "change", "/devices/virtual/tty/tty0", "tty"),
        parses("ValueHoldsEquals", "add@/d\0ACTION=add\0DEVPATH=/d\0SUBSYSTEM=tty\0X=a=b\0"s, "add", "/d",
               "tty"),
        rejected("CutInTheLastField", kTtyAdd.substr(0, kTtyAdd.size() - 5)),
        rejected("CutInTheSubsystem", kTtyAdd.substr(0, kTtyAdd.find("SUBSYSTEM=tty") + 12)),
        rejected("CutBeforeTheSubsystem", kTtyAdd.substr(0, kTtyAdd.find("SUBSYSTEM="))),
        rejected("HeaderOnly", "add@/devices/virtual/tty/tty0\0"s),
        rejected("NoNul", "add@/devices/virtual/tty/tty0 ACTION=add SUBSYSTEM=tty"), rejected("Empty", ""),
        rejected("OnlyNuls", "\0\0\0\0"s), rejected("Garbage", "\x13\xff\x80@\x01\0\x7f=\0"s),
        rejected("NoAtInHeader", "add/devices/d\0ACTION=add\0DEVPATH=/devices/d\0SUBSYSTEM=tty\0"s),
        rejected("NoActionInHeader", "@/d\0ACTION=add\0DEVPATH=/d\0SUBSYSTEM=tty\0"s),
        rejected("NoDevpathInHeader", "add@\0ACTION=add\0DEVPATH=\0SUBSYSTEM=tty\0"s),
        rejected("HeaderDisagreesWithAction", "add@/d\0ACTION=remove\0DEVPATH=/d\0SUBSYSTEM=tty\0"s),
        rejected("HeaderDisagreesWithDevpath", "add@/d\0ACTION=add\0DEVPATH=/e\0SUBSYSTEM=tty\0"s),
        rejected("FieldWithoutEquals", "add@/d\0ACTION=add\0DEVPATH=/d\0SUBSYSTEM=tty\0junk\0"s),
        rejected("EmptySubsystem", "add@/d\0ACTION=add\0DEVPATH=/d\0SUBSYSTEM=\0"s),
        rejected("UdevdHeader", kUdevdMessage)),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// A message together with what the socket reported about its sender and size.
struct DatagramCase {
    const char* name;
    std::string bytes;
    // Netlink port 0 is the kernel; a process has another number. Empty means the sender's address
    // was not learned, which must not be read as 0.
    std::optional<std::uint32_t> sender_port;
    // From the message's credentials. Empty is kept apart from 0 so that missing credentials never
    // count as root.
    std::optional<std::uint32_t> sender_uid;
    // The receive buffer was too small and the end of the message is lost.
    bool truncated;
    bool change;
};

class BoardNodeChange : public ::testing::TestWithParam<DatagramCase> {};

TEST_P(BoardNodeChange, CountsOnlyTheKernelsUeventsOfTtyAndHidraw)
{
    const DatagramCase& row = GetParam();
    // Braces fill the datagram by position, so this order has to follow the order of its fields.
    EXPECT_EQ(is_board_node_change(UeventDatagram{row.bytes, row.sender_port, row.sender_uid, row.truncated}),
              row.change);
}

// "FromAProcess", "SenderUnknown", "NoCredentials" and "NotRoot" each change one sender field of
// the accepted "KernelTty" row, so each check is tested alone. The cut rows fix the order of the
// checks. Thirty bytes of the usb message end inside its header, so its subsystem cannot be known,
// and from the kernel it counts as a change rather than risk missing one. The same cut from port
// 4242 does not: the sender is judged first. The 20-byte "KernelMalformed" row is not marked
// truncated and is simply rejected.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, BoardNodeChange,
    ::testing::Values(DatagramCase{"KernelTty", kTtyAdd, 0u, 0u, false, true},
                      DatagramCase{"KernelHidraw", kHidrawRemove, 0u, 0u, false, true},
                      DatagramCase{"KernelUsb", kUsbAdd, 0u, 0u, false, false},
                      DatagramCase{"KernelHidDevice",
                                   "add@/devices/h/0003:04D8:003C.0001\0ACTION=add\0"
                                   "DEVPATH=/devices/h/0003:04D8:003C.0001\0SUBSYSTEM=hid\0"s,
                                   0u, 0u, false, false},
                      DatagramCase{"KernelMalformed", kTtyAdd.substr(0, 20), 0u, 0u, false, false},
                      DatagramCase{"KernelUdevdHeader", kUdevdMessage, 0u, 0u, false, false},
                      DatagramCase{"FromAProcess", kTtyAdd, 4242u, 0u, false, false},
                      DatagramCase{"SenderUnknown", kTtyAdd, std::nullopt, 0u, false, false},
                      DatagramCase{"NoCredentials", kTtyAdd, 0u, std::nullopt, false, false},
                      DatagramCase{"NotRoot", kTtyAdd, 0u, 1000u, false, false},
                      DatagramCase{"KernelCutByTheBuffer", kUsbAdd.substr(0, 30), 0u, 0u, true, true},
                      DatagramCase{"ProcessCutByTheBuffer", kTtyAdd.substr(0, 30), 4242u, 0u, true, false}),
    [](const ::testing::TestParamInfo<DatagramCase>& info) { return info.param.name; });

}  // namespace
}  // namespace orv
