// What orv-update does with one board: update it, read it back, compare it
// with a file; and what it loads before any board is touched.
#pragma once

#include "app/cli/board_choice.hpp"
#include "app/cli/command.hpp"
#include "app/cli/interrupt.hpp"
#include "app/cli/output.hpp"
#include "app/cli/results.hpp"
#include "app/cli/simulation.hpp"
#include "app/cli/station_report.hpp"
#include "bootloader/memory_coverage.hpp"
#include "device/device_access.hpp"
#include "firmware/intel_hex.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {
struct PublicKey;
}

namespace orv::cli {

// The firmware of an update or a verify, parsed once: what --json tells of
// it, its address ranges and the image itself.
struct Firmware {
    FirmwareSummary summary;
    std::vector<AddressRange> ranges;
    FirmwareImage image;
    std::string sha256;  // of the file's text (or the bundled firmware's), lower-case hex
};

// Reads, checks (see trust.hpp; `keys` are the trusted keys) and parses the
// firmware of an update or a verify before any board is touched: 0, or the
// refusal's status (already reported through `results`).
int load_firmware(const Command& command, const std::vector<PublicKey>& keys, Firmware& firmware,
                  Results& results);

// How a board's operation ended, beyond its status: --read could not write
// its file; the operation's own result line, when the status's would not say
// what happened.
struct BoardEnding {
    bool write_failed = false;
    std::string line;
    // For the station record: the image bytes in the board's program memory
    // (an update), and the CRC-32 of what was read back.
    std::vector<AddressRange> program_memory;
    std::optional<std::uint32_t> readback_crc32;
};

class Operations {
public:
    // `simulation`: the boards run against are simulated ones, and an update
    // ends with the simulated board's closing line, whose wall time is
    // measured on `now`.
    // `report`: where each board's station record goes; none when null.
    Operations(const Command& command, const Firmware& firmware, Results& results, Simulation* simulation,
               std::function<std::chrono::steady_clock::duration()> now, StationReport* report = nullptr);

    // The command's operation on one board, bound to its location when it
    // has one, with its result line. Never throws: for boards on threads of
    // their own. `another_try`: a failure worth retrying is not the board's
    // end, so that a later interrupt does not count it as a failed board.
    int run(DeviceAccess& devices, const BoardTarget& board, Output& output,
            bool another_try = false) noexcept;

private:
    int run_board(DeviceAccess& devices, const BoardTarget& board, Output& output, InterruptSlot& slot,
                  BoardEnding& ending);
    int record(const BoardTarget& board, int status, const BoardEnding& ending,
               std::chrono::system_clock::time_point start, std::chrono::steady_clock::duration began);

    const Command& command_;
    const Firmware& firmware_;
    Results& results_;
    Simulation* simulation_;
    const std::function<std::chrono::steady_clock::duration()> now_;
    StationReport* report_;
};

}  // namespace orv::cli
