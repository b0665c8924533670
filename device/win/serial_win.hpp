// The Windows COM port behind plot_engine::SerialPort.
#pragma once

#include "device/device_access.hpp"
#include "device/serial_port.hpp"

#include <cstdint>
#include <memory>
#include <string>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace plot_engine {

// One COM port handle, opened synchronously and exclusively, plus the bytes
// received and not yet returned as a line (kept in arrival order).
class WinImpl : public SerialPort::Impl {
public:
    WinImpl() = default;
    ~WinImpl() override;

    bool is_open() const override;
    void close() override;
    bool write_line(const std::string& text) override;
    std::string read_line(std::int32_t timeout_ms) override;
    void purge_input() override;
    void flush_output() override;
    void discard_input() override;

    // Makes ReadFile return as soon as any byte is there, or with nothing
    // after ms; writes give up after 5000 ms. Does not check that the port is open.
    bool set_read_timeout(std::uint32_t ms);

private:
    friend std::unique_ptr<WinImpl> open_win_port(const std::string& port_name, orv::OpenFailure& failure);

    HANDLE handle = INVALID_HANDLE_VALUE;
    std::string rx_buffer;
};

// "COM7" -> "\\.\COM7"; a name that already starts with "\\.\" is kept.
std::string win_device_path(const std::string& port_name);

// Opens the named port with exclusive access and sets 9600 8N1, no flow
// control, DTR and RTS on, and the read and write time-outs. Null on any failure.
// `failure` is Busy when another program has the port open: a COM port
// opened for one program alone refuses others with ERROR_ACCESS_DENIED (or,
// under Wine, ERROR_SHARING_VIOLATION), and COM ports carry no per-user
// permissions that would give the former another meaning.
std::unique_ptr<WinImpl> open_win_port(const std::string& port_name, orv::OpenFailure& failure);
std::unique_ptr<WinImpl> open_win_port(const std::string& port_name);

}  // namespace plot_engine
