#include "app/cli/cli.hpp"

#include "app/cli/exit_status.hpp"
#include "app/cli/firmware_file.hpp"
#include "app/cli/interrupt.hpp"
#include "app/cli/output.hpp"
#include "app/cli/permission_watch.hpp"
#include "app/firmware_loading/firmware_loading.hpp"
#include "bootloader/memory_coverage.hpp"
#include "bootloader/read_back.hpp"
#include "device/board_at_location.hpp"
#include "device/event_pauses.hpp"
#include "firmware/intel_hex_writer.hpp"
#include "sim/sim_fleet.hpp"
#include "firmware/bundled/bundled_firmware.hpp"
#include "firmware/intel_hex.hpp"
#include "sim/clock.hpp"
#include "sim/program_memory.hpp"
#include "update/result_line.hpp"
#include "update/update_workflow.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#ifndef ORV_VERSION
#define ORV_VERSION "unknown"
#endif

namespace orv::cli {
namespace {

constexpr char kBundledName[] = "bundled firmware " ORV_BUNDLED_FIRMWARE_VERSION;
constexpr std::size_t kMaxListedRanges = 8;

struct Options {
    std::string file;
    std::string hex;
    bool simulate = false;
    bool fast = false;
    int boards = 1;
    bool list = false;
    bool json = false;
    bool quiet = false;
    std::string board;
    bool all = false;
    bool watch = false;
    int count = 0;
    std::string read;
    std::string verify;
};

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
        const std::vector<AddressRange> program = program_memory_ranges(regions);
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

// The closing line of a simulated run: the whole of the board's program memory
// against what the image leaves there.
SimulationSummary summarize(sim::SimBoard& board, const FirmwareImage& image, double wall_seconds)
{
    SimulationSummary summary;
    summary.packets = board.bootloader().packets_received();
    summary.board_seconds = std::chrono::duration<double>(board.clock().now()).count();
    summary.wall_seconds = wall_seconds;
    summary.mode = sim::mode_name(board.mode());
    const sim::MemoryComparison comparison = sim::compare_program_memory(board, image);
    summary.compared_bytes = comparison.compared;
    summary.matches = comparison.matches();
    return summary;
}

// The simulated board at the location, or the first one.
SimulationSummary summarize(sim::SimFleet& fleet, const std::optional<std::string>& location,
                            const FirmwareImage& image, double wall_seconds)
{
    for (std::size_t i = 0; i < fleet.size(); ++i) {
        if (location && fleet.board(i).config().location == *location) {
            return summarize(fleet.board(i), image, wall_seconds);
        }
    }
    return summarize(fleet.board(0), image, wall_seconds);
}

// Tells the interrupt handler while a board has no application: from the
// erase until the reset, or until the run ends without one.
class RiskWatch {
public:
    RiskWatch() = default;
    RiskWatch(const RiskWatch&) = delete;
    RiskWatch& operator=(const RiskWatch&) = delete;
    ~RiskWatch() { end(); }

    void on_status(std::string_view status)
    {
        if (status == "Erasing flash..." && !at_risk_) {
            at_risk_ = true;
            board_at_risk_begins();
        }
        if (status == "Reset sent") end();
    }
    void end()
    {
        if (at_risk_) board_at_risk_ends();
        at_risk_ = false;
    }

private:
    bool at_risk_ = false;
};

struct Reporter {
    Output& output;
    const PermissionWatch& watch;
    RiskWatch risk;

