// Bounded waits on non-blocking descriptors, shared by the serial and HID backends.
#pragma once

#include <chrono>

namespace orv {

using SteadyClock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, rounded up so that a wait of that length
// never ends before it; 0 once it has passed, at most INT_MAX.
int ms_until(SteadyClock::time_point deadline) noexcept;

// Waits until `fd` takes more output. False when `deadline` passes first, on
// a poll error, or when the device has hung up or failed.
bool wait_writable(int fd, SteadyClock::time_point deadline) noexcept;

// Sets O_NONBLOCK, keeping the other status flags.
bool set_nonblocking(int fd) noexcept;

}  // namespace orv
