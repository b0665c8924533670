// orv-usb-board: the simulated ORV on a real USB stack. An orv::sim::SimBoard
// runs the board's life cycle on the real clock and a configfs gadget (dummy_hcd
// in the VM test) shows each of its modes to the host: the application as an
// ACM serial port whose bytes go to the board's serial port, so that "BL" CR
// takes it off the bus and back as the HID bootloader, fed from the gadget's
// /dev/hidg<n> and answering through it; a Reset restarts into the
// application. One process is one board on one UDC; several boards are several
// processes, each with its own UDC, serial number and state directory.
//
//   orv-usb-board run --state DIR [--udc NAME] [--serial TEXT] [faults]
//                                            play the board until SIGTERM
//   orv-usb-board expect DUMP [FILE.hex]     compare a memory dump with an image
//   orv-usb-board exact DUMP FILE.hex        FILE.hex is exactly the dump
//   orv-usb-board hold TTY                   keep a host-side serial port busy until SIGTERM
#include "firmware/bundled/bundled_firmware.hpp"
#include "firmware/intel_hex.hpp"
#include "sim/clock.hpp"
#include "sim/sim_board.hpp"
#include "sim/sim_bootloader.hpp"
#include "sim/usb_gadget/configfs_gadget.hpp"
#include "sim/program_memory.hpp"
#include "device/posix/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::sim::usb {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kUsage = 64;
constexpr int kDataError = 65;
constexpr int kNoInput = 66;

// Every wait of the board is cut into slices this long, so that SIGTERM is
// seen within one.
constexpr int kSliceMs = 100;
// How long a device node of a function that was just linked may take to appear.
constexpr auto kNodeWait = 3s;
// How long the host may take to collect one answer once it is ready.
constexpr auto kAnswerWriteWait = 2s;
// The longest an answer can be due after its request: the erase-wait Query,
// answered once the erase (1.5 s) is over.
constexpr std::uint32_t kAnswerDueMs = 10000;
// After dropping off the bus, the time until the board is plugged back in.
constexpr auto kReplugDelay = 1s;

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_dump = 0;

void on_signal(int) { g_stop = 1; }
void on_dump_signal(int) { g_dump = 1; }

bool stopping() { return g_stop != 0; }

void install_signal_handlers()
{
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: poll() returns EINTR at once
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    action.sa_handler = on_dump_signal;
    sigaction(SIGUSR1, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// Sleeps in slices; false when told to stop first.
bool sleep_unless_stopped(Micros duration)
{
    const auto end = std::chrono::steady_clock::now() + duration;
    while (!stopping()) {
        const auto left = end - std::chrono::steady_clock::now();
        if (left <= 0s) return true;
        const auto slice =
            std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(kSliceMs));
        struct timespec pause {};
        pause.tv_nsec =
            static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count());
        nanosleep(&pause, nullptr);
    }
    return false;
}

UniqueFd open_when_present(const char* node, int flags)
{
    const auto deadline = std::chrono::steady_clock::now() + kNodeWait;
    for (;;) {
        UniqueFd fd(::open(node, flags | O_CLOEXEC));
        if (fd || stopping() || std::chrono::steady_clock::now() >= deadline) return fd;
        sleep_unless_stopped(20ms);
    }
}

const char* command_text(std::uint8_t code)
{
    const char* name = command_name(code);
    return name != nullptr ? name : "unknown";
}

struct Options {
    fs::path state;
    bool start_in_bootloader = false;
    bool ignore_bl = false;
    bool port_unread = false;
    bool no_query_answer = false;
    bool stay_away_after_reset = false;
    std::optional<std::uint32_t> corrupt_address;
    std::optional<std::uint64_t> unplug_at_packet;
    std::optional<std::chrono::milliseconds> bootloader_delay;  // none: SimBoard's own
    std::optional<std::chrono::milliseconds> boot_delay;        // likewise
    std::string serial_number = "ORV-0001";
    std::string udc;  // empty: the first
};

