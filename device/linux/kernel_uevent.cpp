/*
 * Decides from one netlink datagram whether a tty or hidraw node may have changed. The sender is
 * checked first, then truncation, and only then are the bytes parsed. Parsed fields are views into
 * the datagram's buffer and must not outlive it.
 */
#include "device/linux/kernel_uevent.hpp"

namespace orv {

std::optional<KernelUevent> parse_kernel_uevent(std::string_view message)
{
    // Every field ends in a NUL, the last one too: without it the message
    // was cut, and its last value may be only the start of one.
    if (message.empty() || message.back() != '\0') {
        return std::nullopt;
    }
    const std::size_t header_end = message.find('\0');
    const std::string_view header = message.substr(0, header_end);
    // udevd's messages start with "libudev" and hold no '@' there.
    const std::size_t at = header.find('@');
    // The size test comes before header[at + 1] is read. In "add@/devices/x", at is 3 and the path
    // starts at 4.
    if (at == std::string_view::npos || at == 0 || at + 1 >= header.size() || header[at + 1] != '/') {
        return std::nullopt;
    }
    std::optional<std::string_view> action;
    std::optional<std::string_view> devpath;
    std::optional<std::string_view> subsystem;
    // The final NUL checked above means find() succeeds for each field, and begin ends exactly at
    // message.size().
    for (std::size_t begin = header_end + 1; begin < message.size();) {
        const std::size_t end = message.find('\0', begin);
        const std::string_view field = message.substr(begin, end - begin);
        begin = end + 1;
        const std::size_t equals = field.find('=');
        if (equals == std::string_view::npos || equals == 0) {
            return std::nullopt;
        }
        const std::string_view key = field.substr(0, equals);
        // Split at the first '=', so a value may be empty or hold more of them.
        const std::string_view value = field.substr(equals + 1);
        if (key == "ACTION") {
            action = value;
        } else if (key == "DEVPATH") {
            devpath = value;
        } else if (key == "SUBSYSTEM") {
            subsystem = value;
        }
    }
    if (!action || !devpath || !subsystem || subsystem->empty() || *action != header.substr(0, at)
        || *devpath != header.substr(at + 1)) {
        return std::nullopt;
    }
    return KernelUevent{*action, *devpath, *subsystem};
}

bool is_board_node_change(const UeventDatagram& datagram)
{
    // An absent port or uid also compares unequal to 0, so a datagram without credentials is
    // refused, even a truncated one.
    if (datagram.sender_port != 0u || datagram.sender_uid != 0u) {
        return false;
    }
    if (datagram.truncated) {
        return true;
    }
    const std::optional<KernelUevent> uevent = parse_kernel_uevent(datagram.bytes);
    return uevent && (uevent->subsystem == "tty" || uevent->subsystem == "hidraw");
}

}  // namespace orv
