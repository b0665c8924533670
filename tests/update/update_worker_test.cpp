// The worker's threads and messages against a recording poster and the
// simulated board on a virtual clock.
#include "update/update_worker.hpp"

#include "tests/update/worker_test_support.hpp"
#include "update/window_messages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace orv {
namespace {

using test::Message;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// ---- parameter packing ----------------------------------------------------

TEST(WindowMessages, FractionTravelsAsItsBitsInTheLow32Bits)
{
    struct Case {
        float fraction;
        std::uint32_t bits;
    };
    // The sign-bit cases show that nothing spills into the upper 32 bits.
    const Case cases[] = {{0.97f, 0x3F7851ECu}, {1.0f, 0x3F800000u},  {0.02f, 0x3CA3D70Au},
                          {0.0f, 0u},           {-0.0f, 0x80000000u}, {-0.5f, 0xBF000000u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fraction);
        // The compare below is made on 64 bits because a sign-extended value would differ only in
        // the upper half: -0.5f would arrive as 0xFFFFFFFFBF000000 instead of 0xBF000000.
        const std::intptr_t lparam = lparam_from_fraction(c.fraction);
        EXPECT_EQ(static_cast<std::uint64_t>(static_cast<std::uintptr_t>(lparam)), c.bits);
        // Bits are compared because -0.0f == 0.0f as floats, which would hide a lost sign.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(fraction_from_lparam(lparam)), c.bits);
    }
}

TEST(WindowMessages, ResultWidensWithItsSign)
{
    struct Case {
        std::int32_t result;
        std::uintptr_t wparam;
    };
    // With 64-bit parameters -1 must become all ones; widened without its sign it would be
    // 0x00000000FFFFFFFF. INT32_MIN gives 0xFFFFFFFF80000000, the complement of 0x7FFFFFFF.
    const Case cases[] = {{0, 0}, {8, 8}, {-1, UINTPTR_MAX}, {INT32_MIN, ~std::uintptr_t{0x7FFFFFFF}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        const auto result = static_cast<UpdateResult>(c.result);
        EXPECT_EQ(wparam_from_result(result), c.wparam);
        EXPECT_EQ(result_from_wparam(c.wparam), result);
    }
}

// A zero parameter comes back as a null string and is not treated as an address.
TEST(WindowMessages, NullStringParameterGivesNoString) { EXPECT_EQ(take_message_string(0), nullptr); }

// ---- the two callbacks ----------------------------------------------------

struct CallbackCase {
    const char* name;
    bool is_log;
    // Ignored when is_log is set, since a log line carries no fraction; those rows leave it 0.
    float fraction;
    // May be null: both callbacks must accept a null text as well as an empty one.
    const char* text;
    std::vector<Message> expected;  // all to window 1
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in place of a dump
// of its bytes.
void PrintTo(const CallbackCase& c, std::ostream* os) { *os << c.name; }

class PostCallbacks : public ::testing::TestWithParam<CallbackCase> {};

TEST_P(PostCallbacks, PostWhatTheWindowShows)
{
    const CallbackCase& c = GetParam();
    test::RecordingPoster poster;
    // The callbacks take no poster argument, so one has to be installed for this thread before
    // they run. Declared after the recorder, the scope ends first and does not outlive the poster
    // it installed.
    const ScopedPoster scoped(poster);
    if (c.is_log) {
        post_log_line(c.text, test::fake_window(1));
    } else {
        post_progress(c.fraction, c.text, test::fake_window(1));
    }
    // Equality of the whole lists checks window, content and order together, and also that nothing
    // extra was posted.
    EXPECT_EQ(poster.messages(), c.expected);
}

HWND__* const w1 = test::fake_window(1);
const std::string kLongText = "a line longer than any string's own small buffer, so it owns a heap block";

// Null and empty text behave alike: a log line then posts nothing, while progress still posts its
// fraction (0x3F000000 is 0.5f) and leaves out the status message. With text, the fraction goes
// first and the status second.
INSTANTIATE_TEST_SUITE_P(
    Cases, PostCallbacks,
    ::testing::Values(
        CallbackCase{"null_line", true, 0, nullptr, {}}, CallbackCase{"empty_line", true, 0, "", {}},
        CallbackCase{
            "line", true, 0, "Flash failed: x", {test::text_message(w1, WM_UPDATE_LOG, "Flash failed: x")}},
        CallbackCase{"null_status", false, 0.5f, nullptr, {test::progress_message(w1, 0x3F000000u)}},
        CallbackCase{"empty_status", false, 0.5f, "", {test::progress_message(w1, 0x3F000000u)}},
        CallbackCase{"status_after_progress",
                     false,
                     0.97f,
                     "Waiting for the device to restart...",
                     {test::progress_message(w1, 0x3F7851ECu),
                      test::text_message(w1, WM_UPDATE_STATUS, "Waiting for the device to restart...")}}),
    [](const auto& info) { return std::string(info.param.name); });

// The sender still owns a refused string; LeakSanitizer (and the allocation
// count of orv_update_alloc_tests) shows that it was freed.
TEST(PostCallbacksRefused, FailedPostsFreeTheirStrings)
{
    test::RecordingPoster poster;
    poster.refuse(true);
    const ScopedPoster scoped(poster);
    post_log_line(kLongText.c_str(), w1);
    post_progress(0.5f, kLongText.c_str(), w1);

    EXPECT_THAT(poster.messages(), IsEmpty());
    // A refused fraction does not stop post_progress from trying its status text, so this run has
    // two refused strings to free, one from each callback.
    EXPECT_THAT(poster.failed(), ElementsAre(test::text_message(w1, WM_UPDATE_LOG, kLongText),
                                             test::progress_message(w1, 0x3F000000u),
                                             test::text_message(w1, WM_UPDATE_STATUS, kLongText)));
}

// Each thread posts through the poster it installed, and only while it is
// installed; a run on another thread never reaches it.
TEST(PostCallbacksPoster, InstalledPosterIsThreadConfinedAndRestored)
{
    test::RecordingPoster outer;
    test::RecordingPoster inner;
    {
        const ScopedPoster scoped_outer(outer);
        post_log_line("one", w1);
        {
            // This scope hides the outer poster while it lasts; its end must put the outer one
            // back, which the line "three" then shows.
            const ScopedPoster scoped_inner(inner);
            post_log_line("two", w1);
        }
        post_log_line("three", w1);
        // Joined while the outer poster is still installed on this thread, so a process-wide
        // poster would have recorded this line.
        std::thread([] { post_log_line("from another thread", w1); }).join();
    }
    // Both scopes have ended, so this line must reach neither recorder.
    post_log_line("after", w1);

    EXPECT_THAT(outer.messages(), ElementsAre(test::text_message(w1, WM_UPDATE_LOG, "one"),
                                              test::text_message(w1, WM_UPDATE_LOG, "three")));
    EXPECT_THAT(inner.messages(), ElementsAre(test::text_message(w1, WM_UPDATE_LOG, "two")));
}

// ---- whole runs -----------------------------------------------------------

class WorkerRun : public ::testing::TestWithParam<test::Scenario> {};

TEST_P(WorkerRun, PostsTheWorkflowsReportsInOrderThenDoneOnceNotRunning)
{
    const test::Scenario& scenario = GetParam();
    const std::vector<Message> expected = test::expected_messages(scenario, w1);

    test::Rig rig(scenario);
    test::RecordingPoster poster;
    UpdateWorker worker(rig.devices, poster);
    // Set before start, so that the poster can note is_running() from the first post on.
    poster.watch(&worker);
    const std::string& text = rig.firmware(scenario);
    worker.start(w1, text.data(), text.size());
    // The argument is the number of DONE messages to wait for. ASSERT ends the test on a timeout,
    // before half-filled lists are compared below.
    ASSERT_TRUE(poster.wait_for_done(1));

    EXPECT_THAT(poster.messages(), ElementsAreArray(expected));
    // Every report while running, DONE only after.
    std::vector<bool> running(expected.size(), true);
    // The last expected message is DONE, and by then the worker must already count as idle: a
    // window that starts a new run on DONE would otherwise have that start ignored. A run of two
    // messages expects {true, false}.
    running.back() = false;
    EXPECT_EQ(poster.running_at_post(), running);
    EXPECT_FALSE(worker.is_running());
}

// A board that is slow to restart keeps the default result, as the plain update does, because its
// absence after the flash is no failure.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, WorkerRun,
    ::testing::Values(test::Scenario{"update", {}},
                      test::Scenario{"board_slow_to_restart", {.stays_away_after_reset = true}},
                      test::Scenario{"bad_firmware", {}, false, false, UpdateResult::ParseFailed},
                      test::Scenario{"no_bootloader",
                                     {.bootloader_never_appears = true},
                                     true,
                                     false,
                                     UpdateResult::BootloaderNotFound},
                      test::Scenario{"device_throws", {}, true, true, UpdateResult::HidOpenFailed}),
    [](const auto& info) { return std::string(info.param.name); });

// The fixed end of every good run, with the bits as they travel.
TEST(WorkerRunEnd, GoodRunEndsWith97And100PercentThenDoneZero)
{
    test::Rig rig;
    test::RecordingPoster poster;
    UpdateWorker worker(rig.devices, poster);
    worker.start(w1, test::good_firmware().data(), test::good_firmware().size());
    ASSERT_TRUE(poster.wait_for_done(1));

    // Taken once, so that both iterators below belong to the same vector.
    const std::vector<Message> messages = poster.messages();
    // Guards end() - 5, which is valid only with five messages or more.
    ASSERT_GE(messages.size(), 5u);
    EXPECT_THAT(std::vector<Message>(messages.end() - 5, messages.end()),
                ElementsAre(test::progress_message(w1, 0x3F7851ECu),
                            test::text_message(w1, WM_UPDATE_STATUS, "Waiting for the device to restart..."),
                            test::progress_message(w1, 0x3F800000u),
                            test::text_message(w1, WM_UPDATE_STATUS, "Firmware update complete."),
                            test::done_message(w1, UpdateResult::Ok)));
}

// ---- start, restart, destruction -----------------------------------------

class WorkerLifecycle : public ::testing::Test {
protected:
    void start(UpdateWorker& worker, HWND__* window, const std::string& text)
    {
        worker.start(window, text.data(), text.size());
    }

    // Keeps the order of posting, so back() on the result is the last message that window got.
    std::vector<Message> messages_to(HWND__* window) const
    {
        std::vector<Message> out;
        for (const Message& m : poster.messages()) {
            if (m.window == window) {
                out.push_back(m);
            }
        }
        return out;
    }

    HWND__* const w2 = test::fake_window(2);
    // The rig and the poster live in the fixture and so outlast the worker that a test creates in
    // its body; the worker's destructor waits for its run, which still uses both.
    test::Rig rig;
    test::RecordingPoster poster;
};

TEST_F(WorkerLifecycle, StartWhileRunningIsIgnored)
{
    UpdateWorker worker(rig.devices, poster);
    // Keeps the run inside a device call, and so the worker running, for as long as the test
    // needs. It has to come before start, or the run could slip past.
    rig.devices.hold();
    start(worker, w1, test::good_firmware());
    ASSERT_TRUE(rig.devices.wait_entered());

    start(worker, w2, test::kBadFirmware);
    EXPECT_TRUE(worker.is_running());
    // The held run has nothing to report before its first device call, so an empty list shows that
    // the ignored start posted nothing either.
    EXPECT_THAT(poster.messages(), IsEmpty());

    rig.devices.release();
    ASSERT_TRUE(poster.wait_for_done(1));
    // The run kept the first firmware (the second would not parse), and the
    // second window heard nothing.
    EXPECT_EQ(messages_to(w1).back(), test::done_message(w1, UpdateResult::Ok));
    EXPECT_THAT(messages_to(w2), IsEmpty());
}

TEST_F(WorkerLifecycle, StartAfterFinishedRunJoinsItAndRunsTheNewFirmware)
{
    UpdateWorker worker(rig.devices, poster);
    start(worker, w1, test::good_firmware());
    ASSERT_TRUE(poster.wait_for_done(1));
    // DONE is posted: the first thread may still be on its way out.
    start(worker, w2, test::kBadFirmware);
    // The count covers both runs, as they share the poster.
    ASSERT_TRUE(poster.wait_for_done(2));

    EXPECT_EQ(messages_to(w1).back(), test::done_message(w1, UpdateResult::Ok));
    const std::vector<Message> second = messages_to(w2);
    // A parse failure ends the run before any progress report: one log line, then DONE.
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].message, WM_UPDATE_LOG);
    EXPECT_THAT(second[0].text, StartsWith("Firmware parse failed: "));
    EXPECT_EQ(second[1], test::done_message(w2, UpdateResult::ParseFailed));
}

