// Shared pieces of the worker tests: a simulated board on a virtual clock, the
// messages a run must produce (from a reference run of the workflow), a poster
// that records, devices that hold a run at its first call, and a counter of
// live heap allocations.
#pragma once

#include "sim/sim_board.hpp"
#include "sim/sim_devices.hpp"
#include "tests/support/test_allocator.hpp"
#include "tests/update/update_test_support.hpp"
#include "update/message_poster.hpp"
#include "update/update_worker.hpp"
#include "update/update_workflow.hpp"
#include "update/window_messages.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace orv::test {

using namespace std::chrono_literals;

// Waits for other threads are bounded by this, in real time; a passing test
// never comes near it, even under a sanitizer on two loaded cores.
inline constexpr auto kThreadWait = 60s;

// A stand-in handle: only the Windows poster ever dereferences one.
inline HWND__* fake_window(std::uintptr_t tag) { return reinterpret_cast<HWND__*>(0x10000 + tag); }

inline const std::string& good_firmware()
{
    static const std::string text = make_hex(small_image());
    return text;
}
inline const std::string kBadFirmware = "this is not Intel HEX";

// One message as the window sees it: strings by content, PROGRESS with its raw lParam.
struct Message {
    HWND__* window = nullptr;
    unsigned int message = 0;
    std::uintptr_t wparam = 0;
    std::intptr_t lparam = 0;  // 0 for LOG and STATUS
    std::string text;

    bool operator==(const Message&) const = default;
};

inline void PrintTo(const Message& m, std::ostream* os)
{
    static const char* const names[] = {"LOG", "PROGRESS", "STATUS", "DONE"};
    const bool known = m.message >= WM_UPDATE_LOG && m.message <= WM_UPDATE_DONE;
    *os << (known ? names[m.message - WM_UPDATE_LOG] : "?") << "(window "
        << static_cast<const void*>(m.window) << ", wparam " << m.wparam << ", lparam 0x" << std::hex
        << m.lparam << std::dec << ", \"" << m.text << "\")";
}

inline Message progress_message(HWND__* window, std::uint32_t bits)
{
    return {window, WM_UPDATE_PROGRESS, 0, bits, {}};
}
inline Message text_message(HWND__* window, unsigned int message, std::string text)
{
    return {window, message, 0, 0, std::move(text)};
}
inline Message done_message(HWND__* window, UpdateResult result)
{
    return {window, WM_UPDATE_DONE, static_cast<std::uintptr_t>(static_cast<std::intptr_t>(result)), 0, {}};
}

// Turns a posted message back into a Message, reading (not taking) its string.
inline Message decode(HWND__* window, unsigned int message, std::uintptr_t wparam, std::intptr_t lparam)
{
    if (message == WM_UPDATE_LOG || message == WM_UPDATE_STATUS) {
        return text_message(window, message, *reinterpret_cast<const std::string*>(lparam));
    }
    return {window, message, wparam, lparam, {}};
}

// What can happen to a run besides the board's own faults.
struct Scenario {
    const char* name;
    sim::BoardFaults faults;
    bool good_firmware = true;
    bool device_throws = false;  // find_board_ports throws, as the device layer never should
    UpdateResult result = UpdateResult::Ok;
};

inline void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// Forwards to another DeviceAccess. hold() makes the next hid_device_present
// (a run's first device call, before any report) wait until release().
class GatedDevices final : public ForwardingDevices {
public:
    using ForwardingDevices::ForwardingDevices;

    void hold()
    {
        std::lock_guard lock(mutex_);
        held_ = true;
        entered_ = false;
    }
    void release()
    {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    // True once a run waits at the gate.
    bool wait_entered()
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kThreadWait, [this] { return entered_; });
    }

    bool throw_in_find_board_ports = false;

    bool hid_device_present(std::uint16_t vendor_id, std::uint16_t product_id) override
    {
        {
            std::unique_lock lock(mutex_);
            if (held_) {
                entered_ = true;
                changed_.notify_all();
                changed_.wait_for(lock, kThreadWait, [this] { return !held_; });
            }
        }
        return inner_.hid_device_present(vendor_id, product_id);
    }
    std::vector<BoardPort> find_board_ports() override
    {
        if (throw_in_find_board_ports) {
            throw std::runtime_error("port listing broke");
        }
        return inner_.find_board_ports();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool entered_ = false;
};

// A board in its application on a virtual clock, reached through a gate.
struct Rig {
    explicit Rig(const Scenario& scenario = {"plain", {}})
    {
        board.set_faults(scenario.faults);
        sim_devices.set_recording(false);
        devices.throw_in_find_board_ports = scenario.device_throws;
    }

