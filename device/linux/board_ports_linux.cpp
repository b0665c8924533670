#include "device/linux/board_ports_linux.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace orv {

namespace fs = std::filesystem;

// The presence probe runs this four times a second, so it is written to the
// syscalls it costs. Every step through a class/tty link is expensive (kernfs
// writes out the link's target each time), and a typical machine has dozens
// of ttys of which none but a few serial ports has a device.
std::vector<UsbTty> find_usb_ttys_at(const fs::path& sysfs_root)
{
    // The kernel puts every tty without a parent device, and only those, in
    // devices/virtual/tty: one listing passes them over without a syscall
    // each. The rest are looked at even when that listing fails.
    std::vector<std::string> virtual_ttys = list_names(sysfs_root / "devices" / "virtual" / "tty");
    std::sort(virtual_ttys.begin(), virtual_ttys.end());
    const fs::path tty_class = sysfs_root / "class" / "tty";
    std::vector<std::string> names = list_names(tty_class);
    names.erase(std::remove_if(names.begin(), names.end(),
                               [&virtual_ttys](const std::string& tty) {
                                   return std::binary_search(virtual_ttys.begin(), virtual_ttys.end(), tty);
                               }),
                names.end());
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return natural_less(a, b); });

    std::vector<UsbTty> ttys;
    for (const std::string& tty : names) {
        // A tty without a device link costs the one failing open here.
        std::optional<UsbDeviceDir> usb = usb_device_above(tty_class / tty / "device", sysfs_root);
        if (!usb) {
            continue;
        }
        // sysfs spells a '/' in a device name as '!'.
        std::string port_name = tty;
        std::replace(port_name.begin(), port_name.end(), '!', '/');

        const int dir = usb->fd.get();
        std::string friendly_name;
        if (const auto product = read_attribute_at(dir, "product"); product && !product->empty()) {
            friendly_name = *product + " (" + port_name + ")";
        }
        std::string hardware_id;
        const auto vendor = read_attribute_at(dir, "idVendor");
        const auto product_id = read_attribute_at(dir, "idProduct");
        if (vendor && product_id) {
            hardware_id = "USB\\VID_" + *vendor + "&PID_" + *product_id;
        }
        ttys.push_back({make_port_candidate(std::move(port_name), std::move(friendly_name), hardware_id),
                        std::move(*usb)});
    }
    return ttys;
}

std::vector<BoardPort> find_board_ports_at(const fs::path& sysfs_root)
{
    std::vector<PortCandidate> candidates;
    for (UsbTty& tty : find_usb_ttys_at(sysfs_root)) {
        candidates.push_back(std::move(tty.candidate));
    }
    return order_board_ports(candidates);
}

std::vector<BoardPort> find_board_ports() { return find_board_ports_at("/sys"); }

}  // namespace orv
