// The flash procedure over a HID transport that the page's script provides:
// every report written or read waits on a promise of the script, through
// Asyncify, as it must over WebHID (sendReport and input reports are async).
#include "bootloader/flash.hpp"
#include "device/hid_transport.hpp"
#include "firmware/bundled/bundled_firmware.hpp"
#include "firmware/intel_hex.hpp"

#include <emscripten/emscripten.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

// Module.hid.write(Uint8Array(64)) resolves to whether the report went out;
// Module.hid.read(timeoutMs) to 64 bytes, or null on time-out. The copies let
// the script keep nothing that points into the module's memory, which grows.
EM_ASYNC_JS(int, js_hid_write, (const std::uint8_t* report), {
    const ok = await Module.hid.write(HEAPU8.slice(report, report + 64));
    return ok ? 1 : 0;
});

EM_ASYNC_JS(int, js_hid_read, (std::uint8_t* out, std::uint32_t timeout_ms), {
    const report = await Module.hid.read(timeout_ms);
    if (!report) return 0;
    HEAPU8.set(report.subarray(0, 64), out);
    return 1;
});

class ScriptHidTransport final : public orv::HidTransport {
public:
    bool write_report(const orv::HidReport& report) override { return js_hid_write(report.data()) != 0; }

    std::optional<orv::HidReport> read_report(std::uint32_t timeout_ms) override
    {
        orv::HidReport report{};
        if (js_hid_read(report.data(), timeout_ms) == 0) {
            return std::nullopt;
        }
        return report;
    }
};

std::string g_error;

}  // namespace

extern "C" {

// Flashes the bundled firmware over the script's transport: 0 when done, else
// 1 + the stage that failed (its text in orv_async_error). Call it through
// ccall with {async: true}: it returns while a report is awaited.
EMSCRIPTEN_KEEPALIVE std::int32_t orv_async_flash_bundled()
{
    g_error.clear();
    const auto text = orv::bundled_firmware();
    ScriptHidTransport transport;
    try {
        orv::flash_image(orv::parse_intel_hex(text.data(), text.size()), transport, [](float, const std::string&) {});
        return 0;
    } catch (const orv::BootloaderError& error) {
        g_error = error.what();
        return 1 + static_cast<std::int32_t>(error.stage);
    }
}

EMSCRIPTEN_KEEPALIVE const char* orv_async_error() { return g_error.c_str(); }

}  // extern "C"
