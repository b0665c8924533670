/*
 * Runs a board as a state machine over clock time, with a serial handle on offer in one mode, a
 * HID handle in another, and two waiting modes that end at transition_at_. A received "BL" line
 * leads from the application to the bootloader, and the bootloader's reset hook leads back through
 * on_reset. Serial handles carry the serial_session_ they were opened under, so raising that
 * number cuts them all off at once. mutex_ guards the mode, session and line buffer, and is
 * released while a serial write spends its time on the clock.
 */
#include "sim/sim_board.hpp"

#include <utility>

namespace orv::sim {

const char* mode_name(BoardMode mode)
{
    switch (mode) {
    case BoardMode::Application: return "Application";
    case BoardMode::EnteringBootloader: return "EnteringBootloader";
    case BoardMode::Bootloader: return "Bootloader";
    case BoardMode::Restarting: return "Restarting";
    case BoardMode::Off: return "Off";
    }
    return "?";
}

// The application's end of the serial line. It answers nothing: the updater
// reads no reply.
class SimBoard::SerialImpl final : public plot_engine::SerialPort::Impl {
public:
    SerialImpl(SimBoard& board, std::uint64_t session) : board_(board), session_(session) {}

    bool is_open() const override { return open_; }
    void close() override { open_ = false; }

    bool write_line(const std::string& text) override
    {
        // The CR is what completes a line in serial_write; without it the text would wait in
        // line_buffer_.
        return open_ && board_.serial_write(session_, text + '\r');
    }

    std::string read_line(std::int32_t timeout_ms) override
    {
        // The whole timeout passes on the clock, as it would on a silent port, before the empty
        // line is returned.
        if (open_ && timeout_ms > 0) {
            board_.clock_.sleep_for(std::chrono::milliseconds(timeout_ms));
        }
        return {};
    }

