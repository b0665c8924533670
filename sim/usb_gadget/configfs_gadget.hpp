// The simulated board's USB side: one configfs gadget on the first UDC (dummy_hcd
// in the VM test), shown to the host either as the application's ACM serial port
// or as the bootloader's 64-byte HID device.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orv::sim::usb {

enum class GadgetFunction {
    Acm,  // the application: a CDC-ACM serial port, /dev/ttyGS0 on this side
    Hid,  // the bootloader: 64-byte input and output reports, /dev/hidg0 on this side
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

// Owns /sys/kernel/config/usb_gadget/<name>: made (after removing a leftover of
// the same name) by the constructor, removed whole by the destructor. Every
// failure throws std::runtime_error naming the configfs path and the error.
class ConfigfsGadget {
public:
    ConfigfsGadget(std::string name, GadgetIdentity identity);
    ~ConfigfsGadget();
    ConfigfsGadget(const ConfigfsGadget&) = delete;
    ConfigfsGadget& operator=(const ConfigfsGadget&) = delete;

    // Leaves the bus if on it, swaps the function and ids, and binds to the UDC:
    // the host sees a disconnect and then a new device at the same port.
    void enumerate_as(GadgetFunction function);
    // Unbinds from the UDC: to the host the device is unplugged.
    void leave_bus();
    bool on_bus() const { return on_bus_; }

private:
    void remove_all() noexcept;

    std::filesystem::path root_;
    GadgetIdentity identity_;
    bool on_bus_ = false;
    bool linked_ = false;
    GadgetFunction linked_function_ = GadgetFunction::Acm;
};

}  // namespace orv::sim::usb
