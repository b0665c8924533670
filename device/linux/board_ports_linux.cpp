#include "device/linux/board_ports_linux.hpp"

#include "device/linux/sysfs.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace orv {
namespace {

namespace fs = std::filesystem;

// From a tty's device (a USB interface, or a usb-serial port below one) to
// the USB device is two or three levels; the limit only guards against
// strange trees.
constexpr int max_levels_up = 8;

bool has_entry(const fs::path& path)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// The nearest directory at or above the tty's device that describes a USB
// device; nothing for ttys without a device (virtual consoles, ptys) or on
// other buses.
std::optional<fs::path> usb_device_dir(const fs::path& tty_entry, const fs::path& top)
{
    std::error_code error;
    fs::path dir = fs::canonical(tty_entry / "device", error);
    if (error) {
        return std::nullopt;
    }
    for (int level = 0; level < max_levels_up; ++level) {
        if (has_entry(dir / "idVendor") && has_entry(dir / "idProduct")) {
            return dir;
        }
        if (dir == top || dir == dir.root_path()) {
            break;
        }
        dir = dir.parent_path();
    }
    return std::nullopt;
}

}  // namespace

std::vector<BoardPort> find_board_ports_at(const fs::path& sysfs_root)
{
    std::error_code error;
    const fs::path top = fs::canonical(sysfs_root, error);
    if (error) {
        return {};
    }
    const fs::path tty_class = top / "class" / "tty";
    std::vector<PortCandidate> candidates;
    for (const std::string& tty : list_entries(tty_class)) {
        const std::optional<fs::path> usb = usb_device_dir(tty_class / tty, top);
        if (!usb) {
            continue;
        }
        // sysfs spells a '/' in a device name as '!'.
        std::string port_name = tty;
        std::replace(port_name.begin(), port_name.end(), '!', '/');

        std::string friendly_name;
        if (const auto product = read_attribute(*usb / "product"); product && !product->empty()) {
            friendly_name = *product + " (" + port_name + ")";
        }
        std::string hardware_id;
        const auto vendor = read_attribute(*usb / "idVendor");
        const auto product_id = read_attribute(*usb / "idProduct");
        if (vendor && product_id) {
            hardware_id = "USB\\VID_" + *vendor + "&PID_" + *product_id;
        }
        candidates.push_back(
            make_port_candidate(std::move(port_name), std::move(friendly_name), hardware_id));
    }
    return order_board_ports(candidates);
}

std::vector<BoardPort> find_board_ports() { return find_board_ports_at("/sys"); }

}  // namespace orv
