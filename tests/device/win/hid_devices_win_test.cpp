// The HID device search against the devices Wine itself provides: vendor
// 0x845E, product 0x0001 (2-byte input reports) and 0x0002 (14-byte input
// reports), neither with an output report.
#include "device/hid_devices.hpp"
#include "device/win/hid_transport_win.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace orv {
namespace {

constexpr std::uint16_t wine_vendor = 0x845E;
constexpr std::uint16_t board_vendor = 0x04D8;
constexpr std::uint16_t board_bootloader = 0x003C;

TEST(HidDevices, PresenceNeedsBothIdsToMatch)
{
    struct Case {
        std::uint16_t vendor_id;
        std::uint16_t product_id;
        bool present;
    };
    const Case cases[] = {
        {wine_vendor, 0x0001, true},  {wine_vendor, 0x0002, true},
        {wine_vendor, 0x0003, false}, {wine_vendor + 1, 0x0001, false},
        {0x0001, wine_vendor, false}, {board_vendor, board_bootloader, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.vendor_id << ':' << c.product_id);
        EXPECT_EQ(hid_device_present(c.vendor_id, c.product_id), c.present);
    }
}

TEST(HidDevices, OpensTheMatchingDeviceWithItsReportLengths)
{
    struct Case {
        std::uint16_t product_id;
        std::uint16_t input_length;
    };
    for (const Case c : {Case{0x0001, 2}, Case{0x0002, 14}}) {
        SCOPED_TRACE(c.product_id);
        const auto transport = open_hid_transport(wine_vendor, c.product_id);
        ASSERT_NE(transport, nullptr);
        const auto* win = dynamic_cast<const HidTransportWin*>(transport.get());
        ASSERT_NE(win, nullptr);
        EXPECT_EQ(win->input_report_length(), c.input_length);
        EXPECT_EQ(win->output_report_length(), 0);

        // Too short for a payload, and no output report at all.
        EXPECT_EQ(transport->read_report(0), std::nullopt);
        EXPECT_EQ(transport->read_report(20), std::nullopt);
        EXPECT_FALSE(transport->write_report(HidReport{}));
    }
}

TEST(HidDevices, NothingOpensWithoutAMatchingDevice)
{
    EXPECT_EQ(open_hid_transport(board_vendor, board_bootloader), nullptr);
    EXPECT_EQ(open_hid_transport(wine_vendor, 0x0003), nullptr);
}

TEST(HidDevices, OpenedDeviceIsStillPresentAndOpensAgain)
{
    const auto first = open_hid_transport(wine_vendor, 0x0002);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(hid_device_present(wine_vendor, 0x0002));
    EXPECT_NE(open_hid_transport(wine_vendor, 0x0002), nullptr);
}

// A bound run's bootloader is this process's alone: a second exclusive open,
// or a shared one, is refused while it is held, and an exclusive open is
// refused as busy while a shared one is. The search still sees it.
TEST(HidDevices, ExclusiveOpenIsBusyForOthersAndRefusedWhileOthersHoldIt)
{
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    if (ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr) {
        // As for COM ports, Wine lets a second handle open whatever the
        // share mode; only Windows refuses it.
        GTEST_SKIP() << "Wine does not enforce share modes on HID devices";
    }
    const std::vector<HidDeviceEntry> found = find_hid_devices(wine_vendor, 0x0002);
    ASSERT_FALSE(found.empty());
    const char* path = found.front().path.c_str();
    {
        const Opened<HidTransport> first = open_hid_path_exclusive(path, wine_vendor, 0x0002);
        ASSERT_NE(first.device, nullptr);
        const Opened<HidTransport> second = open_hid_path_exclusive(path, wine_vendor, 0x0002);
        EXPECT_EQ(second.device, nullptr);
        EXPECT_EQ(second.failure, OpenFailure::Busy);
        EXPECT_EQ(open_hid_path(path, wine_vendor, 0x0002), nullptr);
        EXPECT_TRUE(hid_device_present(wine_vendor, 0x0002));
    }
    {
        const auto shared = open_hid_path(path, wine_vendor, 0x0002);
        ASSERT_NE(shared, nullptr);
        EXPECT_EQ(open_hid_path_exclusive(path, wine_vendor, 0x0002).failure, OpenFailure::Busy);
    }
    EXPECT_NE(open_hid_path_exclusive(path, wine_vendor, 0x0002).device, nullptr);
    // Not the bootloader's ids: not opened, and not busy either.
    const Opened<HidTransport> other = open_hid_path_exclusive(path, wine_vendor, 0x0001);
    EXPECT_EQ(other.device, nullptr);
    EXPECT_EQ(other.failure, OpenFailure::Unavailable);
}

}  // namespace
}  // namespace orv
