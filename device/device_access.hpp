// The one seam through which every front end and every run reaches boards:
// the listing, one board's serial port or bootloader, device events, time.
#pragma once

#include "device/board_ports.hpp"
#include "device/device_events.hpp"
#include "device/hid_transport.hpp"
#include "device/serial_port.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orv {

enum class AttachedMode {
    Application,  // the board's serial port
    Bootloader,   // the HID bootloader
};

// A device node this process is not allowed to open for reading and writing.
struct DeniedNode {
    std::string node;
    std::string owner;       // user name, or the numeric id when it has no name
    std::string group;       // likewise
    std::uint32_t mode = 0;  // permission bits, e.g. 0660
};

// Why an open gave nothing: the node is absent or would not open, or another
// program (or another run) holds it for itself.
enum class OpenFailure {
    Unavailable,
    Busy,
};

// An opened device, or why there is none.
template <class Device>
struct Opened {
    std::unique_ptr<Device> device;
    OpenFailure failure = OpenFailure::Unavailable;  // when device is null
};

// An exclusive claim on one board, kept against every other run that asks
// for one (in this process or another) for as long as it lives, while the
// board's nodes come and go: its serial port, its bootloader after "BL", the
// serial port again after the reset.
class BoardHold {
public:
    virtual ~BoardHold() = default;

protected:
    BoardHold() = default;
    BoardHold(const BoardHold&) = delete;
    BoardHold& operator=(const BoardHold&) = delete;
};

// A claim that was refused, or a hold (null when nothing needs holding).
struct HoldOutcome {
    std::unique_ptr<BoardHold> hold;
    bool busy = false;
    std::string holder;  // who holds it, e.g. "process 4711"; empty when unknown
};

// A board some run holds a claim on now.
struct BoardClaim {
    std::string location;
    std::string holder;  // as in HoldOutcome
};

// One node of one attached board.
struct AttachedBoard {
    AttachedMode mode = AttachedMode::Application;
    // What the device layer opens: "/dev/ttyACM0" or "COM5" for the serial
    // port, "/dev/hidraw3" or a HID device path for the bootloader.
    std::string node;
    // For the serial port: its name as find_board_ports gives it and
    // open_serial_port takes it ("ttyACM0", "COM5"); empty for the bootloader.
    std::string port_name;
    // The USB bus and port path of the board, e.g. "1-2.3": the same in both
    // modes. Empty where the platform does not tell.
    std::string location;
    // The board's USB serial number; empty when it reports none.
    std::string serial_number;
    // Set when permission keeps this user from opening the node; nothing when
    // it may be opened, or when the platform cannot tell.
    std::optional<DeniedNode> denied;
};

// Everything an update, a read-back, the presence probe and the front ends
// ask of the outside world. The platform backend is the default; tests and
// the demo hand in simulated boards. Implementations never throw except when
// memory runs out, and may be called from several threads at once.
class DeviceAccess {
public:
    virtual ~DeviceAccess() = default;

    // Every attached board, by location, then by node; for one board in both
    // modes at once (it is changing over) both entries. Enumeration failures
    // only shorten the list.
    virtual std::vector<AttachedBoard> list_boards() = 0;
    // A transport over the bootloader at `node` (an entry of list_boards), or
    // null when it is not there or does not open: one board among several.
    virtual std::unique_ptr<HidTransport> open_bootloader(const std::string& node) = 0;
    // An open, configured serial port, or null.
    virtual std::unique_ptr<plot_engine::SerialPort::Impl> open_serial_port(const std::string& port_name) = 0;
    // The same two, telling a node held by another program from one that is
    // not there. Backends that can tell override these; the opens above are
    // then these without the reason.
    virtual Opened<HidTransport> open_bootloader_node(const std::string& node)
    {
        return {open_bootloader(node), OpenFailure::Unavailable};
    }
    virtual Opened<plot_engine::SerialPort::Impl> open_serial_node(const std::string& port_name)
    {
        return {open_serial_port(port_name), OpenFailure::Unavailable};
    }
    // Claims the board at `location` (an entry's location, never empty) for
    // one run. Where the platform has nothing to claim with, a null hold.
    virtual HoldOutcome hold_board(const std::string& location)
    {
        static_cast<void>(location);
        return {};
    }
    // The boards claimed right now, this process's claims included: a board
    // that another run has sent into its bootloader or reset is on no bus
    // for a moment, and is busy rather than absent. Empty where the platform
    // cannot tell.
    virtual std::vector<BoardClaim> board_claims() { return {}; }

    // The first board found by its USB ids, as the window program looks for it.
    virtual bool hid_device_present(std::uint16_t vendor_id, std::uint16_t product_id) = 0;
    // Null when no matching device could be found and opened.
    virtual std::unique_ptr<HidTransport> open_hid_transport(std::uint16_t vendor_id,
                                                             std::uint16_t product_id) = 0;
    // Best candidates first; empty when no board is attached as a serial port.
    virtual std::vector<BoardPort> find_board_ports() = 0;

    // Device events for one consumer. Never null: where the platform tells no
    // events, its waits end after a poll step and say "look again".
    virtual std::unique_ptr<DeviceEvents> watch_events() = 0;
    // Blocks the calling thread for at least `duration` of now().
    virtual void pause(std::chrono::milliseconds duration) = 0;
    // Monotonic time from an arbitrary start: what pauses are measured on.
    virtual std::chrono::nanoseconds now() = 0;

    // The time of the board at `location`, for a run bound to it: where each
    // board keeps a time of its own (simulated boards on virtual time, each
    // as if it were alone), its pauses, its clock and its events; elsewhere,
    // and by default, the same as pause, now and watch_events.
    virtual void pause_board(const std::string& /*location*/, std::chrono::milliseconds duration)
    {
        pause(duration);
    }
    virtual std::chrono::nanoseconds board_now(const std::string& /*location*/) { return now(); }
    virtual std::unique_ptr<DeviceEvents> watch_board_events(const std::string& /*location*/)
    {
        return watch_events();
    }

protected:
    DeviceAccess() = default;
    DeviceAccess(const DeviceAccess&) = delete;
    DeviceAccess& operator=(const DeviceAccess&) = delete;
};

// The real devices of this platform. Defined by the platform backend; lives
// for the whole process.
DeviceAccess& platform_devices();

}  // namespace orv
