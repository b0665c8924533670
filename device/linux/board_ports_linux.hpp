// Board serial port discovery on Linux, through the tty class in sysfs.
#pragma once

#include "device/board_ports.hpp"

#include <filesystem>
#include <vector>

namespace orv {

// find_board_ports over the sysfs tree mounted at `sysfs_root` ("/sys" for
// the real one). Each tty in class/tty whose device sits on a USB device
// becomes a candidate: port name = the tty's name (e.g. "ttyACM0", which
// SerialPort opens as /dev/ttyACM0), friendly name = the USB product string
// and the tty name, e.g. "Orvandelix (ttyACM0)" (empty when the product
// cannot be read), hardware id = "USB\VID_xxxx&PID_xxxx" from idVendor and
// idProduct (empty when either cannot be read). Ttys without a USB device
// are left out; unreadable entries only shorten the list.
std::vector<BoardPort> find_board_ports_at(const std::filesystem::path& sysfs_root);

}  // namespace orv
