// The page's core: C entry points that core.js calls (through ccall with
// {async: true}: a run suspends while the browser answers). Each run uses the
// page's granted devices as the window program uses the board: the first one
// found by its USB ids. Reports go to Module.orvReports, the closing line and
// a read's text are kept for the calls after the run.
#include "firmware/bundled/bundled_firmware.hpp"
#include "firmware/bundled/bundled_firmware_version.hpp"
#include "firmware/intel_hex.hpp"
#include "firmware/intel_hex_writer.hpp"
#include "update/board_operations.hpp"
#include "update/board_session.hpp"
#include "update/progress_tracker.hpp"
#include "update/result_line.hpp"
#include "update/status_texts.hpp"
#include "update/update_workflow.hpp"

#include <emscripten/emscripten.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The page's callbacks; `pass` is null, and the rate and the time left NaN,
// where they are not known.
EM_JS(void, js_report_log, (const char* line), { Module.orvReports.log(UTF8ToString(line)); });
EM_JS(void, js_report_progress,
      (double fraction, const char* status, const char* stage, const char* pass, double done, double total,
       double rate, double left),
      {
          Module.orvReports.progress({
              fraction : fraction,
              status : UTF8ToString(status),
              stage : UTF8ToString(stage),
              pass : pass ? UTF8ToString(pass) : null,
              bytesDone : done,
              bytesTotal : total,
              bytesPerSecond : Number.isNaN(rate) ? null : rate,
              secondsLeft : Number.isNaN(left) ? null : left,
          });
      });

namespace {

std::string g_line;  // the last run's closing line
std::string g_hex;   // the last read's Intel HEX text

// A run's reports, onto the page's callbacks, the progress followed on the
// page's clock.
class PageReports {
public:
    orv::RunReports reports()
    {
        return {&PageReports::on_progress, &PageReports::on_log, this,
                [this](const orv::StageReport& report) { stage_ = report; }};
    }

private:
    static void on_log(const char* line, void* /*user*/) { js_report_log(line); }

    static void on_progress(float fraction, const char* text, void* user)
    {
        auto& self = *static_cast<PageReports*>(user);
        const auto now = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            orv::platform_devices().now());
        self.tracker_.update(fraction, text, self.stage_, now);
        const orv::ProgressSnapshot& shown = self.tracker_.snapshot();
        js_report_progress(shown.fraction, shown.status.c_str(), orv::stage_name(self.stage_.stage), shown.pass,
                           static_cast<double>(shown.bytes_done), static_cast<double>(shown.bytes_total),
                           shown.bytes_per_second.value_or(NAN), shown.seconds_left.value_or(NAN));
    }

    orv::ProgressTracker tracker_;
    orv::StageReport stage_;
};

// Waits end early when the board arrives, as the window's do not need to:
// a page's timers run late in a hidden tab, and attempts still count the same.
orv::SessionOptions page_session()
{
    orv::SessionOptions options;
    options.event_pauses = true;
    return options;
}

// The last text that parsed and its image: the page checks a file before it
// asks for a board, then runs on the same file, which is parsed only once.
struct Parsed {
    std::string text;
    orv::FirmwareImage image;
};
std::optional<Parsed> g_parsed;

// The image, or the parse failure logged as the programs log it.
const orv::FirmwareImage* parse(const char* text, std::size_t length)
{
    const std::string_view given(text, length);
    if (g_parsed && g_parsed->text == given) return &g_parsed->image;
    g_parsed.reset();
    try {
        orv::FirmwareImage image = orv::parse_intel_hex(text, length);
        g_parsed = Parsed{std::string(given), std::move(image)};
        return &g_parsed->image;
    } catch (const orv::HexParseError& error) {
        js_report_log((std::string("Firmware parse failed: ") + error.what()).c_str());
        return nullptr;
    }
}

std::int32_t finish(orv::UpdateResult result, std::string line)
{
    g_line = std::move(line);
    return static_cast<std::int32_t>(result);
}

std::int32_t finish(orv::UpdateResult result)
{
    return finish(result, orv::update_result_line(static_cast<std::int32_t>(result)));
}

// Anything a run lets through, logged as the guarded update logs it.
template <class Run>
std::int32_t guarded(Run&& run) noexcept
{
    try {
        return run();
    } catch (const std::exception& error) {
        js_report_log((std::string("Unexpected error: ") + error.what()).c_str());
    } catch (...) {
        js_report_log("Unexpected error.");
    }
    g_line = orv::update_result_line(static_cast<std::int32_t>(orv::UpdateResult::HidOpenFailed));
    return static_cast<std::int32_t>(orv::UpdateResult::HidOpenFailed);
}

}  // namespace

