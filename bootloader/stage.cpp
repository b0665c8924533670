/*
 * Turns a stage into its fixed text through a switch; the strings are literals, so the pointer
 * stays valid and nobody frees it.
 */
#include "bootloader/stage.hpp"

namespace orv {

const char* stage_name(Stage stage)
{
    switch (stage) {
    case Stage::EnteringBootloader: return "entering-bootloader";
    case Stage::WaitingForBootloader: return "waiting-for-bootloader";
    case Stage::Querying: return "querying";
    case Stage::Erasing: return "erasing";
    case Stage::Writing: return "writing";
    case Stage::Verifying: return "verifying";
    case Stage::Reading: return "reading";
    case Stage::Resetting: return "resetting";
    case Stage::WaitingForRestart: return "waiting-for-restart";
    case Stage::Done: return "done";
    }
    // Reached only by a value outside the enumerators, such as an integer cast to Stage.
    return "unknown";
}

}  // namespace orv
