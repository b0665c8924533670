#include "app/cli/interrupt.hpp"

#include <mutex>
#include <utility>

namespace orv::cli {
namespace {

std::mutex epilogue_mutex;
std::function<void()>& epilogue()
{
    static std::function<void()> instance;
    return instance;
}

}  // namespace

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
