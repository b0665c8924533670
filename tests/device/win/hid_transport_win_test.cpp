// Report I/O of HidTransportWin over a real overlapped handle: the client end
// of a message-mode named pipe whose server end plays the device, one message
// per report (report-ID byte included).
#include "device/win/hid_transport_win.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace orv {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr DWORD roomy_buffer = 4096;
// Report lengths that carry a payload: exactly one, a padded one, a large one.
constexpr std::uint16_t payload_lengths[] = {65, 72, 1024};
// Report lengths too short for a payload (2 and 14 are Wine's own HID devices).
constexpr std::uint16_t short_lengths[] = {2, 14, 64};
// A transfer that must end by a failure gets a limit far beyond this bound,
// and this bound far beyond what a loaded machine takes to see the failure.
// Waits that end only by what the test makes happen: should they wait for
// their limit instead, the test hangs and its run's time-out ends it.
constexpr std::uint32_t kNoLimitMs = 0xFFFFFFFF;  // INFINITE
constexpr std::uint32_t kFarLimitMs = 120000;
// For a report already sent: it ends the wait, so only a hang comes near this.
constexpr std::uint32_t kArrivalMs = 30000;

HidReport make_payload(std::uint8_t seed)
{
    HidReport payload;
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<std::uint8_t>(seed + i);  // no zero bytes for seeds 1..191
    }
    return payload;
}

// One input report as the device sends it: `report_id`, the payload, then
// `fill` up to `length`.
Bytes make_input_report(std::size_t length, const HidReport& payload, std::uint8_t report_id = 0,
                        std::uint8_t fill = 0)
{
    Bytes report(length, fill);
    report[0] = report_id;
    for (std::size_t i = 0; i < payload.size() && i + 1 < length; ++i) {
        report[i + 1] = payload[i];
    }
    return report;
}

// The device side. `inbound_size` is the pipe's buffer for what the transport
// writes: below one report, every write pends until the device reads.
class PipeDevice {
public:
    explicit PipeDevice(DWORD inbound_size = roomy_buffer)
    {
        static std::atomic<unsigned> counter{0};
        const std::string name = "\\\\.\\pipe\\orv-hid-test-" + std::to_string(GetCurrentProcessId()) + "-"
                                 + std::to_string(counter++);
        server_ = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, roomy_buffer,
                                   inbound_size, 0, nullptr);
        client_ = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
        if (server_ == INVALID_HANDLE_VALUE || client_ == INVALID_HANDLE_VALUE) {
            ADD_FAILURE() << "pipe " << name << " not set up, error " << GetLastError();
            return;
        }
        if (!ConnectNamedPipe(server_, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
            ADD_FAILURE() << "ConnectNamedPipe failed, error " << GetLastError();
        }
        DWORD mode = PIPE_READMODE_MESSAGE;
        if (!SetNamedPipeHandleState(client_, &mode, nullptr, nullptr)) {
            ADD_FAILURE() << "SetNamedPipeHandleState failed, error " << GetLastError();
        }
    }

    PipeDevice(const PipeDevice&) = delete;
    PipeDevice& operator=(const PipeDevice&) = delete;

    ~PipeDevice()
    {
        if (owns_client_ && client_ != INVALID_HANDLE_VALUE) {
            CloseHandle(client_);
        }
        if (server_ != INVALID_HANDLE_VALUE) {
            CloseHandle(server_);
        }
    }

    // A transport over the client end, which it then owns.
    std::unique_ptr<HidTransportWin>
    transport(std::uint16_t input_length, std::uint16_t output_length,
              std::uint32_t write_timeout_ms = HidTransportWin::default_write_timeout_ms)
    {
        owns_client_ = false;
        return HidTransportWin::adopt(client_, input_length, output_length, write_timeout_ms);
    }

