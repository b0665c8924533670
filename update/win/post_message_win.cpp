// orv::platform_poster on Windows: PostMessageA.
#include "update/message_poster.hpp"

#include <windows.h>

#include <type_traits>

namespace orv {
namespace {

static_assert(std::is_same_v<HWND, HWND__*>, "portable code names windows as HWND__* (STRICT)");

class PostMessagePoster final : public MessagePoster {
public:
    bool post(HWND window, unsigned int message, std::uintptr_t wparam,
              std::intptr_t lparam) noexcept override
    {
        // A null window would post to this thread's own queue, where nobody
        // would ever free a string.
        if (window == nullptr) {
            return false;
        }
        return PostMessageA(window, message, static_cast<WPARAM>(wparam), static_cast<LPARAM>(lparam))
               != FALSE;
    }
};

}  // namespace

MessagePoster& platform_poster()
{
    static PostMessagePoster poster;
    return poster;
}

MessagePoster* fallback_poster() noexcept { return &platform_poster(); }

}  // namespace orv
