/*
 * Lists, opens and watches the boards a page has been granted, turning each seam call into calls
 * to the imported browser functions. Listing turns a count into position names such as "serial0";
 * opening parses the position back out of the name, asks for a handle and wraps it in an object
 * that closes it on destruction. Serial input passes through a buffer in the port object, so one
 * line may span several reads. Waiting for a change compares a number from the browser side with
 * the last one seen.
 */
#include "device/web/devices_web.hpp"

#include "device/board_ids.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

// web_usb.js; each may suspend the module until the browser answers.
extern "C" {
int orv_web_count_bootloaders(int vendor_id, int product_id);
int orv_web_count_ports(int vendor_id, int product_id);
// The callers below take 0 as "no handle", which is why 0 can also mark a closed serial port.
int orv_web_hid_open(int vendor_id, int product_id, int index, std::uint32_t timeout_ms);
int orv_web_hid_write(int handle, const std::uint8_t* report, std::uint32_t timeout_ms);
int orv_web_hid_read(int handle, std::uint8_t* out, std::uint32_t timeout_ms);
void orv_web_hid_close(int handle, std::uint32_t timeout_ms);
int orv_web_serial_open(int vendor_id, int product_id, int index, int baud_rate, std::uint32_t timeout_ms);
int orv_web_serial_write(int handle, const char* data, std::uint32_t length, std::uint32_t timeout_ms);
// read_line takes a negative result as a lost port and any other as the number of bytes stored, 0
// being a round that brought nothing.
int orv_web_serial_read(int handle, char* out, std::uint32_t capacity, std::uint32_t timeout_ms);
void orv_web_serial_discard(int handle);
void orv_web_serial_close(int handle, std::uint32_t timeout_ms);
int orv_web_wait_change(int seen, std::uint32_t timeout_ms);
int orv_web_changes();
void orv_web_sleep(std::uint32_t ms);
double orv_web_now_ms();
}

namespace orv {
namespace {

// A browser call that hangs (a device that stops answering its driver) must
// not hold the run: the seam's waits are bounded, and so is every call here.
constexpr std::uint32_t kOpenTimeoutMs = 5000;
constexpr std::uint32_t kWriteTimeoutMs = 5000;
constexpr std::uint32_t kCloseTimeoutMs = 2000;
constexpr int kBaudRate = 9600;

// The two prefixes keep the kinds apart: "serial0" handed to open_bootloader does not parse and
// opens nothing.
constexpr std::string_view kHidPrefix = "hid";
constexpr std::string_view kSerialPrefix = "serial";

std::string node_name(std::string_view prefix, int index) { return std::string(prefix) + std::to_string(index); }

// The index of "hid2" or "serial0"; none for any other name.
std::optional<int> node_index(std::string_view name, std::string_view prefix)
{
    // A bare prefix is refused here, since it carries no position.
    if (name.substr(0, prefix.size()) != prefix || name.size() == prefix.size()) return std::nullopt;
    int index = 0;
    const char* end = name.data() + name.size();
    const auto [at, error] = std::from_chars(name.data() + prefix.size(), end, index);
    // The rest of the name must be one number in int range: "hid2" gives 2, while "hid2x" stops
    // before the end, "hid-1" is negative and "hid99999999999" overflows, so these give none.
    if (error != std::errc() || at != end || index < 0) return std::nullopt;
    return index;
}

// Turns an overdue wait into 0; a plain cast would wrap -1 to 4294967295 ms.
std::uint32_t clamp_ms(std::int64_t ms) { return ms <= 0 ? 0 : static_cast<std::uint32_t>(ms); }

// Owns one open handle from construction to destruction. There is no closed state in between, so
// the methods need not check for one.
class WebHidTransport final : public HidTransport {
public:
    explicit WebHidTransport(int handle) : handle_(handle) {}
    ~WebHidTransport() override { orv_web_hid_close(handle_, kCloseTimeoutMs); }

