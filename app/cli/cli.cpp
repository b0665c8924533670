#include "app/cli/cli.hpp"

#include "app/cli/exit_status.hpp"
#include "app/cli/firmware_file.hpp"
#include "app/cli/interrupt.hpp"
#include "app/cli/output.hpp"
#include "app/cli/permission_watch.hpp"
#include "app/firmware_loading/firmware_loading.hpp"
#include "bootloader/memory_coverage.hpp"
#include "firmware/bundled/bundled_firmware.hpp"
#include "firmware/intel_hex.hpp"
#include "sim/clock.hpp"
#include "update/result_line.hpp"
#include "update/update_workflow.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#ifndef ORV_VERSION
#define ORV_VERSION "unknown"
#endif

namespace orv::cli {
namespace {

constexpr char kBundledName[] = "bundled firmware 3.1.7";
constexpr std::size_t kMaxListedRanges = 8;

struct Options {
    std::string file;
    std::string hex;
    bool simulate = false;
    bool fast = false;
    bool list = false;
    bool json = false;
    bool quiet = false;
};

std::string hex_address(std::uint64_t address)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(address));
    return text;
}

// "0x00001000-0x0001FFFF, 0x00300000-0x0030000D", at most kMaxListedRanges of them.
std::string describe_ranges(const std::vector<AddressRange>& ranges)
{
    std::string text;
    for (std::size_t i = 0; i < ranges.size() && i < kMaxListedRanges; ++i) {
        if (i > 0) text += ", ";
        text += hex_address(ranges[i].begin) + "-" + hex_address(ranges[i].end - 1);
    }
    if (ranges.size() > kMaxListedRanges) {
        text += " and " + std::to_string(ranges.size() - kMaxListedRanges) + " more";
    }
    return text;
}

std::string byte_count(std::uint64_t bytes)
{
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// Stops an update whose image has nothing for the board's program memory
// before the erase, and warns about the bytes it leaves out otherwise.
MemoryCheck program_memory_check(std::vector<AddressRange> ranges, Output& output)
{
    return [ranges = std::move(ranges), &output](const std::vector<MemoryRegion>& regions) {
        const std::vector<AddressRange> outside = outside_program_memory(ranges, regions);
        const std::uint64_t left_out = total_size(outside);
        if (left_out == 0) return;
        std::vector<AddressRange> program;
        for (const MemoryRegion& region : regions) {
            if (region.type == 1 && region.length > 0) {
                program.push_back({region.address, std::uint64_t{region.address} + region.length});
            }
        }
        const std::string memory = program.empty() ? std::string("none") : describe_ranges(program);
        if (left_out == total_size(ranges)) {
            throw FlashRefused("Nothing to write: none of the firmware's " + byte_count(left_out) + " (at "
                               + describe_ranges(outside) + ") lies in the board's program memory (" + memory
                               + "). Nothing was erased; the board was reset to its application.");
        }
        output.warning(byte_count(left_out) + " of the firmware lie outside the board's program memory ("
                       + memory + ") and are left out: " + describe_ranges(outside));
    };
}

// The closing line of a simulated run: how the board's program memory
// compares with the image, over the image bytes that lie in it.
SimulationSummary summarize(sim::SimBoard& board, const FirmwareImage& image, double wall_seconds)
{
    SimulationSummary summary;
    summary.packets = board.bootloader().packets_received();
    summary.board_seconds = std::chrono::duration<double>(board.clock().now()).count();
    summary.wall_seconds = wall_seconds;
    summary.mode = sim::mode_name(board.mode());
    summary.matches = true;
    // Later segments win where segments overlap, as on the board.
    std::vector<std::pair<std::uint64_t, std::uint8_t>> expected;
    for (const MemoryRegion& region : board.config().bootloader.regions) {
        if (region.type != 1) continue;
        const std::vector<std::uint8_t> memory =
            board.bootloader().read_memory(region.address, region.length);
        std::vector<std::optional<std::uint8_t>> wanted(region.length);
        for (const FirmwareSegment& segment : image.segments) {
            for (std::size_t i = 0; i < segment.data.size(); ++i) {
                const std::uint64_t address = std::uint64_t{segment.address} + i;
                if (address >= region.address && address < std::uint64_t{region.address} + region.length) {
                    wanted[address - region.address] = segment.data[i];
                }
            }
        }
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            if (!wanted[i]) continue;
            ++summary.compared_bytes;
            summary.matches = summary.matches && memory[i] == *wanted[i];
        }
    }
    return summary;
}

struct Reporter {
    Output& output;
    const PermissionWatch& watch;

    static void on_progress(float fraction, const char* text, void* user)
    {
        const std::string_view status = text;
        // From the erase until the reset the board has no application.
        if (status == "Erasing flash...") set_board_at_risk(true);
        if (status == "Reset sent") set_board_at_risk(false);
        static_cast<Reporter*>(user)->output.progress(fraction, status);
    }
    static void on_log(const char* line, void* user)
    {
        auto& self = *static_cast<Reporter*>(user);
        // "did not appear" or "could not open" would hide the real reason,
        // which follows once the update has ended.
        if (!self.watch.denied()) self.output.log(line);
    }
};

