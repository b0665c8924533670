/*
 * Puts one simulated board behind the interface through which the updater reaches real devices.
 * Lookups and opens by USB id or port name ask the board, log the outcome and wrap what was
 * opened, so that its closing is logged too. The node-based calls go straight to the board and
 * leave no entry. Waits and pauses sleep the board's clock, which moves a switching board on to
 * its next state. One mutex guards the added ports and the call list; board and clock are called
 * without it.
 */
#include "sim/sim_devices.hpp"

#include "device/board_ids.hpp"
#include "device/board_ports.hpp"

#include <string>
#include <utility>

namespace orv::sim {

// A board in neither of the two modes below has no node, so a listing taken while it switches
// comes back empty.
std::vector<AttachedBoard> attached_nodes(SimBoard& board)
{
    const BoardConfig& config = board.config();
    // Reads the fault at each listing, so setting or clearing it shows up in the next one.
    const auto verdict = [&](const std::string& node) -> std::optional<DeniedNode> {
        if (!board.faults().access_denied) return std::nullopt;
        return DeniedNode{node, "root", "root", 0600};
    };
    switch (board.mode()) {
    case BoardMode::Application:
        return {{AttachedMode::Application, config.port_name, config.port_name, config.location,
                 config.serial_number, verdict(config.port_name)}};
    case BoardMode::Bootloader:
        return {{AttachedMode::Bootloader,
                 config.hid_node,
                 {},
                 config.location,
                 config.serial_number,
                 verdict(config.hid_node)}};
    default: return {};
    }
}

BoardEvents::BoardEvents(Clock& clock, NextChange next_change)
    : clock_(clock), next_change_(std::move(next_change))
{
}

// The next change is asked for once, before sleeping. With the clock at 1000 ms and a time-out of
// 200 ms, a change due at 1150 wakes at 1150 and returns true; one due at 1300 sleeps to 1200 and
// returns false. A change due exactly at the deadline still counts as arrived.
bool BoardEvents::wait_for_change(std::chrono::milliseconds timeout)
{
    const Micros deadline = clock_.now() + timeout;
    const std::optional<Micros> next = next_change_();
    if (next && *next <= deadline) {
        clock_.sleep_until(*next);
        return true;
    }
    clock_.sleep_until(deadline);
    return false;
}

class SimDevices::LoggedSerial final : public plot_engine::SerialPort::Impl {
public:
    LoggedSerial(SimDevices& devices, std::unique_ptr<plot_engine::SerialPort::Impl> inner)
        : devices_(devices), inner_(std::move(inner))
    {
    }
    // Closes here as well, so a port dropped without an explicit close() still leaves its
    // "close_serial" entry.
    ~LoggedSerial() override { close(); }

    bool is_open() const override { return inner_->is_open(); }

    void close() override
    {
        // Keeps the entry single: an explicit close() followed by the destructor's would otherwise
        // log the same port twice.
        if (!closed_) {
            closed_ = true;
            inner_->close();
            devices_.record("close_serial");
        }
    }

    bool write_line(const std::string& text) override
    {
        // The write comes first because the entry carries its result; the entry's time is
        // therefore taken after the write.
        const bool ok = inner_->write_line(text);
        devices_.record("write_line " + text + (ok ? " -> ok" : " -> failed"));
        return ok;
    }

    std::string read_line(std::int32_t timeout_ms) override
    {
        // Logged before the read, so the time is when the wait for a line began; neither the text
        // nor a time-out shows in the entry.
        devices_.record("read_line");
        return inner_->read_line(timeout_ms);
    }

    void purge_input() override { inner_->purge_input(); }
    void flush_output() override { inner_->flush_output(); }
    void discard_input() override { inner_->discard_input(); }

private:
    SimDevices& devices_;
    std::unique_ptr<plot_engine::SerialPort::Impl> inner_;
    bool closed_ = false;
};

class SimDevices::LoggedTransport final : public HidTransport {
public:
    LoggedTransport(SimDevices& devices, std::unique_ptr<HidTransport> inner)
        : devices_(devices), inner_(std::move(inner))
    {
    }
    // The destructor body runs before inner_ is destroyed, so the entry precedes the release of
    // the board's transport.
    ~LoggedTransport() override { devices_.record("close_hid"); }