    static void on_progress(float fraction, const char* text, void* user)
    {
        auto& self = *static_cast<Reporter*>(user);
        self.risk.on_status(text);
        self.output.progress(fraction, text);
    }
    static void on_log(const char* line, void* user)
    {
        auto& self = *static_cast<Reporter*>(user);
        // "did not appear" or "could not open" would hide the real reason,
        // which follows once the run has ended.
        if (!self.watch.denied()) self.output.log(line);
    }
};

// What a run does with the board's bootloader.
enum class Operation { Update, Read, Verify };

// The firmware of an update or a verify: its one copy of the text, what
// --json tells of it, its address ranges, and (for a verify or a simulated
// board's closing line) the image itself.
struct Firmware {
    std::string file_text;
    std::string_view text;
    FirmwareSummary summary;
    std::vector<AddressRange> ranges;
    FirmwareImage image;
};

// Where boards come from: the platform's or the simulated fleet's.
struct Boards {
    DeviceAccess* devices = nullptr;
    BoardDirectory* directory = nullptr;
    sim::SimFleet* fleet = nullptr;
};

// One board's identity among several: its location, or its node where the
// platform tells no location.
std::string key_of(const AttachedBoard& board)
{
    return board.location.empty() ? board.node : board.location;
}

// The location to bind a board's run to: its key when that is a location.
// A board without one cannot be followed from its serial port to its
// bootloader, so its run is bound to nothing.
std::optional<std::string> location_of(const std::string& key, const std::vector<AttachedBoard>& boards)
{
    const bool located = std::any_of(boards.begin(), boards.end(),
                                     [&](const AttachedBoard& board) { return board.location == key; });
    return located ? std::optional<std::string>(key) : std::nullopt;
}

std::vector<std::string> distinct_keys(const std::vector<AttachedBoard>& boards)
{
    std::vector<std::string> keys;
    for (const AttachedBoard& board : boards) {
        const std::string key = key_of(board);
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
    return keys;
}

class Runner {
public:
    Runner(const Options& options, CliContext& context)
        : options_(options), context_(context), out_(context.out), err_(context.err)
    {
    }

    int run()
    {
        operation_ = !options_.read.empty()     ? Operation::Read
                     : !options_.verify.empty() ? Operation::Verify
                                                : Operation::Update;
        if (!options_.list && operation_ != Operation::Read) {
            if (const int status = load_firmware(); status != 0) return finish(status);
        }
        started_ = context_.now();

        std::unique_ptr<sim::Clock> clock;
        std::unique_ptr<sim::SimFleet> fleet;
        Boards boards{context_.devices, context_.directory, nullptr};
        if (options_.simulate) {
            if (options_.fast) {
                clock = std::make_unique<sim::VirtualClock>();
            } else {
                clock = std::make_unique<sim::RealClock>();
            }
            fleet = std::make_unique<sim::SimFleet>(*clock, static_cast<std::size_t>(options_.boards),
                                                    context_.simulated_board);
            if (context_.prepare_simulated_board) context_.prepare_simulated_board(*fleet);
            boards = {fleet.get(), fleet.get(), fleet.get()};
        }
        if (boards.devices == nullptr || boards.directory == nullptr) {
            return fail(ExitStatus::NoDevice, no_backend_text());
        }

        int status = 0;
        if (options_.list) {
            print_boards(boards.directory->list_boards(), options_.json, out_);
        } else if (options_.all) {
            status = run_all(boards);
        } else if (options_.watch) {
            status = run_watch(boards);
        } else {
            status = run_single(boards);
        }
        if (fleet && context_.inspect_simulated_board) context_.inspect_simulated_board(*fleet);
        return finish(status);
    }

private:
    int load_firmware()
    {
        const std::string path = operation_ == Operation::Verify ? options_.verify
                                 : !options_.file.empty()        ? options_.file
                                                                 : options_.hex;
        firmware_.text = bundled_firmware();
        if (!path.empty()) {
            if (const auto refusal = read_firmware_file(path, firmware_.file_text)) {
                return fail(ExitStatus::FileUnreadable, "orv-update: " + refusal->message);
            }
            firmware_.text = firmware_.file_text;
        }
        const std::string shown = path.empty() ? std::string(kBundledName) : path;
        FirmwareImage image;
        try {
            image = parse_intel_hex(firmware_.text.data(), firmware_.text.size());
        } catch (const HexParseError& error) {
            return fail(ExitStatus::FirmwareUnusable,
                        shown + ":" + std::to_string(error.line) + ": " + error.what());
        }
        FirmwareSummary& summary = firmware_.summary;
        firmware_.ranges = image_ranges(image);
        summary.name = path.empty() ? std::string(kBundledName) : file_name_of(path);
        summary.path = path;
        summary.size = firmware_.text.size();
        summary.segments = image.segments.size();
        for (const FirmwareSegment& segment : image.segments)
            summary.data_bytes += segment.data.size();
        if (summary.data_bytes == 0) {
            return fail(ExitStatus::FirmwareUnusable,
                        "orv-update: " + shown + ": nothing to write: the file holds no data records");
        }
        summary.first_address = firmware_.ranges.front().begin;
        summary.last_address = firmware_.ranges.back().end - 1;
        // An update needs only the text, which it parses again itself; the
        // image stays only where it is compared with a board.
        if (operation_ == Operation::Verify || options_.simulate) firmware_.image = std::move(image);
        return 0;
    }

    std::unique_ptr<Output> output_for(const std::string& location)
    {
        OutputSettings settings;
        settings.mode = options_.json              ? OutputMode::Json
                        : options_.quiet           ? OutputMode::Quiet
                        : context_.out_is_terminal ? OutputMode::Terminal
                                                   : OutputMode::Plain;
        settings.width = context_.terminal_width;
        settings.colour = context_.colour && settings.mode == OutputMode::Terminal;
        settings.image_bytes = firmware_.summary.data_bytes;
        settings.now = context_.now;
        settings.location = location;
        return make_output(settings, out_, err_);
    }

    // One board: the one attached, or the one --board names.
    int run_single(Boards& boards)
    {
        const std::vector<AttachedBoard> attached = boards.directory->list_boards();
        std::optional<std::string> location;
        if (!options_.board.empty()) {
            const auto chosen = std::find_if(attached.begin(), attached.end(), [&](const AttachedBoard& b) {
                return b.location == options_.board
                       || (!b.serial_number.empty() && b.serial_number == options_.board);
            });
            if (chosen == attached.end()) {
                return fail(ExitStatus::NoDevice,
                            "orv-update: no board at the location or with the serial number " + options_.board
                                + "\n" + board_lines(attached));
            }
            location = chosen->location;
        } else {
            const std::vector<std::string> keys = distinct_keys(attached);
            if (keys.size() > 1) {
                return fail(ExitStatus::Usage,
                            "orv-update: " + std::to_string(keys.size())
                                + " boards are attached; choose one with --board LOCATION|SERIAL"
                                  ", or update them all with --all:\n"
                                + board_lines(attached));
            }
            if (!attached.empty() && !attached.front().location.empty()) location = attached.front().location;
        }
        output_ = output_for({});
        return report(run_board(boards, location, *output_));
    }

    // Every attached board at once, each on its own thread.
    int run_all(Boards& boards)
    {
        const std::vector<AttachedBoard> attached = boards.directory->list_boards();
        const std::vector<std::string> keys = distinct_keys(attached);
        if (keys.empty()) {
            output_ = output_for({});
            output_->log("No ORV found.");
            return report(static_cast<int>(ExitStatus::NoDevice));
        }
        std::vector<std::optional<std::string>> locations;
        for (const std::string& key : keys)
            locations.push_back(location_of(key, attached));
        if (keys.size() > 1
            && std::find(locations.begin(), locations.end(), std::nullopt) != locations.end()) {
            return fail(ExitStatus::Usage,
                        "orv-update: a board without a USB location cannot be told apart from "
                        "the others, so they cannot be updated together; attach them one at "
                        "a time:\n"
                            + board_lines(attached));
        }
        std::vector<int> results(keys.size(), 0);
        std::vector<std::unique_ptr<Output>> outputs;
        for (const std::string& key : keys)
            outputs.push_back(output_for(key));
        {
            std::vector<std::thread> threads;
            for (std::size_t i = 0; i < keys.size(); ++i) {
                threads.emplace_back(
                    [&, i] { results[i] = run_board_guarded(boards, keys[i], locations[i], *outputs[i]); });
            }
            for (std::thread& thread : threads)
                thread.join();
        }
        Tally tally;
        int first_failure = 0;
        for (const int result : results) {
            if (result == 0) {
                ++tally.done;
            } else {
                ++tally.failed;
                if (first_failure == 0) first_failure = result;
            }
        }
        print_tally(tally, options_.json, /*final=*/true, out_);
        return first_failure;
    }

    // Boards as they are plugged in; each is updated once until it is unplugged.
    int run_watch(Boards& boards)
    {
        std::unique_ptr<DeviceEvents> own_events;
        DeviceEvents* events = boards.fleet;
        if (events == nullptr && context_.make_events) {
            own_events = context_.make_events();
            events = own_events.get();
        }
        struct Job {
            std::thread thread;
            std::shared_ptr<std::atomic<int>> result;
            std::unique_ptr<Output> output;
        };
        std::map<std::string, Job> running;
        std::set<std::string> handled;  // updated, and not unplugged since
        Tally tally;
        int first_failure = 0;
        const auto finished = [&] {
            return options_.count > 0 && tally.done + tally.failed >= options_.count;
        };
        int started = 0;

        Stream& out = out_;
        if (!options_.json && !options_.quiet) {
            out.write("Waiting for boards (Ctrl-C to stop)...\n");
            out.flush();
        }
        while (!finished()) {
            // Finished updates count; their boards stay handled until they go.
            for (auto it = running.begin(); it != running.end();) {
                if (it->second.result->load() < 0) {
                    ++it;
                    continue;
                }
                it->second.thread.join();
                const int result = it->second.result->load();
                result == 0 ? ++tally.done : ++tally.failed;
                if (result != 0 && first_failure == 0) first_failure = result;
                print_tally(tally, options_.json, false, out);
                it = running.erase(it);
            }
            if (finished()) break;

            const std::vector<AttachedBoard> attached = boards.directory->list_boards();
            const std::vector<std::string> present = distinct_keys(attached);
            std::erase_if(handled, [&](const std::string& key) {
                return std::find(present.begin(), present.end(), key) == present.end()
                       && running.count(key) == 0;
            });
            for (const std::string& key : present) {
                if (handled.count(key) != 0 || running.count(key) != 0) continue;
                if (options_.count > 0 && started >= options_.count) break;
                const std::optional<std::string> location = location_of(key, attached);
                // Unbound, a board without a location is updated only while it is alone.
                if (!location && (present.size() > 1 || !running.empty())) continue;
                handled.insert(key);
                ++started;
                Job job{{}, std::make_shared<std::atomic<int>>(-1), output_for(key)};
                Output* output = job.output.get();
                auto result = job.result;
                job.thread = std::thread([this, &boards, key, location, output, result] {
                    result->store(run_board_guarded(boards, key, location, *output));
                });
                running.emplace(key, std::move(job));
            }

            const bool changed = wait_for_boards(events, running.empty() ? std::chrono::milliseconds(1000)
                                                                         : std::chrono::milliseconds(50));
            // Simulated boards on virtual time arrive only through a change
            // that is due: with none due and nothing running, none will come.
            if (boards.fleet != nullptr && options_.fast && !changed && running.empty()
                && started >= static_cast<int>(present.size())) {
                bool any_new = false;
                for (const std::string& key : distinct_keys(boards.directory->list_boards())) {
                    any_new = any_new || handled.count(key) == 0;
                }
                if (!any_new) {
                    err_.write("orv-update: the simulated boards are all updated; no more will arrive\n");
                    err_.flush();
                    break;
                }
            }
        }
        for (auto& [key, job] : running) {
            job.thread.join();
            const int result = job.result->load();
            result == 0 ? ++tally.done : ++tally.failed;
            if (result != 0 && first_failure == 0) first_failure = result;
        }
        print_tally(tally, options_.json, /*final=*/true, out);
        return first_failure;
    }

    static bool wait_for_boards(DeviceEvents* events, std::chrono::milliseconds timeout)
    {
        if (events != nullptr) return events->wait_for_change(timeout);
        std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(250)));
        return true;
    }

