/*
 * Provokes a "change" uevent through sysfs and counts the ones that arrive on a netlink socket.
 * The socket has to be bound before the write, because the kernel sends only to those listening at
 * that moment. What arrives stays queued in the socket until the counting call reads it, so one
 * thread can do both in turn. The caller owns the socket, and no other state is shared.
 */
#include "kernel_uevents.hpp"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>

namespace orv::test {

UniqueFd raw_uevent_socket()
{
    UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT));
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1;  // the kernel's uevents
    if (fd && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Closing the descriptor may overwrite errno, and the caller needs the reason bind gave.
        const int error = errno;
        fd.reset();
        errno = error;
    }
    return fd;
}

int changes_seen(int fd, const SysfsDevice& device, int wanted, std::chrono::milliseconds timeout)
{
    const std::string header = std::string("change@") + device.devpath;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int seen = 0;
    while (seen < wanted) {
        // Rounded up, so that 0.4 ms left waits 1 ms instead of polling with 0 and giving up
        // early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLIN, 0};
        // The floor of 0 matters after the deadline: a negative time-out would make poll wait for
        // ever. With 0 it still takes messages already queued.
        if (::poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) {
            break;
        }
        char message[8192];
        const ssize_t size = ::recv(fd, message, sizeof message, 0);
        // The header and its NUL: "change@/devices/virtual/tty/tty0" is no "...tty/tty01".
        if (size > 0
            && std::string_view(message, static_cast<std::size_t>(size)).substr(0, header.size() + 1)
                   == std::string_view(header.c_str(), header.size() + 1)) {
            ++seen;
        }
    }
    return seen;
}

std::string write_change(const SysfsDevice& device)
{
    std::ofstream file(device.uevent_file);
    // The flush makes the write happen now. Otherwise the text would sit in the stream's buffer
    // and the check below would miss a refusal by the kernel.
    file << "change" << std::flush;
    if (!file) {
        return std::string("cannot write \"change\" to ") + device.uevent_file + ": " + std::strerror(errno)
               + " (needs root and a writable sysfs)";
    }
    return {};
}

}  // namespace orv::test
