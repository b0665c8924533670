#include "device/win/device_events_win.hpp"

#include <dbt.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cwchar>
#include <mutex>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

namespace orv {
namespace {

// GUID_DEVINTERFACE_COMPORT and GUID_DEVINTERFACE_HID.
constexpr GUID kComPortInterface = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
constexpr GUID kHidInterface = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// The thread says how its setup went within this; past it open() gives up.
constexpr std::chrono::seconds kStartTimeout{5};

struct HandleCloser {
    void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};
struct WindowDestroyer {
    void operator()(HWND window) const noexcept { DestroyWindow(window); }
};
struct NotificationUnregisterer {
    void operator()(HDEVNOTIFY notification) const noexcept { UnregisterDeviceNotification(notification); }
};
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;
using UniqueWindow = std::unique_ptr<std::remove_pointer_t<HWND>, WindowDestroyer>;
using UniqueNotification = std::unique_ptr<std::remove_pointer_t<HDEVNOTIFY>, NotificationUnregisterer>;

// Sole owner of one registered window class.
class WindowClass {
public:
    // `name` must outlive the class.
    WindowClass(const wchar_t* name, HINSTANCE instance, WNDPROC procedure) : name_(name), instance_(instance)
    {
        WNDCLASSEXW description{};
        description.cbSize = sizeof description;
        description.lpfnWndProc = procedure;
        description.hInstance = instance;
        description.lpszClassName = name;
        atom_ = RegisterClassExW(&description);
    }
    ~WindowClass()
    {
        if (atom_ != 0) {
            UnregisterClassW(name_, instance_);
        }
    }
    WindowClass(const WindowClass&) = delete;
    WindowClass& operator=(const WindowClass&) = delete;

    bool registered() const noexcept { return atom_ != 0; }

private:
    const wchar_t* name_;
    HINSTANCE instance_;
    ATOM atom_ = 0;
};

UniqueNotification register_for(HWND window, const GUID& interface_class)
{
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = interface_class;
    return UniqueNotification(RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE));
}

}  // namespace

struct DeviceEventsWin::Shared {
    UniqueHandle stop;  // manual-reset; set once, by the owner

    std::mutex mutex;
    std::condition_variable condition;
    bool changed = false;
    bool started = false;
    HWND window = nullptr;  // null when the setup failed
};

DeviceEventsWin::DeviceEventsWin() : shared_(std::make_shared<Shared>()) {}

std::unique_ptr<DeviceEventsWin> DeviceEventsWin::open()
{
    std::unique_ptr<DeviceEventsWin> events(new DeviceEventsWin());
    Shared& shared = *events->shared_;
    shared.stop.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!shared.stop) {
        return nullptr;
    }
    try {
        events->thread_ = std::thread(&DeviceEventsWin::run, events->shared_);
    } catch (const std::system_error&) {
        return nullptr;
    }
    std::unique_lock lock(shared.mutex);
    const bool started = shared.condition.wait_for(lock, kStartTimeout, [&] { return shared.started; });
    if (started && shared.window != nullptr) {
        return events;
    }
    lock.unlock();
    // A setup that failed, or hangs: the thread sees the stop and ends by
    // itself, with the shared state it holds a reference to.
    SetEvent(shared.stop.get());
    if (started) {
        events->thread_.join();
    } else {
        events->thread_.detach();
    }
    return nullptr;
}

DeviceEventsWin::~DeviceEventsWin()
{
    if (thread_.joinable()) {
        SetEvent(shared_->stop.get());
        thread_.join();
    }
}

HWND DeviceEventsWin::window() const noexcept { return shared_->window; }

bool DeviceEventsWin::wait_for_change(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(shared_->mutex);
    const bool changed = shared_->condition.wait_for(
        lock, std::max(timeout, std::chrono::milliseconds::zero()), [this] { return shared_->changed; });
    shared_->changed = false;
    return changed;
}

LRESULT CALLBACK DeviceEventsWin::window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    } else if (message == WM_DEVICECHANGE
               && (wparam == DBT_DEVICEARRIVAL || wparam == DBT_DEVICEREMOVECOMPLETE)) {
        auto* shared = reinterpret_cast<Shared*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (shared != nullptr) {
            // No exception may leave a window procedure; a lock that fails
            // only loses this wake-up.
            try {
                const std::lock_guard lock(shared->mutex);
                shared->changed = true;
            } catch (const std::system_error&) {
                return TRUE;
            }
            shared->condition.notify_all();
        }
        return TRUE;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

void DeviceEventsWin::run(std::shared_ptr<Shared> shared) noexcept
{
    static std::atomic<unsigned> instances{0};
    wchar_t class_name[40];
    std::swprintf(class_name, sizeof class_name / sizeof class_name[0], L"OrvDeviceEvents%u", ++instances);
    const HINSTANCE instance = GetModuleHandleW(nullptr);

    // Released in reverse order on this thread, which a window must be
    // destroyed on: the registrations, the window, its class.
    const WindowClass window_class(class_name, instance, &DeviceEventsWin::window_procedure);
    UniqueWindow window;
    if (window_class.registered()) {
        window.reset(CreateWindowExW(0, class_name, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance,
                                     shared.get()));
    }
    UniqueNotification ports;
    UniqueNotification hid;
    if (window) {
        ports = register_for(window.get(), kComPortInterface);
        hid = register_for(window.get(), kHidInterface);
    }
    const bool ready = ports && hid;
    {
        const std::lock_guard lock(shared->mutex);
        shared->started = true;
        shared->window = ready ? window.get() : nullptr;
    }
    shared->condition.notify_all();
    if (!ready) {
        return;
    }

    // Sleeps until a message comes or the owner sets the stop event, which
    // its destructor does: the thread lives exactly as long as its owner.
    HANDLE stop = shared->stop.get();
    for (;;) {
        const DWORD woke = MsgWaitForMultipleObjectsEx(1, &stop, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (woke != WAIT_OBJECT_0 + 1) {
            return;  // stopped, or the wait failed: waits then only time out
        }
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageW(&message);
        }
    }
}

std::unique_ptr<DeviceEvents> platform_device_events() { return DeviceEventsWin::open(); }

}  // namespace orv