// Seconds of CLOCK_MONOTONIC, which in the VM is its uptime: the clock every
// board's record and the scenarios share, so that two boards' records can be
// laid side by side.
double monotonic_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The board's record for the scenario that drives it, all in its own state
// directory: `log` (what it saw, line by line, with the system's uptime), `status`
// (key=value counters, rewritten at every change), `memory.bin` (program
// memory, written at the end of every session, on SIGUSR1 and at exit) and `initial.bin`
// (program memory as the board started).
class Record {
public:
    explicit Record(fs::path dir) : dir_(std::move(dir)), log_(dir_ / "log", std::ios::app) {}

    bool ok() const { return static_cast<bool>(log_); }

    void log(const char* pattern, ...) __attribute__((format(printf, 2, 3)))
    {
        char text[512];
        va_list args;
        va_start(args, pattern);
        std::vsnprintf(text, sizeof text, pattern, args);
        va_end(args);
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "[%7.3f] ", monotonic_seconds());
        log_ << stamp << text << '\n';
        log_.flush();
    }

    // Written whole and renamed into place, so that a reader never sees half a file.
    void write_file(const char* name, const std::string& bytes)
    {
        const fs::path target = dir_ / name;
        const fs::path temporary = dir_ / (std::string(name) + ".new");
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            if (!out) {
                log("cannot write %s", temporary.c_str());
                return;
            }
        }
        std::error_code error;
        fs::rename(temporary, target, error);
        if (error) log("cannot rename %s: %s", temporary.c_str(), error.message().c_str());
    }

private:
    fs::path dir_;
    std::ofstream log_;
};

// What the status file calls the board's mode: on the bus as the application
// or as the bootloader (from "BL" on), or off it.
const char* mode_text(BoardMode mode)
{
    switch (mode) {
    case BoardMode::Application: return "application";
    case BoardMode::EnteringBootloader:
    case BoardMode::Bootloader: return "bootloader";
    case BoardMode::Restarting:
    case BoardMode::Off: return "off";
    }
    return "?";
}

// The SimBoard runs its own cycle on the real clock; this puts each of its
// modes on the bus (the ACM function for the application, the HID function for
// the bootloader, nothing in between), feeds the tty's bytes to its serial
// port and relays the reports to and from its bootloader.
class Board {
public:
    Board(const Options& options, Record& record)
        : options_(options), record_(record), board_(clock_, board_config(options)),
          gadget_(options.udc, identity(options))
    {
        record_.log("board %s on %s as gadget %s (device side: %s, %s)", options.serial_number.c_str(),
                    gadget_.udc().c_str(), gadget_.name().c_str(), gadget_.tty_node().c_str(),
                    gadget_.hid_node().c_str());
        if (gadget_.removed_leftover()) record_.log("removed the gadget a killed board program left behind");
        BoardFaults faults;
        faults.ignores_bl = options.ignore_bl;
        faults.stays_away_after_reset = options.stay_away_after_reset;
        faults.bootloader.corrupt_address = options.corrupt_address;
        faults.bootloader.unplug_at_packet = options.unplug_at_packet;
        board_.set_faults(faults);
        record_.write_file("initial.bin", program_memory());
    }

    void run()
    {
        while (!stopping()) {
            service();
            follow(board_.mode());
            switch (shown_) {
            case BoardMode::Application: serve_serial(); break;
            case BoardMode::Bootloader: serve_bootloader(); break;
            default: wait_for_change(); break;
            }
        }
        record_.log("stopped in %s mode", mode_text(shown_));
        record_.write_file("memory.bin", program_memory());
        write_status();
        tty_.reset();
        hid_.reset();
        gadget_.leave_bus();
    }

private:
    // The USB bus carries the bytes and reports at its own pace, so the
    // simulated byte and frame times would only add to it; the rest (the
    // delays, the erase time) is the board's own.
    static BoardConfig board_config(const Options& options)
    {
        BoardConfig config;
        config.serial_number = options.serial_number;
        config.serial_byte_time = Micros(0);
        config.start_in_bootloader = options.start_in_bootloader;
        if (options.bootloader_delay) config.bootloader_delay = *options.bootloader_delay;
        if (options.boot_delay) config.boot_delay = *options.boot_delay;
        config.bootloader.frame_time = Micros(0);
        return config;
    }