    // One board of several, on a thread of its own: nothing may leave it.
    int run_board_guarded(Boards& boards, const std::string& key, const std::optional<std::string>& location,
                          Output& output) noexcept
    {
        try {
            return report_board(run_board(boards, location, output), output);
        } catch (const std::bad_alloc&) {
            say(key, "out of memory");
            return static_cast<int>(ExitStatus::OutOfMemory);
        } catch (...) {
            say(key, "unexpected error");
            return static_cast<int>(ExitStatus::Internal);
        }
    }

    void say(const std::string& location, const char* what) noexcept
    {
        try {
            err_.write("orv-update: [" + location + "] " + what + "\n");
        } catch (...) {
            // Not even the line fits in memory.
        }
    }

    // The operation on one board, bound to its location when it has one.
    int run_board(Boards& boards, const std::optional<std::string>& location, Output& output)
    {
        if (const auto denied = first_denied_board_node(*boards.directory, location)) {
            return deny(*denied, output);
        }
        std::optional<BoardAtLocation> bound;
        if (location) bound.emplace(*boards.devices, *boards.directory, *location);
        DeviceAccess& located = bound ? static_cast<DeviceAccess&>(*bound) : *boards.devices;
        // The update's waits end when the board arrives, where device events
        // tell it; a simulated board arrives on its own clock.
        std::unique_ptr<DeviceEvents> own_events;
        DeviceEvents* events = boards.fleet;
        MonotonicNow now = steady_now;
        if (boards.fleet != nullptr) {
            now = [&clock = boards.fleet->clock()] {
                return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now());
            };
        } else if (context_.make_events) {
            own_events = context_.make_events();
            events = own_events.get();
        }
        std::optional<EventPauses> paced;
        if (events != nullptr) paced.emplace(located, *events, std::move(now));
        PermissionWatch watch(paced ? static_cast<DeviceAccess&>(*paced) : located, *boards.directory);
        Reporter reporter{output, watch, {}};

