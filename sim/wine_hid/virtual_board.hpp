// The emulator side of the virtual ORV board under Wine: a SimBoard on a real
// clock, put on Wine's device stack by the bus driver orvboard.sys through
// the named pipe of sim/wine_hid/driver/board_link.h. Windows only; needs a
// prefix with the driver installed (tools/wine-board-prefix.sh).
#pragma once

#include "firmware/intel_hex.hpp"
#include "sim/clock.hpp"
#include "sim/program_memory.hpp"
#include "sim/sim_board.hpp"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orv::sim {

struct VirtualBoardOptions {
    // The board itself. With start_in_bootloader it sits in its bootloader;
    // otherwise it runs its application, which only the serial side shows.
    BoardConfig board = [] {
        BoardConfig config;
        config.start_in_bootloader = true;
        return config;
    }();
    // The cable: unplugged, the board is off (SimBoard::unplug); plugging it
    // in boots it, into its bootloader when start_in_bootloader holds it
    // there, otherwise into the application.
    bool plugged = true;
    // Reports the application's serial side as a COM port (BoardConfig's
    // port_name). Its data come through the pty that tools/wine-board-serial.py
    // links to the port, over the loopback connection that script announces
    // in C:\orv-board-serial.port; without the script the port is listed but
    // nothing written to it reaches the board.
    bool serial_side = false;
};

// Creates the pipe and serves the driver on threads of its own until
// destroyed; the driver then removes the board's devices. The devices follow
// the SimBoard's own cycle: its bootloader while it is in bootloader mode, the
// serial side while its application runs. Only one exists at a
// time in a prefix: the constructor throws std::runtime_error when another
// emulator holds the pipe.
class VirtualBoard {
public:
    explicit VirtualBoard(VirtualBoardOptions options = {});
    ~VirtualBoard();
    VirtualBoard(const VirtualBoard&) = delete;
    VirtualBoard& operator=(const VirtualBoard&) = delete;

    // True once the driver is connected; false after the time-out.
    bool wait_for_driver(std::chrono::milliseconds timeout);

    void plug();
    void unplug();

    // What the driver was last told: ORV_PRESENT_* bits.
    std::uint8_t reported() const { return reported_.load(); }
    // True once `reported()` equals `bits`; false after the time-out.
    bool wait_for_reported(std::uint8_t bits, std::chrono::milliseconds timeout) const;

    // True while the serial side's data path (the script's relay) is connected.
    bool serial_relay_connected() const { return relay_connected_.load(); }
    // Lines the application received on its serial port.
    std::vector<std::string> serial_lines() const { return board_.received_lines(); }

    // Output reports the board received, and input reports it sent back.
    std::uint64_t reports_in() const { return reports_in_.load(); }
    std::uint64_t reports_out() const { return reports_out_.load(); }

    SimBoard& board() { return board_; }

private:
    void serve();
    void answer();
    void follow_presence();
    void relay_serial();
    bool send(char type, const void* payload, std::size_t length);
    void sync_presence_locked();
    void on_output(const std::uint8_t* payload);

    const VirtualBoardOptions options_;
    RealClock clock_;
    SimBoard board_;

    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> connected_{false};
    std::atomic<std::uint8_t> reported_{0};
    std::atomic<std::uint64_t> reports_in_{0};
    std::atomic<std::uint64_t> reports_out_{0};
    std::atomic<bool> relay_connected_{false};

    // Frames to the driver, the presence and the bootloader transport change
    // only under link_mutex_, so that a write's acknowledgement goes out
    // before the unplug it may cause.
    std::mutex link_mutex_;
    std::shared_ptr<HidTransport> transport_;
    std::uint64_t answers_seen_ = 0;

    std::mutex answer_mutex_;
    std::condition_variable answer_wanted_;
    std::uint64_t answers_due_ = 0;

    std::thread server_;
    std::thread answerer_;
    std::thread presence_;
    std::thread serial_;
};

}  // namespace orv::sim
