// HidTransportLinux over one end of a SOCK_SEQPACKET socket pair; the test
// plays the device on the other end, where message boundaries stand for
// report boundaries as on a hidraw node.
#include "device/linux/hid_transport_linux.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

namespace orv {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Bytes count up from `first`, so a lost, doubled or shifted byte shows in a comparison. From 0x40
// the 64 bytes run to 0x7F.
HidReport counting_report(std::uint8_t first)
{
    HidReport report;
    std::iota(report.begin(), report.end(), first);
    return report;
}

// Each test gets a fresh pair. The transport owns one end and `device` the other, so resetting
// `device` is how a test unplugs the board.
class SocketDevice : public testing::Test {
protected:
    // A write to a socket whose peer is gone raises SIGPIPE; a hidraw node never does.
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

    void SetUp() override
    {
        int ends[2] = {-1, -1};
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
        transport = std::make_unique<HidTransportLinux>(UniqueFd(ends[0]), 30ms);
        device.reset(ends[1]);
    }

    void device_sends(const Bytes& report) const
    {
        // A SOCK_SEQPACKET send passes on the whole message or fails, so one call here is exactly
        // one report for the transport.
        ASSERT_EQ(::send(device.get(), report.data(), report.size(), 0), static_cast<ssize_t>(report.size()));
    }

    // The next message the transport wrote, or nothing within a short wait.
    Bytes device_receives() const
    {
        Bytes message(512);
        // MSG_DONTWAIT returns at once. That is enough because a local socket has queued the
        // message by the time write_report returns.
        const ssize_t got = ::recv(device.get(), message.data(), message.size(), MSG_DONTWAIT);
        // Nothing queued (-1) and a closed peer (0) both become an empty vector, which the tests
        // read as "no message".
        message.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return message;
    }

    std::unique_ptr<HidTransportLinux> transport;
    UniqueFd device;
};

TEST_F(SocketDevice, WriteSendsReportIdZeroAndThePayloadAsOneMessage)
{
    const HidReport report = counting_report(1);
    ASSERT_TRUE(transport->write_report(report));
    // hidraw takes the report ID as the first byte of a write, 0 for a device without numbered
    // reports. The message is thus 65 bytes: the ID and 64 of payload.
    Bytes expected{0};
    expected.insert(expected.end(), report.begin(), report.end());
    EXPECT_EQ(device_receives(), expected);
    // An empty second receive shows that ID and payload did not go out as two messages, which a
    // hidraw node would take as two reports.
    EXPECT_EQ(device_receives(), Bytes{});
}

TEST_F(SocketDevice, ReadTakesThePayloadOfEachReportShape)
{
    const HidReport counting = counting_report(0x40);
    struct Case {
        const char* name;
        Bytes sent;
        Bytes payload_start;  // the rest of the 64 bytes is zero
    };
    Bytes plain(counting.begin(), counting.end());
    Bytes with_id{0};
    with_id.insert(with_id.end(), counting.begin(), counting.end());
    Bytes numbered{0x7F};
    numbered.insert(numbered.end(), counting.begin(), counting.end());
    // The 0x7F in front is payload here, not an ID to strip. The first 64 bytes are 0x7F and then
    // 0x40 to 0x7E; the last counting byte, 0x7F, falls off.
    Bytes numbered_head(numbered.begin(), numbered.begin() + 64);
    // Bytes 0 to 99, of which 0 to 63 are the payload and the other 36 are dropped.
    Bytes long_report(100, 0);
    std::iota(long_report.begin(), long_report.end(), std::uint8_t{0});
    const std::vector<Case> cases = {
        {"64 bytes, as hidraw delivers them", plain, plain},
        {"65 bytes led by report ID 0", with_id, plain},
        {"65 bytes led by another byte", numbered, numbered_head},
        {"long report", long_report, Bytes(long_report.begin(), long_report.begin() + 64)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device_sends(c.sent);
        // All cases share one transport, so a byte left over from one report would turn up in the
        // next case.
        const auto payload = transport->read_report(1000);
        ASSERT_TRUE(payload.has_value());
        Bytes expected = c.payload_start;
        expected.resize(64, 0);
        EXPECT_EQ(Bytes(payload->begin(), payload->end()), expected);
    }
}

// Too short to carry a payload: consumed, nothing returned, the next report intact.
TEST_F(SocketDevice, ShortReportIsConsumedWithoutAPayload)
{
    device_sends({1, 2, 3});
    device_sends(Bytes(64, 0xCC));
    // The full report is already queued behind the short one. A call that went on reading after
    // the short report would return the 0xCC bytes here and fail the check.
    EXPECT_FALSE(transport->read_report(1000).has_value());
    const auto next = transport->read_report(1000);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(Bytes(next->begin(), next->end()), Bytes(64, 0xCC));
}

TEST_F(SocketDevice, ReportsKeepTheirOrderAndBoundaries)
{
    device_sends(Bytes(64, 0xAA));
    device_sends(Bytes(64, 0xBB));
    const auto first = transport->read_report(1000);
    const auto second = transport->read_report(1000);
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)[63], 0xAA);
    EXPECT_EQ((*second)[0], 0xBB);
    // A zero time-out only looks. Nothing may be left after two reports went in and two came out.
    EXPECT_FALSE(transport->read_report(0).has_value());
}

