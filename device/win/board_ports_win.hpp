// SetupAPI helpers behind orv::find_board_ports on Windows.
#pragma once

#include <string>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <setupapi.h>

namespace orv {

// A device registry property as text: up to its first NUL (for a multi-string,
// its first entry), at most 511 characters. Empty on failure, including a
// property larger than 512 bytes.
std::string get_device_property(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property);

// The device's "PortName" registry value; empty when the key or value is
// missing, the value is not REG_SZ or is larger than 64 bytes.
std::string read_port_name(HDEVINFO set, SP_DEVINFO_DATA& device);

}  // namespace orv
