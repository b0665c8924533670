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

}  // namespace
}  // namespace orv
