// The HID transport over a Windows device handle opened for overlapped I/O.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/device_access.hpp"
#include "device/hid_devices.hpp"
#include "device/hid_transport.hpp"

namespace orv {

// Frames each payload as report ID 0, the 64 bytes, then zero padding up to
// the device's report length; Windows insists on whole reports. Reports
// shorter than 65 bytes cannot carry a payload. Every call runs one
// overlapped transfer with its own event and cancels it on time-out, waiting
// until the cancelled request has finished, so nothing stays pending.
class HidTransportWin final : public HidTransport {
public:
    // Closed: no handle, both report lengths 0; every operation fails without I/O.
    HidTransportWin();
    ~HidTransportWin() override;

    static constexpr std::uint32_t default_write_timeout_ms = 5000;

    // False on any failure, when the output report cannot hold a payload, or
    // when the write has not finished within its limit (default_write_timeout_ms).
    bool write_report(const HidReport& report) override;

    // The payload of the next input report. `timeout_ms` goes to
    // WaitForSingleObject unchanged (INFINITE waits without limit). With an
    // input report shorter than 65 bytes one report is consumed and nothing
    // returned.
    std::optional<HidReport> read_report(std::uint32_t timeout_ms) override;

    // Report lengths including the report-ID byte, as HidP_GetCaps gave them.
    std::uint16_t input_report_length() const noexcept;
    std::uint16_t output_report_length() const noexcept;

    // For tests: a transport that takes ownership of an already open
    // overlapped handle (closed by the transport, even INVALID_HANDLE_VALUE is
    // accepted) with the given report lengths and write limit. Production code
    // opens devices through open_hid_transport.
    static std::unique_ptr<HidTransportWin> adopt(HANDLE handle, std::uint16_t input_report_length,
                                                  std::uint16_t output_report_length,
                                                  std::uint32_t write_timeout_ms = default_write_timeout_ms);

private:
    struct State {
        HANDLE handle = INVALID_HANDLE_VALUE;
        std::uint16_t input_report_length = 0;
        std::uint16_t output_report_length = 0;
        std::uint32_t write_timeout_ms = default_write_timeout_ms;
    };

    void attach(HANDLE handle, std::uint16_t input_report_length,
                std::uint16_t output_report_length) noexcept;

    friend Opened<HidTransport> open_hid_path_exclusive(const char* path, std::uint16_t vendor_id,
                                                        std::uint16_t product_id);
    friend std::unique_ptr<HidTransport> open_hid_path(const char* path, std::uint16_t vendor_id,
                                                       std::uint16_t product_id);

    std::unique_ptr<State> state_;
};

// True when HidD_GetAttributes succeeds on `device` and reports both ids.
bool matches_vid_pid(HANDLE device, std::uint16_t vendor_id, std::uint16_t product_id);

// A present HID interface: its device path and its device instance (for the
// configuration manager: its parents, its location).
struct HidDeviceEntry {
    std::string path;
    DWORD instance = 0;
};

// The present HID interfaces with these ids, in enumeration order. Each is
// opened for the attributes query only.
std::vector<HidDeviceEntry> find_hid_devices(std::uint16_t vendor_id, std::uint16_t product_id);

// A transport over the HID device at `path` if it has these ids and opens for
// reading and writing; null otherwise.
std::unique_ptr<HidTransport> open_hid_path(const char* path, std::uint16_t vendor_id,
                                            std::uint16_t product_id);
// The same, opened for this process alone (share mode 0): Busy when another
// program has it open for reading or writing. Attribute queries (no access
// asked) still open it.
Opened<HidTransport> open_hid_path_exclusive(const char* path, std::uint16_t vendor_id,
                                             std::uint16_t product_id);

}  // namespace orv
