// The worker posting with PostMessageA to real message-only windows, the
// board simulated on a virtual clock, under Wine.
#include "update/update_worker.hpp"

#include "tests/update/worker_test_support.hpp"
#include "update/window_messages.hpp"

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orv {
namespace {

using test::Message;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Runs UpdateWorker against real windows and checks what arrives through the message queue. The
// worker posts from its own thread; the test thread owns the windows, and nothing reaches an Inbox
// until that thread pumps its queue, when inbox_proc records each message. Tests therefore either
// pump until enough DONEs have arrived, or destroy the worker, which joins the run, and then drain
// the queue once. Where timing matters, the gate in rig.devices holds the run before its first
// report.
static_assert(WM_UPDATE_LOG == WM_APP + 1 && WM_UPDATE_PROGRESS == WM_APP + 2
              && WM_UPDATE_STATUS == WM_APP + 3 && WM_UPDATE_DONE == WM_APP + 4);

// What one window received, and whether the worker was running at each DONE.
struct Inbox {
    // Read when a DONE is dispatched, which can be after the worker is gone, so it must be null by
    // then; a null worker records false.
    const UpdateWorker* worker = nullptr;
    std::vector<Message> messages;
    std::vector<bool> running_at_done;

    int done_count() const { return static_cast<int>(running_at_done.size()); }
};

constexpr char kClassName[] = "OrvUpdateWorkerTestInbox";

LRESULT CALLBACK inbox_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    // The user data is zero until the MessageWindow constructor sets it, so messages sent during
    // window creation take the default path.
    auto* inbox = reinterpret_cast<Inbox*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    // The range test relies on the four messages being consecutive, as asserted above.
    if (inbox == nullptr || message < WM_UPDATE_LOG || message > WM_UPDATE_DONE) {
        return DefWindowProcA(window, message, wparam, lparam);
    }
    if (message == WM_UPDATE_LOG || message == WM_UPDATE_STATUS) {
        // Takes ownership of the posted string, which is freed at the end of this block; the inbox
        // keeps a copy.
        const std::unique_ptr<std::string> text = take_message_string(lparam);
        inbox->messages.push_back(test::text_message(window, message, text ? *text : "<null>"));
    } else {
        inbox->messages.push_back(
            {window, message, static_cast<std::uintptr_t>(wparam), static_cast<std::intptr_t>(lparam), {}});
    }
    if (message == WM_UPDATE_DONE) {
        inbox->running_at_done.push_back(inbox->worker != nullptr && inbox->worker->is_running());
    }
    return 0;
}

// A message-only window (no display needed) that records into an Inbox.
class MessageWindow {
public:
    explicit MessageWindow(Inbox& inbox)
    {
        handle_ = CreateWindowExA(0, kClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  GetModuleHandleA(nullptr), nullptr);
        if (handle_ != nullptr) {
            SetWindowLongPtrA(handle_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&inbox));
        }
    }
    ~MessageWindow() { destroy(); }
    MessageWindow(const MessageWindow&) = delete;
    MessageWindow& operator=(const MessageWindow&) = delete;

    HWND get() const { return handle_; }
    // Can be called more than once: the handle is cleared, so the destructor does nothing after an
    // early destroy(). From then on get() returns null, so a test that needs the old handle must
    // save it first.
    void destroy()
    {
        if (handle_ != nullptr) {
            DestroyWindow(handle_);
            handle_ = nullptr;
        }
    }

private:
    HWND handle_ = nullptr;
};

// Dispatches this thread's messages until done() holds or the time is up,
// waiting for the queue in between. A passing run ends far sooner.
template <class Done>
bool pump_until(Done done, DWORD timeout_ms = 60000)
{
    const ULONGLONG deadline = GetTickCount64() + timeout_ms;
    for (;;) {
        MSG msg{};
        // Empties the queue for all of this thread's windows before done() is asked, so even a
        // timeout of 0 dispatches what is already waiting.
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageA(&msg);
        }
        if (done()) {
            return true;
        }
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) {
            return false;
        }
        // The remaining time is at least 1 and at most timeout_ms here, so the cast loses nothing.
        // A message posted after the drain above ends the wait at once.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(deadline - now), QS_ALLPOSTMESSAGE);
    }
}