class Runner {
public:
    Runner(const Options& options, CliContext& context)
        : options_(options), context_(context), out_(context.out), err_(context.err)
    {
    }

    int run()
    {
        if (options_.list) return finish(list());

        const std::string path = !options_.file.empty() ? options_.file : options_.hex;
        // The one copy of the firmware text: the file's, or the program's own.
        std::string file_text;
        std::string_view text = bundled_firmware();
        if (!path.empty()) {
            if (const auto refusal = read_firmware_file(path, file_text)) {
                return fail(ExitStatus::FileUnreadable, "orv-update: " + refusal->message);
            }
            text = file_text;
        }
        const std::string shown = path.empty() ? std::string(kBundledName) : path;

        FirmwareSummary summary;
        std::vector<AddressRange> ranges;
        {
            // Parsed here to report a bad line before any device is touched;
            // the image is dropped again, so that only the text stays in memory.
            FirmwareImage image;
            try {
                image = parse_intel_hex(text.data(), text.size());
            } catch (const HexParseError& error) {
                return fail(ExitStatus::FirmwareUnusable,
                            shown + ":" + std::to_string(error.line) + ": " + error.what());
            }
            ranges = image_ranges(image);
            summary.name = path.empty() ? std::string(kBundledName) : file_name_of(path);
            summary.path = path;
            summary.size = text.size();
            summary.segments = image.segments.size();
            for (const FirmwareSegment& segment : image.segments)
                summary.data_bytes += segment.data.size();
            if (summary.data_bytes == 0) {
                return fail(ExitStatus::FirmwareUnusable,
                            "orv-update: " + shown + ": nothing to write: the file holds no data records");
            }
            summary.first_address = ranges.front().begin;
            summary.last_address = ranges.back().end - 1;
            if (options_.simulate) simulated_image_ = std::move(image);
        }

        OutputSettings settings;
        settings.mode = options_.json              ? OutputMode::Json
                        : options_.quiet           ? OutputMode::Quiet
                        : context_.out_is_terminal ? OutputMode::Terminal
                                                   : OutputMode::Plain;
        settings.width = context_.terminal_width;
        settings.colour = context_.colour && settings.mode == OutputMode::Terminal;
        settings.image_bytes = summary.data_bytes;
        settings.now = context_.now;
        output_ = make_output(settings, out_, err_);
        started_ = context_.now();

        return options_.simulate ? simulate(text, summary, std::move(ranges))
                                 : update(text, summary, std::move(ranges));
    }

private:
    int list()
    {
        if (options_.simulate) {
            sim::VirtualClock clock;
            sim::SimBoard board(clock, context_.simulated_board);
            if (context_.prepare_simulated_board) context_.prepare_simulated_board(board);
            sim::SimDirectory directory(board);
            print_boards(directory.list_boards(), options_.json, out_);
        } else if (context_.directory != nullptr) {
            print_boards(context_.directory->list_boards(), options_.json, out_);
        } else {
            return fail(ExitStatus::NoDevice, no_backend_text());
        }
        return 0;
    }

    int simulate(std::string_view text, const FirmwareSummary& summary, std::vector<AddressRange> ranges)
    {
        std::unique_ptr<sim::Clock> clock;
        if (options_.fast) {
            clock = std::make_unique<sim::VirtualClock>();
        } else {
            clock = std::make_unique<sim::RealClock>();
        }
        sim::SimBoard board(*clock, context_.simulated_board);
        if (context_.prepare_simulated_board) context_.prepare_simulated_board(board);
        sim::SimDevices devices(board);
        devices.set_recording(false);
        sim::SimDirectory directory(board);

        const auto wall_start = std::chrono::steady_clock::now();
        const int status = run_update_on(devices, directory, text, summary, std::move(ranges));
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_start;
        if (context_.inspect_simulated_board) context_.inspect_simulated_board(board);
        if (status == static_cast<int>(ExitStatus::PermissionDenied)) return status;
        output_->simulation(summarize(board, simulated_image_, wall.count()));
        return report_result(status);
    }

    int update(std::string_view text, const FirmwareSummary& summary, std::vector<AddressRange> ranges)
    {
        if (context_.devices == nullptr || context_.directory == nullptr) {
            return fail(ExitStatus::NoDevice, no_backend_text());
        }
        const int status =
            run_update_on(*context_.devices, *context_.directory, text, summary, std::move(ranges));
        if (status == static_cast<int>(ExitStatus::PermissionDenied)) return status;
        return report_result(status);
    }

    // The update itself: the permission check first, then the workflow.
    int run_update_on(DeviceAccess& devices, BoardDirectory& directory, std::string_view text,
                      const FirmwareSummary& summary, std::vector<AddressRange> ranges)
    {
        if (const auto denied = first_denied_board_node(directory)) {
            return deny(*denied);
        }
        output_->firmware(summary);
        PermissionWatch watch(devices, directory);
        Reporter reporter{*output_, watch};
        const UpdateResult result =
            run_update_guarded(watch, text.data(), text.size(), &Reporter::on_progress, &Reporter::on_log,
                               &reporter, program_memory_check(std::move(ranges), *output_));
        set_board_at_risk(false);
        if (result != UpdateResult::Ok && watch.denied()) {
            return deny(*watch.denied());
        }
        return static_cast<int>(result);
    }

