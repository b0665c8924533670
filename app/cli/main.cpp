// orv-update: the firmware update from the command line, against the board on
// this computer or against a simulated one.
#include "app/cli/terminal.hpp"
#include "app/firmware_loading/firmware_loading.hpp"
#include "update/result_line.hpp"
#include "firmware/bundled/bundled_firmware.hpp"
#include "firmware/intel_hex.hpp"
#include "sim/clock.hpp"
#include "sim/sim_board.hpp"
#include "update/update_workflow.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: orv-update [--simulate [--fast]] [--hex FILE]\n"
    "\n"
    "Writes firmware into an ORV board and restarts it.\n"
    "\n"
    "  --simulate   update a simulated board instead of the one attached\n"
    "  --fast       with --simulate: run on virtual time, so the update ends at once\n"
    "  --hex FILE   the Intel HEX firmware to write (default: the bundled\n"
    "               firmware, version 3.1.7)\n"
    "  --help       show this text\n";

struct Options {
    bool simulate = false;
    bool fast = false;
    std::optional<std::string> hex_path;
};

// Parses the arguments; on a usage error prints it and returns nothing.
std::optional<Options> parse_options(int argc, char** argv, bool& help)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            help = true;
            return options;
        }
        if (arg == "--simulate") {
            options.simulate = true;
        } else if (arg == "--fast") {
            options.fast = true;
        } else if (arg == "--hex") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "orv-update: --hex needs a file name\n%s", kUsage);
                return std::nullopt;
            }
            options.hex_path = argv[++i];
        } else {
            std::fprintf(stderr, "orv-update: unknown option '%s'\n%s", argv[i], kUsage);
            return std::nullopt;
        }
    }
    if (options.fast && !options.simulate) {
        std::fprintf(stderr, "orv-update: --fast works only with --simulate\n%s", kUsage);
        return std::nullopt;
    }
    return options;
}

// The whole file, by the same rules and in the same words as the window.
orv::FirmwareLoad load_firmware_file(const std::string& path)
{
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) return orv::FirmwareLoad::failed(orv::LoadFailure::FileOpenFailed);
    const std::streamoff size = file.tellg();
    if (size < 0 || !orv::file_size_is_loadable(static_cast<std::uint64_t>(size))) {
        return orv::FirmwareLoad::failed(orv::LoadFailure::FileSizeUnusable);
    }
    std::vector<char> text(static_cast<std::size_t>(size));
    file.seekg(0);
    if (!file.read(text.data(), size) || file.gcount() != size) {
        return orv::FirmwareLoad::failed(orv::LoadFailure::FileReadShort);
    }
    return orv::FirmwareLoad::loaded(std::move(text));
}

// Log lines as they come, and one progress line: redrawn in place on a
// terminal, otherwise printed whenever its percentage or text changes.
class Display {
public:
    explicit Display(bool terminal) : terminal_(terminal) {}

    static void on_progress(float fraction, const char* text, void* user)
    {
        static_cast<Display*>(user)->progress(fraction, text);
    }

    static void on_log(const char* line, void* user) { static_cast<Display*>(user)->log(line); }

    void progress(float fraction, const char* text)
    {
        // The workflow passes the flash procedure's fractions on unclamped.
        const int percent = static_cast<int>(std::clamp(fraction, 0.0f, 1.0f) * 100.0f);
        char line[160];
        std::snprintf(line, sizeof line, "[%3d%%] %s", percent, text);
        if (current_ == line) {
            return;
        }
        current_ = line;
        if (terminal_) {
            draw();
        } else {
            std::printf("%s\n", line);
        }
        std::fflush(stdout);
    }

    void log(const char* line)
    {
        clear();
        std::printf("%s\n", line);
        if (terminal_ && !current_.empty()) {
            draw();
        }
        std::fflush(stdout);
    }

    // Leaves the last progress line standing and moves below it.
    void finish()
    {
        if (terminal_ && drawn_ > 0) {
            std::printf("\n");
            drawn_ = 0;
        }
        std::fflush(stdout);
    }

private:
    void draw()
    {
        std::string padded = current_;
        if (padded.size() < drawn_) {
            padded.append(drawn_ - padded.size(), ' ');
        }
        std::printf("\r%s", padded.c_str());
        drawn_ = current_.size();
    }