// Once every run has been joined, all its posts are in the queue already.
void dispatch_queued()
{
    pump_until([] { return true; }, 0);
}

class WorkerWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        WNDCLASSEXA wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = inbox_proc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = kClassName;
        ASSERT_NE(RegisterClassExA(&wc), 0) << GetLastError();
    }
    static void TearDownTestSuite() { UnregisterClassA(kClassName, GetModuleHandleA(nullptr)); }

    void SetUp() override
    {
        // A constructor cannot report a fatal assertion, so the handles made by the members are
        // checked here.
        ASSERT_NE(window.get(), nullptr) << GetLastError();
        ASSERT_NE(other_window.get(), nullptr) << GetLastError();
    }

    void start(UpdateWorker& worker, HWND target, const std::string& text)
    {
        // Set before the run starts; both inboxes watch the same worker, whichever window is the
        // target.
        inbox.worker = &worker;
        other_inbox.worker = &worker;
        worker.start(target, text.data(), text.size());
    }

    // The inboxes forget the worker first: its DONE is still queued.
    void destroy(std::unique_ptr<UpdateWorker>& worker)
    {
        inbox.worker = nullptr;
        other_inbox.worker = nullptr;
        // Blocks until the run has ended, so a held gate must be released first or by another
        // thread.
        worker.reset();
    }

    // The inboxes are declared before the windows that store their addresses, so the windows are
    // destroyed first.
    Inbox inbox;
    Inbox other_inbox;
    MessageWindow window{inbox};
    MessageWindow other_window{other_inbox};
    test::Rig rig;
};

TEST_F(WorkerWindow, OneRunArrivesInOrderWithTheFractionsBitsAndDoneLast)
{
    const test::Scenario scenario{"board_slow_to_restart", {.stays_away_after_reset = true}};
    // The reference run uses a board of its own, so the fixture's board needs the same faults set
    // below. Although the board stays away after its reset, the scenario's default result, Ok, is
    // expected.
    const std::vector<Message> expected = test::expected_messages(scenario, window.get());
    rig.board.set_faults(scenario.faults);
    UpdateWorker worker(rig.devices);  // PostMessageA
    start(worker, window.get(), test::good_firmware());
    ASSERT_TRUE(pump_until([&] { return inbox.done_count() == 1; }));

    EXPECT_THAT(inbox.messages, ElementsAreArray(expected));
    EXPECT_EQ(inbox.running_at_done, std::vector<bool>{false});
    // The literal bits, as the window got them.
    const auto has = [&](const Message& m) {
        return std::find(inbox.messages.begin(), inbox.messages.end(), m) != inbox.messages.end();
    };
    // The fractions are compared as float bit patterns, 0.97 here and 1.0 below, so a conversion
    // to an integer or a rounding on the way would show.
    EXPECT_TRUE(has(test::progress_message(window.get(), 0x3F7851ECu)));
    EXPECT_TRUE(has(test::progress_message(window.get(), 0x3F800000u)));
    EXPECT_EQ(inbox.messages.back(), test::done_message(window.get(), UpdateResult::Ok));
}

TEST_F(WorkerWindow, PostsToADestroyedWindowFailAndLeaveNoStringBehind)
{
    // Saved because get() returns null once the window is destroyed.
    const HWND first_gone = window.get();
    window.destroy();
    test::CountingPoster warm_up(&platform_poster());
    test::run_once_through(warm_up, first_gone);  // the runtime's one-time allocations

    const HWND gone = other_window.get();
    other_window.destroy();
    test::CountingPoster poster(&platform_poster());
    // Read after the warm-up and after the poster is built, so only the run lies between the two
    // counts. Both are taken before any EXPECT, which may allocate.
    const long long before = test::live_allocations();
    test::run_once_through(poster, gone);  // joined on return
    const long long after = test::live_allocations();

    EXPECT_EQ(after, before);
    EXPECT_EQ(poster.accepted.load(), 0);
    // Shows that strings really were created and refused; without any, equal counts would prove
    // nothing.
    EXPECT_GT(poster.strings_refused.load(), 0);
    EXPECT_EQ(poster.done_refused.load(), 1);
    MSG msg{};
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, WM_UPDATE_LOG, WM_UPDATE_DONE, PM_REMOVE));
}

