#include "device/win/serial_win.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>

namespace plot_engine {
namespace {

static_assert(sizeof(DCB) == 28, "DCBlength must be the size the driver expects");

constexpr DWORD read_chunk_size = 256;
constexpr DWORD open_read_timeout_ms = 1000;
constexpr DWORD write_timeout_ms = 5000;

bool set_timeouts(HANDLE handle, DWORD read_total_ms)
{
    // MAXDWORD/MAXDWORD/constant: ReadFile returns at once with what has
    // arrived, waits up to the constant for a first byte, then returns empty.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = read_total_ms;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = write_timeout_ms;
    return SetCommTimeouts(handle, &timeouts) != FALSE;
}

bool configure(HANDLE handle)
{
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    if (!GetCommState(handle, &dcb)) {
        return false;
    }
    // Everything not set here (parity checking, XON/XOFF limits and
    // characters, error and event characters) stays as the driver had it.
    dcb.BaudRate = CBR_9600;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(handle, &dcb)) {
        return false;
    }
    return set_timeouts(handle, open_read_timeout_ms);
}

}  // namespace

WinImpl::~WinImpl() { WinImpl::close(); }

bool WinImpl::is_open() const { return handle != INVALID_HANDLE_VALUE; }

void WinImpl::close()
{
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
    rx_buffer.clear();
}

bool WinImpl::write_line(const std::string& text)
{
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    std::string bytes;
    bytes.reserve(text.size() + 1);
    bytes.append(text).push_back('\r');

    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - sent, MAXDWORD));
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data() + sent, chunk, &written, nullptr)) {
            return false;
        }
        // A COM port reports success with nothing written when the write
        // time-out passes without the device taking data: the device is stuck.
        if (written == 0) {
            return false;
        }
        sent += written;
    }
    return true;
}

std::string WinImpl::read_line(std::int32_t timeout_ms)
{
    if (handle == INVALID_HANDLE_VALUE) {
        return {};
    }
    if (rx_buffer.find('\n') != std::string::npos) {
        return take_line(rx_buffer);
    }
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (remaining <= 0) {
            return {};
        }
        // Handing the driver the rest of the time before every read keeps the
        // whole call within timeout_ms, however the line is split up.
        set_read_timeout(static_cast<std::uint32_t>(remaining));

        char chunk[read_chunk_size];
        DWORD received = 0;
        if (!ReadFile(handle, chunk, read_chunk_size, &received, nullptr) || received == 0) {
            return {};
        }
        rx_buffer.append(chunk, received);
        if (rx_buffer.find('\n', rx_buffer.size() - received) != std::string::npos) {
            return take_line(rx_buffer);
        }
    }
}

void WinImpl::purge_input()
{
    if (handle != INVALID_HANDLE_VALUE) {
        PurgeComm(handle, PURGE_RXCLEAR);
    }
}

void WinImpl::flush_output()
{
    if (handle != INVALID_HANDLE_VALUE) {
        FlushFileBuffers(handle);
    }
}

void WinImpl::discard_input()
{
    purge_input();
    rx_buffer.clear();
}

bool WinImpl::set_read_timeout(std::uint32_t ms) { return set_timeouts(handle, ms); }

std::string win_device_path(const std::string& port_name)
{
    constexpr std::string_view prefix = "\\\\.\\";
    if (port_name.compare(0, prefix.size(), prefix) == 0) {
        return port_name;
    }
    std::string path(prefix);
    path += port_name;
    return path;
}

std::unique_ptr<WinImpl> open_win_port(const std::string& port_name, orv::OpenFailure& failure)
{
    failure = orv::OpenFailure::Unavailable;
    auto port = std::make_unique<WinImpl>();
    // Share mode 0: no other program can use the port while it is open.
    port->handle = CreateFileA(win_device_path(port_name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    if (port->handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
            failure = orv::OpenFailure::Busy;
        }
        return nullptr;
    }
    if (!configure(port->handle)) {
        return nullptr;  // the destructor closes a handle that was opened
    }
    port->rx_buffer.clear();
    return port;
}

std::unique_ptr<WinImpl> open_win_port(const std::string& port_name)
{
    orv::OpenFailure failure{};
    return open_win_port(port_name, failure);
}

std::unique_ptr<SerialPort::Impl> open_platform_port(const std::string& port_name)
{
    return open_win_port(port_name);
}

}  // namespace plot_engine
