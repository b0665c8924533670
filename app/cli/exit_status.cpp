/*
 * Holds one table that ties each exit status to its name and description, and serves it in three
 * ways. exit_statuses gives the whole table, find_exit_status looks up a single number, and
 * exit_status_help renders the rows as text. All three read kStatuses, so a new status needs only
 * its enumerator and a row here.
 */
#include "app/cli/exit_status.hpp"

#include <array>
#include <string>

namespace orv::cli {
namespace {

// The array's size must follow the number of rows. One row too many does not compile, but a size
// too large leaves a last entry with null texts, which the help would then append. The rows stand
// in numeric order because the help prints them as they come.
constexpr std::array<ExitStatusInfo, 22> kStatuses = {{
    {ExitStatus::Ok, "Ok", "the board was updated"},
    {ExitStatus::NoDevice, "NoDevice", "no board found, or its serial port did not open"},
    {ExitStatus::BootloaderEntryFailed, "BootloaderEntryFailed", "the bootloader command could not be sent"},
    {ExitStatus::BootloaderNotFound, "BootloaderNotFound", "the bootloader did not appear"},
    {ExitStatus::HidOpenFailed, "HidOpenFailed", "the bootloader did not answer"},
    {ExitStatus::EraseFailed, "EraseFailed", "erasing failed"},
    {ExitStatus::ProgramFailed, "ProgramFailed", "programming failed"},
    {ExitStatus::VerifyFailed, "VerifyFailed", "reading back or verifying failed"},
    {ExitStatus::FirmwareUnusable, "FirmwareUnusable",
     "the firmware is malformed, empty, or has nothing for the board's program memory"},
    {ExitStatus::NotRestarted, "NotRestarted",
     "the board was updated, read or compared, but stays in its bootloader after two resets"},
    {ExitStatus::HashMismatch, "HashMismatch", "the firmware's SHA-256 is not the one --expect-sha256 gives"},
    {ExitStatus::Untrusted, "Untrusted",
     "a trusted key is configured, and the firmware is unsigned, its signature is bad, or its key is not "
     "trusted"},
    {ExitStatus::Usage, "Usage", "bad usage"},
    {ExitStatus::FileUnreadable, "FileUnreadable", "the firmware file cannot be read"},
    {ExitStatus::Internal, "Internal", "an unexpected internal error"},
    {ExitStatus::OutOfMemory, "OutOfMemory", "out of memory"},
    {ExitStatus::CannotWrite, "CannotWrite", "the file of --read, or the --report, cannot be written"},
    {ExitStatus::OutputFailed, "OutputFailed", "standard output could not be written"},
    {ExitStatus::Busy, "Busy", "the board is busy: another run or program has it"},
    {ExitStatus::PermissionDenied, "PermissionDenied", "a board is attached but this user may not open it"},
    {ExitStatus::CheckFailed, "CheckFailed", "--doctor: a check failed (its line names the fix)"},
    {ExitStatus::Interrupted, "Interrupted", "interrupted (Ctrl-C, or SIGTERM or SIGHUP)"},
}};

}  // namespace

std::span<const ExitStatusInfo> exit_statuses() { return kStatuses; }

// Takes a plain int, so a number that is no ExitStatus can be asked about. The pointer is into the
// static table and stays valid.
const ExitStatusInfo* find_exit_status(int value)
{
    for (const ExitStatusInfo& info : kStatuses) {
        if (static_cast<int>(info.status) == value) {
            return &info;
        }
    }
    return nullptr;
}

const char* exit_status_help()
{
    // Built on the first call and kept for the rest of the run, which is what keeps the returned
    // pointer valid.
    static const std::string text = [] {
        std::string out = "Exit status:\n";
        for (const ExitStatusInfo& info : kStatuses) {
            const std::string code = std::to_string(static_cast<int>(info.status));
            // Codes are right-aligned in four columns after the indent: 9 gets three spaces, 130
            // gets one. A code may have at most four digits, since the subtraction is unsigned.
            out += "  " + std::string(4 - code.size(), ' ') + code + "  " + info.description + "\n";
        }
        return out;
    }();
    return text.c_str();
}

}  // namespace orv::cli
