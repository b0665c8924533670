// The HID transport over a Linux hidraw node, and the search for the node.
#pragma once

#include "device/device_access.hpp"
#include "device/hid_devices.hpp"
#include "device/hid_transport.hpp"
#include "device/posix/unique_fd.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace orv {

// Reports on a hidraw descriptor, one read() or write() per report. Output
// goes out as report ID 0 and the 64 payload bytes in a single write; hidraw
// takes the ID byte off for devices without numbered reports. Input from such
// devices arrives without an ID byte, so the first 64 bytes read are the
// payload; a 65-byte report that starts with ID 0 has that byte dropped, and a
// shorter report is consumed without yielding anything. All waits use poll() on the monotonic
// clock; no call leaves anything pending. The descriptor must stay open for
// the whole session: hidraw only delivers reports that arrive while a
// descriptor is open.
class HidTransportLinux final : public HidTransport {
public:
    static constexpr std::chrono::milliseconds default_write_timeout{5000};

    // Takes ownership of `fd` (an invalid one gives a transport on which every
    // call fails without I/O) and makes it non-blocking.
    explicit HidTransportLinux(UniqueFd fd, std::chrono::milliseconds write_timeout = default_write_timeout);
    ~HidTransportLinux() override;

    // False when the device has not taken the whole report within the write
    // time-out, on a short write, or on any error.
    bool write_report(const HidReport& report) override;

    // The next input report, waiting at most `timeout_ms` (0xFFFFFFFF waits
    // without limit, 0 takes only a report already there). Nothing on
    // time-out, error, or when the device has gone away.
    std::optional<HidReport> read_report(std::uint32_t timeout_ms) override;

private:
    struct State {
        UniqueFd fd;
        std::chrono::milliseconds write_timeout;
    };
    std::unique_ptr<State> state_;
};

// Where the device search looks: the sysfs tree and the device node directory.
struct HidrawRoots {
    std::filesystem::path sysfs = "/sys";
    std::filesystem::path dev = "/dev";
};

// One hidraw device found in sysfs.
struct HidrawEntry {
    std::filesystem::path node;  // dev/hidrawN
    // sysfs/class/hidraw/hidrawN/device: the HID device, below its USB interface.
    std::filesystem::path device;
};

// The hidraw devices whose HID_ID in sysfs/class/hidraw/hidrawN/device/uevent
// names these ids, on any bus, in natural name order. Entries without a
// readable, well-formed HID_ID are skipped. Whether the nodes exist is not
// looked at.
std::vector<HidrawEntry> find_hidraw_entries(const HidrawRoots& roots, std::uint16_t vendor_id,
                                             std::uint16_t product_id);

// The nodes (dev/hidrawN) of the hidraw devices whose HID_ID in
// sysfs/class/hidraw/hidrawN/device/uevent names these ids, on any bus, in
// natural name order: the nodes of find_hidraw_entries.
std::vector<std::filesystem::path> find_hidraw_nodes(const HidrawRoots& roots, std::uint16_t vendor_id,
                                                     std::uint16_t product_id);

// True when some matching node exists as a character device. The node is not
// opened: every open and close of a hidraw node starts and stops the USB
// driver's polling, and the presence probe asks four times a second.
bool hid_device_present_at(const HidrawRoots& roots, std::uint16_t vendor_id, std::uint16_t product_id);

// A transport over one hidraw node, holding an exclusive flock on it for its
// life, or null when it does not open for reading and writing or another
// process holds that lock (Busy). hidraw gives every opener every report, so
// two programs on one bootloader would take each other's answers.
Opened<HidTransport> open_hidraw_node_exclusive(const std::filesystem::path& node);
// The same without the reason.
std::unique_ptr<HidTransport> open_hidraw_node(const std::filesystem::path& node);

// A transport over the first matching node that opens for reading and
// writing (and is not locked by another process); later nodes are tried only when an earlier one does not open.
std::unique_ptr<HidTransport> open_hid_transport_at(const HidrawRoots& roots, std::uint16_t vendor_id,
                                                    std::uint16_t product_id);

}  // namespace orv
