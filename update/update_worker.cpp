#include "update/update_worker.hpp"

#include "update/update_workflow.hpp"
#include "update/window_messages.hpp"

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace orv {
namespace {

thread_local MessagePoster* installed_poster = nullptr;

MessagePoster* poster_of_this_thread() noexcept
{
    return installed_poster != nullptr ? installed_poster : fallback_poster();
}

// The copy becomes the window's once it has been queued; until then it is ours.
void post_text(HWND__* window, unsigned int message, const char* text) noexcept
{
    MessagePoster* const poster = poster_of_this_thread();
    if (poster == nullptr || text == nullptr || *text == '\0') {
        return;
    }
    std::unique_ptr<std::string> copy;
    try {
        copy = std::make_unique<std::string>(text);
    } catch (const std::bad_alloc&) {
        return;  // out of memory: one report fewer rather than an aborted run
    }
    if (poster->post(window, message, 0, lparam_from_string(copy.get()))) {
        static_cast<void>(copy.release());
    }
}

}  // namespace

ScopedPoster::ScopedPoster(MessagePoster& poster) noexcept
    : previous_(std::exchange(installed_poster, &poster))
{
}

ScopedPoster::~ScopedPoster() { installed_poster = previous_; }

void post_log_line(const char* line, void* user) noexcept
{
    post_text(static_cast<HWND__*>(user), WM_UPDATE_LOG, line);
}

void post_progress(float fraction, const char* text, void* user) noexcept
{
    auto* const window = static_cast<HWND__*>(user);
    // Nothing to free, so a failed post needs no handling.
    if (MessagePoster* const poster = poster_of_this_thread()) {
        poster->post(window, WM_UPDATE_PROGRESS, 0, lparam_from_fraction(fraction));
    }
    post_text(window, WM_UPDATE_STATUS, text);
}

std::thread UpdateWorker::launch_std_thread(ThreadEntry entry, UpdateWorker* worker, HWND__* window)
{
    return std::thread(entry, worker, window);
}

UpdateWorker::UpdateWorker(DeviceAccess& devices, MessagePoster& poster, ThreadLauncher launch)
    : devices(devices), poster(poster), launch(launch != nullptr ? launch : launch_std_thread)
{
}

UpdateWorker::~UpdateWorker()
{
    if (worker_thread.joinable()) {
        worker_thread.join();
    }
}

void UpdateWorker::start(HWND__* window, const char* data, std::size_t length)
{
    if (running.load()) {
        return;
    }
    if (data == nullptr && length != 0) {
        throw std::invalid_argument("no firmware data");
    }
    // A finished run's thread has at most its WM_UPDATE_DONE left to post.
    if (worker_thread.joinable()) {
        worker_thread.join();
    }
    firmware.assign(data, data + length);
    running.exchange(true);
    try {
        worker_thread = launch(&UpdateWorker::thread_main, this, window);
    } catch (...) {
        // No run will clear the flag or post WM_UPDATE_DONE, so the caller
        // must learn of it; the window would otherwise stay busy for good.
        running.exchange(false);
        throw;
    }
}

void UpdateWorker::thread_main(UpdateWorker* worker, HWND__* window)
{
    const UpdateResult result = [&] {
        const ScopedPoster scoped(worker->poster);
        return run_update_guarded(worker->devices, worker->firmware.data(), worker->firmware.size(),
                                  post_progress, post_log_line, window);
    }();
    // Cleared before DONE is posted: the window may start the next run as soon
    // as it sees DONE, and start joins this thread first.
    worker->running.exchange(false);
    worker->poster.post(window, WM_UPDATE_DONE, wparam_from_result(result), 0);
}

}  // namespace orv
