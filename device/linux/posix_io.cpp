#include "device/linux/posix_io.hpp"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <climits>

namespace orv {

int ms_until(SteadyClock::time_point deadline) noexcept
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) {
        return 0;
    }
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

bool wait_writable(int fd, SteadyClock::time_point deadline) noexcept
{
    // A tty can report room that the next write() then cannot use; without this
    // test such a writer would spin once the deadline has passed.
    if (SteadyClock::now() >= deadline) {
        return false;
    }
    for (;;) {
        pollfd entry{fd, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, ms_until(deadline));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        return ready > 0 && (entry.revents & POLLOUT) != 0
               && (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
    }
}

bool set_nonblocking(int fd) noexcept
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace orv