    const std::string& firmware(const Scenario& scenario) const
    {
        return scenario.good_firmware ? good_firmware() : kBadFirmware;
    }

    sim::VirtualClock clock;
    sim::SimBoard board{clock};
    sim::SimDevices sim_devices{board};
    GatedDevices devices{sim_devices};
};

// The messages that a worker must post for `scenario`: the workflow's own
// reports from a run on an identical board, as the window sees them, then DONE.
inline std::vector<Message> expected_messages(const Scenario& scenario, HWND__* window)
{
    struct Reference {
        HWND__* window;
        std::vector<Message> messages;
    } reference{window, {}};
    const auto on_progress = [](float fraction, const char* text, void* user) {
        auto& self = *static_cast<Reference*>(user);
        std::uint32_t bits = 0;
        static_assert(sizeof bits == sizeof fraction);
        std::memcpy(&bits, &fraction, sizeof bits);
        self.messages.push_back(progress_message(self.window, bits));
        if (text != nullptr && *text != '\0') {
            self.messages.push_back(text_message(self.window, WM_UPDATE_STATUS, text));
        }
    };
    const auto on_log = [](const char* line, void* user) {
        auto& self = *static_cast<Reference*>(user);
        if (line != nullptr && *line != '\0') {
            self.messages.push_back(text_message(self.window, WM_UPDATE_LOG, line));
        }
    };
    Rig rig(scenario);
    const std::string& text = rig.firmware(scenario);
    const UpdateResult result =
        run_update_guarded(rig.devices, text.data(), text.size(), on_progress, on_log, &reference);
    EXPECT_EQ(result, scenario.result) << "the reference run of " << scenario.name;
    reference.messages.push_back(done_message(window, result));
    return reference.messages;
}

// Records every post; while refusing, records it as failed and leaves the string to the sender.
class RecordingPoster final : public MessagePoster {
public:
    // Whose is_running() to note at each post.
    void watch(const UpdateWorker* worker)
    {
        std::lock_guard lock(mutex_);
        worker_ = worker;
    }
    void refuse(bool refusing)
    {
        std::lock_guard lock(mutex_);
        refusing_ = refusing;
    }

    bool post(HWND__* window, unsigned int message, std::uintptr_t wparam,
              std::intptr_t lparam) noexcept override
    {
        std::lock_guard lock(mutex_);
        Message decoded = decode(window, message, wparam, lparam);
        if (refusing_) {
            failed_.push_back(std::move(decoded));
            return false;
        }
        if (message == WM_UPDATE_LOG || message == WM_UPDATE_STATUS) {
            take_message_string(lparam);  // the receiver's part
        }
        messages_.push_back(std::move(decoded));
        running_at_post_.push_back(worker_ != nullptr && worker_->is_running());
        if (message == WM_UPDATE_DONE) {
            ++done_count_;
            changed_.notify_all();
        }
        return true;
    }

    bool wait_for_done(int count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kThreadWait, [&] { return done_count_ >= count; });
    }

    std::vector<Message> messages() const
    {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::vector<Message> failed() const
    {
        std::lock_guard lock(mutex_);
        return failed_;
    }
    std::vector<bool> running_at_post() const
    {
        std::lock_guard lock(mutex_);
        return running_at_post_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    const UpdateWorker* worker_ = nullptr;
    bool refusing_ = false;
    int done_count_ = 0;
    std::vector<Message> messages_;
    std::vector<Message> failed_;
    std::vector<bool> running_at_post_;
};

// Counts posts without allocating: forwards them to `forward`, or refuses
// them all when there is none.
class CountingPoster final : public MessagePoster {
public:
    explicit CountingPoster(MessagePoster* forward = nullptr) : forward_(forward) {}

    bool post(HWND__* window, unsigned int message, std::uintptr_t wparam,
              std::intptr_t lparam) noexcept override
    {
        const bool queued = forward_ != nullptr && forward_->post(window, message, wparam, lparam);
        const bool is_string = message == WM_UPDATE_LOG || message == WM_UPDATE_STATUS;
        if (queued) {
            ++accepted;
        } else if (is_string) {
            ++strings_refused;
        } else if (message == WM_UPDATE_DONE) {
            ++done_refused;
        }
        return queued;
    }

    std::atomic<int> accepted{0};
    std::atomic<int> strings_refused{0};
    std::atomic<int> done_refused{0};

private:
    MessagePoster* forward_;
};

// One whole worker run, board and all, created and destroyed within, with
// nothing asserted inside, so that only a leak can change live_allocations().
inline void run_once_through(MessagePoster& poster, HWND__* window)
{
    Rig rig;
    UpdateWorker worker(rig.devices, poster);
    worker.start(window, good_firmware().data(), good_firmware().size());
}  // the worker's destructor joins the run

}  // namespace orv::test