    static GadgetIdentity identity(const Options& options)
    {
        GadgetIdentity id;
        id.vendor_id = kBoardVendorId;
        id.acm_product_id = kBoardSerialProductId;
        id.hid_product_id = kBootloaderProductId;
        id.manufacturer = "Orvandelix";
        id.acm_product = "Orvandelix USB Serial";
        id.hid_product = "Orvandelix Bootloader";
        id.serial_number = options.serial_number;
        return id;
    }

    // SIGUSR1: the memory and the status now, for a scenario that checks a
    // board which is still running.
    void service()
    {
        if (g_dump == 0) return;
        g_dump = 0;
        record_.write_file("memory.bin", program_memory());
        ++dumps_;
        write_status();
    }

    // Sleeps in slices, serving requests; false when told to stop first.
    bool pause(Micros duration)
    {
        const auto end = std::chrono::steady_clock::now() + duration;
        for (;;) {
            service();
            const auto left = std::chrono::duration_cast<Micros>(end - std::chrono::steady_clock::now());
            if (stopping()) return false;
            if (left <= Micros(0)) return true;
            sleep_unless_stopped(std::min<Micros>(left, std::chrono::milliseconds(kSliceMs)));
        }
    }

    // Takes the gadget from the mode it shows to the board's.
    void follow(BoardMode mode)
    {
        if (started_ && mode == shown_) return;
        const BoardMode was = std::exchange(shown_, mode);
        if (started_ && was == BoardMode::Application) leave_application();
        if (started_ && was == BoardMode::Bootloader) leave_bootloader();
        started_ = true;
        if (mode == BoardMode::Application) come_up_as_application();
        if (mode == BoardMode::Bootloader) come_up_as_bootloader();
        write_status();
    }

    void leave_application()
    {
        tty_.reset();
        gadget_.leave_bus();
        record_.log("application: restarting into the bootloader");
    }

    void leave_bootloader()
    {
        // The node goes before the function does: f_hid must not outlive an open descriptor.
        hid_.reset();
        transport_.reset();
        gadget_.leave_bus();
        bootloader_off_at_ = monotonic_seconds();
        log_session_summary(reset_ended_session_ ? "Reset" : "the drop-off");
        record_.write_file("memory.bin", program_memory());
        if (reset_ended_session_) {
            record_.log(shown_ == BoardMode::Off ? "bootloader: stays off the bus after Reset (fault)"
                                                 : "bootloader: restarting into the application");
            return;
        }
        ++unplugs_;
        // Once: plugged back in, the board has no application and stays in its bootloader.
        BoardFaults faults = board_.faults();
        faults.bootloader.unplug_at_packet.reset();
        board_.set_faults(faults);
        write_status();
        if (!pause(kReplugDelay)) return;
        record_.log("bootloader: plugged back in");
        board_.plug_in_to_bootloader();
    }

    void come_up_as_application()
    {
        gadget_.enumerate_as(GadgetFunction::Acm);
        record_.log("application: on the bus as %04X:%04X (ACM)", kBoardVendorId, kBoardSerialProductId);
        if (options_.port_unread) record_.log("application: never reads its serial port (fault)");
    }

