#include "device/posix/posix_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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

bool wait_to_take(int fd, std::chrono::milliseconds timeout, const std::function<bool()>& take)
{
    const auto deadline = SteadyClock::now() + std::max(timeout, std::chrono::milliseconds::zero());
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, ms_until(deadline));
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (ready > 0 && take()) {
            return true;
        }
        if (SteadyClock::now() >= deadline) {
            return false;
        }
    }
}

bool set_nonblocking(int fd) noexcept
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

namespace {

extern "C" void interrupt_only(int) {}

int close_signal() noexcept
{
    static const int signal_number = [] {
        const int number = SIGRTMIN + 7;
        struct sigaction action {};
        action.sa_handler = interrupt_only;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: the blocked close must return
        ::sigaction(number, &action, nullptr);
        return number;
    }();
    return signal_number;
}

}  // namespace

void close_within(int fd, std::chrono::milliseconds limit) noexcept
{
    if (fd < 0) {
        return;
    }
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = close_signal();
    event._sigev_un._tid = static_cast<pid_t>(::gettid());  // glibc 2.36 has no sigev_notify_thread_id
    timer_t timer{};
    const bool armed = ::timer_create(CLOCK_MONOTONIC, &event, &timer) == 0;
    if (armed) {
        itimerspec when{};
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
        when.it_value.tv_sec = static_cast<time_t>(seconds.count());
        when.it_value.tv_nsec = static_cast<long>(std::chrono::nanoseconds(limit - seconds).count());
        // Again every 100 ms, should the first signal land just before the close begins to wait.
        when.it_interval.tv_nsec = 100'000'000;
        ::timer_settime(timer, 0, &when, nullptr);
    }
    ::close(fd);  // not retried on EINTR: on Linux the descriptor is gone either way
    if (armed) {
        ::timer_delete(timer);
    }
}

}  // namespace orv
