#include "app/cli/operations.hpp"

#include "app/cli/exit_status.hpp"
#include "app/cli/firmware_file.hpp"
#include "app/cli/interrupt.hpp"
#include "app/cli/production_line.hpp"
#include "app/cli/trust.hpp"
#include "app/firmware_loading/firmware_loading.hpp"
#include "firmware/bundled/bundled_firmware.hpp"
#include "firmware/bundled/bundled_firmware_version.hpp"
#include "firmware/digest.hpp"
#include "firmware/intel_hex_writer.hpp"
#include "firmware/overlaps.hpp"
#include "update/board_operations.hpp"
#include "update/board_session.hpp"
#include "update/update_workflow.hpp"

#include <algorithm>
#include <chrono>
#include <new>
#include <optional>
#include <utility>

namespace orv::cli {
namespace {

constexpr char kBundledName[] = "bundled firmware " ORV_BUNDLED_FIRMWARE_VERSION;
constexpr std::size_t kMaxListedRanges = 8;

// "0x00001000-0x0001FFFF, 0x00300000-0x0030000D", at most kMaxListedRanges of
// them. Ranges that touch are one to a reader: a file's 64 KiB segments or a
// board's adjacent regions read as one.
std::string describe_ranges(const std::vector<AddressRange>& pieces)
{
    std::vector<AddressRange> ranges;
    for (const AddressRange& piece : pieces) {
        if (!ranges.empty() && piece.begin <= ranges.back().end) {
            ranges.back().end = std::max(ranges.back().end, piece.end);
        } else {
            ranges.push_back(piece);
        }
    }
    std::string text;
    for (std::size_t i = 0; i < ranges.size() && i < kMaxListedRanges; ++i) {
        if (i > 0) text += ", ";
        text += address_span(ranges[i].begin, ranges[i].end);
    }
    if (ranges.size() > kMaxListedRanges) {
        text += " and " + std::to_string(ranges.size() - kMaxListedRanges) + " more";
    }
    return text;
}

// A line as an editor numbers it.
std::uint64_t line_of(std::string_view text, std::int32_t parser_line)
{
    return physical_line(text.data(), text.size(), parser_line);
}

std::string byte_count(std::uint64_t bytes)
{
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// Stops an update whose image has nothing for the board's program memory
// before the erase, and warns about the bytes it leaves out otherwise.
MemoryCheck program_memory_check(std::vector<AddressRange> ranges, Output& output, BoardEnding& ending)
{
    return [ranges = std::move(ranges), &output, &ending](const std::vector<MemoryRegion>& regions) {
        ending.program_memory = program_memory_ranges(regions);
        const std::vector<AddressRange> outside = outside_program_memory(ranges, regions);
        const std::uint64_t left_out = total_size(outside);
        if (left_out == 0) return;
        const std::vector<AddressRange> program = program_memory_ranges(regions);
        const std::string memory = program.empty() ? std::string("none") : describe_ranges(program);
        if (left_out == total_size(ranges)) {
            // The refusal itself is a log line, which --quiet leaves out.
            ending.line =
                "Failed: nothing to write: none of the firmware lies in the board's program memory (" + memory
                + ")";
            throw FlashRefused("Nothing to write: none of the firmware's " + byte_count(left_out) + " (at "
                               + describe_ranges(outside) + ") lies in the board's program memory (" + memory
                               + "). Nothing was erased; the board was reset to its application.");
        }
        output.warning(byte_count(left_out) + " of the firmware lie outside the board's program memory ("
                       + memory + ") and are left out: " + describe_ranges(outside));
    };
}

BoardWork work_of(Operation operation)
{
    switch (operation) {
    case Operation::Read: return BoardWork::Read;
    case Operation::Verify: return BoardWork::Verify;
    default: return BoardWork::Update;
    }
}

// Tells the interrupt handler what the run has done to the board: in its
// bootloader once "BL" is behind it, without an application from the erase
// until the reset, and, once reset, updated (an update) or on its way back to
// its application (a read, a compare).
class PhaseWatch {
public:
    PhaseWatch(InterruptSlot& slot, Operation operation) : slot_(slot), operation_(operation) {}

    void on_stage(Stage stage)
    {
        BoardPhase next = phase_;
        switch (stage) {
        case Stage::WaitingForBootloader: next = BoardPhase::InBootloader; break;
        case Stage::Erasing: next = BoardPhase::AtRisk; break;
        case Stage::WaitingForRestart:
            next = operation_ == Operation::Update
                           && (phase_ == BoardPhase::AtRisk || phase_ == BoardPhase::Updated)
                       ? BoardPhase::Updated
                       : BoardPhase::Untouched;
            break;
        default: break;
        }
        if (next != phase_) slot_.set(next);
        phase_ = next;
    }

private:
    InterruptSlot& slot_;
    const Operation operation_;
    BoardPhase phase_ = BoardPhase::Untouched;
};

// A run's reports, turned into the board's output.
class BoardReports {
public:
    BoardReports(Output& output, const BoardSession& session, InterruptSlot& slot, Operation operation)
        : output_(output), session_(session), phases_(slot, operation)
    {
    }

    RunReports reports()
    {
        return {&BoardReports::on_progress, &BoardReports::on_log, this,
                [this](const StageReport& report) { on_stage(report); }};
    }

private:
    static void on_progress(float fraction, const char* text, void* user)
    {
        auto& self = *static_cast<BoardReports*>(user);
        self.output_.progress({fraction, text, self.stage_});
    }
    static void on_log(const char* line, void* user)
    {
        auto& self = *static_cast<BoardReports*>(user);
        // "did not appear" or "could not open" would hide the real reason,
        // which follows once the run has ended.
        if (!self.session_.denied() && !self.session_.busy()) self.output_.log(line);
    }
    void on_stage(const StageReport& report)
    {
        stage_ = report;
        phases_.on_stage(report.stage);
    }

    Output& output_;
    const BoardSession& session_;
    PhaseWatch phases_;
    StageReport stage_;
};

UpdateResult read_to_file(BoardSession& session, BoardReports& reports, const std::string& path,
                          Output& output, BoardEnding& ending)
{
    FirmwareImage read;
    BoardOutcome outcome = read_board(session, reports.reports(), read);
    ending.line = std::move(outcome.line);
    if (outcome.result != UpdateResult::Ok) return outcome.result;
    ending.readback_crc32 = crc32_of(read);
    if (const auto error = write_file_whole(path, to_intel_hex(read))) {
        output.log("Could not write " + printable_name(path) + ": " + *error);
        ending.write_failed = true;
        return outcome.result;
    }
    std::uint64_t bytes = 0;
    for (const FirmwareSegment& segment : read.segments)
        bytes += segment.data.size();
    output.log("Read " + std::to_string(bytes) + " bytes of program memory into " + printable_name(path)
               + ".");
    return outcome.result;
}

UpdateResult compare_with_file(BoardSession& session, BoardReports& reports, const Firmware& firmware,
                               Output& output, BoardEnding& ending)
{
    FirmwareSummary summary = firmware.summary;
    summary.start_line = "Comparing the board with the firmware...";
    output.firmware(summary);
    BoardOutcome outcome = verify_board(session, reports.reports(), firmware.image);
    ending.line = std::move(outcome.line);
    // Every image byte in program memory was read back and matched.
    if (outcome.result == UpdateResult::Ok) {
        ending.readback_crc32 = crc32_in_memory(firmware.image, program_memory_ranges(outcome.memory));
    }
    return outcome.result;
}

}  // namespace

int load_firmware(const Command& command, const std::vector<PublicKey>& keys, Firmware& firmware,
                  Results& results)
{
    const std::string& path = command.file;
    // The file's text is needed only here: the runs take the image.
    MappedFile file;
    std::string_view text = bundled_firmware();
    if (path.empty()) firmware.sha256 = sha256_hex(text);
    if (!path.empty()) {
        if (const auto refusal = read_firmware_file(path, file)) {
            return results.fail(static_cast<int>(ExitStatus::FileUnreadable),
                                "orv-update: " + printable_name(refusal->message));
        }
        text = file.text();
        // Before the parse lets go of the text; the checks of unchanged() below cover it too.
        firmware.sha256 = sha256_hex(text);
        file.when_cut_short(results.ending_of(static_cast<int>(ExitStatus::FileUnreadable),
                                              "orv-update: " + printable_name(path)
                                                  + ": the file was cut short while it was being read"));
    }
    const auto changed = [&] {
        return results.fail(static_cast<int>(ExitStatus::FileUnreadable),
                            "orv-update: " + printable_name(path)
                                + ": the file changed while it was being read");
    };
    const std::string shown = path.empty() ? std::string(kBundledName) : printable_name(path);
    // The text hashed and checked here is the one parsed below: a file that
    // changes in between is refused as changed once the parse is done.
    const Sha256 hash = sha256(text);
    firmware.sha256 = to_hex(hash);
    results.set_firmware_sha256(firmware.sha256);
    FirmwareSummary& summary = firmware.summary;
    summary.name = path.empty() ? std::string(kBundledName) : file_name_of(path);
    summary.sha256 = firmware.sha256;
    if (!file.unchanged()) return changed();
    if (const int status = check_trust(command, keys, path, text, hash, summary, results); status != 0) {
        return status;
    }
    // Read whole by the checks: the parse takes its pages in again as it goes.
    file.let_go_all();
    FirmwareImage image;
    DataRecords records;
    try {
        image = parse_intel_hex(
            text.data(), text.size(),
            [&records](std::int32_t line, std::uint32_t address, std::span<const std::uint8_t> bytes) {
                records.add(line, address, bytes.size());
            },
            [&file](std::size_t offset) { file.let_go_before(offset); });
    } catch (const HexParseError& error) {
        if (!file.unchanged()) return changed();
        // The parser counts only non-empty lines; an editor counts them all.
        std::string message = shown + ":" + std::to_string(line_of(text, error.line)) + ": " + error.what();
        if (has_cr_only_line_ends(text.data(), text.size())) {
            message +=
                " (the file's lines end with a carriage return alone; Intel HEX lines end with LF or CR LF)";
        }
        return results.fail(static_cast<int>(ExitStatus::FirmwareUnusable), message);
    }
    if (!file.unchanged()) return changed();
    // The board would be erased and written, then fail its verify with no way
    // to ever pass it.
    if (const auto conflict = first_conflict(std::move(records), image)) {
        return results.fail(static_cast<int>(ExitStatus::FirmwareUnusable),
                            "orv-update: " + shown + ": lines "
                                + std::to_string(line_of(text, conflict->first_line)) + " and "
                                + std::to_string(line_of(text, conflict->second_line))
                                + " give different bytes for " + address_text(conflict->address));
    }
    firmware.ranges = image_ranges(image);
    summary.path = path;
    summary.size = text.size();
    summary.segments = image.segments.size();
    for (const FirmwareSegment& segment : image.segments)
        summary.data_bytes += segment.data.size();
    if (summary.data_bytes == 0) {
        return results.fail(static_cast<int>(ExitStatus::FirmwareUnusable),
                            "orv-update: " + shown + ": nothing to write: the file holds no data records");
    }
    summary.first_address = firmware.ranges.front().begin;
    summary.last_address = firmware.ranges.back().end - 1;
    firmware.image = std::move(image);
    return 0;
}

Operations::Operations(const Command& command, const Firmware& firmware, Results& results,
                       Simulation* simulation, std::function<std::chrono::steady_clock::duration()> now,
                       StationReport* report)
    : command_(command), firmware_(firmware), results_(results), simulation_(simulation),
      now_(std::move(now)), report_(report)
{
}

int Operations::run(DeviceAccess& devices, const BoardTarget& board, Output& output,
                    bool another_try) noexcept
{
    try {
        InterruptSlot slot(board.key);
        BoardEnding ending;
        const auto start = report_ != nullptr ? report_->wall_now() : std::chrono::system_clock::time_point{};
        const auto began = now_();
        const int status = run_board(devices, board, output, slot, ending);
        const int reported = results_.board_result(status, output, ending.write_failed, ending.line);
        const bool retried = another_try && worth_retrying(reported);
        slot.end(retried ? 0 : reported);
        // One record per board and operation: that of its last try.
        if (report_ != nullptr && !retried) return record(board, reported, ending, start, began);
        return reported;
    } catch (const std::bad_alloc&) {
        results_.say(board.key, "out of memory");
        return static_cast<int>(ExitStatus::OutOfMemory);
    } catch (...) {
        results_.say(board.key, "unexpected error");
        return static_cast<int>(ExitStatus::Internal);
    }
}

int Operations::record(const BoardTarget& board, int status, const BoardEnding& ending,
                       std::chrono::system_clock::time_point start, std::chrono::steady_clock::duration began)
{
    StationRecord record;
    record.start = start;
    record.end = report_->wall_now();
    record.duration = std::chrono::duration_cast<std::chrono::milliseconds>(now_() - began);
    record.location = board.location.value_or(std::string());
    record.serial = board.serial_number;
    record.operation = command_.operation == Operation::Read     ? "read"
                       : command_.operation == Operation::Verify ? "verify"
                                                                 : "update";
    if (command_.operation != Operation::Read) {
        record.firmware_name = firmware_.summary.name;
        record.firmware_sha256 = firmware_.sha256;
    }
    if (command_.operation != Operation::Update) {
        record.bytes_written = 0;  // a read or a compare writes nothing into the board
        record.readback_crc32 = ending.readback_crc32;
    } else if (status == static_cast<int>(ExitStatus::Ok)
               || status == static_cast<int>(ExitStatus::NotRestarted)) {
        // The verify pass matched every byte written: its read-back held exactly them.
        record.bytes_written = bytes_in_memory(firmware_.image, ending.program_memory);
        record.readback_crc32 = crc32_in_memory(firmware_.image, ending.program_memory);
    }
    record.result_code = status;
    record.result_text = results_.result_text(status, ending.write_failed, ending.line);
    if (const auto failure = report_->append(std::move(record))) {
        results_.say(board.key.empty() ? board.location.value_or("board") : board.key,
                     ("the station record was not written: " + printable_name(*failure)).c_str());
        // A station that keeps records must not count an unrecorded board as done.
        if (status == 0) return static_cast<int>(ExitStatus::CannotWrite);
    }
    return status;
}

int Operations::run_board(DeviceAccess& devices, const BoardTarget& board, Output& output,
                          InterruptSlot& slot, BoardEnding& ending)
{
    // The board's waits end when it arrives, and why it would not open is
    // told for its own nodes only. A board whose bootloader lost its Reset
    // is not reported as one that runs its firmware. Another run on the
    // board, or a program holding one of its nodes, ends the run at once:
    // two sessions on one bootloader spoil each other's.
    SessionOptions options{board.location, true, true};
    options.reset_again = true;
    options.busy_verdict = true;
    BoardSession session(devices, std::move(options));
    if (const auto busy = session.hold()) return results_.busy(*busy, board.serial_number, output);
    if (const auto denied = session.first_denied_node()) return results_.deny(*denied, output);
    BoardReports reports(output, session, slot, command_.operation);

    const auto wall_start = now_();
    UpdateResult result = UpdateResult::Ok;
    switch (command_.operation) {
    case Operation::Update:
        output.firmware(firmware_.summary);
        result = run_update_guarded(session, firmware_.image, reports.reports(),
                                    program_memory_check(firmware_.ranges, output, ending));
        break;
    case Operation::Read: result = read_to_file(session, reports, command_.file, output, ending); break;
    case Operation::Verify: result = compare_with_file(session, reports, firmware_, output, ending); break;
    case Operation::List: break;
    }
    if (result != UpdateResult::Ok && session.denied()) return results_.deny(*session.denied(), output);
    if (result != UpdateResult::Ok && session.busy())
        return results_.busy(*session.busy(), board.serial_number, output);
    if (result == UpdateResult::Ok && session.left_in_bootloader() && !ending.write_failed) {
        ending.line = not_restarted_line(work_of(command_.operation));
        return static_cast<int>(ExitStatus::NotRestarted);
    }
    if (simulation_ != nullptr && command_.operation == Operation::Update) {
        const std::chrono::duration<double> wall = now_() - wall_start;
        output.simulation(simulation_->summary(board.location, firmware_.image, wall.count()));
    }
    return static_cast<int>(result);
}

}  // namespace orv::cli
