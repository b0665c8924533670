// Reading the kernel's device tree under /sys (or a stand-in root in tests).
#pragma once

#include "device/posix/unique_fd.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

// Orders names by the text before their trailing digits, then by the number
// those digits make: "ttyACM2" < "ttyACM10" < "ttyS0".
bool natural_less(std::string_view a, std::string_view b) noexcept;

// Orders text by every run of digits taken as a number and the bytes between
// the runs as they are, as USB locations want it: "1-2" < "1-2.3" < "1-2.10"
// < "1-10" < "2-1" < "10-1". Texts equal so far ("1-02", "1-2") fall back to
// plain byte order, so the order stays strict.
bool natural_less_numbers(std::string_view a, std::string_view b) noexcept;

// The names in `dir` but "." and "..", in the order the directory gives
// them; empty when it cannot be listed.
std::vector<std::string> list_names(const std::filesystem::path& dir);

// list_names in natural order.
std::vector<std::string> list_entries(const std::filesystem::path& dir);

// A USB device's directory found by usb_device_above.
struct UsbDeviceDir {
    // An O_PATH descriptor of the directory: read_attribute_at(fd.get(), "serial").
    UniqueFd fd;
    // The start of the walk followed by as many ".." as it went up, e.g.
    // <sysfs>/class/tty/ttyACM0/device/..: the kernel takes each ".." from
    // where the links before it lead, so the path names the directory
    // itself; fs::canonical gives its real path.
    std::filesystem::path path;
};

// The nearest directory at or above `start` (a directory in the sysfs tree
// mounted at `top`, reached through whatever links) that describes a USB
// device: the first of start, its parent, its grandparent, ... with both
// idVendor and idProduct. Nothing when `start` does not lead to a directory,
// or when the walk reaches `top` (whose own files are not looked at) or the
// file system root or goes more than a few levels up first. The links in
// `start` are followed once, by the kernel, when it is opened; the walk goes
// on from the descriptor.
std::optional<UsbDeviceDir> usb_device_above(const std::filesystem::path& start,
                                             const std::filesystem::path& top);

// One attribute file's text without the trailing newline and blanks; nothing
// when it cannot be opened or read (missing, permission) or is not a regular
// file (a directory, FIFO, socket or device node: never waited on or read).
std::optional<std::string> read_attribute(const std::filesystem::path& file);

// read_attribute for the file `name` in the directory open as `dir_fd`.
std::optional<std::string> read_attribute_at(int dir_fd, const char* name);

}  // namespace orv
