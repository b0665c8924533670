// One HID report payload and the abstract transport that carries it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace orv {

// The 64 payload bytes of one report; never includes the report-ID byte.
using HidReport = std::array<std::uint8_t, 64>;

// Carries one report at a time to and from a HID device. Implementations block
// until the transfer is done or has timed out, and never leave a request
// pending when they return. One thread uses a transport at a time.
class HidTransport {
public:
    virtual ~HidTransport() = default;

    // True when the whole report was handed to the device.
    virtual bool write_report(const HidReport& report) = 0;

    // The next input report, or nothing on time-out or failure.
    virtual std::optional<HidReport> read_report(std::uint32_t timeout_ms) = 0;

protected:
    HidTransport() = default;
    HidTransport(const HidTransport&) = delete;
    HidTransport& operator=(const HidTransport&) = delete;
};

}  // namespace orv