        const auto wall_start = std::chrono::steady_clock::now();
        UpdateResult result = UpdateResult::Ok;
        switch (operation_) {
        case Operation::Update:
            output.firmware(firmware_.summary);
            result = run_update_guarded(watch, firmware_.text.data(), firmware_.text.size(),
                                        &Reporter::on_progress, &Reporter::on_log, &reporter,
                                        program_memory_check(firmware_.ranges, output));
            break;
        case Operation::Read: result = read_board(watch, reporter); break;
        case Operation::Verify: result = verify_board(watch, reporter, output); break;
        }
        reporter.risk.end();
        if (result != UpdateResult::Ok && watch.denied()) return deny(*watch.denied(), output);
        if (boards.fleet != nullptr && operation_ == Operation::Update) {
            const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_start;
            output.simulation(summarize(*boards.fleet, location, firmware_.image, wall.count()));
        }
        return static_cast<int>(result);
    }
    UpdateResult read_board(DeviceAccess& devices, Reporter& reporter)
    {
        const SessionTexts texts{"Read failed: ", "Board read. The device may still be restarting.",
                                 "Read-back complete."};
        FirmwareImage read;
        const UpdateResult result = run_bootloader_session_guarded(
            devices, &Reporter::on_progress, &Reporter::on_log, &reporter, texts,
            [&](HidTransport& transport, const ProgressCallback& progress) {
                read = read_program_memory(transport, progress);
            });
        if (result != UpdateResult::Ok) return result;
        if (const auto error = write_file_whole(options_.read, to_intel_hex(read))) {
            reporter.output.log("Could not write " + options_.read + ": " + *error);
            write_failed_ = true;
            return result;
        }
        std::uint64_t bytes = 0;
        for (const FirmwareSegment& segment : read.segments)
            bytes += segment.data.size();
        reporter.output.log("Read " + std::to_string(bytes) + " bytes of program memory into " + options_.read
                            + ".");
        return result;
    }

