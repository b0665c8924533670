// A simulated ORV board with its whole life cycle: application on a serial
// port, "BL" into the HID bootloader, Reset back into the application.
#pragma once

#include "device/board_ports.hpp"
#include "device/board_ids.hpp"
#include "device/hid_transport.hpp"
#include "device/serial_port.hpp"
#include "sim/clock.hpp"
#include "sim/sim_bootloader.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::sim {

struct BoardConfig {
    std::string port_name = "COM5";
    std::string friendly_name = "Orvandelix USB Serial (COM5)";
    std::string hardware_id = "USB\\VID_04D8&PID_FD92&REV_0100";
    std::string hid_node = "sim-hid0";  // what the board's directory lists for the bootloader
    std::string location = "1-1";       // USB bus and port path, in both modes
    std::string serial_number{};        // none unless set
    // From the end of the "BL" line until the HID bootloader has enumerated.
    Micros bootloader_delay = std::chrono::milliseconds(900);
    // From the Reset packet (or plug_in) until the serial port is back.
    Micros boot_delay = std::chrono::milliseconds(1300);
    // One byte on the serial line: 10 bits at 9600 baud.
    Micros serial_byte_time = Micros(1042);
    bool start_in_bootloader = false;
    SimConfig bootloader{};
};

// What can go wrong on top of the bootloader's own faults. Faults stay in
// force until replaced.
struct BoardFaults {
    bool serial_open_fails = false;         // the port is listed but will not open
    bool command_write_fails = false;       // the board never receives the line
    bool ignores_bl = false;                // "BL" arrives, and the application stays on its port
    bool bootloader_never_appears = false;  // "BL" drops the serial port, and then nothing
    bool bootloader_open_fails = false;     // the HID device is present but will not open
    bool stays_away_after_reset = false;    // Reset drops the HID device, and then nothing
    bool access_denied = false;             // both ports are listed, but this user may not open them
    Faults bootloader{};                    // e.g. unplug_at_packet
};

enum class BoardMode {
    Application,         // its serial port is listed
    EnteringBootloader,  // after "BL" or plug_in_to_bootloader: on no bus until the bootloader enumerates
    Bootloader,          // the HID bootloader is present
    Restarting,          // after Reset or plug_in: on no bus until the application is up
    Off,                 // unplugged, or stuck by a fault until plug_in
};

const char* mode_name(BoardMode mode);

// The board's state is a function of clock time: every transition that is due
// (bootloader enumerated, application booted) happens when the board is next
// looked at, so nothing in it ever sleeps except the serial write, which takes
// its bytes' time on the clock. Program memory lives in the bootloader and
// survives every restart and unplug. Thread-safe.
class SimBoard {
public:
    explicit SimBoard(Clock& clock, BoardConfig config = {});
    ~SimBoard();
    SimBoard(const SimBoard&) = delete;
    SimBoard& operator=(const SimBoard&) = delete;

    BoardMode mode();
    // The time of the next due transition; none when the board is settled.
    std::optional<Micros> next_change();
    // Sleeps the clock until no transition is due any more.
    void settle();

    void set_faults(const BoardFaults& faults);
    BoardFaults faults() const;

    // Pulls the cable: both ports vanish, open handles die.
    void unplug();
    // Plugs it back in (no effect unless Off): the application boots after boot_delay.
    void plug_in();
    // Plugs it back in held in its bootloader (no application to start, or a
    // button held; no effect unless Off): the bootloader enumerates after
    // bootloader_delay.
    void plug_in_to_bootloader();

    // The serial port of the running application, or null (not in
    // Application mode, or the open fault). The port dies when the board
    // leaves Application mode. Must not outlive the board.
    std::unique_ptr<plot_engine::SerialPort::Impl> open_serial();
    bool serial_present();
    // Bytes from the far end of the application's serial line as they arrive,
    // for a board on a real stack that reads them off its own port: framed
    // into lines as write_line's are (lines end at CR, LF is ignored, an
    // unfinished line waits for the next bytes). False unless in Application
    // mode, or with the write fault; the bytes then are lost.
    bool serial_input(std::string_view bytes);
    bool hid_present();
    // Null unless the bootloader is present and opens.
    std::unique_ptr<HidTransport> open_hid();

    // Lines the application received on its serial port, without the CR.
    std::vector<std::string> received_lines() const;
    // How often the application has come up after a restart or plug_in.
    std::uint64_t application_boots() const;

    SimBootloader& bootloader() { return bootloader_; }
    const BoardConfig& config() const { return config_; }
    Clock& clock() const { return clock_; }

private:
    class SerialImpl;

    void advance_locked();
    bool serial_write(std::uint64_t session, std::string_view bytes);
    bool serial_live(std::uint64_t session);
    void on_reset();

    Clock& clock_;
    const BoardConfig config_;
    SimBootloader bootloader_;

    mutable std::mutex mutex_;
    BoardMode mode_ = BoardMode::Application;
    Micros transition_at_{0};  // for EnteringBootloader and Restarting
    std::uint64_t serial_session_ = 0;
    std::string line_buffer_;
    std::vector<std::string> received_lines_;
    std::uint64_t boots_ = 0;
    BoardFaults faults_;
};

}  // namespace orv::sim