    bool write_report(const HidReport& report) override
    {
        return orv_web_hid_write(handle_, report.data(), kWriteTimeoutMs) == 1;
    }

    std::optional<HidReport> read_report(std::uint32_t timeout_ms) override
    {
        HidReport report{};
        if (orv_web_hid_read(handle_, report.data(), timeout_ms) != 1) return std::nullopt;
        return report;
    }

private:
    const int handle_;
};

// Owns one serial handle until close() or destruction. handle_ is 0 once closed; received_ holds
// bytes read but not yet returned as a line.
class WebSerialPort final : public plot_engine::SerialPort::Impl {
public:
    explicit WebSerialPort(int handle) : handle_(handle) {}
    ~WebSerialPort() override { close(); }

    bool is_open() const override { return handle_ != 0; }

    void close() override
    {
        // Makes a second close harmless, such as the destructor's after an explicit close().
        if (handle_ == 0) return;
        orv_web_serial_close(handle_, kCloseTimeoutMs);
        handle_ = 0;
        received_.clear();
    }

    bool write_line(const std::string& text) override
    {
        if (handle_ == 0) return false;
        // Text and carriage return go out in one call, so a single time-out covers both.
        const std::string line = text + '\r';
        return orv_web_serial_write(handle_, line.data(), static_cast<std::uint32_t>(line.size()),
                                    kWriteTimeoutMs)
               == 1;
    }

    std::string read_line(std::int32_t timeout_ms) override
    {
        // A buffered line is served before the time-out is looked at, so a call with 0 still
        // drains lines that arrived together. With "OK\r\nV1" buffered, this returns "OK" and
        // leaves "V1" for a later call.
        if (received_.find('\n') != std::string::npos) return plot_engine::take_line(received_);
        if (handle_ == 0 || timeout_ms <= 0) return {};
        // One deadline for the whole call: bytes trickling in without a line feed do not extend
        // it.
        const double deadline = orv_web_now_ms() + timeout_ms;
        char chunk[256];
        for (;;) {
            // The cast drops the fraction, so a remainder below 1 ms counts as time up.
            const auto left = static_cast<std::int64_t>(deadline - orv_web_now_ms());
            if (left <= 0) return {};
            const int got = orv_web_serial_read(handle_, chunk, sizeof chunk, clamp_ms(left));
            if (got < 0) return {};  // the port is gone
            // A chunk may end in mid-line or hold several lines; what follows the first line feed
            // stays buffered.
            received_.append(chunk, static_cast<std::size_t>(got));
            if (received_.find('\n') != std::string::npos) return plot_engine::take_line(received_);
        }
    }

    void purge_input() override
    {
        if (handle_ != 0) orv_web_serial_discard(handle_);
    }

    // Every write has been awaited until the port took its bytes.
    void flush_output() override {}

    void discard_input() override
    {
        purge_input();
        // Without this, the start of an old line would be joined to the first bytes received
        // afterwards.
        received_.clear();
    }

private:
    int handle_;
    std::string received_;
};

class WebEvents final : public DeviceEvents {
public:
    // The baseline is taken at creation, so changes are judged from then on and not from the first
    // wait.
    WebEvents() : seen_(orv_web_changes()) {}