    UpdateResult verify_board(DeviceAccess& devices, Reporter& reporter, Output& output)
    {
        const SessionTexts texts{"Verify failed: ", "Board compared. The device may still be restarting.",
                                 "Comparison complete."};
        std::optional<std::uint32_t> difference;
        output.firmware(firmware_.summary);
        const UpdateResult result = run_bootloader_session_guarded(
            devices, &Reporter::on_progress, &Reporter::on_log, &reporter, texts,
            [&](HidTransport& transport, const ProgressCallback& progress) {
                try {
                    verify_image(firmware_.image, transport, progress);
                } catch (const BootloaderError& error) {
                    if (error.stage == BootloaderStage::Verify) difference = error.address;
                    throw;
                }
            });
        if (difference) {
            output.log("The board differs from the firmware first at " + hex_address(*difference) + ".");
        } else if (result == UpdateResult::Ok) {
            output.log("The board holds the firmware.");
        }
        return result;
    }

    // The board's node is forbidden to this user: say which and how to mend it.
    int deny(const DeniedNode& denied, Output& output)
    {
        const std::string help = permission_help(denied);
        err_.write(help);
        err_.flush();
        if (options_.json) {
            ResultSummary summary;
            summary.code = static_cast<int>(ExitStatus::PermissionDenied);
            summary.line = help.substr(0, help.find('\n'));
            summary.elapsed_seconds = elapsed_seconds();
            output.result(summary);
        }
        return static_cast<int>(ExitStatus::PermissionDenied);
    }

    // The result of the one board of a run.
    int report(int status)
    {
        if (status == static_cast<int>(ExitStatus::PermissionDenied)) return status;
        return report_board(status, *output_);
    }

