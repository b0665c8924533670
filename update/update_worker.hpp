// orv::UpdateWorker: runs one update at a time on a thread of its own and
// reports it to a window as WM_UPDATE_* messages (update/window_messages.hpp).
#pragma once

#include "device/device_access.hpp"
#include "update/message_poster.hpp"

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace orv {

// The LogFn and the ProgressFn that the worker hands the workflow; `user` is
// the window handle. A null or empty line posts nothing. A report posts
// WM_UPDATE_PROGRESS, then WM_UPDATE_STATUS when the text is not empty. Each
// string is copied to the heap; if its post fails (or the copy cannot be
// made) it is freed here and the report is dropped. They post through the
// poster installed on the calling thread (the worker installs its own on a
// run's thread), else through fallback_poster().
void post_log_line(const char* line, void* user) noexcept;
void post_progress(float fraction, const char* text, void* user) noexcept;

// Installs `poster` for the posts of the calling thread while it lives; the
// previous one comes back after. Thread-confined, so runs never share one.
class ScopedPoster {
public:
    explicit ScopedPoster(MessagePoster& poster) noexcept;
    ~ScopedPoster();
    ScopedPoster(const ScopedPoster&) = delete;
    ScopedPoster& operator=(const ScopedPoster&) = delete;

private:
    MessagePoster* previous_;
};

// One per main window, used from the window's thread only (never from a run's
// own thread). Not copied, not moved.
class UpdateWorker {
public:
    using ThreadEntry = void (*)(UpdateWorker* worker, HWND__* window);
    // Creates the thread of a run; throws (std::system_error) when it cannot.
    using ThreadLauncher = std::thread (*)(ThreadEntry entry, UpdateWorker* worker, HWND__* window);
    static std::thread launch_std_thread(ThreadEntry entry, UpdateWorker* worker, HWND__* window);

    // The platform's devices, posting with PostMessageA. Windows only.
    UpdateWorker() : UpdateWorker(platform_devices(), platform_poster()) {}
    // Other devices (e.g. a simulated board), posting with PostMessageA. Windows only.
    explicit UpdateWorker(DeviceAccess& devices) : UpdateWorker(devices, platform_poster()) {}
    // Both seams, which must outlive the worker. `launch` lets tests make
    // thread creation fail.
    UpdateWorker(DeviceAccess& devices, MessagePoster& poster, ThreadLauncher launch = launch_std_thread);

    // Waits for a run in progress to end; a run cannot be cancelled.
    ~UpdateWorker();

    UpdateWorker(const UpdateWorker&) = delete;
    UpdateWorker& operator=(const UpdateWorker&) = delete;

    // Starts an update of the Intel HEX text at data/length, reporting to
    // `window`; ignored while a run is active. The bytes are copied, so the
    // caller may free them on return. Throws std::invalid_argument for null
    // data with a non-zero length, and the standard thread error when the
    // previous thread cannot be joined or a new one cannot be created; no run
    // is active then and no WM_UPDATE_DONE will follow.
    void start(HWND__* window, const char* data, std::size_t length);

    // True from start until the run's workflow has returned, i.e. just before
    // its WM_UPDATE_DONE is posted.
    bool is_running() const { return running.load(); }

private:
    static void thread_main(UpdateWorker* worker, HWND__* window);

    std::thread worker_thread;
    std::atomic<bool> running{false};
    std::vector<char> firmware;

    DeviceAccess& devices;
    MessagePoster& poster;
    ThreadLauncher launch;
};

}  // namespace orv
