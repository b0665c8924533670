// The Windows backend of the device seam: board COM ports through SetupAPI
// and the HID bootloader through HID.DLL, each with the location of the USB
// device it belongs to, read from the configuration manager; device
// notifications for events.
#include "device/board_ids.hpp"
#include "device/board_ports.hpp"
#include "device/device_access.hpp"
#include "device/hid_devices.hpp"
#include "device/win/board_ports_win.hpp"
#include "device/win/device_events_win.hpp"
#include "device/win/hid_transport_win.hpp"
#include "device/win/serial_win.hpp"

#include <cfgmgr32.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string_view>
#include <type_traits>

namespace orv {
namespace {

// GUID_DEVINTERFACE_COMPORT
constexpr GUID comport_interface_class = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

// A device chain is a handful of levels deep; the limit only guards against loops.
constexpr int max_levels_up = 8;

struct DeviceInfoSetDeleter {
    void operator()(void* set) const noexcept { SetupDiDestroyDeviceInfoList(static_cast<HDEVINFO>(set)); }
};
using DeviceInfoSet = std::unique_ptr<std::remove_pointer_t<HDEVINFO>, DeviceInfoSetDeleter>;

struct UsbIdentity {
    std::string location;
    std::string serial_number;
};

std::string registry_text(DEVINST instance, ULONG property)
{
    char buffer[512] = {};
    ULONG size = sizeof buffer - 1;
    if (CM_Get_DevNode_Registry_PropertyA(instance, property, nullptr, buffer, &size, 0) != CR_SUCCESS)
        return {};
    return std::string(text_before_nul({buffer, sizeof buffer - 1}));
}

// The USB device a port or a HID interface belongs to is the nearest device
// above it whose id is "USB\VID_..." without "&MI_" (which names one
// interface of a composite device). Its location path (e.g.
// "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)") names the port it is
// plugged into, and it stays the same in both of the board's modes. The last
// part of its instance id is the serial number when the device has one;
// Windows makes one up with '&' in it otherwise.
UsbIdentity usb_identity(DEVINST instance)
{
    DEVINST current = instance;
    for (int level = 0; level < max_levels_up; ++level) {
        char id[MAX_DEVICE_ID_LEN + 1] = {};
        if (CM_Get_Device_IDA(current, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) break;
        const std::string_view text = text_before_nul({id, MAX_DEVICE_ID_LEN});
        if (text.size() > 8 && contains_ignore_case(text.substr(0, 8), "USB\\VID_")
            && !contains_ignore_case(text, "&MI_")) {
            UsbIdentity identity;
            identity.location = registry_text(current, CM_DRP_LOCATION_PATHS);
            if (identity.location.empty())
                identity.location = registry_text(current, CM_DRP_LOCATION_INFORMATION);
            const std::string_view last = text.substr(text.find_last_of('\\') + 1);
            if (last.find('&') == std::string_view::npos) identity.serial_number = std::string(last);
            return identity;
        }
        DEVINST parent = 0;
        if (CM_Get_Parent(&parent, current, 0) != CR_SUCCESS) break;
        current = parent;
    }
    return {};
}

std::vector<AttachedBoard> list_ports()
{
    const HDEVINFO raw_set = SetupDiGetClassDevsA(&comport_interface_class, nullptr, nullptr,
                                                  DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (raw_set == INVALID_HANDLE_VALUE) return {};
    DeviceInfoSet set(raw_set);
    std::vector<PortCandidate> candidates;
    std::map<std::string, DEVINST> instances;
    for (DWORD index = 0;; ++index) {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof(device);
        if (!SetupDiEnumDeviceInfo(set.get(), index, &device)) break;
        std::string port_name = read_port_name(set.get(), device);
        if (port_name.empty()) continue;
        instances[port_name] = device.DevInst;
        candidates.push_back(make_port_candidate(std::move(port_name),
                                                 get_device_property(set.get(), device, SPDRP_FRIENDLYNAME),
                                                 get_device_property(set.get(), device, SPDRP_HARDWAREID)));
    }
    std::vector<AttachedBoard> boards;
    for (BoardPort& port : order_board_ports(candidates)) {
        UsbIdentity identity = usb_identity(instances[port.port_name]);
        boards.push_back({AttachedMode::Application,
                          port.port_name,
                          port.port_name,
                          std::move(identity.location),
                          std::move(identity.serial_number),
                          {}});
    }
    return boards;
}

// The claim on a board: a named mutex per location, in the global namespace
// so that runs in other sessions see it too (the local one where that is
// not permitted). The system releases it however the process ends (waiters
// then see it abandoned, which is theirs as well). A mutex belongs to the
// thread that took it: destroyed on that thread, as a session is.
class MutexHold final : public BoardHold {
public:
    explicit MutexHold(HANDLE mutex) noexcept : mutex_(mutex) {}
    ~MutexHold() override
    {
        ReleaseMutex(mutex_);
        CloseHandle(mutex_);
    }

private:
    HANDLE mutex_;
};

HoldOutcome hold_board_mutex(const std::string& location)
{
    std::string name = "orv-update-board-";
    for (const char c : location)
        name += c == '\\' ? '_' : c;
    HANDLE mutex = CreateMutexA(nullptr, FALSE, ("Global\\" + name).c_str());
    if (mutex == nullptr) mutex = CreateMutexA(nullptr, FALSE, ("Local\\" + name).c_str());
    if (mutex == nullptr) return {};
    const DWORD waited = WaitForSingleObject(mutex, 0);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED)
        return {std::make_unique<MutexHold>(mutex), false, {}};
    CloseHandle(mutex);
    if (waited == WAIT_TIMEOUT) return {nullptr, true, {}};
    return {};
}

// The window program's free functions underneath, the listing beside them.
class DevicesWin final : public DeviceAccess {
public:
    std::vector<AttachedBoard> list_boards() override
    {
        // A COM port that will not open is usually held by another program,
        // not forbidden to this user: nothing here tells the two apart before
        // opening, so no node carries a verdict.
        std::vector<AttachedBoard> boards = list_ports();
        for (HidDeviceEntry& device : find_hid_devices(kBootloaderVendorId, kBootloaderProductId)) {
            UsbIdentity identity = usb_identity(device.instance);
            boards.push_back({AttachedMode::Bootloader,
                              std::move(device.path),
                              {},
                              std::move(identity.location),
                              std::move(identity.serial_number),
                              {}});
        }
        std::stable_sort(boards.begin(), boards.end(), [](const AttachedBoard& a, const AttachedBoard& b) {
            return a.location < b.location;
        });
        return boards;
    }

    std::unique_ptr<HidTransport> open_bootloader(const std::string& node) override
    {
        return open_bootloader_node(node).device;
    }

    std::unique_ptr<plot_engine::SerialPort::Impl> open_serial_port(const std::string& port_name) override
    {
        return open_serial_node(port_name).device;
    }

    // For this process alone: two programs on one bootloader take each
    // other's answers. The window program's own search opens it shared.
    Opened<HidTransport> open_bootloader_node(const std::string& node) override
    {
        return open_hid_path_exclusive(node.c_str(), kBootloaderVendorId, kBootloaderProductId);
    }

    Opened<plot_engine::SerialPort::Impl> open_serial_node(const std::string& port_name) override
    {
        OpenFailure failure = OpenFailure::Unavailable;
        auto port = plot_engine::open_win_port(port_name, failure);
        return {std::move(port), failure};
    }

    HoldOutcome hold_board(const std::string& location) override { return hold_board_mutex(location); }

    // The members hide the free functions of the same names, hence ::orv::.
    bool hid_device_present(std::uint16_t vendor_id, std::uint16_t product_id) override
    {
        return ::orv::hid_device_present(vendor_id, product_id);
    }

    std::unique_ptr<HidTransport> open_hid_transport(std::uint16_t vendor_id,
                                                     std::uint16_t product_id) override
    {
        return ::orv::open_hid_transport(vendor_id, product_id);
    }

    std::vector<BoardPort> find_board_ports() override { return ::orv::find_board_ports(); }

    std::unique_ptr<DeviceEvents> watch_events() override
    {
        if (auto events = platform_device_events()) return events;
        return std::make_unique<PolledEvents>();
    }

    void pause(std::chrono::milliseconds duration) override { sleep_at_least(duration); }

    std::chrono::nanoseconds now() override { return steady_now(); }
};

}  // namespace

DeviceAccess& platform_devices()
{
    static DevicesWin devices;
    return devices;
}

}  // namespace orv