TEST_F(WorkerLifecycle, DestructionWaitsForTheRunToEnd)
{
    // On the heap, so that the test can pick the moment of destruction.
    auto worker = std::make_unique<UpdateWorker>(rig.devices, poster);
    rig.devices.hold();
    start(*worker, w1, test::good_firmware());
    ASSERT_TRUE(rig.devices.wait_entered());

    // Released from another thread because reset() blocks this one until the run ends; a release
    // placed after it would not be reached.
    std::thread releaser([this] { rig.devices.release(); });
    worker.reset();
    releaser.join();

    // There is no wait here: once reset() has returned, DONE must already have been posted.
    const std::vector<Message> messages = poster.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), test::done_message(w1, UpdateResult::Ok));
}

// Holds each launched thread back until open() so that a test can act
// between start's return and the run's first step.
struct LaunchGate {
    // The state is static because launch is handed over as a plain function and has no object to
    // keep it in.
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline bool is_open = false;

    static void open()
    {
        std::lock_guard lock(mutex);
        is_open = true;
        changed.notify_all();
    }

    static std::thread launch(UpdateWorker::ThreadEntry entry, UpdateWorker* worker, HWND__* window)
    {
        // Captures by value, since launch returns before the thread uses its arguments.
        return std::thread([=] {
            {
                std::unique_lock lock(mutex);
                // The predicate covers spurious wake-ups and an open() that comes before the wait.
                // The time limit lets the thread go on by itself if a test ends without opening
                // the gate, so that the worker's destructor does not wait forever.
                changed.wait_for(lock, test::kThreadWait, [] { return is_open; });
            }
            entry(worker, window);
        });
    }
};

