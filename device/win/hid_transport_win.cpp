// Windows HID backend: SetupAPI device search and overlapped report I/O.
#include "device/win/hid_transport_win.hpp"

#include <setupapi.h>

// mingw's HID headers declare their functions without C linkage; hidsdi.h
// brings in hidpi.h after the types it needs.
extern "C" {
#include <hidsdi.h>
}

#include <cstring>
#include <utility>
#include <vector>

namespace orv {
namespace {

// Finds present HID interfaces by vendor and product id, opens them and exchanges single reports
// with a time limit. Each search runs through for_each_hid_path, whose visitor decides whether to
// stop at a device or go on. Opening checks the ids and the report lengths while local owners hold
// the handle, which then passes to a transport through attach. Reads and writes both go through
// run_transfer, which does not return while a request is still using the caller's buffer. The
// handle, report lengths and write limit sit in one State per transport, fixed before the first
// transfer.
constexpr std::size_t payload_offset = 1;  // byte 0 is the report ID
constexpr std::size_t min_report_length = payload_offset + std::tuple_size_v<HidReport>;

// Owns a kernel handle. CreateFileA reports failure as INVALID_HANDLE_VALUE,
// CreateEventA as null; both count as empty.
class UniqueHandle {
public:
    explicit UniqueHandle(HANDLE handle = nullptr) noexcept : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    // Moving an object onto itself keeps its handle: release empties handle_ first, so reset finds
    // nothing to close and stores the same value back.
    UniqueHandle& operator=(UniqueHandle&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    // Closes what is held before taking the new handle, so passing the handle already held would
    // store a closed one.
    void reset(HANDLE handle = nullptr) noexcept
    {
        if (*this) {
            CloseHandle(handle_);
        }
        handle_ = handle;
    }

    explicit operator bool() const noexcept { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const noexcept { return handle_; }
    // Gives up ownership without closing. The value comes back as it was, INVALID_HANDLE_VALUE
    // included, so the receiver has to check for both empty forms.
    HANDLE release() noexcept { return std::exchange(handle_, nullptr); }

private:
    HANDLE handle_;
};

// Frees the device list on every way out of the enumeration. SetupDiGetClassDevsA signals failure
// with INVALID_HANDLE_VALUE rather than null, hence the different test from UniqueHandle.
class DeviceInfoSet {
public:
    explicit DeviceInfoSet(HDEVINFO set) noexcept : set_(set) {}
    DeviceInfoSet(const DeviceInfoSet&) = delete;
    DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;
    ~DeviceInfoSet()
    {
        if (*this) {
            SetupDiDestroyDeviceInfoList(set_);
        }
    }

    explicit operator bool() const noexcept { return set_ != INVALID_HANDLE_VALUE; }
    HDEVINFO get() const noexcept { return set_; }

private:
    HDEVINFO set_;
};

// Owns the report description that HidP_GetCaps reads. load overwrites data_ without freeing it,
// so call it once per object.
class PreparsedData {
public:
    PreparsedData() = default;
    PreparsedData(const PreparsedData&) = delete;
    PreparsedData& operator=(const PreparsedData&) = delete;
    ~PreparsedData()
    {
        if (data_ != nullptr) {
            HidD_FreePreparsedData(data_);
        }
    }

    // Fills the data from an open device; false when the driver has none.
    bool load(HANDLE device) noexcept
    {
        return HidD_GetPreparsedData(device, &data_) != FALSE && data_ != nullptr;
    }
    PHIDP_PREPARSED_DATA get() const noexcept { return data_; }

private:
    PHIDP_PREPARSED_DATA data_ = nullptr;
};

// Calls `visit(device_path, device_instance)` for each present HID interface
// in enumeration order until it returns true. Returns whether some call did.
template <class Visit>
bool for_each_hid_path(Visit&& visit)
{
    GUID hid_guid;
    HidD_GetHidGuid(&hid_guid);
    const DeviceInfoSet set{
        SetupDiGetClassDevsA(&hid_guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)};
    if (!set) {
        return false;
    }
    // Has no upper bound of its own: the loop ends when the enumeration call fails, normally
    // because the index has passed the last interface. An interface skipped by continue still
    // advances the index.
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA interface_data{};
        interface_data.cbSize = sizeof(interface_data);
        if (!SetupDiEnumDeviceInterfaces(set.get(), nullptr, &hid_guid, index, &interface_data)) {
            return false;
        }
        DWORD required = 0;
        // This first call is expected to fail, having no buffer; it is made only for the size it
        // leaves in required, which stays 0 if nothing was learned.
        SetupDiGetDeviceInterfaceDetailA(set.get(), &interface_data, nullptr, 0, &required, nullptr);
        // A size that cannot even hold the fixed part would have cbSize written past the buffer.
        if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
            continue;
        }
        // operator new's alignment suits the detail record.
        std::vector<std::byte> buffer(required);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
        // Must be the size of the fixed structure, not of the whole buffer; the second call
        // rejects any other value. The buffer's full size goes in as a separate argument.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof(device);
        if (!SetupDiGetDeviceInterfaceDetailA(set.get(), &interface_data, detail, required, nullptr,
                                              &device)) {
            continue;
        }
        // The path points into buffer, which is freed at the end of this round, so a visitor that
        // wants to keep it has to copy it.
        if (visit(static_cast<const char*>(detail->DevicePath), device.DevInst)) {
            return true;
        }
    }
}

UniqueHandle open_device(const char* path, DWORD access, DWORD flags) noexcept
{
    return UniqueHandle{CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    flags, nullptr)};
}

// Runs one overlapped transfer started by `start(overlapped)` (a ReadFile or
// WriteFile call) and returns whether it completed. On time-out or failure the
// request is cancelled and awaited: the caller's buffer may be freed as soon
// as this returns.
template <class Start>
bool run_transfer(HANDLE device, DWORD timeout_ms, Start&& start)
{
    // Manual reset leaves the event signalled after the wait below, so asking for the result later
    // still sees the transfer as finished.
    const UniqueHandle event{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    if (!event) {
        return false;
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    // The request may finish at once, in which case there is nothing to wait for.
    if (start(overlapped)) {
        return true;
    }
    // Has to come straight after start, before another call can change the last error.
    // ERROR_IO_PENDING means the request is under way; any other code means it never started, so
    // there is nothing to cancel.
    if (GetLastError() != ERROR_IO_PENDING) {
        return false;
    }
    DWORD count = 0;
    // A signalled event says only that the request has ended; GetOverlappedResult tells whether it
    // succeeded.
    if (WaitForSingleObject(event.get(), timeout_ms) == WAIT_OBJECT_0
        && GetOverlappedResult(device, &overlapped, &count, FALSE)) {
        return true;
    }
    // Affects requests this thread issued on the handle, which holds here because start ran on the
    // same thread.
    CancelIo(device);
    // Cancelling only asks for an end. Without this blocking wait the system could still write to
    // overlapped or the caller's buffer after both are gone.
    GetOverlappedResult(device, &overlapped, &count, TRUE);
    return false;
}

}  // namespace

HidTransportWin::HidTransportWin() : state_(std::make_unique<State>()) {}

HidTransportWin::~HidTransportWin()
{
    if (state_->handle != INVALID_HANDLE_VALUE) {
        CloseHandle(state_->handle);
    }
}

// Takes ownership but does not close a handle already attached, so it is meant for a freshly made
// transport. Being noexcept, it leaves no gap in which a released handle could be lost.
void HidTransportWin::attach(HANDLE handle, std::uint16_t input_report_length,
                             std::uint16_t output_report_length) noexcept
{
    state_->handle = handle;
    state_->input_report_length = input_report_length;
    state_->output_report_length = output_report_length;
}

std::unique_ptr<HidTransportWin> HidTransportWin::adopt(HANDLE handle, std::uint16_t input_report_length,
                                                        std::uint16_t output_report_length,
                                                        std::uint32_t write_timeout_ms)
{
    UniqueHandle owned{handle};  // closed here should the allocation throw
    auto transport = std::make_unique<HidTransportWin>();
    transport->attach(owned.release(), input_report_length, output_report_length);
    transport->state_->write_timeout_ms = write_timeout_ms;
    return transport;
}

std::uint16_t HidTransportWin::input_report_length() const noexcept { return state_->input_report_length; }

std::uint16_t HidTransportWin::output_report_length() const noexcept { return state_->output_report_length; }

bool HidTransportWin::write_report(const HidReport& report)
{
    const State& s = *state_;
    if (s.handle == INVALID_HANDLE_VALUE || s.output_report_length < min_report_length) {
        return false;
    }
    // With an output length of 70, byte 0 is the report ID, bytes 1 to 64 hold the payload and
    // bytes 65 to 69 stay zero.
    std::vector<std::uint8_t> buffer(s.output_report_length);  // report ID 0, zero padding
    std::memcpy(buffer.data() + payload_offset, report.data(), report.size());
    return run_transfer(s.handle, s.write_timeout_ms, [&](OVERLAPPED& overlapped) {
        // The byte count pointer is null because an overlapped call reports its count through the
        // OVERLAPPED structure.
        return WriteFile(s.handle, buffer.data(), s.output_report_length, nullptr, &overlapped) != FALSE;
    });
}

std::optional<HidReport> HidTransportWin::read_report(std::uint32_t timeout_ms)
{
    const State& s = *state_;
    // Only a length of 0 is refused up front. A length of 33, for example, still performs the read
    // and is turned down afterwards.
    if (s.handle == INVALID_HANDLE_VALUE || s.input_report_length == 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> buffer(s.input_report_length);
    const bool complete = run_transfer(s.handle, timeout_ms, [&](OVERLAPPED& overlapped) {
        return ReadFile(s.handle, buffer.data(), s.input_report_length, nullptr, &overlapped) != FALSE;
    });
    // Checked only after the read so that a too-short report is still consumed.
    if (!complete || s.input_report_length < min_report_length) {
        return std::nullopt;
    }
    HidReport payload;
    std::memcpy(payload.data(), buffer.data() + payload_offset, payload.size());
    return payload;
}

bool matches_vid_pid(HANDLE device, std::uint16_t vendor_id, std::uint16_t product_id)
{
    HIDD_ATTRIBUTES attributes{};
    // The size has to be filled in before the call, which uses it to recognise the structure.
    attributes.Size = sizeof(attributes);
    return HidD_GetAttributes(device, &attributes) != FALSE && attributes.VendorID == vendor_id
           && attributes.ProductID == product_id;
}

bool hid_device_present(std::uint16_t vendor_id, std::uint16_t product_id)
{
    return for_each_hid_path([&](const char* path, DWORD) {
        // Asking for no access is enough to query attributes and also works on a device another
        // program holds exclusively, so presence does not mean it can be opened for transfers.
        const UniqueHandle device = open_device(path, 0, 0);
        return device && matches_vid_pid(device.get(), vendor_id, product_id);
    });
}

std::vector<HidDeviceEntry> find_hid_devices(std::uint16_t vendor_id, std::uint16_t product_id)
{
    std::vector<HidDeviceEntry> devices;
    for_each_hid_path([&](const char* path, DWORD instance) {
        const UniqueHandle device = open_device(path, 0, 0);
        if (device && matches_vid_pid(device.get(), vendor_id, product_id)) {
            // Copies the path into a string, since the enumeration's buffer does not outlive this
            // call.
            devices.push_back({path, instance});
        }
        // Never stops early, so several devices with the same ids are all listed.
        return false;
    });
    return devices;
}

namespace {

// A device with these ids, opened for overlapped reading and writing with
// `share`, and its report lengths; `busy` when a sharing violation refused it.
struct OpenedHid {
    UniqueHandle device;
    HIDP_CAPS caps{};
    bool busy = false;
};

// An empty device in the result means failure. busy is set only when the open itself was refused;
// wrong ids or unreadable capabilities leave it false.
OpenedHid open_hid_device(const char* path, std::uint16_t vendor_id, std::uint16_t product_id, DWORD share)
{
    OpenedHid opened;
    opened.device = UniqueHandle{CreateFileA(path, GENERIC_READ | GENERIC_WRITE, share, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr)};
    if (!opened.device) {
        // Still the error from CreateFileA: moving the empty handle in closes nothing, so no other
        // system call comes between.
        opened.busy = GetLastError() == ERROR_SHARING_VIOLATION;
        return opened;
    }
    PreparsedData preparsed;
    if (!matches_vid_pid(opened.device.get(), vendor_id, product_id) || !preparsed.load(opened.device.get())
        || HidP_GetCaps(preparsed.get(), &opened.caps) != HIDP_STATUS_SUCCESS) {
        opened.device.reset();
    }
    return opened;
}

}  // namespace

std::unique_ptr<HidTransport> open_hid_path(const char* path, std::uint16_t vendor_id,
                                            std::uint16_t product_id)
{
    OpenedHid opened = open_hid_device(path, vendor_id, product_id, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (!opened.device) {
        return nullptr;
    }
    // Allocated while opened still owns the handle, so a throw here closes it; release comes only
    // afterwards.
    auto transport = std::make_unique<HidTransportWin>();
    transport->attach(opened.device.release(), opened.caps.InputReportByteLength,
                      opened.caps.OutputReportByteLength);
    return transport;
}

Opened<HidTransport> open_hid_path_exclusive(const char* path, std::uint16_t vendor_id,
                                             std::uint16_t product_id)
{
    // A share mode of 0 also fails when someone already has the device open for reading or
    // writing, even if they allowed sharing.
    OpenedHid opened = open_hid_device(path, vendor_id, product_id, 0);
    if (!opened.device) {
        return {nullptr, opened.busy ? OpenFailure::Busy : OpenFailure::Unavailable};
    }
    auto transport = std::make_unique<HidTransportWin>();
    transport->attach(opened.device.release(), opened.caps.InputReportByteLength,
                      opened.caps.OutputReportByteLength);
    // Success carries Unavailable too, so the non-null device is what marks it.
    return {std::move(transport), OpenFailure::Unavailable};
}

std::unique_ptr<HidTransport> open_hid_transport(std::uint16_t vendor_id, std::uint16_t product_id)
{
    std::unique_ptr<HidTransport> result;
    // Tries each interface in turn and keeps the first that opens. A matching device that is held
    // elsewhere is passed over for the next one, and the result stays null when none opens.
    for_each_hid_path([&](const char* path, DWORD) {
        result = open_hid_path(path, vendor_id, product_id);
        return result != nullptr;
    });
    return result;
}

}  // namespace orv