TEST_F(SocketDevice, ReportAfterATimeOutIsReadByTheNextCall)
{
    // Time-outs must leave the transport usable: neither call may turn it into a failed one or
    // lose the report that follows.
    EXPECT_FALSE(transport->read_report(30).has_value());
    EXPECT_FALSE(transport->read_report(0).has_value());
    device_sends(Bytes(64, 0x5A));
    // Already there: a zero time-out takes it.
    const auto late = transport->read_report(0);
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ((*late)[0], 0x5A);
}

TEST_F(SocketDevice, EndlessWaitReturnsAReportSentLater)
{
    std::thread board([this] {
        // Gives the main thread time to enter the endless read first. If it is late the report is
        // already queued, and the test still holds.
        std::this_thread::sleep_for(20ms);
        device_sends(Bytes(64, 0x33));
    });
    // The largest 32-bit value means no time limit, not a wait of about 49 days.
    const auto report = transport->read_report(0xFFFFFFFF);
    // Join before the ASSERT: a failed ASSERT returns from the test, and destroying a thread that
    // is still joinable ends the whole program.
    board.join();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ((*report)[10], 0x33);
}

TEST_F(SocketDevice, DeviceGoneFailsWritesAndEndsEvenEndlessReads)
{
    // Closing the peer makes later sends fail with EPIPE and wakes readers with end of file. An
    // endless read must take that as the end and not go back to waiting.
    device.reset();
    EXPECT_FALSE(transport->write_report(counting_report(0)));
    EXPECT_FALSE(transport->read_report(0xFFFFFFFF).has_value());
}

TEST_F(SocketDevice, WriteGivesUpWhileTheDeviceTakesNothingAndResumesAfterwards)
{
    int accepted = 0;
    // Nobody reads, so reports pile up in the socket buffer until a write gives up. The cap ends
    // the test even if writes never fail.
    while (accepted < 100000 && transport->write_report(counting_report(0))) {
        ++accepted;
    }
    EXPECT_GT(accepted, 0);
    EXPECT_LT(accepted, 100000) << "writes to a device that reads nothing never stopped";
    // Empties the queue completely. The write after it can then only fail if the earlier time-out
    // left the transport unusable.
    while (!device_receives().empty()) {
    }
    EXPECT_TRUE(transport->write_report(counting_report(0)));
}

TEST(HidTransportLinuxClosed, WithoutADescriptorEveryCallFails)
{
    // An empty descriptor has to make even the endless read return, since nothing could ever wake
    // it.
    HidTransportLinux transport{UniqueFd{}};
    EXPECT_FALSE(transport.write_report(HidReport{}));
    EXPECT_FALSE(transport.read_report(0).has_value());
    EXPECT_FALSE(transport.read_report(0xFFFFFFFF).has_value());
}

}  // namespace
}  // namespace orv
