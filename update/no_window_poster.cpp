// Platforms without window messages: nothing posts unless a poster is installed.
#include "update/message_poster.hpp"

namespace orv {

MessagePoster* fallback_poster() noexcept { return nullptr; }

}  // namespace orv
