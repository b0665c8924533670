// What one run on a board sees of the devices: bound to one board or not,
// with pauses that end when the awaited device arrives, and a verdict on why
// the board's nodes would not open.
#pragma once

#include "device/device_access.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orv {

struct SessionOptions {
    // Only the board at this USB location: its serial ports and its
    // bootloader. A board keeps its location when it switches, so the
    // bootloader that appears after "BL" is found where the serial port was.
    // None: the first board found by its USB ids, as the window program looks.
    std::optional<std::string> location;
    // Pauses wait on the seam's device events and end early when, after an
    // event, the bootloader or a board serial port is present where it was
    // absent at the previous look (the pause's start, then each event).
    // Attempt counts and longest waits stay what they are.
    bool event_pauses = false;
    // Tells a forbidden board from an absent one, for this board's nodes only:
    // a serial port that does not open because of its permissions is
    // remembered, and when the bootloader is there but stays forbidden for
    // grace_attempts opens in a row (udev may still be applying its rule to a
    // fresh node), the wait for it is given up: further opens fail and pauses
    // return at once, and denied() says why.
    bool permission_verdict = false;
    int grace_attempts = 5;  // a second of the workflow's 200 ms attempts
    // A restart wait that ends without the board's serial port while its
    // bootloader is still there means a lost Reset rather than a slow boot:
    // the bootloader is sent one more Reset and the port is waited for again,
    // and should the bootloader stay, left_in_bootloader() says so.
    bool reset_again = false;
    // Tells a busy board from an absent one: a node of the board that another
    // program holds gives the run up at once (further opens fail, pauses
    // return at once), and busy() says which. hold() claims the board.
    bool busy_verdict = false;
};

// Why a run could not have its board: another run claimed it (node empty),
// or another program holds one of its nodes.
struct BusyBoard {
    std::string location;  // empty for a session bound to no location
    std::string node;      // "/dev/ttyACM0", "COM5", "/dev/hidraw0"; empty: the board's claim
    std::string holder;    // "process 4711"; empty when unknown
};

// For one thread: a run's own. `devices` must outlive it.
class BoardSession {
public:
    explicit BoardSession(DeviceAccess& devices, SessionOptions options = {});
    ~BoardSession();
    BoardSession(const BoardSession&) = delete;
    BoardSession& operator=(const BoardSession&) = delete;

    // Whether the board's HID bootloader is there.
    bool bootloader_present();
    // The board's serial ports, best first.
    std::vector<BoardPort> board_ports();
    // One of board_ports(), opened; null when it does not open or is not the board's.
    std::unique_ptr<plot_engine::SerialPort::Impl> open_serial_port(const std::string& port_name);
    // The board's bootloader, opened; null when absent or it does not open.
    std::unique_ptr<HidTransport> open_bootloader();
    // Between attempts.
    void pause(std::chrono::milliseconds duration);

    // Claims the board against every other run for the session's life, from
    // before "BL" until after the restart, while its nodes come and go. Only
    // a session bound to a location claims anything. Nothing, or who has it.
    std::optional<BusyBoard> hold();
    // With busy_verdict: the node another program held, once one has.
    const std::optional<BusyBoard>& busy() const { return busy_; }

    // Why the board could not be reached, when permission is the reason.
    const std::optional<DeniedNode>& denied() const { return denied_; }
    // The board's nodes that are forbidden right now, optionally of one mode.
    std::optional<DeniedNode> first_denied_node(std::optional<AttachedMode> mode = std::nullopt);

    // After the second Reset of reset_again: whether the bootloader is still
    // there, remembered for left_in_bootloader().
    bool check_left_in_bootloader();
    bool left_in_bootloader() const { return left_in_bootloader_; }

    const SessionOptions& options() const { return options_; }

private:
    struct Look {
        bool bootloader;
        bool board_port;
    };

    std::vector<AttachedBoard> own_nodes(std::optional<AttachedMode> mode);
    Look look();
    void give_up_busy(const std::string& node);
    void event_pause(std::chrono::milliseconds duration);
    // On the board's own time when bound.
    void sleep(std::chrono::milliseconds duration);
    std::chrono::nanoseconds now();

    DeviceAccess& devices_;
    const SessionOptions options_;
    std::unique_ptr<DeviceEvents> events_;
    int denied_attempts_ = 0;
    bool given_up_ = false;
    bool left_in_bootloader_ = false;
    std::optional<DeniedNode> denied_;
    std::optional<BusyBoard> busy_;
    std::unique_ptr<BoardHold> hold_;
};

}  // namespace orv
