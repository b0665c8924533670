/*
 * Takes a board from its running firmware into its bootloader, does a piece of work there, and
 * waits for it to come back. The run_update overloads narrow down to one path: text is parsed to
 * an image, the image becomes a flashing job, and run_bootloader_session runs that job between
 * entry and restart. The BoardSession is shared by all steps, while a bootloader transport lives
 * only as long as the step that needs it. Expected failures become an UpdateResult and a log line;
 * the guarded variants also turn any other exception into a result, so that nothing is thrown to
 * their callers.
 */
#include "update/update_workflow.hpp"

#include "bootloader/flash.hpp"
#include "bootloader/protocol.hpp"
#include "firmware/intel_hex.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace orv {
namespace {

// Both the pause after a failed attempt and the amount that attempt adds to the counted time.
constexpr std::chrono::milliseconds kAttemptPause{200};
// The waits count nominal time: the attempts themselves are not timed.
constexpr std::chrono::milliseconds kBootloaderWait{10000};
// Attempts are made at 0, 200, ... 5000 ms of counted time, so 26 in all; the bootloader's 10000
// ms gives 51.
constexpr std::chrono::milliseconds kRestartWait{5000};

// Lets the steps report without testing for absent callbacks. It keeps a reference, so the
// RunReports must outlive it.
class Reporter {
public:
    explicit Reporter(const RunReports& reports) : reports_(reports) {}

    void progress(float fraction, const char* text) const
    {
        if (reports_.progress != nullptr) {
            reports_.progress(fraction, text, reports_.user);
        }
    }

    void log(const char* line) const
    {
        if (reports_.log != nullptr) {
            reports_.log(line, reports_.user);
        }
    }

    void log(const std::string& line) const { log(line.c_str()); }

    void stage(Stage stage) const
    {
        // The two counts are zero here because these stages have no amount of work to show.
        if (reports_.stage) {
            reports_.stage(StageReport{stage, 0, 0});
        }
    }

    bool has_progress() const { return reports_.progress != nullptr; }
    // Handed on as it is, possibly empty, for the work to report its own stages.
    const StageFn& stages() const { return reports_.stage; }

private:
    const RunReports& reports_;
};

// Tells the ways of failing apart, since enter_bootloader gives a failed write another result than
// a missing board or a port that does not open.
enum class SerialOutcome { Sent, NoBoard, OpenFailed, WriteFailed };

// Lists the board's ports, opens the first one and sends "BL". Every object of
// this stage (the list, the port) is gone when it returns, so the board is
// free to drop its port while the caller waits for the bootloader.
SerialOutcome send_bootloader_command(BoardSession& session, const Reporter& reporter)
{
    std::vector<BoardPort> ports = session.board_ports();
    if (ports.empty()) {
        return SerialOutcome::NoBoard;
    }
    // The port opens through the session's own opener, so the session decides what stands behind
    // the port name.
    plot_engine::SerialPort port;
    const auto opener = [&session](const std::string& port_name) {
        return session.open_serial_port(port_name);
    };
    if (!port.open(ports.front().port_name, opener)) {
        return SerialOutcome::OpenFailed;
    }
    // Reported only once the port is open: a missing board or a busy port fails without this stage
    // being shown.
    reporter.stage(Stage::EnteringBootloader);
    reporter.progress(0.02f, "Entering bootloader...");
    const bool sent = port.write_line("BL");
    port.close();
    return sent ? SerialOutcome::Sent : SerialOutcome::WriteFailed;
}

// Polls until a bootloader can be opened and passes its ownership to the caller; null when the
// wait runs out. The first attempt is made at once, so a board that is already there costs no
// pause.
std::unique_ptr<HidTransport> wait_for_bootloader(BoardSession& session)
{
    for (auto counted = std::chrono::milliseconds::zero(); counted <= kBootloaderWait;
         counted += kAttemptPause) {
        if (auto transport = session.open_bootloader()) {
            return transport;
        }
        session.pause(kAttemptPause);
    }
    return nullptr;
}

// The board counts as back as soon as any of its serial ports is listed; no port is opened to make
// sure.
bool wait_for_restart(BoardSession& session)
{
    for (auto counted = std::chrono::milliseconds::zero(); counted <= kRestartWait;
         counted += kAttemptPause) {
        if (!session.board_ports().empty()) {
            return true;
        }
        session.pause(kAttemptPause);
    }
    return false;
}

// A Reset the bootloader lost: sent once more, and the board waited for again.
bool reset_again(BoardSession& session, const Reporter& reporter)
{
    reporter.stage(Stage::Resetting);
    reporter.progress(0.97f, "Resetting device again...");
    // The transport is gone at the end of this block, before the wait begins. If none can be
    // opened, the wait is still made, as the board may be restarting already.
    if (std::unique_ptr<HidTransport> transport = session.open_bootloader()) {
        (void)transport->write_report(make_command_packet(BootloaderCommand::Reset));
    }
    reporter.stage(Stage::WaitingForRestart);
    reporter.progress(0.97f, "Waiting for the device to restart...");
    return wait_for_restart(session);
}

// Folds the bootloader's stages into the fewer results a caller sees: reading data back and
// verifying both count as a failed verification, and a failed query as a device that could not be
// opened.
UpdateResult result_for(BootloaderStage stage)
{
    switch (stage) {
    case BootloaderStage::Query: return UpdateResult::HidOpenFailed;
    case BootloaderStage::Erase: return UpdateResult::EraseFailed;
    case BootloaderStage::Program: return UpdateResult::ProgramFailed;
    case BootloaderStage::GetData:
    case BootloaderStage::Verify: return UpdateResult::VerifyFailed;
    }
    return UpdateResult::HidOpenFailed;
}

// Logging from the catch-all must not throw out of a noexcept function, even
// when the message cannot be built or the callback itself throws.
void log_unexpected(LogFn log, void* user, const char* what) noexcept
{
    if (log == nullptr) {
        return;
    }
    try {
        if (what != nullptr) {
            log((std::string("Unexpected error: ") + what).c_str(), user);
        } else {
            log("Unexpected error.", user);
        }
    } catch (...) {
    }
}

// Anything unexpected from a run, logged; the result the window program
// shows for it.
template <class Run>
UpdateResult guarded(LogFn log, void* user, Run&& run) noexcept
{
    // The order of the handlers matters: a std::exception has a message to log, while anything
    // else reaches the second one and gets the general line.
    try {
        return run();
    } catch (const std::exception& error) {
        log_unexpected(log, user, error.what());
    } catch (...) {
        log_unexpected(log, user, nullptr);
    }
    return UpdateResult::HidOpenFailed;
}

}  // namespace

