// The simulated board's USB side: one configfs gadget on one UDC (dummy_hcd in
// the VM test), shown to the host either as the application's ACM serial port
// or as the bootloader's 64-byte HID device. Several boards run side by side,
// one per UDC.
#pragma once

#include "device/posix/unique_fd.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orv::sim::usb {

enum class GadgetFunction {
    Acm,  // the application: a CDC-ACM serial port, /dev/ttyGS<n> on this side
    Hid,  // the bootloader: 64-byte input and output reports, /dev/hidg<n> on this side
};

struct GadgetIdentity {
    std::uint16_t vendor_id = 0;
    std::uint16_t acm_product_id = 0;
    std::uint16_t hid_product_id = 0;
    std::string manufacturer;
    std::string acm_product;
    std::string hid_product;
    std::string serial_number;  // kept in both modes, as on the real board
};

// Vendor usage page, one application collection of 64 8-bit input and 64 8-bit
// output fields, no report IDs.
std::vector<std::uint8_t> bootloader_report_descriptor();

// Owns one UDC and the gadget /sys/kernel/config/usb_gadget/orv-<udc> on it:
// made by the constructor, removed whole by the destructor. The UDC is held
// with an exclusive flock on its sysfs directory for the object's lifetime,
// so a second board program on the same UDC is refused instead of removing
// the first one's gadget as a leftover; a program that was killed leaves its
// gadget behind but not its lock, and the next one removes the gadget. Every
// failure throws std::runtime_error naming the path and the error.
class ConfigfsGadget {
public:
    // `udc` empty: the first UDC in /sys/class/udc by name.
    ConfigfsGadget(std::string udc, GadgetIdentity identity);
    ~ConfigfsGadget();
    ConfigfsGadget(const ConfigfsGadget&) = delete;
    ConfigfsGadget& operator=(const ConfigfsGadget&) = delete;

    // Leaves the bus if on it, swaps the function and ids, and binds to the UDC:
    // the host sees a disconnect and then a new device at the same port.
    void enumerate_as(GadgetFunction function);
    // Unbinds from the UDC: to the host the device is unplugged.
    void leave_bus();
    bool on_bus() const { return on_bus_; }

    const std::string& udc() const { return udc_; }
    const std::string& name() const { return name_; }
    // This gadget's own nodes on the device side: the ACM function's port
    // (its port_num) and the HID function's node (the minor in its dev).
    const std::string& tty_node() const { return tty_node_; }
    const std::string& hid_node() const { return hid_node_; }
    // Whether the constructor found and removed a gadget a killed program left.
    bool removed_leftover() const { return removed_leftover_; }

private:
    void remove_all() noexcept;

    std::string udc_;
    std::string name_;
    UniqueFd udc_lock_;
    std::string tty_node_;
    std::string hid_node_;
    std::filesystem::path root_;
    GadgetIdentity identity_;
    bool on_bus_ = false;
    bool removed_leftover_ = false;
    bool linked_ = false;
    GadgetFunction linked_function_ = GadgetFunction::Acm;
};

}  // namespace orv::sim::usb
