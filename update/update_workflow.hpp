// One whole update, from firmware text to result: run_update and its results.
#pragma once

#include "bootloader/flash.hpp"
#include "device/device_access.hpp"

#include <cstddef>
#include <cstdint>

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

// USB ids of the board's HID bootloader.
inline constexpr std::uint16_t kBootloaderVendorId = 0x04D8;
inline constexpr std::uint16_t kBootloaderProductId = 0x003C;

// Runs one update on the calling thread and blocks until it ends. Either
// callback may be null. Parse and flash failures become results; any other
// exception passes through. The first form uses the platform's devices.
UpdateResult run_update(const char* text, std::size_t length, ProgressFn progress, LogFn log, void* user);
UpdateResult run_update(DeviceAccess& devices, const char* text, std::size_t length, ProgressFn progress,
                        LogFn log, void* user);

// As run_update, with a check of the board's memory regions between the query
// and the erase (see MemoryCheck). A FlashRefused from it is logged with its
// text alone and gives ParseFailed: the firmware does not fit the board.
UpdateResult run_update(DeviceAccess& devices, const char* text, std::size_t length, ProgressFn progress,
                        LogFn log, void* user, const MemoryCheck& check);

// As run_update, but never throws: anything unexpected is logged and gives HidOpenFailed.
UpdateResult run_update_guarded(const char* text, std::size_t length, ProgressFn progress, LogFn log,
                                void* user) noexcept;
UpdateResult run_update_guarded(DeviceAccess& devices, const char* text, std::size_t length,
                                ProgressFn progress, LogFn log, void* user) noexcept;
UpdateResult run_update_guarded(DeviceAccess& devices, const char* text, std::size_t length,
                                ProgressFn progress, LogFn log, void* user, const MemoryCheck& check) noexcept;

// The fixed text of a result; "Unknown error" outside 0 to 8. Never null, never freed.
const char* result_text(UpdateResult result);

}  // namespace orv