// Makes a session for this one run and reports no stages, as the last field of RunReports is left
// empty.
UpdateResult run_update(DeviceAccess& devices, const char* text, std::size_t length, ProgressFn progress,
                        LogFn log, void* user)
{
    BoardSession session(devices);
    return run_update(session, text, length, RunReports{progress, log, user, {}});
}

UpdateResult run_update(BoardSession& session, const char* text, std::size_t length,
                        const RunReports& reports, const MemoryCheck& check)
{
    // Parsed before the session is touched, so a file that does not parse leaves the board in its
    // running firmware.
    FirmwareImage image;
    try {
        image = parse_intel_hex(text, length);
    } catch (const HexParseError& error) {
        Reporter(reports).log(std::string("Firmware parse failed: ") + error.what());
        return UpdateResult::ParseFailed;
    }
    return run_update(session, image, reports, check);
}

UpdateResult run_update(BoardSession& session, const FirmwareImage& image, const RunReports& reports,
                        const MemoryCheck& check)
{
    const SessionTexts texts{"Flash failed: ", "Firmware updated. The device may still be restarting.",
                             "Firmware update complete."};
    // The lambda holds references to this call's arguments, which is enough because the work is
    // run before run_bootloader_session returns.
    return run_bootloader_session(
        session, reports, texts,
        [&](HidTransport& transport, const ProgressCallback& on_progress, const StageFn& on_stage) {
            flash_image(image, transport, on_progress, check, on_stage);
        });
}