    void come_up_as_bootloader()
    {
        gadget_.enumerate_as(GadgetFunction::Hid);
        ++bootloader_enumerations_;
        bootloader_on_at_ = monotonic_seconds();
        record_.log("bootloader: on the bus as %04X:%04X (HID, 64-byte reports)", kBoardVendorId,
                    kBootloaderProductId);
        const std::string& hid_node = gadget_.hid_node();
        hid_ = open_when_present(hid_node.c_str(), O_RDWR | O_NONBLOCK);
        if (!hid_) {
            if (stopping()) return;
            throw std::runtime_error("cannot open " + hid_node + ": " + std::strerror(errno));
        }
        transport_ = board_.open_hid();
        if (!transport_) throw std::runtime_error("the simulated board's bootloader does not open");
        session_packets_.fill(0);
    }

    // Off the bus: until the board's next transition is due, in slices.
    void wait_for_change()
    {
        const std::optional<Micros> due = board_.next_change();
        const Micros slice = std::chrono::milliseconds(kSliceMs);
        pause(due ? std::clamp<Micros>(*due - clock_.now(), Micros(0), slice) : slice);
    }

    UniqueFd open_tty()
    {
        const char* node = gadget_.tty_node().c_str();
        UniqueFd tty = open_when_present(node, O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (!tty) {
            if (!stopping()) record_.log("application: cannot open %s: %s", node, std::strerror(errno));
            return tty;
        }
        // Raw: the line arrives as the host sent it, with no echo back.
        termios tio{};
        if (::tcgetattr(tty.get(), &tio) == 0) {
            ::cfmakeraw(&tio);
            tio.c_cc[VMIN] = 0;
            tio.c_cc[VTIME] = 0;
            ::tcsetattr(tty.get(), TCSANOW, &tio);
        }
        return tty;
    }

    // One slice of the application: what the host wrote goes to the board's
    // serial port.
    void serve_serial()
    {
        if (options_.port_unread) {
            pause(std::chrono::milliseconds(kSliceMs));
            return;
        }
        if (!tty_) {
            tty_ = open_tty();
            if (!tty_) pause(200ms);
            return;
        }
        pollfd entry{tty_.get(), POLLIN, 0};
        if (::poll(&entry, 1, kSliceMs) <= 0) return;
        char chunk[64];
        const ssize_t got = ::read(tty_.get(), chunk, sizeof chunk);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (got <= 0) {
            // A hang-up: the tty is reopened, as a port that survives its host.
            record_.log("application: %s %s", gadget_.tty_node().c_str(),
                        got == 0 ? "hung up" : std::strerror(errno));
            tty_.reset();
            sleep_unless_stopped(50ms);
            return;
        }
        board_.serial_input(std::string_view(chunk, static_cast<std::size_t>(got)));
        const std::vector<std::string> lines = board_.received_lines();
        if (lines_logged_ == lines.size()) return;
        for (; lines_logged_ < lines.size(); ++lines_logged_) {
            const std::string& line = lines[lines_logged_];
            record_.log("application: received line \"%s\"", printable(line).c_str());
            if (line == "BL" && options_.ignore_bl) record_.log("application: ignores \"BL\" (fault)");
        }
        write_status();
    }

    // One slice of the bootloader: an output report from the host, if one came.
    void serve_bootloader()
    {
        if (!hid_) {
            pause(std::chrono::milliseconds(kSliceMs));
            return;
        }
        pollfd entry{hid_.get(), POLLIN, 0};
        if (::poll(&entry, 1, kSliceMs) <= 0) return;
        HidReport packet{};
        const ssize_t got = ::read(hid_.get(), packet.data(), packet.size());
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (got != static_cast<ssize_t>(packet.size())) {
            record_.log("bootloader: read from %s gave %zd bytes%s%s", gadget_.hid_node().c_str(), got,
                        got < 0 ? ": " : "", got < 0 ? std::strerror(errno) : "");
            sleep_unless_stopped(20ms);
            return;
        }
        take_packet(packet);
    }

    // Hands one output report to the bootloader and its answer, if any, back
    // to the host. The board leaving bootloader mode on it ends the session.
    void take_packet(const HidReport& packet)
    {
        SimBootloader& bootloader = board_.bootloader();
        const std::uint64_t number = bootloader.packets_received();
        const std::uint64_t answers_before = bootloader.answers_sent();
        const std::size_t violations_before = bootloader.violations().size();
        const std::uint8_t code = packet[0];
        ++session_packets_[code];
        const auto command = static_cast<BootloaderCommand>(code);
        // Every command but the bulk ones is logged; of those, the first of a session.
        const bool bulk = command == BootloaderCommand::Program || command == BootloaderCommand::GetData
                          || command == BootloaderCommand::ProgramComplete;
        if (!bulk || session_packets_[code] == 1) {
            record_.log("bootloader: packet %llu: %s%s", static_cast<unsigned long long>(number),
                        command_text(code), bulk ? " (first of this session)" : "");
        }

        const bool taken = transport_->write_report(packet);
        const auto violations = bootloader.violations();
        for (std::size_t i = violations_before; i < violations.size(); ++i) {
            record_.log("bootloader: violation: %s", violations[i].c_str());
        }
        if (board_.mode() != BoardMode::Bootloader) {
            reset_ended_session_ = taken && command == BootloaderCommand::Reset;
            if (!reset_ended_session_) {
                record_.log("bootloader: drops off the bus at packet %llu (fault)",
                            static_cast<unsigned long long>(number));
            }
            return;
        }
        if (!taken) {
            record_.log("bootloader: packet %llu not taken", static_cast<unsigned long long>(number));
            return;
        }
        if (bootloader.answers_sent() == answers_before) return;

        const std::optional<HidReport> answer = transport_->read_report(kAnswerDueMs);
        if (!answer) {
            record_.log("bootloader: no answer ready for packet %llu",
                        static_cast<unsigned long long>(number));
            return;
        }
        if (options_.no_query_answer && (*answer)[0] == static_cast<std::uint8_t>(BootloaderCommand::Query)) {
            ++answers_dropped_;
            record_.log("bootloader: drops the answer to Query (fault)");
            write_status();
            return;
        }
        if (!send_answer(hid_.get(), *answer)) {
            record_.log("bootloader: the host did not collect the answer to packet %llu (%s)",
                        static_cast<unsigned long long>(number), command_text(code));
        }
    }

    bool send_answer(int hid, const HidReport& answer)
    {
        const auto deadline = std::chrono::steady_clock::now() + kAnswerWriteWait;
        for (;;) {
            const ssize_t written = ::write(hid, answer.data(), answer.size());
            if (written == static_cast<ssize_t>(answer.size())) return true;
            if (written >= 0 || (errno != EAGAIN && errno != EINTR)) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms || stopping()) return false;
            pollfd entry{hid, POLLOUT, 0};
            ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), kSliceMs)));
        }
    }

    void log_session_summary(const char* ended_by)
    {
        record_.log(
            "bootloader: session ended by %s; it received %llu Program, %llu ProgramComplete, %llu GetData",
            ended_by, session_count(BootloaderCommand::Program),
            session_count(BootloaderCommand::ProgramComplete), session_count(BootloaderCommand::GetData));
    }

    unsigned long long session_count(BootloaderCommand command) const
    {
        return static_cast<unsigned long long>(session_packets_[static_cast<std::uint8_t>(command)]);
    }

    std::string program_memory()
    {
        const SimBootloader& bootloader = board_.bootloader();
        std::string bytes;
        for (const MemoryRegion& region : bootloader.config().regions) {
            if (region.type != 1) continue;
            const std::vector<std::uint8_t> part = bootloader.read_memory(region.address, region.length);
            bytes.append(part.begin(), part.end());
        }
        return bytes;
    }

    void write_status()
    {
        std::ostringstream status;
        status << "serial=" << options_.serial_number << '\n';
        status << "udc=" << gadget_.udc() << '\n';
        status << "mode=" << mode_text(shown_) << '\n';
        status << "lines=";
        const std::vector<std::string> lines = board_.received_lines();
        for (std::size_t i = 0; i < lines.size(); ++i)
            status << (i > 0 ? "," : "") << printable(lines[i]);
        status << '\n';
        const SimBootloader& bootloader = board_.bootloader();
        status << "packets=" << bootloader.packets_received() << '\n';
        const std::pair<const char*, BootloaderCommand> counted[] = {
            {"query", BootloaderCommand::Query},
            {"erase", BootloaderCommand::Erase},
            {"program", BootloaderCommand::Program},
            {"program_complete", BootloaderCommand::ProgramComplete},
            {"get_data", BootloaderCommand::GetData},
            {"reset", BootloaderCommand::Reset},
        };
        for (const auto& [key, command] : counted)
            status << key << '=' << bootloader.command_count(command) << '\n';
        status << "answers_sent=" << bootloader.answers_sent() << '\n';
        status << "answers_dropped=" << answers_dropped_ << '\n';
        status << "violations=" << bootloader.violations().size() << '\n';
        status << "bootloader_enumerations=" << bootloader_enumerations_ << '\n';
        status << "application_boots=" << board_.application_boots() << '\n';
        status << "unplugs=" << unplugs_ << '\n';
        status << "dumps=" << dumps_ << '\n';
        // The last bootloader session's span on the shared clock, 0 before
        // the first: whether two boards' updates ran side by side.
        char span[64];
        std::snprintf(span, sizeof span, "bootloader_on_at=%.3f\nbootloader_off_at=%.3f\n", bootloader_on_at_,
                      bootloader_off_at_);
        status << span;
        record_.write_file("status", status.str());
    }

    static std::string printable(const std::string& line)
    {
        std::string text;
        for (const char c : line) {
            if (c >= 0x20 && c < 0x7F && c != ',' && c != '"' && c != '\\') {
                text.push_back(c);
            } else {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\x%02X",
                              static_cast<unsigned>(static_cast<unsigned char>(c)));
                text += escape;
            }
        }
        return text;
    }

    const Options& options_;
    Record& record_;
    RealClock clock_;
    SimBoard board_;
    ConfigfsGadget gadget_;
    bool started_ = false;
    BoardMode shown_ = BoardMode::Off;  // what the gadget shows the host
    UniqueFd tty_;
    UniqueFd hid_;
    std::unique_ptr<HidTransport> transport_;
    bool reset_ended_session_ = false;  // or the bootloader dropped off the bus
    std::size_t lines_logged_ = 0;
    std::array<std::uint64_t, 256> session_packets_{};
    std::uint64_t answers_dropped_ = 0;
    std::uint64_t bootloader_enumerations_ = 0;
    std::uint64_t unplugs_ = 0;
    std::uint64_t dumps_ = 0;
    double bootloader_on_at_ = 0;
    double bootloader_off_at_ = 0;
};