TEST_F(WorkerWindow, WindowDestroyedDuringTheRunHearsNothingAndTheRunEnds)
{
    test::CountingPoster poster(&platform_poster());
    auto worker = std::make_unique<UpdateWorker>(rig.devices, poster);
    // The gate must close before the start, or the run could get past it and post before the
    // window is destroyed.
    rig.devices.hold();
    start(*worker, window.get(), test::good_firmware());
    ASSERT_TRUE(rig.devices.wait_entered());
    window.destroy();
    rig.devices.release();
    // Joins the run, so every post has been tried before the queue and the counters are checked.
    destroy(worker);

    dispatch_queued();
    EXPECT_THAT(inbox.messages, IsEmpty());
    EXPECT_EQ(poster.accepted.load(), 0);
    EXPECT_EQ(poster.done_refused.load(), 1);
}

TEST_F(WorkerWindow, StartWhileRunningIsIgnored)
{
    auto worker = std::make_unique<UpdateWorker>(rig.devices);
    rig.devices.hold();
    start(*worker, window.get(), test::good_firmware());
    ASSERT_TRUE(rig.devices.wait_entered());
    // The gate guarantees that the first run is still active. The other window and the bad
    // firmware would leave messages in other_inbox if this start were obeyed.
    start(*worker, other_window.get(), test::kBadFirmware);
    EXPECT_TRUE(worker->is_running());
    rig.devices.release();
    destroy(worker);

    dispatch_queued();
    ASSERT_EQ(inbox.done_count(), 1);
    EXPECT_EQ(inbox.messages.back(), test::done_message(window.get(), UpdateResult::Ok));
    EXPECT_THAT(other_inbox.messages, IsEmpty());
}

TEST_F(WorkerWindow, StartAfterFinishedRunRunsTheNewFirmware)
{
    UpdateWorker worker(rig.devices);
    start(worker, window.get(), test::good_firmware());
    ASSERT_TRUE(pump_until([&] { return inbox.done_count() == 1; }));
    // Started as soon as the first DONE has been dispatched: the worker must already count as idle
    // by then, or this start would be ignored and the second wait would time out.
    start(worker, window.get(), test::kBadFirmware);
    ASSERT_TRUE(pump_until([&] { return inbox.done_count() == 2; }));

    // Guards the end[-3] below. Finding the first run's DONE there shows that the second run
    // posted exactly two messages, one LOG and its DONE.
    ASSERT_GE(inbox.messages.size(), 3u);
    const auto end = inbox.messages.end();
    EXPECT_EQ(end[-3], test::done_message(window.get(), UpdateResult::Ok));
    EXPECT_EQ(end[-2].message, WM_UPDATE_LOG);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(end[-2].text.rfind("Firmware parse failed: ", 0), 0u) << end[-2].text;
    EXPECT_EQ(end[-1], test::done_message(window.get(), UpdateResult::ParseFailed));
    EXPECT_EQ(inbox.running_at_done, (std::vector<bool>{false, false}));
}

TEST_F(WorkerWindow, DestructionWaitsForTheRunToEnd)
{
    auto worker = std::make_unique<UpdateWorker>(rig.devices);
    rig.devices.hold();
    start(*worker, window.get(), test::good_firmware());
    ASSERT_TRUE(rig.devices.wait_entered());
    // The release has to come from another thread because destroy() blocks this one until the run
    // ends. It may happen before or after the destructor begins; the outcome is the same.
    std::thread releaser([this] { rig.devices.release(); });
    destroy(worker);
    releaser.join();

    dispatch_queued();
    ASSERT_FALSE(inbox.messages.empty());
    // An Ok at the end shows that destruction let the held run finish its work.
    EXPECT_EQ(inbox.messages.back(), test::done_message(window.get(), UpdateResult::Ok));
}

}  // namespace
}  // namespace orv