// The steps must keep this order: enter, wait, work, release the transport, wait for the restart.
// Only entry, the wait for the bootloader and the work can fail the run; what comes after them
// still ends in Ok.
UpdateResult run_bootloader_session(BoardSession& session, const RunReports& reports,
                                    const SessionTexts& texts, const BootloaderWork& work)
{
    const Reporter reporter(reports);

    if (const UpdateResult entered = enter_bootloader(session, reports); entered != UpdateResult::Ok) {
        return entered;
    }

    reporter.stage(Stage::WaitingForBootloader);
    reporter.progress(0.05f, "Waiting for bootloader device...");
    std::unique_ptr<HidTransport> transport = wait_for_bootloader(session);
    if (!transport) {
        reporter.log("Bootloader device did not appear.");
        return UpdateResult::BootloaderNotFound;
    }

    try {
        // Scoped so that the callback dies with the call, also when it throws.
        const ProgressCallback on_progress = [&reporter](float f, const std::string& message) {
            if (reporter.has_progress()) {
                // Two single-precision steps, in this order: f * 0.9, then + 0.05.
                const float scaled = f * 0.9f;
                // Maps the work's 0 to 1 onto 0.05 to 0.95, between the waits on either side: 0.5
                // becomes 0.45, then 0.50.
                reporter.progress(scaled + 0.05f, message.c_str());
            }
        };
        work(*transport, on_progress, reporter.stages());
    } catch (const BootloaderError& error) {
        reporter.log(std::string(texts.failure_prefix) + error.what());
        transport.reset();
        return result_for(error.stage);
    } catch (const FlashRefused& refusal) {
        // A refusal is logged in its own words, without the failure prefix, and shares the result
        // of a file that does not parse.
        reporter.log(refusal.what());
        transport.reset();
        return UpdateResult::ParseFailed;
    }
    // Given up before the restart is awaited, and before reset_again opens a transport of its own.
    transport.reset();

    reporter.stage(Stage::WaitingForRestart);
    reporter.progress(0.97f, "Waiting for the device to restart...");
    bool restarted = wait_for_restart(session);
    // A second Reset is tried only when the session asks for it and the bootloader is still there
    // to receive it.
    if (!restarted && session.options().reset_again && session.bootloader_present()) {
        restarted = reset_again(session, reporter);
        // The work is done, but not complete: the caller words it.
        if (!restarted && session.check_left_in_bootloader()) return UpdateResult::Ok;
    }
    // A board that is not back in time is only logged: the work itself succeeded, so progress
    // still goes to 1.0 and the result is Ok.
    if (!restarted) {
        reporter.log(texts.not_back);
    }
    reporter.stage(Stage::Done);
    reporter.progress(1.0f, texts.complete);
    return UpdateResult::Ok;
}

// Ok means that the bootloader was already present or that "BL" was written, not that the
// bootloader has appeared; the caller has to wait for it. A board already in its bootloader is
// left alone and nothing is reported.
UpdateResult enter_bootloader(BoardSession& session, const RunReports& reports)
{
    const Reporter reporter(reports);
    if (session.bootloader_present()) return UpdateResult::Ok;
    switch (send_bootloader_command(session, reporter)) {
    case SerialOutcome::Sent: break;
    case SerialOutcome::NoBoard: reporter.log("No ORV found."); return UpdateResult::NoDevice;
    case SerialOutcome::OpenFailed:
        reporter.log("Could not open the ORV serial port.");
        return UpdateResult::NoDevice;
    case SerialOutcome::WriteFailed:
        reporter.log("Bootloader command failed.");
        return UpdateResult::BootloaderEntryFailed;
    }
    return UpdateResult::Ok;
}

UpdateResult run_update_guarded(DeviceAccess& devices, const char* text, std::size_t length,
                                ProgressFn progress, LogFn log, void* user) noexcept
{
    // The session is made inside the guarded call, so an exception from setting it up is caught
    // too.
    return guarded(log, user, [&] { return run_update(devices, text, length, progress, log, user); });
}

UpdateResult run_update_guarded(BoardSession& session, const char* text, std::size_t length,
                                const RunReports& reports, const MemoryCheck& check) noexcept
{
    return guarded(reports.log, reports.user,
                   [&] { return run_update(session, text, length, reports, check); });
}

UpdateResult run_update_guarded(BoardSession& session, const FirmwareImage& image, const RunReports& reports,
                                const MemoryCheck& check) noexcept
{
    return guarded(reports.log, reports.user, [&] { return run_update(session, image, reports, check); });
}

UpdateResult run_bootloader_session_guarded(BoardSession& session, const RunReports& reports,
                                            const SessionTexts& texts, const BootloaderWork& work) noexcept
{
    return guarded(reports.log, reports.user,
                   [&] { return run_bootloader_session(session, reports, texts, work); });
}

// The texts are literals, so the pointer stays valid and is never freed. A value outside the
// enumerators gets the last line's text.
const char* result_text(UpdateResult result)
{
    switch (result) {
    case UpdateResult::Ok: return "OK";
    case UpdateResult::NoDevice: return "No ORV device found";
    case UpdateResult::BootloaderEntryFailed: return "Failed to enter bootloader";
    case UpdateResult::BootloaderNotFound: return "Bootloader device did not appear";
    case UpdateResult::HidOpenFailed: return "Failed to open HID bootloader device";
    case UpdateResult::EraseFailed: return "Flash erase failed";
    case UpdateResult::ProgramFailed: return "Flash programming failed";
    case UpdateResult::VerifyFailed: return "Flash verification failed";
    case UpdateResult::ParseFailed: return "Firmware file could not be parsed";
    }
    return "Unknown error";
}

}  // namespace orv
