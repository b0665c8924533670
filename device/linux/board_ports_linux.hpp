// Board serial port discovery on Linux, through the tty class in sysfs.
#pragma once

#include "device/board_ports.hpp"
#include "device/linux/sysfs.hpp"

#include <filesystem>
#include <vector>

namespace orv {

// One tty in class/tty whose device sits on a USB device.
struct UsbTty {
    // As the board-port rules see it: port name = the tty's name with sysfs's
    // '!' turned back into '/' (e.g. "ttyACM0", which SerialPort opens as
    // /dev/ttyACM0), friendly name = the USB product string and the port
    // name, e.g. "Orvandelix (ttyACM0)" (empty when the product cannot be
    // read), hardware id = "USB\VID_xxxx&PID_xxxx" from idVendor and
    // idProduct (empty when either cannot be read).
    PortCandidate candidate;
    // The USB device the tty's device sits on (see usb_device_above).
    UsbDeviceDir usb_device;
};

// Every tty in class/tty of the sysfs tree mounted at `sysfs_root` whose
// device sits on a USB device, in natural order of the tty names. Ttys
// without a device (virtual consoles, ptys) are passed over; ttys on other
// buses are left out; unreadable entries only shorten the list. The one walk
// behind find_board_ports_at and the Linux board directory.
std::vector<UsbTty> find_usb_ttys_at(const std::filesystem::path& sysfs_root);

// find_board_ports over the sysfs tree mounted at `sysfs_root` ("/sys" for
// the real one): the candidates of find_usb_ttys_at, picked and ordered by
// order_board_ports.
std::vector<BoardPort> find_board_ports_at(const std::filesystem::path& sysfs_root);

}  // namespace orv
