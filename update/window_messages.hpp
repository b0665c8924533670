// The four messages from the update worker to the main window, and the
// packing of their parameters. Free of windows.h, so that the worker's
// portable code and the window share one definition.
#pragma once

#include "update/update_workflow.hpp"

#include <bit>
#include <cstdint>
#include <memory>
#include <string>

namespace orv {

// windows.h's WM_APP is 0x8000; these are WM_APP + 1 to WM_APP + 4.
// LOG and STATUS: wParam 0, lParam a heap std::string (never empty) that the
// receiver deletes. PROGRESS: wParam 0, lParam the fraction's float bits in the
// low 32 bits, upper bits zero. DONE: wParam the UpdateResult widened with its
// sign, lParam 0; always the last message of a run.
inline constexpr unsigned int WM_UPDATE_LOG = 0x8001;
inline constexpr unsigned int WM_UPDATE_PROGRESS = 0x8002;
inline constexpr unsigned int WM_UPDATE_STATUS = 0x8003;
inline constexpr unsigned int WM_UPDATE_DONE = 0x8004;

// Through uint32_t, so that a fraction with its sign bit set (e.g. -0.0f)
// does not spill into the upper 32 bits.
constexpr std::intptr_t lparam_from_fraction(float fraction) noexcept
{
    return static_cast<std::intptr_t>(std::bit_cast<std::uint32_t>(fraction));
}

constexpr float fraction_from_lparam(std::intptr_t lparam) noexcept
{
    return std::bit_cast<float>(static_cast<std::uint32_t>(static_cast<std::uintptr_t>(lparam)));
}

constexpr std::uintptr_t wparam_from_result(UpdateResult result) noexcept
{
    return static_cast<std::uintptr_t>(static_cast<std::intptr_t>(static_cast<std::int32_t>(result)));
}

constexpr UpdateResult result_from_wparam(std::uintptr_t wparam) noexcept
{
    return static_cast<UpdateResult>(static_cast<std::int32_t>(static_cast<std::intptr_t>(wparam)));
}

// The lParam of a LOG or STATUS message. The string stays the sender's until
// the post has succeeded.
inline std::intptr_t lparam_from_string(const std::string* text) noexcept
{
    return reinterpret_cast<std::intptr_t>(text);
}

// The receiver's side: takes over the string of a LOG or STATUS message (null
// for a null lParam). Call it exactly once per message.
inline std::unique_ptr<std::string> take_message_string(std::intptr_t lparam) noexcept
{
    return std::unique_ptr<std::string>(reinterpret_cast<std::string*>(lparam));
}

}  // namespace orv