    void send(const Bytes& report)
    {
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(server_, report.data(), static_cast<DWORD>(report.size()), &written, nullptr))
            << "error " << GetLastError();
        EXPECT_EQ(written, report.size());
    }

    // Every report the transport has written so far; never blocks.
    std::vector<Bytes> received()
    {
        std::vector<Bytes> reports;
        for (;;) {
            DWORD available = 0;
            DWORD message_left = 0;
            if (!PeekNamedPipe(server_, nullptr, 0, nullptr, &available, &message_left) || available == 0) {
                return reports;
            }
            Bytes report(message_left);
            DWORD read = 0;
            if (!ReadFile(server_, report.data(), message_left, &read, nullptr)) {
                ADD_FAILURE() << "device read failed, error " << GetLastError();
                return reports;
            }
            report.resize(read);
            reports.push_back(std::move(report));
        }
    }

    // Bytes of input reports the transport has not consumed yet.
    DWORD unread_input()
    {
        DWORD available = 0;
        EXPECT_TRUE(PeekNamedPipe(client_, nullptr, 0, nullptr, &available, nullptr))
            << "error " << GetLastError();
        return available;
    }

    // The device goes away: pending and later I/O on the client end fails.
    void unplug() { EXPECT_TRUE(DisconnectNamedPipe(server_)) << "error " << GetLastError(); }

    // True once nothing holds the client end open any more.
    bool client_closed()
    {
        DWORD available = 0;
        return !PeekNamedPipe(server_, nullptr, 0, nullptr, &available, nullptr)
               && GetLastError() == ERROR_BROKEN_PIPE;
    }

private:
    HANDLE server_ = INVALID_HANDLE_VALUE;
    HANDLE client_ = INVALID_HANDLE_VALUE;
    bool owns_client_ = true;
};

// Runs `action` on a thread of its own after a short pause, so that it
// happens while the test thread is blocked in a transport call.
class Later {
public:
    template <class Action>
    explicit Later(Action action)
        : thread_([action] {
              std::this_thread::sleep_for(std::chrono::milliseconds(30));
              action();
          })
    {
    }
    Later(const Later&) = delete;
    Later& operator=(const Later&) = delete;
    ~Later() { thread_.join(); }

private:
    std::thread thread_;
};

TEST(HidTransportWin, WritesReportIdZeroThenPayloadThenZeroPadding)
{
    for (const std::uint16_t length : payload_lengths) {
        SCOPED_TRACE(length);
        PipeDevice device;
        const auto transport = device.transport(65, length);
        const HidReport payload = make_payload(1);

        ASSERT_TRUE(transport->write_report(payload));

        const auto reports = device.received();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0], make_input_report(length, payload));  // same framing both ways
    }
}

TEST(HidTransportWin, ReadDropsReportIdAndPadding)
{
    for (const std::uint16_t length : payload_lengths) {
        SCOPED_TRACE(length);
        PipeDevice device;
        const auto transport = device.transport(length, 65);
        const HidReport payload = make_payload(7);
        device.send(make_input_report(length, payload, 0x5A, 0xEE));

        EXPECT_EQ(transport->read_report(kArrivalMs), payload);
    }
}

TEST(HidTransportWin, ReportsShorterThanAPayloadAreRefusedOrSwallowed)
{
    for (const std::uint16_t length : short_lengths) {
        SCOPED_TRACE(length);
        PipeDevice device;
        const auto transport = device.transport(length, length);
        const Bytes report = make_input_report(length, make_payload(3));
        device.send(report);
        device.send(report);

        EXPECT_FALSE(transport->write_report(make_payload(1)));
        EXPECT_TRUE(device.received().empty()) << "a short output report reached the device";

        EXPECT_EQ(transport->read_report(kArrivalMs), std::nullopt);
        EXPECT_EQ(device.unread_input(), length) << "exactly one input report is consumed per call";
    }
}

TEST(HidTransportWin, NoHandleOrNoReportLengthMeansNoIo)
{
    {
        const auto transport = HidTransportWin::adopt(INVALID_HANDLE_VALUE, 65, 65);
        EXPECT_FALSE(transport->write_report(make_payload(1)));
        EXPECT_EQ(transport->read_report(0), std::nullopt);
    }
    {
        PipeDevice device;
        const auto transport = device.transport(0, 0);
        const Bytes report = make_input_report(65, make_payload(3));
        device.send(report);

        EXPECT_FALSE(transport->write_report(make_payload(1)));
        EXPECT_EQ(transport->read_report(kArrivalMs), std::nullopt);
        EXPECT_TRUE(device.received().empty());
        EXPECT_EQ(device.unread_input(), report.size());
    }
}

TEST(HidTransportWin, DefaultConstructedTransportIsClosed)
{
    HidTransportWin transport;
    EXPECT_EQ(transport.input_report_length(), 0);
    EXPECT_EQ(transport.output_report_length(), 0);
    EXPECT_FALSE(transport.write_report(make_payload(1)));
    EXPECT_EQ(transport.read_report(0), std::nullopt);
}

