#include "device/event_pauses.hpp"

#include "device/board_ids.hpp"

#include <utility>

namespace orv {

std::chrono::nanoseconds steady_now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

EventPauses::EventPauses(DeviceAccess& inner, DeviceEvents& events, MonotonicNow now)
    : inner_(inner), events_(events), now_(std::move(now))
{
}

bool EventPauses::hid_device_present(std::uint16_t vendor_id, std::uint16_t product_id)
{
    return inner_.hid_device_present(vendor_id, product_id);
}

std::unique_ptr<HidTransport> EventPauses::open_hid_transport(std::uint16_t vendor_id,
                                                              std::uint16_t product_id)
{
    return inner_.open_hid_transport(vendor_id, product_id);
}

std::vector<BoardPort> EventPauses::find_board_ports() { return inner_.find_board_ports(); }

std::unique_ptr<plot_engine::SerialPort::Impl> EventPauses::open_serial_port(const std::string& port_name)
{
    return inner_.open_serial_port(port_name);
}

EventPauses::Look EventPauses::look()
{
    const bool bootloader = inner_.hid_device_present(kBootloaderVendorId, kBootloaderProductId);
    return {bootloader, !inner_.find_board_ports().empty()};
}

void EventPauses::pause(std::chrono::milliseconds duration)
{
    using std::chrono::nanoseconds;
    if (duration <= std::chrono::milliseconds::zero()) {
        return;
    }
    const nanoseconds deadline = now_() + duration;
    // A device already there when the pause begins is not an arrival: the
    // caller's attempt has just failed with it (e.g. a node it may not open
    // yet), so ending at once would only spend its attempts early.
    Look seen = look();
    for (;;) {
        const nanoseconds left = deadline - now_();
        if (left <= nanoseconds::zero()) {
            return;
        }
        if (!events_.wait_for_change(std::chrono::ceil<std::chrono::milliseconds>(left))) {
            // Normally the time is up; should the events have returned early,
            // the rest is slept rather than spun through.
            const nanoseconds rest = deadline - now_();
            if (rest > nanoseconds::zero()) {
                inner_.pause(std::chrono::ceil<std::chrono::milliseconds>(rest));
            }
            return;
        }
        const Look current = look();
        if ((current.bootloader && !seen.bootloader) || (current.board_port && !seen.board_port)) {
            return;
        }
        // Gone since the last look counts as absent, so a port that drops
        // and comes back (a restart) is an arrival too.
        seen = current;
    }
}

}  // namespace orv
