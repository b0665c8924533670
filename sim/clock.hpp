// Time source of the simulated board: virtual for tests, real for the demo and benchmarks.
#pragma once

#include <atomic>
#include <chrono>

namespace orv::sim {

using Micros = std::chrono::microseconds;

// Monotonic time in microseconds from an arbitrary start. Thread-safe.
class Clock {
public:
    virtual ~Clock() = default;

    virtual Micros now() const = 0;

    // Returns once now() >= deadline; at once when it already is.
    virtual void sleep_until(Micros deadline) = 0;

    void sleep_for(Micros duration) { sleep_until(now() + duration); }

protected:
    Clock() = default;
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;
};

// Starts at 0 and moves only when someone sleeps or advances it, so a wait of
// any length finishes at once while the elapsed time still adds up.
class VirtualClock final : public Clock {
public:
    Micros now() const override { return Micros(now_us_.load()); }

    void sleep_until(Micros deadline) override;

    void advance(Micros duration) { now_us_ += duration.count(); }

private:
    std::atomic<Micros::rep> now_us_{0};
};

// steady_clock time since construction; sleeping really blocks the thread.
class RealClock final : public Clock {
public:
    Micros now() const override;
    void sleep_until(Micros deadline) override;

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace orv::sim