extern "C" {

// 0 when the text parses; else ParseFailed, its failure logged.
EMSCRIPTEN_KEEPALIVE std::int32_t orv_core_check(const char* text, std::size_t length)
{
    return guarded([&] {
        if (parse(text, length)) return finish(orv::UpdateResult::Ok);
        return finish(orv::UpdateResult::ParseFailed);
    });
}

// The whole update of the text onto the page's board.
EMSCRIPTEN_KEEPALIVE std::int32_t orv_core_update(const char* text, std::size_t length)
{
    return guarded([&] {
        const auto image = parse(text, length);
        if (!image) return finish(orv::UpdateResult::ParseFailed);
        orv::BoardSession session(orv::platform_devices(), page_session());
        PageReports reports;
        return finish(orv::run_update_guarded(session, *image, reports.reports()));
    });
}

// "BL" to the board's serial port, unless it is in its bootloader already.
EMSCRIPTEN_KEEPALIVE std::int32_t orv_core_enter_bootloader()
{
    return guarded([&] {
        orv::BoardSession session(orv::platform_devices(), page_session());
        PageReports reports;
        const orv::UpdateResult result = orv::enter_bootloader(session, reports.reports());
        // A step, not a run: only a failure has a closing line.
        if (result == orv::UpdateResult::Ok) return finish(result, {});
        return finish(result);
    });
}

// The board's program memory, as Intel HEX text in orv_core_hex.
EMSCRIPTEN_KEEPALIVE std::int32_t orv_core_read()
{
    g_hex.clear();
    return guarded([&] {
        orv::BoardSession session(orv::platform_devices(), page_session());
        PageReports reports;
        orv::FirmwareImage read;
        const orv::BoardOutcome outcome = orv::read_board(session, reports.reports(), read);
        if (outcome.result == orv::UpdateResult::Ok) g_hex = orv::to_intel_hex(read);
        return finish(outcome.result, orv::closing_line(outcome, orv::kReadSuccessLine));
    });
}

// The board against the text, nothing written.
EMSCRIPTEN_KEEPALIVE std::int32_t orv_core_verify(const char* text, std::size_t length)
{
    return guarded([&] {
        const auto image = parse(text, length);
        if (!image) return finish(orv::UpdateResult::ParseFailed);
        orv::BoardSession session(orv::platform_devices(), page_session());
        PageReports reports;
        const orv::BoardOutcome outcome = orv::verify_board(session, reports.reports(), *image);
        return finish(outcome.result, orv::closing_line(outcome, orv::kVerifySuccessLine));
    });
}

EMSCRIPTEN_KEEPALIVE const char* orv_core_line() { return g_line.c_str(); }
EMSCRIPTEN_KEEPALIVE const char* orv_core_hex() { return g_hex.data(); }
EMSCRIPTEN_KEEPALIVE std::size_t orv_core_hex_length() { return g_hex.size(); }

EMSCRIPTEN_KEEPALIVE const char* orv_core_bundled(std::size_t* length)
{
    const auto text = orv::bundled_firmware();
    *length = text.size();
    return text.data();
}

// The page's fixed texts by name; null for a name it does not know.
EMSCRIPTEN_KEEPALIVE const char* orv_core_text(const char* name)
{
    static const std::string bundled_label = orv::bundled_label(orv::kBundledFirmwareVersion);
    static const std::string bundled_chosen = orv::bundled_chosen_line(orv::kBundledFirmwareVersion);
    const std::string key = name;
    if (key == "version") return orv::kBundledFirmwareVersion;
    if (key == "searching") return orv::kSearchingText;
    if (key == "noBoard") return orv::kNoBoardText;
    if (key == "serialReady") return orv::kSerialReadyText;
    if (key == "bootloaderReady") return orv::kBootloaderReadyText;
    if (key == "bundledLabel") return bundled_label.c_str();
    if (key == "bundledChosen") return bundled_chosen.c_str();
    if (key == "fileLabel") return orv::kFileLabelPrefix;
    if (key == "fileChosen") return orv::kFileChosenPrefix;
    if (key == "starting") return orv::kStartingText;
    return nullptr;
}

EMSCRIPTEN_KEEPALIVE const char* orv_core_result_text(std::int32_t code)
{
    return orv::result_text(static_cast<orv::UpdateResult>(code));
}

}  // extern "C"
