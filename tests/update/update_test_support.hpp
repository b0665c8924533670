// Shared pieces of the update tests: HEX text for an image, a recorder for the
// workflow's callbacks, and a DeviceAccess that misbehaves on demand.
#pragma once

#include "firmware/intel_hex.hpp"
#include "sim/sim_board.hpp"
#include "sim/sim_devices.hpp"
#include "tests/support/forwarding_devices.hpp"
#include "update/update_workflow.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::test {

// Intel HEX text for `image`: an extended linear address record whenever the
// upper 16 address bits change, data records of up to 16 bytes, CR LF line ends.
// Segments must not cross a 64 KiB boundary.
inline std::string make_hex(const FirmwareImage& image)
{
    std::string text;
    const auto record = [&text](std::uint8_t type, std::uint16_t address, const std::uint8_t* data,
                                std::size_t size) {
        char digits[16];
        unsigned sum = static_cast<unsigned>(size) + (address >> 8) + (address & 0xFF) + type;
        std::snprintf(digits, sizeof digits, ":%02X%04X%02X", static_cast<unsigned>(size), address,
                      static_cast<unsigned>(type));
        text += digits;
        for (std::size_t i = 0; i < size; ++i) {
            std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(data[i]));
            text += digits;
            sum += data[i];
        }
        std::snprintf(digits, sizeof digits, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
        text += digits;
    };
    long upper = -1;
    for (const auto& segment : image.segments) {
        for (std::size_t offset = 0; offset < segment.data.size(); offset += 16) {
            const std::uint32_t address = segment.address + static_cast<std::uint32_t>(offset);
            if (static_cast<long>(address >> 16) != upper) {
                upper = static_cast<long>(address >> 16);
                const std::uint8_t high[2] = {static_cast<std::uint8_t>(upper >> 8),
                                              static_cast<std::uint8_t>(upper)};
                record(0x04, 0, high, 2);
            }
            const std::size_t size = std::min<std::size_t>(16, segment.data.size() - offset);
            record(0x00, static_cast<std::uint16_t>(address), segment.data.data() + offset, size);
        }
    }
    record(0x01, 0, nullptr, 0);
    return text;
}

inline std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed)
{
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 3));
    }
    return bytes;
}

// 100 bytes at 0x1000 (chunks of 56 and 44), 33 bytes at 0x2000 (one chunk of
// 34 with the fill byte) and 16 bytes of EEPROM that the flash leaves out.
// Packets: 0 Query, 1 Erase, 2 Query, 3 Program 56, 4 Program 44,
// 5 ProgramComplete, 6 Program 34, 7 ProgramComplete, 8-10 GetData, 11 Reset.
// Answers: 0 and 1 to the queries, 2-4 to the GetData requests.
inline FirmwareImage small_image()
{
    return {{{0x1000, pattern(100, 0x11)}, {0x2000, pattern(33, 0x5A)}, {0xF00000, pattern(16, 0xC3)}}};
}

inline bool in_program_memory(const FirmwareSegment& segment)
{
    return segment.address >= 0x1000 && segment.address + segment.data.size() <= 0x20000;
}

// One callback of the workflow, and how many device calls preceded it.
struct Report {
    bool is_log = false;
    float fraction = 0.0f;
    std::string text;
    std::size_t calls_before = 0;
    sim::Micros at{0};  // on the board's clock
};

class Recorder {
public:
    explicit Recorder(const sim::SimDevices* devices = nullptr) : devices_(devices) {}

    static void on_progress(float fraction, const char* text, void* user)
    {
        auto& self = *static_cast<Recorder*>(user);
        self.reports.push_back({false, fraction, text, self.call_count(), self.now()});
    }

    static void on_log(const char* line, void* user)
    {
        auto& self = *static_cast<Recorder*>(user);
        self.reports.push_back({true, 0.0f, line, self.call_count(), self.now()});
    }

    std::vector<std::string> logs() const
    {
        std::vector<std::string> lines;
        for (const auto& report : reports) {
            if (report.is_log) {
                lines.push_back(report.text);
            }
        }
        return lines;
    }

    std::vector<Report> progress() const
    {
        std::vector<Report> out;
        for (const auto& report : reports) {
            if (!report.is_log) {
                out.push_back(report);
            }
        }
        return out;
    }

    std::vector<Report> reports;

private:
    std::size_t call_count() const { return devices_ ? devices_->calls().size() : 0; }
    sim::Micros now() const { return devices_ ? devices_->clock().now() : sim::Micros{0}; }

    const sim::SimDevices* devices_;
};

// Forwards to another DeviceAccess, and can throw from any of its calls or
// from the transports it hands out, as the device layer never should.
class ThrowingDevices final : public ForwardingDevices {
public:
    using ForwardingDevices::ForwardingDevices;

    // Called with the call's name ("hid_device_present", "find_board_ports",
    // "open_hid_transport", "open_serial_port", "pause", "write_report") before
    // it is forwarded; may throw.
    std::function<void(std::string_view)> before;

    std::vector<AttachedBoard> list_boards() override
    {
        hook("list_boards");
        return inner_.list_boards();
    }

    std::unique_ptr<HidTransport> open_bootloader(const std::string& node) override
    {
        hook("open_bootloader");
        auto transport = inner_.open_bootloader(node);
        if (!transport) {
            return nullptr;
        }
        return std::make_unique<Transport>(*this, std::move(transport));
    }

    bool hid_device_present(std::uint16_t vendor_id, std::uint16_t product_id) override
    {
        hook("hid_device_present");
        return inner_.hid_device_present(vendor_id, product_id);
    }

    std::unique_ptr<HidTransport> open_hid_transport(std::uint16_t vendor_id,
                                                     std::uint16_t product_id) override
    {
        hook("open_hid_transport");
        auto transport = inner_.open_hid_transport(vendor_id, product_id);
        if (!transport) {
            return nullptr;
        }
        return std::make_unique<Transport>(*this, std::move(transport));
    }

    std::vector<BoardPort> find_board_ports() override
    {
        hook("find_board_ports");
        return inner_.find_board_ports();
    }

    std::unique_ptr<plot_engine::SerialPort::Impl> open_serial_port(const std::string& port_name) override
    {
        hook("open_serial_port");
        return inner_.open_serial_port(port_name);
    }

    void pause(std::chrono::milliseconds duration) override
    {
        hook("pause");
        inner_.pause(duration);
    }

private:
    class Transport final : public HidTransport {
    public:
        Transport(ThrowingDevices& owner, std::unique_ptr<HidTransport> inner)
            : owner_(owner), inner_(std::move(inner))
        {
        }

        bool write_report(const HidReport& report) override
        {
            owner_.hook("write_report");
            return inner_->write_report(report);
        }

        std::optional<HidReport> read_report(std::uint32_t timeout_ms) override
        {
            return inner_->read_report(timeout_ms);
        }

    private:
        ThrowingDevices& owner_;
        std::unique_ptr<HidTransport> inner_;
    };

    void hook(std::string_view call)
    {
        if (before) {
            before(call);
        }
    }
};

}  // namespace orv::test