template <typename Number>
bool parse_number(const char* text, Number& value)
{
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-'
        || parsed > std::numeric_limits<Number>::max()) {
        return false;
    }
    value = static_cast<Number>(parsed);
    return true;
}

void usage(std::FILE* out)
{
    std::fputs(
        "usage: orv-usb-board run --state DIR [--start-in-bootloader] [--ignore-bl] [--port-unread]\n"
        "                         [--no-query-answer] [--corrupt ADDRESS] [--unplug-at PACKET]\n"
        "                         [--stay-away-after-reset] [--bootloader-delay MS] [--boot-delay MS]\n"
        "                         [--serial TEXT] [--udc NAME]\n"
        "       orv-usb-board expect DUMP [FILE.hex]   (no file: the bundled firmware)\n"
        "       orv-usb-board exact DUMP FILE.hex\n"
        "       orv-usb-board hold TTY\n",
        out);
}

int run_board(int argc, char** argv)
{
    Options options;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--state" && has_value) {
            options.state = argv[++i];
        } else if (arg == "--serial" && has_value) {
            options.serial_number = argv[++i];
        } else if (arg == "--udc" && has_value) {
            options.udc = argv[++i];
        } else if (arg == "--corrupt" && has_value) {
            std::uint32_t address = 0;
            if (!parse_number(argv[++i], address)) {
                std::fprintf(stderr, "orv-usb-board: --corrupt takes an address, not '%s'\n", argv[i]);
                return kUsage;
            }
            options.corrupt_address = address;
        } else if (arg == "--unplug-at" && has_value) {
            std::uint64_t packet = 0;
            if (!parse_number(argv[++i], packet)) {
                std::fprintf(stderr, "orv-usb-board: --unplug-at takes a packet number, not '%s'\n", argv[i]);
                return kUsage;
            }
            options.unplug_at_packet = packet;
        } else if (arg == "--bootloader-delay" && has_value) {
            std::uint32_t ms = 0;
            if (!parse_number(argv[++i], ms)) {
                std::fprintf(stderr, "orv-usb-board: --bootloader-delay takes milliseconds, not '%s'\n",
                             argv[i]);
                return kUsage;
            }
            options.bootloader_delay = std::chrono::milliseconds(ms);
        } else if (arg == "--boot-delay" && has_value) {
            std::uint32_t ms = 0;
            if (!parse_number(argv[++i], ms)) {
                std::fprintf(stderr, "orv-usb-board: --boot-delay takes milliseconds, not '%s'\n", argv[i]);
                return kUsage;
            }
            options.boot_delay = std::chrono::milliseconds(ms);
        } else if (arg == "--start-in-bootloader") {
            options.start_in_bootloader = true;
        } else if (arg == "--ignore-bl") {
            options.ignore_bl = true;
        } else if (arg == "--port-unread") {
            options.port_unread = true;
        } else if (arg == "--no-query-answer") {
            options.no_query_answer = true;
        } else if (arg == "--stay-away-after-reset") {
            options.stay_away_after_reset = true;
        } else {
            std::fprintf(stderr, "orv-usb-board: unknown or incomplete option '%s'\n", arg.c_str());
            usage(stderr);
            return kUsage;
        }
    }
    if (options.state.empty()) {
        std::fputs("orv-usb-board: run needs --state DIR\n", stderr);
        return kUsage;
    }
    std::error_code error;
    fs::create_directories(options.state, error);
    Record record(options.state);
    if (error || !record.ok()) {
        std::fprintf(stderr, "orv-usb-board: cannot write into %s\n", options.state.c_str());
        return kNoInput;
    }
    install_signal_handlers();
    try {
        Board board(options, record);
        board.run();
    } catch (const std::exception& failure) {
        record.log("failed: %s", failure.what());
        std::fprintf(stderr, "orv-usb-board: %s\n", failure.what());
        return 1;
    }
    return 0;
}

