// The kernel's uevent messages as they arrive on a NETLINK_KOBJECT_UEVENT
// socket, parsed and judged without any I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orv {

// The fields of one kernel uevent that device events look at; views into
// the message.
struct KernelUevent {
    std::string_view action;     // "add", "remove", "change", ...
    std::string_view devpath;    // "/devices/virtual/tty/tty0"
    std::string_view subsystem;  // "tty"
};

// "ACTION@DEVPATH\0" followed by "KEY=VALUE\0" fields, among them ACTION,
// DEVPATH and SUBSYSTEM, the first two agreeing with the header. Null for
// anything else: a message cut short (its last field without its NUL), one
// without NULs, udevd's own messages (which start with "libudev"), garbage.
std::optional<KernelUevent> parse_kernel_uevent(std::string_view message);

// One datagram taken off the socket, with what the socket said about it.
struct UeventDatagram {
    std::string_view bytes;
    std::optional<std::uint32_t> sender_port;  // the sender's nl_pid: 0 is the kernel
    std::optional<std::uint32_t> sender_uid;   // from SCM_CREDENTIALS
    bool truncated = false;                    // MSG_TRUNC: longer than the buffer
};

// Whether a datagram tells of a change to a node a board shows up as (a tty
// or a hidraw device). Only the kernel's datagrams count: sent from port 0
// with root's credentials, as udev checks, since any process may send to a
// socket's port. A datagram of the kernel's that was cut counts as a change:
// what it said is lost, as in an overrun.
bool is_board_node_change(const UeventDatagram& datagram);

}  // namespace orv
