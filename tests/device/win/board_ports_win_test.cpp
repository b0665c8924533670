// Serial discovery and its SetupAPI helpers against Wine's device tree.
#include "device/board_ports.hpp"
#include "device/win/board_ports_win.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orv {
namespace {

TEST(FindBoardPorts, WineListsNoComPortInterfaces)
{
    // Wine's SetupAPI has no device of the COM-port interface class, mapped
    // COM ports included, so the enumeration runs through and finds nothing.
    EXPECT_TRUE(find_board_ports().empty());
    EXPECT_TRUE(find_board_ports().empty());  // stateless: the same answer again
}

// Wine's own devices (its HID and bus devices) stand in for the board here.
TEST(DeviceProperties, ReadFromTheDevicesWineHas)
{
    const HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    int with_ids = 0;
    int multi_entry = 0;
    for (DWORD index = 0;; ++index) {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof(device);
        if (!SetupDiEnumDeviceInfo(set, index, &device)) {
            break;
        }
        SCOPED_TRACE(testing::Message() << "device " << index);
        char raw[4096] = {};
        DWORD size = 0;
        if (!SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, nullptr,
                                               reinterpret_cast<BYTE*>(raw), sizeof raw - 2, &size)) {
            EXPECT_EQ(get_device_property(set, device, SPDRP_HARDWAREID), "");
            continue;
        }
        const std::string first = raw;
        ++with_ids;
        multi_entry += raw[first.size() + 1] != '\0';
        // A property that does not fit the 512-byte buffer counts as unreadable.
        EXPECT_EQ(get_device_property(set, device, SPDRP_HARDWAREID), size <= 512 ? first : "");
        // None of these is a serial port, so none has a "PortName".
        EXPECT_EQ(read_port_name(set, device), "");
    }
    SetupDiDestroyDeviceInfoList(set);
    EXPECT_GT(with_ids, 0);
    EXPECT_GT(multi_entry, 0);  // so the first-entry cut was exercised
}

}  // namespace
}  // namespace orv