std::optional<std::string> read_file(const char* path, std::size_t limit)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (bytes.size() > limit) return std::nullopt;
    }
    if (in.bad()) return std::nullopt;
    return bytes;
}

// The dump and the image to hold against it (FILE.hex, or null for the
// bundled firmware); 0, or the exit status after saying what went wrong.
int load_dump_and_image(const char* dump_path, const char* hex_path, std::vector<std::uint8_t>& dump,
                        FirmwareImage& image)
{
    const std::optional<std::string> bytes =
        read_file(dump_path, program_memory_size(default_memory_map()) + 1);
    if (!bytes) {
        std::fprintf(stderr,
                     "orv-usb-board: cannot read the memory dump %s (missing, unreadable or too large)\n",
                     dump_path);
        return kNoInput;
    }
    dump.assign(bytes->begin(), bytes->end());
    std::string text;
    const char* shown = "the bundled firmware";
    if (hex_path != nullptr) {
        const std::optional<std::string> file = read_file(hex_path, std::size_t{64} << 20);
        if (!file) {
            std::fprintf(stderr, "orv-usb-board: cannot read %s (missing, unreadable or over 64 MiB)\n",
                         hex_path);
            return kNoInput;
        }
        text = *file;
        shown = hex_path;
    } else {
        text = std::string(bundled_firmware());
    }
    try {
        image = parse_intel_hex(text.data(), text.size());
    } catch (const HexParseError& error) {
        std::fprintf(stderr, "orv-usb-board: %s:%d: %s\n", shown, static_cast<int>(error.line), error.what());
        return kDataError;
    }
    return 0;
}

