#include "device/linux/device_events_netlink.hpp"

#include "device/linux/kernel_uevent.hpp"
#include "device/posix/posix_io.hpp"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace orv {
namespace {

// The kernel's uevents go to this multicast group; udevd's to group 2.
constexpr std::uint32_t kKernelGroup = 1;
// A uevent is at most a page of variables plus its header: this buffer
// never cuts one.
constexpr std::size_t kDatagramSize = 8192;
// A storm (a hub full of devices re-enumerating) must not hold one call in
// its drain for ever; what is left wakes the next one.
constexpr int kMaxDrained = 4096;

}  // namespace

std::unique_ptr<DeviceEventsNetlink> DeviceEventsNetlink::open()
{
    UniqueFd socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT));
    if (!socket) {
        return nullptr;
    }
    // The sender's credentials with every datagram, to tell the kernel's.
    const int on = 1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = kKernelGroup;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0
        || ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        socket.reset();
        errno = error;
        return nullptr;
    }
    return std::unique_ptr<DeviceEventsNetlink>(new DeviceEventsNetlink(std::move(socket)));
}

DeviceEventsNetlink::DeviceEventsNetlink(UniqueFd socket) noexcept : socket_(std::move(socket)) {}

bool DeviceEventsNetlink::drain()
{
    bool changed = false;
    char bytes[kDatagramSize];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    for (int taken = 0; taken < kMaxDrained; ++taken) {
        sockaddr_nl sender{};
        iovec vector{bytes, sizeof bytes};
        msghdr message{};
        message.msg_name = &sender;
        message.msg_namelen = sizeof sender;
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t size = ::recvmsg(socket_.get(), &message, MSG_DONTWAIT);
        if (size < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == ENOBUFS) {
                changed = true;  // the socket overran: uevents were lost, any of them a board's
                continue;
            }
            break;  // EAGAIN: all taken
        }
        UeventDatagram datagram;
        datagram.bytes = std::string_view(bytes, static_cast<std::size_t>(size));
        datagram.truncated = (message.msg_flags & MSG_TRUNC) != 0;
        if (message.msg_namelen >= sizeof sender) {
            datagram.sender_port = sender.nl_pid;
        }
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS
                && header->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                ucred credentials{};
                std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
                datagram.sender_uid = credentials.uid;
            }
        }
        changed = is_board_node_change(datagram) || changed;
    }
    return changed;
}

bool DeviceEventsNetlink::wait_for_change(std::chrono::milliseconds timeout)
{
    return wait_to_take(socket_.get(), timeout, [this] { return drain(); });
}

}  // namespace orv
