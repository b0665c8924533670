#include "app/cli/interrupt.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

namespace orv::cli {
namespace {

std::mutex epilogue_mutex;
std::function<void()>& epilogue()
{
    static std::function<void()> instance;
    return instance;
}

std::atomic<int> at_risk{0};
std::atomic<int> warnings{0};
std::atomic<bool> ending{false};

}  // namespace

bool interrupt_ends_the_run()
{
    // Told before at_risk is read: a board that goes at risk after the read
    // sees it, and waits.
    ending.store(true);
    if (at_risk.load() > 0 && warnings.fetch_add(1) == 0) {
        ending.store(false);
        return false;
    }
    return true;
}

void board_at_risk_begins()
{
    at_risk.fetch_add(1);
    // Only until the process ends, or the interrupt that saw this board only warned.
    while (ending.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void board_at_risk_ends()
{
    if (at_risk.fetch_sub(1) == 1) warnings.store(0);
}

void set_interrupt_epilogue(std::function<void()> next)
{
    std::lock_guard lock(epilogue_mutex);
    epilogue() = std::move(next);
}

void run_interrupt_epilogue() noexcept
{
    // Held until the process ends: the streams it writes to stay.
    epilogue_mutex.lock();
    try {
        if (epilogue()) epilogue()();
    } catch (...) {
        // Out of memory: the end goes without its last words.
    }
}

}  // namespace orv::cli
