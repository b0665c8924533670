/*
 * Finds the COM ports present on this machine by walking the SetupAPI device set of the COM port
 * interface class. Each device yields its port name from the registry, then its friendly name and
 * hardware id, and these become a candidate. The candidates are handed to order_board_ports, whose
 * result is returned. The helpers report failure as an empty string, so one unreadable device does
 * not end the search.
 */
#include "device/win/board_ports_win.hpp"

#include "device/board_ports.hpp"

#include <algorithm>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

namespace orv {
namespace {

// GUID_DEVINTERFACE_COMPORT
constexpr GUID comport_interface_class = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

constexpr DWORD port_name_buffer_size = 64;
constexpr DWORD property_buffer_size = 512;

// Frees the device set on every way out, exceptions included. unique_ptr skips only null, so
// INVALID_HANDLE_VALUE must be ruled out before a set is wrapped.
struct DeviceInfoSetDeleter {
    void operator()(void* set) const noexcept { SetupDiDestroyDeviceInfoList(static_cast<HDEVINFO>(set)); }
};
using DeviceInfoSet = std::unique_ptr<std::remove_pointer_t<HDEVINFO>, DeviceInfoSetDeleter>;

}  // namespace

std::string get_device_property(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property)
{
    BYTE buffer[property_buffer_size] = {};
    if (!SetupDiGetDeviceRegistryPropertyA(set, &device, property, nullptr, buffer, property_buffer_size,
                                           nullptr)) {
        return {};
    }
    // Registry text may lack its terminator, so the last byte is forced to NUL.
    buffer[property_buffer_size - 1] = 0;
    return std::string(text_before_nul({reinterpret_cast<const char*>(buffer), property_buffer_size}));
}

std::string read_port_name(HDEVINFO set, SP_DEVINFO_DATA& device)
{
    HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    // This call signals failure with INVALID_HANDLE_VALUE; a test for null would miss it.
    if (key == INVALID_HANDLE_VALUE) {
        return {};
    }
    char buffer[port_name_buffer_size] = {};
    DWORD type = 0;
    // Holds the buffer's capacity going in and the value's byte count coming out: "COM7" stored
    // with its NUL gives 5.
    DWORD size = port_name_buffer_size;
    const LSTATUS status =
        RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    // Closed before the result is judged, so both returns below leave no key open.
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) {
        return {};
    }
    // The registry does not promise a terminating NUL: a value of exactly 64
    // bytes without one is the whole name, so it is taken up to the buffer's
    // end and never beyond.
    const DWORD length = std::min(size, port_name_buffer_size);
    return std::string(text_before_nul({buffer, length}));
}

std::vector<BoardPort> find_board_ports()
{
    const HDEVINFO raw_set = SetupDiGetClassDevsA(&comport_interface_class, nullptr, nullptr,
                                                  DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (raw_set == INVALID_HANDLE_VALUE) {
        return {};
    }
    DeviceInfoSet set(raw_set);
    std::vector<PortCandidate> candidates;
    for (DWORD index = 0;; ++index) {
        SP_DEVINFO_DATA device{};
        // SetupAPI checks this size and refuses the structure without it.
        device.cbSize = sizeof(device);
        // Running past the last device ends the loop, and so does any other failure; what was
        // gathered so far is kept.
        if (!SetupDiEnumDeviceInfo(set.get(), index, &device)) {
            break;
        }
        std::string port_name = read_port_name(set.get(), device);
        // Without a name the port could not be opened, so the device is passed over.
        if (port_name.empty()) {
            continue;
        }
        // Unlike the port name, an empty friendly name or hardware id does not drop the device
        // here.
        std::string friendly_name = get_device_property(set.get(), device, SPDRP_FRIENDLYNAME);
        const std::string hardware_id = get_device_property(set.get(), device, SPDRP_HARDWAREID);
        candidates.push_back(
            make_port_candidate(std::move(port_name), std::move(friendly_name), hardware_id));
    }
    set.reset();
    return order_board_ports(candidates);
}

}  // namespace orv
