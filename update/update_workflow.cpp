#include "update/update_workflow.hpp"

#include "bootloader/flash.hpp"
#include "firmware/intel_hex.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace orv {
namespace {

constexpr std::chrono::milliseconds kAttemptPause{200};
// The waits count nominal time: the attempts themselves are not timed.
constexpr std::chrono::milliseconds kBootloaderWait{10000};
constexpr std::chrono::milliseconds kRestartWait{5000};

class Reporter {
public:
    Reporter(ProgressFn progress, LogFn log, void* user) : progress_(progress), log_(log), user_(user) {}

    void progress(float fraction, const char* text) const
    {
        if (progress_ != nullptr) {
            progress_(fraction, text, user_);
        }
    }

    void log(const char* line) const
    {
        if (log_ != nullptr) {
            log_(line, user_);
        }
    }

    void log(const std::string& line) const { log(line.c_str()); }

    bool has_progress() const { return progress_ != nullptr; }

private:
    ProgressFn progress_;
    LogFn log_;
    void* user_;
};

enum class SerialOutcome { Sent, NoBoard, OpenFailed, WriteFailed };

// Lists the board's ports, opens the first one and sends "BL". Every object of
// this stage (the list, the port) is gone when it returns, so the board is
// free to drop its port while the caller waits for the bootloader.
SerialOutcome send_bootloader_command(DeviceAccess& devices, const Reporter& reporter)
{
    std::vector<BoardPort> ports = devices.find_board_ports();
    if (ports.empty()) {
        return SerialOutcome::NoBoard;
    }
    plot_engine::SerialPort port;
    const auto opener = [&devices](const std::string& port_name) {
        return devices.open_serial_port(port_name);
    };
    if (!port.open(ports.front().port_name, opener)) {
        return SerialOutcome::OpenFailed;
    }
    reporter.progress(0.02f, "Entering bootloader...");
    const bool sent = port.write_line("BL");
    port.close();
    return sent ? SerialOutcome::Sent : SerialOutcome::WriteFailed;
}

std::unique_ptr<HidTransport> wait_for_bootloader(DeviceAccess& devices)
{
    for (auto counted = std::chrono::milliseconds::zero(); counted <= kBootloaderWait;
         counted += kAttemptPause) {
        if (auto transport = devices.open_hid_transport(kBootloaderVendorId, kBootloaderProductId)) {
            return transport;
        }
        devices.pause(kAttemptPause);
    }
    return nullptr;
}

bool wait_for_restart(DeviceAccess& devices)
{
    for (auto counted = std::chrono::milliseconds::zero(); counted <= kRestartWait;
         counted += kAttemptPause) {
        if (!devices.find_board_ports().empty()) {
            return true;
        }
        devices.pause(kAttemptPause);
    }
    return false;
}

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

}  // namespace

UpdateResult run_update(DeviceAccess& devices, const char* text, std::size_t length, ProgressFn progress,
                        LogFn log, void* user)
{
    return run_update(devices, text, length, progress, log, user, MemoryCheck{});
}

UpdateResult run_update(DeviceAccess& devices, const char* text, std::size_t length, ProgressFn progress,
                        LogFn log, void* user, const MemoryCheck& check)
{
    const Reporter reporter(progress, log, user);

    FirmwareImage image;
    try {
        image = parse_intel_hex(text, length);
    } catch (const HexParseError& error) {
        reporter.log(std::string("Firmware parse failed: ") + error.what());
        return UpdateResult::ParseFailed;
    }

    const SessionTexts texts{"Flash failed: ", "Firmware updated. The device may still be restarting.",
                             "Firmware update complete."};
    return run_bootloader_session(devices, progress, log, user, texts,
                                  [&](HidTransport& transport, const ProgressCallback& on_progress) {
                                      flash_image(image, transport, on_progress, check);
                                  });
}

UpdateResult run_bootloader_session(DeviceAccess& devices, ProgressFn progress, LogFn log, void* user,
                                    const SessionTexts& texts, const BootloaderWork& work)
{
    const Reporter reporter(progress, log, user);

    if (!devices.hid_device_present(kBootloaderVendorId, kBootloaderProductId)) {
        switch (send_bootloader_command(devices, reporter)) {
        case SerialOutcome::Sent: break;
        case SerialOutcome::NoBoard: reporter.log("No ORV found."); return UpdateResult::NoDevice;
        case SerialOutcome::OpenFailed:
            reporter.log("Could not open the ORV serial port.");
            return UpdateResult::NoDevice;
        case SerialOutcome::WriteFailed:
            reporter.log("Bootloader command failed.");
            return UpdateResult::BootloaderEntryFailed;
        }
    }

    reporter.progress(0.05f, "Waiting for bootloader device...");
    std::unique_ptr<HidTransport> transport = wait_for_bootloader(devices);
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
                reporter.progress(scaled + 0.05f, message.c_str());
            }
        };
        work(*transport, on_progress);
    } catch (const BootloaderError& error) {
        reporter.log(std::string(texts.failure_prefix) + error.what());
        transport.reset();
        return result_for(error.stage);
    } catch (const FlashRefused& refusal) {
        reporter.log(refusal.what());
        transport.reset();
        return UpdateResult::ParseFailed;
    }
    transport.reset();

    reporter.progress(0.97f, "Waiting for the device to restart...");
    if (!wait_for_restart(devices)) {
        reporter.log(texts.not_back);
    }
    reporter.progress(1.0f, texts.complete);
    return UpdateResult::Ok;
}

UpdateResult run_update_guarded(DeviceAccess& devices, const char* text, std::size_t length,
                                ProgressFn progress, LogFn log, void* user) noexcept
{
    return run_update_guarded(devices, text, length, progress, log, user, MemoryCheck{});
}

UpdateResult run_update_guarded(DeviceAccess& devices, const char* text, std::size_t length,
                                ProgressFn progress, LogFn log, void* user, const MemoryCheck& check) noexcept
{
    try {
        return run_update(devices, text, length, progress, log, user, check);
    } catch (const std::exception& error) {
        log_unexpected(log, user, error.what());
    } catch (...) {
        log_unexpected(log, user, nullptr);
    }
    return UpdateResult::HidOpenFailed;
}

UpdateResult run_bootloader_session_guarded(DeviceAccess& devices, ProgressFn progress, LogFn log, void* user,
                                            const SessionTexts& texts, const BootloaderWork& work) noexcept
{
    try {
        return run_bootloader_session(devices, progress, log, user, texts, work);
    } catch (const std::exception& error) {
        log_unexpected(log, user, error.what());
    } catch (...) {
        log_unexpected(log, user, nullptr);
    }
    return UpdateResult::HidOpenFailed;
}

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
