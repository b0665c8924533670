// DeviceEvents for tests, on a virtual clock: events at given times, and
// events whenever a simulated board changes mode.
#pragma once

#include "device/device_events.hpp"
#include "sim/clock.hpp"
#include "sim/sim_board.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace orv::test {

using sim::Micros;

// Events at fixed clock times (ascending). An event not yet reported when a
// wait begins is reported at once, as a real one queued since the last call
// would be. A wait sleeps the clock up to the next event or its time-out.
class ScriptedEvents final : public DeviceEvents {
public:
    ScriptedEvents(sim::VirtualClock& clock, std::vector<Micros> times)
        : clock_(clock), times_(std::move(times))
    {
    }

    // Every wait returns false at once, as a faulty backend might.
    bool returns_early = false;

    bool wait_for_change(std::chrono::milliseconds timeout) override
    {
        ++waits;
        if (returns_early) {
            return false;
        }
        const Micros deadline = clock_.now() + timeout;
        if (next_ < times_.size() && times_[next_] <= deadline) {
            clock_.sleep_until(times_[next_]);
            while (next_ < times_.size() && times_[next_] <= clock_.now()) {
                ++next_;
            }
            return true;
        }
        clock_.sleep_until(deadline);
        return false;
    }

    int waits = 0;

private:
    sim::VirtualClock& clock_;
    std::vector<Micros> times_;
    std::size_t next_ = 0;
};

// An event whenever the board's mode differs from what it was at the
// previous wait (its ports appearing or vanishing), and, with a storm
// period, one every period besides that concern no board. A wait sleeps
// the clock to the board's next transition, the next storm event or its
// time-out, whichever comes first.
class BoardEvents final : public DeviceEvents {
public:
    BoardEvents(sim::SimBoard& board, sim::VirtualClock& clock, std::optional<Micros> storm_period = {})
        : board_(board), clock_(clock), storm_period_(storm_period), last_mode_(board.mode())
    {
        if (storm_period_) {
            next_storm_ = clock_.now() + *storm_period_;
        }
    }

    bool wait_for_change(std::chrono::milliseconds timeout) override
    {
        const Micros deadline = clock_.now() + timeout;
        for (;;) {
            if (board_.mode() != last_mode_) {
                last_mode_ = board_.mode();
                return true;
            }
            if (storm_period_ && next_storm_ <= clock_.now()) {
                while (next_storm_ <= clock_.now()) {
                    next_storm_ += *storm_period_;
                }
                ++storm_events;
                return true;
            }
            if (clock_.now() >= deadline) {
                return false;
            }
            Micros wake = deadline;
            if (const auto due = board_.next_change()) {
                wake = std::min(wake, *due);
            }
            if (storm_period_) {
                wake = std::min(wake, next_storm_);
            }
            clock_.sleep_until(wake);
        }
    }

    int storm_events = 0;

private:
    sim::SimBoard& board_;
    sim::VirtualClock& clock_;
    std::optional<Micros> storm_period_;
    sim::BoardMode last_mode_;
    Micros next_storm_{0};
};

// Another's events, for a seam that hands out events it does not own.
class EventsRef final : public DeviceEvents {
public:
    explicit EventsRef(DeviceEvents& inner) : inner_(inner) {}
    bool wait_for_change(std::chrono::milliseconds timeout) override
    {
        return inner_.wait_for_change(timeout);
    }

private:
    DeviceEvents& inner_;
};

}  // namespace orv::test