    void purge_input() override {}
    void flush_output() override {}
    void discard_input() override {}

private:
    SimBoard& board_;
    const std::uint64_t session_;
    bool open_ = true;
};

// bootloader_ is built from clock_ and config_, so both must stay declared before it in the class.
SimBoard::SimBoard(Clock& clock, BoardConfig config)
    : clock_(clock), config_(std::move(config)), bootloader_(clock_, config_.bootloader)
{
    if (config_.start_in_bootloader) {
        mode_ = BoardMode::Bootloader;
    } else {
        bootloader_.detach();
    }
    bootloader_.set_on_reset([this] { on_reset(); });
}

// The hook captures this board, so it is removed before any member is destroyed.
SimBoard::~SimBoard() { bootloader_.set_on_reset(nullptr); }

void SimBoard::advance_locked()
{
    const Micros now = clock_.now();
    if (mode_ == BoardMode::EnteringBootloader && now >= transition_at_) {
        // attach() has to come before the last check in this method, which takes a detached
        // bootloader in Bootloader mode for an unplugged board.
        bootloader_.attach();
        mode_ = BoardMode::Bootloader;
    }
    if (mode_ == BoardMode::Restarting && now >= transition_at_) {
        mode_ = BoardMode::Application;
        ++serial_session_;
        line_buffer_.clear();
        ++boots_;
    }
    // The bootloader's own unplug fault ends its session without telling us.
    if (mode_ == BoardMode::Bootloader && !bootloader_.attached()) {
        mode_ = BoardMode::Off;
    }
}

BoardMode SimBoard::mode()
{
    std::lock_guard lock(mutex_);
    advance_locked();
    return mode_;
}

std::optional<Micros> SimBoard::next_change()
{
    std::lock_guard lock(mutex_);
    advance_locked();
    if (mode_ == BoardMode::EnteringBootloader || mode_ == BoardMode::Restarting) {
        return transition_at_;
    }
    return std::nullopt;
}

void SimBoard::settle()
{
    // next_change applies what is due before it answers, so each pass completes one transition.
    // Neither waiting mode leads to the other, so the loop ends unless another thread starts a new
    // change.
    while (const auto due = next_change()) {
        clock_.sleep_until(*due);
    }
}

void SimBoard::set_faults(const BoardFaults& faults)
{
    std::lock_guard lock(mutex_);
    faults_ = faults;
    bootloader_.set_faults(faults.bootloader);
}

BoardFaults SimBoard::faults() const
{
    std::lock_guard lock(mutex_);
    return faults_;
}

void SimBoard::unplug()
{
    std::lock_guard lock(mutex_);
    bootloader_.detach();
    mode_ = BoardMode::Off;
    ++serial_session_;
    line_buffer_.clear();
}

void SimBoard::plug_in()
{
    std::lock_guard lock(mutex_);
    advance_locked();
    if (mode_ == BoardMode::Off) {
        mode_ = BoardMode::Restarting;
        transition_at_ = clock_.now() + config_.boot_delay;
    }
}

void SimBoard::plug_in_to_bootloader()
{
    std::lock_guard lock(mutex_);
    advance_locked();
    if (mode_ == BoardMode::Off) {
        mode_ = BoardMode::EnteringBootloader;
        transition_at_ = clock_.now() + config_.bootloader_delay;
    }
}

std::unique_ptr<plot_engine::SerialPort::Impl> SimBoard::open_serial()
{
    std::lock_guard lock(mutex_);
    advance_locked();
    if (mode_ != BoardMode::Application || faults_.serial_open_fails || faults_.access_denied) {
        return nullptr;
    }
    return std::make_unique<SerialImpl>(*this, serial_session_);
}

bool SimBoard::serial_present() { return mode() == BoardMode::Application; }

bool SimBoard::serial_input(std::string_view bytes)
{
    std::uint64_t session = 0;
    {
        std::lock_guard lock(mutex_);
        advance_locked();
        session = serial_session_;
    }
    return serial_write(session, bytes);
}

bool SimBoard::hid_present() { return mode() == BoardMode::Bootloader; }

std::unique_ptr<HidTransport> SimBoard::open_hid()
{
    std::lock_guard lock(mutex_);
    advance_locked();
    if (mode_ != BoardMode::Bootloader || faults_.bootloader_open_fails || faults_.access_denied) {
        return nullptr;
    }
    return bootloader_.open();
}

std::vector<std::string> SimBoard::received_lines() const
{
    std::lock_guard lock(mutex_);
    return received_lines_;
}

std::uint64_t SimBoard::application_boots() const
{
    std::lock_guard lock(mutex_);
    return boots_;
}

// The caller must hold mutex_. Both tests are needed: the mode alone would let a handle from
// before a restart work again.
bool SimBoard::serial_live(std::uint64_t session)
{
    advance_locked();
    return mode_ == BoardMode::Application && session == serial_session_;
}

bool SimBoard::serial_write(std::uint64_t session, std::string_view bytes)
{
    std::unique_lock lock(mutex_);
    if (!serial_live(session) || faults_.command_write_fails) {
        return false;
    }
    // Others can use or unplug the board while the bytes travel, hence the second serial_live
    // check. At the default byte time, "BL" with its CR takes 3 * 1042 = 3126 microseconds.
    lock.unlock();
    clock_.sleep_for(config_.serial_byte_time * static_cast<Micros::rep>(bytes.size()));
    lock.lock();
    if (!serial_live(session)) {
        return false;  // unplugged while the bytes were on the line
    }
    for (const char c : bytes) {
        if (c == '\n') {
            continue;
        }
        if (c != '\r') {
            line_buffer_ += c;
            continue;
        }
        received_lines_.push_back(std::exchange(line_buffer_, {}));
        if (received_lines_.back() == "BL" && !faults_.ignores_bl) {
            // The application jumps into the bootloader: the CDC port vanishes at
            // once, bytes after the command are lost with it.
            ++serial_session_;
            mode_ = faults_.bootloader_never_appears ? BoardMode::Off : BoardMode::EnteringBootloader;
            transition_at_ = clock_.now() + config_.bootloader_delay;
            return true;
        }
    }
    return true;
}

// The bootloader calls this after releasing its own mutex. Other methods here lock the board first
// and the bootloader second, so a call with the bootloader still locked could deadlock.
void SimBoard::on_reset()
{
    std::lock_guard lock(mutex_);
    // The mode is set whatever it was: another thread may already have noticed the detached
    // bootloader and switched to Off.
    mode_ = faults_.stays_away_after_reset ? BoardMode::Off : BoardMode::Restarting;
    transition_at_ = clock_.now() + config_.boot_delay;
}

}  // namespace orv::sim
