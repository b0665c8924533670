#include "sim/clock.hpp"

#include <thread>

namespace orv::sim {

void VirtualClock::sleep_until(Micros deadline)
{
    // Never moves backwards, also when two threads sleep at once.
    auto current = now_us_.load();
    while (current < deadline.count() && !now_us_.compare_exchange_weak(current, deadline.count())) {
    }
}

Micros RealClock::now() const
{
    return std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now() - start_);
}

void RealClock::sleep_until(Micros deadline) { std::this_thread::sleep_until(start_ + deadline); }

}  // namespace orv::sim
