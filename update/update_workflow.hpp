// One whole update, from firmware text to result: run_update and its results.
#pragma once

#include "bootloader/flash.hpp"
#include "device/board_ids.hpp"
#include "device/device_access.hpp"
#include "firmware/intel_hex.hpp"
#include "update/board_session.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace orv {

enum class UpdateResult : std::int32_t {
    Ok = 0,
    NoDevice = 1,
    BootloaderEntryFailed = 2,
    BootloaderNotFound = 3,
    HidOpenFailed = 4,
    EraseFailed = 5,
    ProgramFailed = 6,
    VerifyFailed = 7,
    ParseFailed = 8,
};

// (fraction of the whole update, status text, user). The text lives only for the call.
using ProgressFn = void (*)(float fraction, const char* text, void* user);
// (one log line without terminator, user). The line lives only for the call.
using LogFn = void (*)(const char* line, void* user);

// kBootloaderVendorId and kBootloaderProductId: the board's HID bootloader.

// Runs one update on the calling thread and blocks until it ends. Either
// callback may be null. Parse and flash failures become results; any other
// exception passes through. The first form uses the platform's devices.
UpdateResult run_update(const char* text, std::size_t length, ProgressFn progress, LogFn log, void* user);
UpdateResult run_update(DeviceAccess& devices, const char* text, std::size_t length, ProgressFn progress,
                        LogFn log, void* user);

// As run_update, but never throws: anything unexpected is logged and gives HidOpenFailed.
UpdateResult run_update_guarded(const char* text, std::size_t length, ProgressFn progress, LogFn log,
                                void* user) noexcept;
UpdateResult run_update_guarded(DeviceAccess& devices, const char* text, std::size_t length,
                                ProgressFn progress, LogFn log, void* user) noexcept;

// Where a run reports: the window program's two callbacks with their `user`,
// and the stage observer beside them (each stage is told just before the
// progress report of the same step; on a failure the last stage told is the
// one that failed). Any of them may be empty.
struct RunReports {
    ProgressFn progress = nullptr;
    LogFn log = nullptr;
    void* user = nullptr;
    StageFn stage;
};

// The work a run does with the board's bootloader: flash, read or compare,
// reporting its progress and its stages.
using BootloaderWork =
    std::function<void(HidTransport& transport, const ProgressCallback& progress, const StageFn& stage)>;

// The stages every operation on a board's bootloader shares with the update,
// with the update's texts and results: unless the bootloader is present, the
// board's first serial port gets "BL"; the bootloader is waited for (51
// attempts 200 ms apart), the work runs on its transport with progress mapped
// to 0.05 + 0.9 f, the transport is closed and the board's serial port waited
// for (26 attempts 200 ms apart; see SessionOptions::reset_again for a
// bootloader that is still there then, which ends the run with Ok before the
// last reports, the caller to word it). A BootloaderError from the work is logged
// after `failure_prefix` and gives its stage's result; a FlashRefused is
// logged as it is and gives ParseFailed.
struct SessionTexts {
    const char* failure_prefix;  // "Flash failed: "
    const char* not_back;        // logged when the serial port does not come back
    const char* complete;        // the last status text
};

UpdateResult run_bootloader_session(BoardSession& session, const RunReports& reports,
                                    const SessionTexts& texts, const BootloaderWork& work);

// The session's first stage alone: unless the bootloader is present, "BL" on
// the board's first serial port, with the same texts and results; Ok once it
// is sent (or not needed). Nothing is waited for, for a front end that must
// ask for the bootloader before it can see it.
UpdateResult enter_bootloader(BoardSession& session, const RunReports& reports);

// An update through a session, with a check of the board's memory regions
// between the query and the erase (see MemoryCheck). A FlashRefused from it
// is logged with its text alone and gives ParseFailed: the firmware does not
// fit the board.
UpdateResult run_update(BoardSession& session, const char* text, std::size_t length,
                        const RunReports& reports, const MemoryCheck& check = {});

// As above, for firmware already parsed: the run starts at the board.
UpdateResult run_update(BoardSession& session, const FirmwareImage& image, const RunReports& reports,
                        const MemoryCheck& check = {});

// The session forms, guarded as run_update_guarded is.
UpdateResult run_bootloader_session_guarded(BoardSession& session, const RunReports& reports,
                                            const SessionTexts& texts, const BootloaderWork& work) noexcept;
UpdateResult run_update_guarded(BoardSession& session, const char* text, std::size_t length,
                                const RunReports& reports, const MemoryCheck& check = {}) noexcept;
UpdateResult run_update_guarded(BoardSession& session, const FirmwareImage& image, const RunReports& reports,
                                const MemoryCheck& check = {}) noexcept;

// The fixed text of a result; "Unknown error" outside 0 to 8. Never null, never freed.
const char* result_text(UpdateResult result);

}  // namespace orv