    void clear()
    {
        if (terminal_ && drawn_ > 0) {
            std::printf("\r%s\r", std::string(drawn_, ' ').c_str());
            drawn_ = 0;
        }
    }

    const bool terminal_;
    std::string current_;
    std::size_t drawn_ = 0;
};

// How the simulated board's program memory compares with the image that was
// to be written; nothing when the text is no image at all.
const char* memory_verdict(orv::sim::SimBoard& board, const std::string& text)
{
    orv::FirmwareImage image;
    try {
        image = orv::parse_intel_hex(text.data(), text.size());
    } catch (const orv::HexParseError&) {
        return nullptr;
    }
    for (const auto& segment : image.segments) {
        const std::uint64_t end = std::uint64_t{segment.address} + segment.data.size();
        for (const auto& region : board.config().bootloader.regions) {
            if (region.type == 1 && segment.address >= region.address
                && end <= std::uint64_t{region.address} + region.length
                && board.bootloader().read_memory(segment.address, segment.data.size()) != segment.data) {
                return "differs from the firmware";
            }
        }
    }
    return "matches the firmware";
}

orv::UpdateResult run_simulated(const std::string& text, bool fast, Display& display)
{
    std::unique_ptr<orv::sim::Clock> clock;
    if (fast) {
        clock = std::make_unique<orv::sim::VirtualClock>();
    } else {
        clock = std::make_unique<orv::sim::RealClock>();
    }
    orv::sim::SimBoard board(*clock);
    orv::sim::SimDevices devices(board);
    const auto wall_start = std::chrono::steady_clock::now();

    const orv::UpdateResult result = orv::run_update_guarded(
        devices, text.data(), text.size(), &Display::on_progress, &Display::on_log, &display);

    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_start;
    display.finish();
    const double board_seconds = std::chrono::duration<double>(clock->now()).count();
    const char* verdict = memory_verdict(board, text);
    std::printf("[simulated board: %llu packets, %.2f s of board time in %.2f s; now %s%s%s]\n",
                static_cast<unsigned long long>(board.bootloader().packets_received()), board_seconds,
                wall.count(), orv::sim::mode_name(board.mode()), verdict ? ", program memory " : "",
                verdict ? verdict : "");
    return result;
}

#ifdef ORV_HAVE_PLATFORM_DEVICES
constexpr bool kHaveDevices = true;
#else
constexpr bool kHaveDevices = false;
#endif

orv::UpdateResult run_on_this_computer(const std::string& text, Display& display)
{
#ifdef ORV_HAVE_PLATFORM_DEVICES
    const orv::UpdateResult result =
        orv::run_update_guarded(text.data(), text.size(), &Display::on_progress, &Display::on_log, &display);
#else
    const orv::UpdateResult result = orv::UpdateResult::NoDevice;
    (void)text;
#endif
    display.finish();
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    bool help = false;
    const std::optional<Options> options = parse_options(argc, argv, help);
    if (!options) {
        return 2;
    }
    if (help) {
        std::printf("%s", kUsage);
        return 0;
    }

    if (!options->simulate && !kHaveDevices) {
        std::fprintf(stderr, "orv-update: this build has no device support for this platform; "
                             "use --simulate to update a simulated board\n");
        return 1;
    }

    std::string text;
    if (options->hex_path) {
        const orv::FirmwareLoad load = load_firmware_file(*options->hex_path);
        if (load.failure) {
            std::printf("%s\n", orv::load_failure_text(*load.failure));
            return 1;
        }
        text.assign(load.text.begin(), load.text.end());
        std::printf("Selected firmware file: %s\n", orv::file_name_of(*options->hex_path).c_str());
    } else {
        text = std::string(orv::bundled_firmware());
        std::printf("Selected the bundled firmware (version 3.1.7).\n");
    }
    std::printf("Starting firmware update...\n");
    std::fflush(stdout);

    Display display(orv::cli::stdout_is_terminal());
    const orv::UpdateResult result =
        options->simulate ? run_simulated(text, options->fast, display) : run_on_this_computer(text, display);
    std::printf("%s\n", orv::update_result_line(static_cast<std::int32_t>(result)).c_str());
    return result == orv::UpdateResult::Ok ? 0 : 1;
}