    // Reports in both directions pass through unlogged; the call list shows when a transport
    // opened and closed, not its packets.
    bool write_report(const HidReport& report) override { return inner_->write_report(report); }
    std::optional<HidReport> read_report(std::uint32_t timeout_ms) override
    {
        return inner_->read_report(timeout_ms);
    }

private:
    SimDevices& devices_;
    std::unique_ptr<HidTransport> inner_;
};

SimDevices::SimDevices(SimBoard& board) : board_(board) {}

SimDevices::~SimDevices() = default;

void SimDevices::add_port(std::string port_name, std::string friendly_name, std::string hardware_id,
                          bool before_board)
{
    std::lock_guard lock(mutex_);
    extra_ports_.push_back(
        {std::move(port_name), std::move(friendly_name), std::move(hardware_id), before_board});
}

// Both ids must match those of the bootloader before the board is asked at all.
bool SimDevices::hid_device_present(std::uint16_t vendor_id, std::uint16_t product_id)
{
    const bool present =
        vendor_id == kBoardVendorId && product_id == kBootloaderProductId && board_.hid_present();
    record(present ? "hid_device_present -> yes" : "hid_device_present -> no");
    return present;
}

std::unique_ptr<HidTransport> SimDevices::open_hid_transport(std::uint16_t vendor_id,
                                                             std::uint16_t product_id)
{
    std::unique_ptr<HidTransport> transport;
    if (vendor_id == kBoardVendorId && product_id == kBootloaderProductId) {
        transport = board_.open_hid();
    }
    // Foreign ids and a board that gives no transport leave the same "null" entry.
    record(transport ? "open_hid_transport -> ok" : "open_hid_transport -> null");
    if (!transport) {
        return nullptr;
    }
    return std::make_unique<LoggedTransport>(*this, std::move(transport));
}

// Builds the candidates in listing order: ports added with before_board, the board's own port if
// present, then the others. order_board_ports makes the result from them, so the logged count is
// that of the result and not of the candidates.
std::vector<BoardPort> SimDevices::find_board_ports()
{
    std::vector<ListedPort> extras;
    {
        // Copies under the lock and releases it at once: record() below takes the same
        // non-recursive mutex and would deadlock if it were still held.
        std::lock_guard lock(mutex_);
        extras = extra_ports_;
    }
    std::vector<PortCandidate> candidates;
    for (const auto& port : extras) {
        if (port.before_board) {
            candidates.push_back(make_port_candidate(port.port_name, port.friendly_name, port.hardware_id));
        }
    }
    if (board_.serial_present()) {
        const BoardConfig& config = board_.config();
        candidates.push_back(make_port_candidate(config.port_name, config.friendly_name, config.hardware_id));
    }
    for (const auto& port : extras) {
        if (!port.before_board) {
            candidates.push_back(make_port_candidate(port.port_name, port.friendly_name, port.hardware_id));
        }
    }
    std::vector<BoardPort> ports = order_board_ports(candidates);
    record("find_board_ports -> " + std::to_string(ports.size()));
    return ports;
}

// Compares with the board's port name only, which is why a port from add_port() is listed but
// gives null here.
std::unique_ptr<plot_engine::SerialPort::Impl> SimDevices::open_serial_port(const std::string& port_name)
{
    std::unique_ptr<plot_engine::SerialPort::Impl> port;
    if (port_name == board_.config().port_name) {
        port = board_.open_serial();
    }
    record("open_serial_port " + port_name + (port ? " -> ok" : " -> null"));
    if (!port) {
        return nullptr;
    }
    return std::make_unique<LoggedSerial>(*this, std::move(port));
}

void SimDevices::pause(std::chrono::milliseconds duration)
{
    // Logged before sleeping, so the entry's time is the start of the pause.
    record("pause " + std::to_string(duration.count()));
    board_.clock().sleep_for(duration);
}

std::chrono::nanoseconds SimDevices::now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(board_.clock().now());
}

// The events hold the board's clock and call back through this object, so they must be gone before
// it is destroyed.
std::unique_ptr<DeviceEvents> SimDevices::watch_events()
{
    return std::make_unique<BoardEvents>(board_.clock(), [this] { return board_.next_change(); });
}

std::vector<AttachedBoard> SimDevices::list_boards() { return attached_nodes(board_); }

// Hands out the board's transport without the logging wrapper, so its closing is not logged
// either.
std::unique_ptr<HidTransport> SimDevices::open_bootloader(const std::string& node)
{
    return node == board_.config().hid_node ? board_.open_hid() : nullptr;
}

std::vector<DeviceCall> SimDevices::calls() const
{
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> SimDevices::call_names() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    names.reserve(calls_.size());
    for (const auto& call : calls_) {
        names.push_back(call.what);
    }
    return names;
}

void SimDevices::clear_calls()
{
    std::lock_guard lock(mutex_);
    calls_.clear();
}

// Switching off keeps the entries already made; clear_calls() removes them.
void SimDevices::set_recording(bool on)
{
    std::lock_guard lock(mutex_);
    recording_ = on;
}

// Callers must not hold mutex_, which is taken here. The clock is read even with recording off,
// and before the lock.
void SimDevices::record(std::string what)
{
    const Micros at = board_.clock().now();
    std::lock_guard lock(mutex_);
    if (recording_) {
        calls_.push_back({at, std::move(what)});
    }
}

}  // namespace orv::sim