    int report_board(int status, Output& output)
    {
        if (status == static_cast<int>(ExitStatus::PermissionDenied)) return status;
        if (status == 0 && write_failed_) status = static_cast<int>(ExitStatus::CannotWrite);
        ResultSummary summary;
        summary.code = status;
        summary.line = status == static_cast<int>(ExitStatus::CannotWrite)
                           ? "Failed: the read-back file could not be written"
                           : operation_line(status);
        summary.elapsed_seconds = elapsed_seconds();
        output.result(summary);
        return status;
    }

    std::string operation_line(int status) const
    {
        if (status != 0 || operation_ == Operation::Update) return update_result_line(status);
        return operation_ == Operation::Read ? "Success: board read."
                                             : "Success: the board holds the firmware.";
    }

    static std::string board_lines(const std::vector<AttachedBoard>& boards)
    {
        std::string text;
        for (const AttachedBoard& board : boards)
            text += "  " + board_line(board) + "\n";
        return text;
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
        return static_cast<int>(status);
    }

    // A run that ended but could not be reported is a failure too.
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
    Operation operation_ = Operation::Update;
    Firmware firmware_;
    std::unique_ptr<Output> output_;
    std::chrono::steady_clock::duration started_{};
    bool write_failed_ = false;
};

std::string help_footer()
{
    return std::string(
               "With no FILE, the bundled firmware (version " ORV_BUNDLED_FIRMWARE_VERSION
               ") is written. With more than one board\n"
               "attached, choose one with --board or update them all with --all.\n\n")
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
        app.set_version_flag("--version",
                             "orv-update " ORV_VERSION "\nbundled firmware " ORV_BUNDLED_FIRMWARE_VERSION);
        app.add_option("FILE", options.file, "the Intel HEX firmware to write")->type_name("");
        auto* hex = app.add_option("--hex", options.hex, "the same as FILE")->type_name("FILE");
        auto* simulate = app.add_flag("--simulate", options.simulate, "update a simulated board instead");
        app.add_flag("--fast", options.fast,
                     "with --simulate: run on virtual time, so the update ends at once")
            ->needs(simulate);
        app.add_option("--boards", options.boards, "with --simulate: simulate N boards, at sim-1 to sim-N")
            ->type_name("N")
            ->check(CLI::Range(1, 16))
            ->needs(simulate);
        auto* list =
            app.add_flag("--list", options.list, "list the attached boards: mode, device node, USB location");
        auto* board =
            app.add_option("--board", options.board,
                           "only the board at this USB location (e.g. 1-2.3) or with this serial number")
                ->type_name("LOCATION|SERIAL");
        auto* all = app.add_flag("--all", options.all, "update every attached board at once");
        auto* watch = app.add_flag("--watch", options.watch,
                                   "wait for boards and update each one as it is plugged in, until Ctrl-C");
        app.add_option("--count", options.count, "with --watch: stop after N boards")
            ->type_name("N")
            ->check(CLI::PositiveNumber)
            ->needs(watch);
        auto* read =
            app.add_option("--read", options.read,
                           "read the board's program memory (program memory only) into an Intel HEX file")
                ->type_name("OUT.hex");
        auto* verify =
            app.add_option("--verify", options.verify,
                           "compare the board with an Intel HEX file without erasing or writing anything")
                ->type_name("FILE.hex");
        auto* json =
            app.add_flag("--json", options.json, "one JSON object per line for every event, on stdout");
        app.add_flag("--quiet,-q", options.quiet, "print the result line only")->excludes(json);
        all->excludes(watch)->excludes(board)->excludes(list)->excludes(read)->excludes(verify);
        watch->excludes(board)->excludes(list)->excludes(read)->excludes(verify);
        read->excludes(verify)->excludes(list);
        verify->excludes(list);
        app.footer(help_footer());

        std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
        std::reverse(rest.begin(), rest.end());  // CLI11 takes them from the back
        try {
            app.parse(rest);
            if (!options.file.empty() && hex->count() > 0) {
                throw CLI::ValidationError("FILE",
                                           "give the firmware either as FILE or with --hex, not both");
            }
            if ((!options.file.empty() || hex->count() > 0) && (read->count() > 0 || verify->count() > 0)) {
                throw CLI::ValidationError("FILE", "--read and --verify take their own file; give no other");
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
