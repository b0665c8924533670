// orv::platform_devices(): the DeviceAccess over this platform's backend. The
// backend (device/win/ or device/linux/) defines the free functions called here.
#include "device/device_access.hpp"
#include "device/hid_devices.hpp"

#include <chrono>
#include <thread>

namespace orv {
namespace {

class PlatformDevices final : public DeviceAccess {
public:
    // The members hide the free functions of the same names, hence ::orv::.
    bool hid_device_present(std::uint16_t vendor_id, std::uint16_t product_id) override
    {
        return ::orv::hid_device_present(vendor_id, product_id);
    }

    std::unique_ptr<HidTransport> open_hid_transport(std::uint16_t vendor_id,
                                                     std::uint16_t product_id) override
    {
        return ::orv::open_hid_transport(vendor_id, product_id);
    }

    std::vector<BoardPort> find_board_ports() override { return ::orv::find_board_ports(); }

    std::unique_ptr<plot_engine::SerialPort::Impl> open_serial_port(const std::string& port_name) override
    {
        return plot_engine::open_platform_port(port_name);
    }

    void pause(std::chrono::milliseconds duration) override
    {
        // A sleep may end early (a signal on Linux, timer granularity on
        // Windows); keep going until the whole length has passed on the
        // monotonic clock.
        const auto deadline = std::chrono::steady_clock::now() + duration;
        for (auto now = std::chrono::steady_clock::now(); now < deadline;
             now = std::chrono::steady_clock::now()) {
            std::this_thread::sleep_for(deadline - now);
        }
    }
};

}  // namespace

DeviceAccess& platform_devices()
{
    static PlatformDevices devices;
    return devices;
}

}  // namespace orv