int expect(int argc, char** argv)
{
    if (argc < 3 || argc > 4) {
        usage(stderr);
        return kUsage;
    }
    std::vector<std::uint8_t> dump;
    FirmwareImage image;
    const char* file = argc == 4 ? argv[3] : nullptr;
    if (const int status = load_dump_and_image(argv[2], file, dump, image); status != 0) return status;
    const std::vector<MemoryRegion> regions = default_memory_map();
    const MemoryComparison comparison =
        compare_program_memory(dump, expected_program_memory(image, regions), regions);
    std::printf("program memory against %s: %s\n", file != nullptr ? file : "the bundled firmware",
                describe(comparison).c_str());
    return comparison.differing == 0 ? 0 : 1;
}

// A read-back file must be the memory itself: every byte of program memory
// once, nothing else, each equal to the dump's.
int exact(int argc, char** argv)
{
    if (argc != 4) {
        usage(stderr);
        return kUsage;
    }
    std::vector<std::uint8_t> dump;
    FirmwareImage image;
    if (const int status = load_dump_and_image(argv[2], argv[3], dump, image); status != 0) return status;
    const std::vector<MemoryRegion> regions = default_memory_map();
    const std::string problem = whole_program_memory_problem(image, regions);
    const MemoryComparison comparison =
        compare_program_memory(dump, expected_program_memory(image, regions), regions);
    if (problem.empty() && comparison.differing == 0) {
        std::printf("%s is exactly program memory\n", argv[3]);
        return 0;
    }
    std::printf("%s is not exactly program memory: %s%sagainst the dump: %s\n", argv[3], problem.c_str(),
                problem.empty() ? "" : "; ", describe(comparison).c_str());
    return 1;
}

