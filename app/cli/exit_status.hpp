// orv-update's exit statuses: the update's own results, then the usual
// sysexits-style codes for what goes wrong around it.
#pragma once

#include <span>

namespace orv::cli {

enum class ExitStatus : int {
    Ok = 0,
    NoDevice = 1,
    BootloaderEntryFailed = 2,
    BootloaderNotFound = 3,
    HidOpenFailed = 4,
    EraseFailed = 5,
    ProgramFailed = 6,
    VerifyFailed = 7,
    FirmwareUnusable = 8,
    Usage = 64,
    FileUnreadable = 66,
    Internal = 70,
    OutOfMemory = 71,
    CannotWrite = 73,
    OutputFailed = 74,
    PermissionDenied = 77,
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
