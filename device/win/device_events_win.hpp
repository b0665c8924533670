// Device events on Windows: arrival and removal notifications of the COM
// port and HID interface classes, received by a message-only window on a
// thread of its own.
#pragma once

#include "device/device_events.hpp"

#include <windows.h>

#include <chrono>
#include <memory>
#include <thread>

namespace orv {

// RegisterDeviceNotification rather than CM_Register_Notification: mingw-w64
// 10 does not declare the latter and Wine 8's cfgmgr32 does not export it.
// Rather than a poll of CM_Get_Device_Interface_List: a stub in Wine 8, and
// notifications cost nothing while nothing happens.
class DeviceEventsWin final : public DeviceEvents {
public:
    // Null when the thread, its window or either registration cannot be had.
    static std::unique_ptr<DeviceEventsWin> open();
    // Stops the window's thread and waits for it.
    ~DeviceEventsWin() override;

    // True once a COM port or HID interface has arrived or been removed.
    bool wait_for_change(std::chrono::milliseconds timeout) override;

    // The window the notifications go to (for tests, which send it
    // WM_DEVICECHANGE themselves).
    HWND window() const noexcept;

private:
    struct Shared;

    DeviceEventsWin();
    static void run(std::shared_ptr<Shared> shared) noexcept;
    static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

    // Shared with the thread, which keeps it alive should it outlast us.
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace orv
