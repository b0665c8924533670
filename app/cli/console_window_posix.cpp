// A terminal never belongs to one program the way a Windows console does.
#include "app/cli/console_window.hpp"

namespace orv::cli {

ConsoleFacts console_facts() { return {}; }

}  // namespace orv::cli