// Another program that has the port open, as a terminal program would: the
// lock and TIOCEXCL that orv-update takes itself, so that its open fails as
// busy whatever the node's permissions. "holding TTY" on stdout once it holds.
int hold(int argc, char** argv)
{
    if (argc != 3) {
        usage(stderr);
        return kUsage;
    }
    const char* node = argv[2];
    UniqueFd fd(::open(node, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        std::fprintf(stderr, "orv-usb-board: cannot open %s: %s\n", node, std::strerror(errno));
        return kNoInput;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::ioctl(fd.get(), TIOCEXCL) != 0) {
        std::fprintf(stderr, "orv-usb-board: cannot hold %s: %s\n", node, std::strerror(errno));
        return 1;
    }
    install_signal_handlers();
    std::printf("holding %s\n", node);
    std::fflush(stdout);
    while (sleep_unless_stopped(std::chrono::seconds(1))) {
    }
    // Cleared before the close: the flag belongs to the tty, not to this descriptor.
    ::ioctl(fd.get(), TIOCNXCL);
    return 0;
}

}  // namespace
}  // namespace orv::sim::usb

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "run") return orv::sim::usb::run_board(argc, argv);
    if (command == "expect") return orv::sim::usb::expect(argc, argv);
    if (command == "exact") return orv::sim::usb::exact(argc, argv);
    if (command == "hold") return orv::sim::usb::hold(argc, argv);
    if (command == "--help" || command == "-h") {
        orv::sim::usb::usage(stdout);
        return 0;
    }
    orv::sim::usb::usage(stderr);
    return orv::sim::usb::kUsage;
}
