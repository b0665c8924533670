// The POSIX terminal device behind plot_engine::SerialPort on Linux.
#pragma once

#include "device/device_access.hpp"
#include "device/posix/posix_io.hpp"
#include "device/posix/unique_fd.hpp"
#include "device/serial_port.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace plot_engine {

// One tty descriptor, opened non-blocking and exclusively, in raw mode, plus
// the bytes received and not yet returned as a line (kept in arrival order).
// Every wait runs on the monotonic clock through poll().
class PosixImpl : public SerialPort::Impl {
public:
    static constexpr std::chrono::milliseconds default_write_timeout{5000};
    // How long close() waits for the device to take what is still queued
    // before it discards the rest. "BL\r", the last line before a close that
    // matters, is gone within a few milliseconds on a board that reads; at
    // 9600 baud a UART bridge sends 480 bytes in this time, far more than any
    // line the updater writes. A board that has taken nothing in half a
    // second is not reading, and the close should not wait on it.
    static constexpr std::chrono::milliseconds close_drain_limit{500};

    PosixImpl() = default;
    ~PosixImpl() override;

    bool is_open() const override;
    // Gives the device at most close_drain_limit to take the queued output,
    // discards what is left, clears the exclusive flag and closes: never
    // waits for the driver's own closing_wait.
    void close() override;
    // Gives up with false when the device has taken nothing more by the end
    // of the write time-out, counted over the whole line.
    bool write_line(const std::string& text) override;
    std::string read_line(std::int32_t timeout_ms) override;
    void purge_input() override;
    // Waits at most the write time-out for the driver's output queue to empty.
    void flush_output() override;
    void discard_input() override;

    // The bound on one write_line and on flush_output; 5000 ms unless changed.
    void set_write_timeout(std::chrono::milliseconds timeout) noexcept;

private:
    friend std::unique_ptr<PosixImpl> open_posix_port(const std::string& port_name,
                                                      orv::OpenFailure& failure);

    orv::UniqueFd fd;
    bool exclusive = false;  // TIOCEXCL set by this object, to be cleared on close
    std::string rx_buffer;
    std::chrono::milliseconds write_timeout = default_write_timeout;
};

// Waits until the driver's output queue of `fd` (TIOCOUTQ) is empty, looking
// every 2 ms on the monotonic clock. True once it is; false when `deadline`
// passes first or the queue cannot be read. Bytes already handed to the
// hardware are not waited for.
bool wait_output_queue_empty(int fd, orv::SteadyClock::time_point deadline) noexcept;

// "ttyACM0" -> "/dev/ttyACM0"; an absolute path is kept as it is.
std::string posix_device_path(const std::string& port_name);

// Opens the named terminal for exclusive use and sets raw 9600 8N1 with the
// receiver on, modem lines ignored, no hardware or software flow control, and
// DTR and RTS asserted. Null on any failure, including a path that is not a
// terminal or a port this or another program already holds; `failure` is
// Busy for the latter (its lock taken, or TIOCEXCL set by its holder).
std::unique_ptr<PosixImpl> open_posix_port(const std::string& port_name, orv::OpenFailure& failure);
std::unique_ptr<PosixImpl> open_posix_port(const std::string& port_name);

}  // namespace plot_engine
