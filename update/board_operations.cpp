/*
 * Runs a read or a compare of a board as one guarded bootloader session and turns its end into a
 * BoardOutcome. Both operations pass a lambda that does the transfer and notes details in the
 * outcome by reference, then rethrows any BootloaderError so the session still sees the failure.
 * The session's return value becomes the result, and closing_line later picks the text from these
 * fields.
 */
#include "update/board_operations.hpp"

#include "bootloader/read_back.hpp"
#include "update/result_line.hpp"

#include <cstdio>

namespace orv {
namespace {

std::string hex_address(std::uint32_t address)
{
    char text[16];
    // Zero-padded to eight digits, so 0x1000 gives "0x00001000": ten characters and the
    // terminator, within the 16 bytes. The cast makes the argument match %lX whatever type
    // uint32_t is.
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(address));
    return text;
}

void log(const RunReports& reports, const std::string& line)
{
    if (reports.log != nullptr) reports.log(line.c_str(), reports.user);
}

}  // namespace

BoardOutcome read_board(BoardSession& session, const RunReports& reports, FirmwareImage& read)
{
    const SessionTexts texts{"Read failed: ", "Board read. The device may still be restarting.",
                             "Read-back complete."};
    BoardOutcome outcome;
    outcome.result = run_bootloader_session_guarded(
        session, reports, texts,
        [&](HidTransport& transport, const ProgressCallback& progress, const StageFn& stage) {
            try {
                read = read_program_memory(transport, progress, stage);
            } catch (const BootloaderError& error) {
                // The update's "verification failed" would be no reason for a read.
                outcome.line = std::string("Failed: the board could not be read: ") + error.what();
                // Rethrown because the line alone does not set the result; swallowing the error
                // here would let the session carry on as if the read had succeeded.
                throw;
            }
        });
    return outcome;
}

namespace {

// Keeps the board's first answer, the query's, for a procedure that does not
// hand out the memory map.
class QueryWitness : public HidTransport {
public:
    explicit QueryWitness(HidTransport& inner) : inner_(inner) {}
    bool write_report(const HidReport& report) override { return inner_.write_report(report); }
    std::optional<HidReport> read_report(std::uint32_t timeout_ms) override
    {
        std::optional<HidReport> answer = inner_.read_report(timeout_ms);
        // A read that gives nothing leaves first_ empty, and later answers never replace the one
        // kept.
        if (answer && !first_) first_ = answer;
        return answer;
    }
    const std::optional<HidReport>& first() const { return first_; }

private:
    // Borrowed: the wrapped transport must outlive the witness.
    HidTransport& inner_;
    std::optional<HidReport> first_;
};

}  // namespace

BoardOutcome verify_board(BoardSession& session, const RunReports& reports, const FirmwareImage& image)
{
    const SessionTexts texts{"Verify failed: ", "Board compared. The device may still be restarting.",
                             "Comparison complete."};
    BoardOutcome outcome;
    outcome.result = run_bootloader_session_guarded(
        session, reports, texts,
        [&](HidTransport& transport, const ProgressCallback& progress, const StageFn& stage) {
            QueryWitness witness(transport);
            try {
                verify_image(image, witness, progress, stage);
                // Reached only when verify_image returns normally, so memory stays empty after any
                // throw.
                outcome.memory = parse_query_response(*witness.first());
            } catch (const BootloaderError& error) {
                // The stage separates a mismatch, which has an address, from a compare that could
                // not be carried out.
                if (error.stage == BootloaderStage::Verify) {
                    outcome.difference = error.address;
                } else {
                    outcome.line = std::string("Failed: the board could not be compared: ") + error.what();
                }
                throw;
            }
        });
    // Done after the session returns, so this log line follows those the session itself writes.
    if (outcome.difference) {
        log(reports,
            "The board differs from the firmware first at " + hex_address(*outcome.difference) + ".");
        outcome.line = "Failed: the board differs from the firmware at " + hex_address(*outcome.difference);
    } else if (outcome.result == UpdateResult::Ok) {
        log(reports, "The board holds the firmware.");
    }
    return outcome;
}

std::string closing_line(const BoardOutcome& outcome, const char* success_line)
{
    // Checked before the result, so an operation's own line wins over the general text.
    if (!outcome.line.empty()) return outcome.line;
    if (outcome.result == UpdateResult::Ok) return success_line;
    return update_result_line(static_cast<std::int32_t>(outcome.result));
}

std::string not_restarted_line(BoardWork work)
{
    // The Update wording is the default; the other two kinds of work replace it.
    const char* done = "the firmware is written and verified";
    if (work == BoardWork::Read) done = "the board was read";
    if (work == BoardWork::Verify) done = "the board holds the firmware";
    return std::string("Failed: ") + done
           + ", but the board did not restart and stays in its bootloader; unplug it and plug it in again to "
             "start its firmware";
}

}  // namespace orv