    bool wait_for_change(std::chrono::milliseconds timeout) override
    {
        const int now = orv_web_wait_change(seen_, clamp_ms(timeout.count()));
        // Only a difference counts: a move from 3 to 5 is reported once, and 5 becomes the new
        // baseline.
        const bool changed = now != seen_;
        seen_ = now;
        return changed;
    }

private:
    int seen_;
};

}  // namespace

std::vector<AttachedBoard> DevicesWeb::list_boards()
{
    // Bootloaders come first, then ports, each in position order. The names are positions, not
    // identities, so they are only as lasting as the order they were counted in.
    std::vector<AttachedBoard> boards;
    const int bootloaders = orv_web_count_bootloaders(kBootloaderVendorId, kBootloaderProductId);
    for (int i = 0; i < bootloaders; ++i) {
        AttachedBoard board;
        board.mode = AttachedMode::Bootloader;
        board.node = node_name(kHidPrefix, i);
        boards.push_back(std::move(board));
    }
    const int ports = orv_web_count_ports(kBoardVendorId, kBoardSerialProductId);
    for (int i = 0; i < ports; ++i) {
        AttachedBoard board;
        board.mode = AttachedMode::Application;
        board.node = board.port_name = node_name(kSerialPrefix, i);
        boards.push_back(std::move(board));
    }
    return boards;
}

std::unique_ptr<HidTransport> DevicesWeb::open_bootloader(const std::string& node)
{
    // A name that does not parse ends here, before the browser is asked for anything.
    const auto index = node_index(node, kHidPrefix);
    if (!index) return nullptr;
    const int handle = orv_web_hid_open(kBootloaderVendorId, kBootloaderProductId, *index, kOpenTimeoutMs);
    if (handle == 0) return nullptr;
    return std::make_unique<WebHidTransport>(handle);
}

std::unique_ptr<plot_engine::SerialPort::Impl> DevicesWeb::open_serial_port(const std::string& port_name)
{
    const auto index = node_index(port_name, kSerialPrefix);
    if (!index) return nullptr;
    const int handle =
        orv_web_serial_open(kBoardVendorId, kBoardSerialProductId, *index, kBaudRate, kOpenTimeoutMs);
    if (handle == 0) return nullptr;
    return std::make_unique<WebSerialPort>(handle);
}

bool DevicesWeb::hid_device_present(std::uint16_t vendor_id, std::uint16_t product_id)
{
    return orv_web_count_bootloaders(vendor_id, product_id) > 0;
}

std::unique_ptr<HidTransport> DevicesWeb::open_hid_transport(std::uint16_t vendor_id, std::uint16_t product_id)
{
    // Position 0 takes the first match; the ids alone cannot tell two devices of the same kind
    // apart.
    const int handle = orv_web_hid_open(vendor_id, product_id, 0, kOpenTimeoutMs);
    if (handle == 0) return nullptr;
    return std::make_unique<WebHidTransport>(handle);
}

std::vector<BoardPort> DevicesWeb::find_board_ports()
{
    std::vector<BoardPort> ports;
    const int count = orv_web_count_ports(kBoardVendorId, kBoardSerialProductId);
    // A count of 2 gives "serial0" and "serial1", the same names list_boards gives, so
    // open_serial_port accepts them.
    for (int i = 0; i < count; ++i) ports.push_back({node_name(kSerialPrefix, i), {}});
    return ports;
}

std::unique_ptr<DeviceEvents> DevicesWeb::watch_events() { return std::make_unique<WebEvents>(); }

void DevicesWeb::pause(std::chrono::milliseconds duration)
{
    // The browser's timers may fire early by a fraction of a millisecond.
    const double deadline = orv_web_now_ms() + static_cast<double>(duration.count());
    for (double now = orv_web_now_ms(); now < deadline; now = orv_web_now_ms()) {
        // Adding 0.999 before the cast rounds up: 0.4 ms left asks for 1 ms, where plain
        // truncation would ask for 0 and spin. Exactly 10 ms left stays 10. The loop then sleeps
        // again if the timer fired early.
        orv_web_sleep(clamp_ms(static_cast<std::int64_t>(deadline - now + 0.999)));
    }
}

std::chrono::nanoseconds DevicesWeb::now()
{
    // Scaled before the cast, so fractions of a millisecond survive: 12.5 ms becomes 12500000 ns.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(orv_web_now_ms() * 1e6));
}

DeviceAccess& platform_devices()
{
    // Built on the first call and shared by later callers, who get a reference and own nothing.
    static DevicesWeb devices;
    return devices;
}

}  // namespace orv
