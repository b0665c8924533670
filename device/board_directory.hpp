// Which boards are attached, where they sit on the USB, and whether this
// process may open them: the listing behind `orv-update --list` and the
// permission checks of the command line.
#pragma once

#include "device/hid_transport.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orv {

enum class AttachedMode {
    Application,  // the board's serial port
    Bootloader,   // the HID bootloader
};

struct AttachedBoard {
    AttachedMode mode = AttachedMode::Application;
    // What the device layer opens: "/dev/ttyACM0" or "COM5" for the serial
    // port, "/dev/hidraw3" or a HID device path for the bootloader.
    std::string node;
    // For the serial port: its name as the board-port listing gives it and
    // DeviceAccess::open_serial_port takes it ("ttyACM0", "COM5"); empty for
    // the bootloader.
    std::string port_name;
    // The USB bus and port path of the board, e.g. "1-2.3": the same in both
    // modes. Empty where the platform does not tell.
    std::string location;
    // The board's USB serial number; empty when it reports none.
    std::string serial_number;
};

// A device node this process is not allowed to open for reading and writing.
struct DeniedNode {
    std::string node;
    std::string owner;       // user name, or the numeric id when it has no name
    std::string group;       // likewise
    std::uint32_t mode = 0;  // permission bits, e.g. 0660
};

class BoardDirectory {
public:
    virtual ~BoardDirectory() = default;

    // Every attached board, by location, then by node; for one board in both
    // modes at once (it is changing over) both entries. Enumeration failures
    // only shorten the list. Never throws except when memory runs out.
    virtual std::vector<AttachedBoard> list_boards() = 0;

    // Nothing when the node may be opened for reading and writing, when it
    // does not exist, or when the platform cannot tell; the node's ownership
    // when permission is what stands in the way. Opens nothing.
    virtual std::optional<DeniedNode> denied_access(const std::string& node) = 0;

    // A transport over the bootloader at `node` (an entry of list_boards), or
    // null when it is not there or does not open. This is how one board is
    // opened among several.
    virtual std::unique_ptr<HidTransport> open_bootloader(const std::string& node) = 0;

protected:
    BoardDirectory() = default;
    BoardDirectory(const BoardDirectory&) = delete;
    BoardDirectory& operator=(const BoardDirectory&) = delete;
};

// This platform's boards; lives for the whole process. Defined by the backend.
BoardDirectory& platform_board_directory();

}  // namespace orv
