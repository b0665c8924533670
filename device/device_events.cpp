#include "device/device_events.hpp"

#include <algorithm>
#include <thread>

namespace orv {

std::chrono::nanoseconds steady_now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

void sleep_at_least(std::chrono::milliseconds duration)
{
    // A sleep may end early (a signal on Linux, timer granularity on
    // Windows); keep going until the whole length has passed on the
    // monotonic clock.
    const auto deadline = std::chrono::steady_clock::now() + duration;
    for (auto now = std::chrono::steady_clock::now(); now < deadline;
         now = std::chrono::steady_clock::now()) {
        std::this_thread::sleep_for(deadline - now);
    }
}

bool PolledEvents::wait_for_change(std::chrono::milliseconds timeout)
{
    sleep_at_least(std::clamp(timeout, std::chrono::milliseconds::zero(), step_));
    return true;
}

}  // namespace orv
