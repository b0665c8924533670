// Finding and opening a HID device by its USB vendor and product id.
#pragma once

#include <cstdint>
#include <memory>

#include "device/hid_transport.hpp"

namespace orv {

// True when a HID device with these ids is present: on Windows one that opens
// for query, on Linux a hidraw node that exists (opening one would restart
// the device's input polling). Opens no handle for longer than the check
// itself; never throws except on memory exhaustion.
bool hid_device_present(std::uint16_t vendor_id, std::uint16_t product_id);

// A transport over the first present HID device with these ids that opens for
// reading and writing and reports its capabilities; null when there is none.
// Later matching devices are not tried once one has been opened.
std::unique_ptr<HidTransport> open_hid_transport(std::uint16_t vendor_id, std::uint16_t product_id);

}  // namespace orv
