// Bounded waits on non-blocking descriptors, shared by the serial and HID backends.
#pragma once

#include <chrono>
#include <functional>

namespace orv {

using SteadyClock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, rounded up so that a wait of that length
// never ends before it; 0 once it has passed, at most INT_MAX.
int ms_until(SteadyClock::time_point deadline) noexcept;

// Waits until `fd` takes more output. False when `deadline` passes first, on
// a poll error, or when the device has hung up or failed.
bool wait_writable(int fd, SteadyClock::time_point deadline) noexcept;

// Waits for input on `fd` (or a pending error) for up to `timeout`, calling
// `take` each time poll() reports some; `take` must take all there is. True
// as soon as `take` returns true; false when the time-out passes first, and
// at once on a poll error other than EINTR.
bool wait_to_take(int fd, std::chrono::milliseconds timeout, const std::function<bool()>& take);

// Sets O_NONBLOCK, keeping the other status flags.
bool set_nonblocking(int fd) noexcept;

// Closes `fd`, interrupting the close after `limit` if it blocks. Closing a
// tty waits for its output to leave, up to the port's closing wait (30 s by
// default), and neither tcflush nor O_NONBLOCK shortens that on cdc-acm,
// whose USB write requests stay queued; only root may change the closing
// wait. The wait is interruptible, so a one-shot timer aimed at this thread
// (a real-time signal, SIGRTMIN + 7, with a handler that does nothing and
// without SA_RESTART) ends it; the descriptor is gone either way.
void close_within(int fd, std::chrono::milliseconds limit) noexcept;

}  // namespace orv