TEST_F(WorkerLifecycle, CallersBufferMayBeFreedRightAfterStart)
{
    // The flag is static and stays open after a run, so a repeated test must close it first.
    LaunchGate::is_open = false;
    UpdateWorker worker(rig.devices, poster, LaunchGate::launch);
    auto buffer = std::make_unique<std::string>(test::good_firmware());
    start(worker, w1, *buffer);
    // Overwritten before it is freed: a worker that had kept the pointer could read 'x' and fail
    // to parse, where it might otherwise find the old text still lying in freed memory.
    std::fill(buffer->begin(), buffer->end(), 'x');
    buffer.reset();
    LaunchGate::open();

    ASSERT_TRUE(poster.wait_for_done(1));
    EXPECT_EQ(poster.messages().back(), test::done_message(w1, UpdateResult::Ok));
}

std::atomic<bool> launches_fail{false};

std::thread launch_or_fail(UpdateWorker::ThreadEntry entry, UpdateWorker* worker, HWND__* window)
{
    if (launches_fail) {
        // What std::thread throws when the system has no thread to spare.
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(entry, worker, window);
}

TEST_F(WorkerLifecycle, ThreadThatCannotBeCreatedReachesTheCallerAndLeavesTheWorkerIdle)
{
    UpdateWorker worker(rig.devices, poster, launch_or_fail);
    launches_fail = true;
    // Caught by hand instead of with EXPECT_THROW, so that the error code can be checked too.
    try {
        start(worker, w1, test::good_firmware());
        ADD_FAILURE() << "start did not throw";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::resource_unavailable_try_again);
    }
    // A running flag left set by the failed start would make the worker ignore later ones.
    EXPECT_FALSE(worker.is_running());
    EXPECT_THAT(poster.messages(), IsEmpty());

    // Not stuck: the next start runs.
    launches_fail = false;
    start(worker, w1, test::good_firmware());
    ASSERT_TRUE(poster.wait_for_done(1));
    EXPECT_EQ(poster.messages().back(), test::done_message(w1, UpdateResult::Ok));
}

TEST_F(WorkerLifecycle, NullDataWithALengthIsRejected)
{
    UpdateWorker worker(rig.devices, poster);
    // The error reaches the caller from start itself, before any run begins.
    EXPECT_THROW(worker.start(w1, nullptr, 10), std::invalid_argument);
    EXPECT_FALSE(worker.is_running());

    // No text at all is text like any other; the workflow decides what it means.
    worker.start(w1, nullptr, 0);
    // Checks that the run ends, not with which result.
    EXPECT_TRUE(poster.wait_for_done(1));
}

}  // namespace
}  // namespace orv
