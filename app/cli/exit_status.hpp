// orv-update's exit statuses: the update's own results, then the usual
// sysexits-style codes for what goes wrong around it.
#pragma once

#include "update/update_workflow.hpp"

#include <span>

namespace orv::cli {

// 0 to 8 are the update's own results, whatever their names there; 9 is a
// success of the update's that the board's restart did not follow; 10 and 11
// refuse a firmware file that is not the one meant.
enum class ExitStatus : int {
    Ok = static_cast<int>(UpdateResult::Ok),
    NoDevice = static_cast<int>(UpdateResult::NoDevice),
    BootloaderEntryFailed = static_cast<int>(UpdateResult::BootloaderEntryFailed),
    BootloaderNotFound = static_cast<int>(UpdateResult::BootloaderNotFound),
    HidOpenFailed = static_cast<int>(UpdateResult::HidOpenFailed),
    EraseFailed = static_cast<int>(UpdateResult::EraseFailed),
    ProgramFailed = static_cast<int>(UpdateResult::ProgramFailed),
    VerifyFailed = static_cast<int>(UpdateResult::VerifyFailed),
    FirmwareUnusable = static_cast<int>(UpdateResult::ParseFailed),
    NotRestarted = 9,
    HashMismatch = 10,
    Untrusted = 11,
    Usage = 64,
    FileUnreadable = 66,
    Internal = 70,
    OutOfMemory = 71,
    CannotWrite = 73,
    OutputFailed = 74,
    Busy = 75,
    PermissionDenied = 77,
    CheckFailed = 78,
    Interrupted = 130,
};

struct ExitStatusInfo {
    ExitStatus status;
    const char* name;         // for machines, e.g. "VerifyFailed"
    const char* description;  // for people, one line
};

// Every status, in numeric order: the table of --help, the README and the man page.
std::span<const ExitStatusInfo> exit_statuses();

// Null for a value that is not in the table.
const ExitStatusInfo* find_exit_status(int value);

// The table as the help text shows it: one "  N  description" line each.
const char* exit_status_help();

}  // namespace orv::cli
