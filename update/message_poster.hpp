// orv::MessagePoster: how the update worker queues messages for a window.
#pragma once

#include <cstdint>

// windows.h declares HWND as HWND__* (under STRICT, the default of MSVC and
// mingw-w64), so portable code can name window handles without including it.
struct HWND__;

namespace orv {

class MessagePoster {
public:
    virtual ~MessagePoster() = default;

    // Queues `message` for `window` and returns without waiting for it to be
    // handled; callable from any thread. True when it was queued. On false
    // nothing was queued, and whatever lparam points to is still the caller's.
    virtual bool post(HWND__* window, unsigned int message, std::uintptr_t wparam,
                      std::intptr_t lparam) noexcept = 0;

protected:
    MessagePoster() = default;
    MessagePoster(const MessagePoster&) = delete;
    MessagePoster& operator=(const MessagePoster&) = delete;
};

// PostMessageA. Defined by the Windows build only; lives for the whole process.
MessagePoster& platform_poster();

// What posts on a thread that installed no poster of its own: PostMessageA on
// Windows, none (null) on platforms without window messages.
MessagePoster* fallback_poster() noexcept;

}  // namespace orv