    int deny(const DeniedNode& denied) { return fail(ExitStatus::PermissionDenied, permission_help(denied)); }

    int report_result(int status)
    {
        ResultSummary summary;
        summary.code = status;
        summary.line = update_result_line(status);
        summary.elapsed_seconds = elapsed_seconds();
        output_->result(summary);
        return finish(status);
    }

    // A failure before or beside the update: the diagnostic on stderr, and in
    // JSON mode a result object too, so that a machine reader sees the end.
    int fail(ExitStatus status, const std::string& message)
    {
        std::string text = message;
        if (text.empty() || text.back() != '\n') text += '\n';
        err_.write(text);
        err_.flush();
        if (options_.json) {
            if (!output_) {
                OutputSettings json;
                json.mode = OutputMode::Json;
                output_ = make_output(json, out_, err_);
            }
            ResultSummary summary;
            summary.code = static_cast<int>(status);
            summary.line = message.substr(0, message.find('\n'));
            summary.elapsed_seconds = elapsed_seconds();
            output_->result(summary);
        }
        return finish(static_cast<int>(status));
    }

    // An update that ran to its end but could not be reported is a failure too.
    int finish(int status)
    {
        out_.flush();
        if (!out_.failed()) return status;
        err_.write("orv-update: could not write to standard output: " + out_.error() + "\n");
        err_.flush();
        return status != 0 ? status : static_cast<int>(ExitStatus::OutputFailed);
    }

    double elapsed_seconds() const
    {
        return std::chrono::duration<double>(context_.now() - started_).count();
    }

    static std::string no_backend_text()
    {
        return "orv-update: this build has no device support for this platform; use --simulate to update a "
               "simulated board";
    }

    const Options& options_;
    CliContext& context_;
    Stream out_;
    Stream err_;
    std::unique_ptr<Output> output_;
    std::chrono::steady_clock::duration started_{};
    FirmwareImage simulated_image_;
};

std::string help_footer()
{
    return std::string("With no FILE, the bundled firmware (version 3.1.7) is written.\n\n")
           + exit_status_help()
           + "\nEnvironment:\n  NO_COLOR  when set and not empty, no colour on the terminal\n";
}

}  // namespace

int run_cli(const std::vector<std::string>& args, CliContext& context) noexcept
{
    try {
        Options options;
        CLI::App app("Writes firmware into an ORV board and restarts it.", "orv-update");
        // "/path/fw.hex" is a file everywhere, never a Windows-style "/option".
        app.allow_windows_style_options(false);
        app.set_version_flag("--version", std::string("orv-update " ORV_VERSION "\nbundled firmware 3.1.7"));
        app.add_option("FILE", options.file, "the Intel HEX firmware to write")->type_name("");
        auto* hex = app.add_option("--hex", options.hex, "the same as FILE")->type_name("FILE");
        auto* simulate = app.add_flag("--simulate", options.simulate, "update a simulated board instead");
        app.add_flag("--fast", options.fast,
                     "with --simulate: run on virtual time, so the update ends at once")
            ->needs(simulate);
        app.add_flag("--list", options.list, "list the attached boards: mode, device node, USB location");
        auto* json =
            app.add_flag("--json", options.json, "one JSON object per line for every event, on stdout");
        app.add_flag("--quiet,-q", options.quiet, "print the result line only")->excludes(json);
        app.footer(help_footer());

        std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
        std::reverse(rest.begin(), rest.end());  // CLI11 takes them from the back
        try {
            app.parse(rest);
            if (!options.file.empty() && hex->count() > 0) {
                throw CLI::ValidationError("FILE",
                                           "give the firmware either as FILE or with --hex, not both");
            }
        } catch (const CLI::CallForHelp&) {
            Stream out(context.out);
            out.write(app.help());
            out.flush();
            return out.failed() ? static_cast<int>(ExitStatus::OutputFailed) : 0;
        } catch (const CLI::CallForVersion& version) {
            Stream out(context.out);
            out.write(std::string(version.what()) + "\n");
            out.flush();
            return out.failed() ? static_cast<int>(ExitStatus::OutputFailed) : 0;
        } catch (const CLI::ParseError& error) {
            Stream err(context.err);
            err.write("orv-update: " + std::string(error.what()) + "\nRun 'orv-update --help' for usage.\n");
            err.flush();
            return static_cast<int>(ExitStatus::Usage);
        }

        Runner runner(options, context);
        return runner.run();
    } catch (const std::bad_alloc&) {
        std::fputs("orv-update: out of memory\n", context.err);
        return static_cast<int>(ExitStatus::OutOfMemory);
    } catch (const std::exception& error) {
        std::fprintf(context.err, "orv-update: unexpected error: %s\n", error.what());
        return static_cast<int>(ExitStatus::Internal);
    } catch (...) {
        std::fputs("orv-update: unexpected error\n", context.err);
        return static_cast<int>(ExitStatus::Internal);
    }
}

}  // namespace orv::cli