TEST(HidTransportWin, DestructionClosesTheHandle)
{
    PipeDevice device;
    auto transport = device.transport(65, 65);
    EXPECT_FALSE(device.client_closed());
    transport.reset();
    EXPECT_TRUE(device.client_closed());
}

TEST(HidTransportWin, ReportsTravelInOrder)
{
    PipeDevice device;
    const auto transport = device.transport(65, 65);
    for (std::uint8_t seed = 1; seed <= 3; ++seed) {
        ASSERT_TRUE(transport->write_report(make_payload(seed)));
        device.send(make_input_report(65, make_payload(static_cast<std::uint8_t>(seed + 100))));
    }
    for (std::uint8_t seed = 1; seed <= 3; ++seed) {
        EXPECT_EQ(transport->read_report(kArrivalMs), make_payload(static_cast<std::uint8_t>(seed + 100)));
    }
    const auto reports = device.received();
    ASSERT_EQ(reports.size(), 3u);
    for (std::uint8_t seed = 1; seed <= 3; ++seed) {
        EXPECT_EQ(reports[seed - 1], make_input_report(65, make_payload(seed)));
    }
}

TEST(HidTransportWin, ReadWaitsForAReportThatArrivesLater)
{
    PipeDevice device;
    const auto transport = device.transport(65, 65);
    const HidReport payload = make_payload(9);
    std::optional<HidReport> got;
    {
        const Later reply([&] { device.send(make_input_report(65, payload)); });
        got = transport->read_report(kFarLimitMs);
    }
    EXPECT_EQ(got, payload);
}

TEST(HidTransportWin, ReadWithTimeoutZeroReturnsAReportAlreadyThere)
{
    PipeDevice device;
    const auto transport = device.transport(65, 65);
    const HidReport payload = make_payload(5);
    device.send(make_input_report(65, payload));

    EXPECT_EQ(transport->read_report(0), payload);
}

// A timed-out read must be cancelled and finished before read_report returns:
// a read left pending would swallow the next report into a freed buffer.
TEST(HidTransportWin, TimedOutReadLeavesNothingPending)
{
    for (const std::uint32_t timeout_ms : {0u, 50u}) {
        SCOPED_TRACE(timeout_ms);
        PipeDevice device;
        const auto transport = device.transport(65, 65);

        EXPECT_EQ(transport->read_report(timeout_ms), std::nullopt);

        const HidReport first = make_payload(11);
        const HidReport second = make_payload(12);
        device.send(make_input_report(65, first));
        EXPECT_EQ(device.unread_input(), 65u) << "the cancelled read took the report";
        EXPECT_EQ(transport->read_report(kArrivalMs), first);
        device.send(make_input_report(65, second));
        EXPECT_EQ(transport->read_report(kArrivalMs), second);
    }
}

TEST(HidTransportWin, TransfersFailOnceTheDeviceIsGone)
{
    PipeDevice device(1);  // writes pend until the device reads, which it never does
    const auto transport = device.transport(65, 65);
    {
        const Later gone([&] { device.unplug(); });
        // Without a limit, only the failure can end it.
        EXPECT_EQ(transport->read_report(kNoLimitMs), std::nullopt);
    }
    EXPECT_FALSE(transport->write_report(make_payload(1)));
    EXPECT_EQ(transport->read_report(0), std::nullopt);
}

TEST(HidTransportWin, PendingWriteFailsWhenTheDeviceGoes)
{
    PipeDevice device(1);
    const auto transport = device.transport(65, 65, kNoLimitMs);
    const Later gone([&] { device.unplug(); });
    // Without a write limit, only the failure can end it.
    EXPECT_FALSE(transport->write_report(make_payload(1)));
}

// Takes the fixed five-second write limit in real time.
TEST(HidTransportWin, WriteTimesOutAndIsCancelled)
{
    PipeDevice device(1);
    const auto transport = device.transport(65, 65);

    EXPECT_FALSE(transport->write_report(make_payload(1)));

    // A write still pending would show up here, as the device's pipe shows
    // pending writes as readable data.
    EXPECT_TRUE(device.received().empty()) << "the timed-out write was not cancelled";
    // The transport stays usable for reads.
    const HidReport payload = make_payload(2);
    device.send(make_input_report(65, payload));
    EXPECT_EQ(transport->read_report(kArrivalMs), payload);
}

}  // namespace
}  // namespace orv
