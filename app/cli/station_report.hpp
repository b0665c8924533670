// --report: one station record per board and operation, appended to a file
// that other orv-update processes may share.
#pragma once

#include "bootloader/memory_coverage.hpp"
#include "bootloader/protocol.hpp"
#include "firmware/intel_hex.hpp"
#include "update/station_record.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orv::cli {

struct StationReportSettings {
    std::string path;
    ReportFormat format = ReportFormat::JsonLines;
    std::string operator_name;  // empty: the user's login name
    std::string host;           // empty: this computer's name
    std::string tool_version;
    // The records' start and end; their durations come from the run's steady clock.
    std::function<std::chrono::system_clock::time_point()> wall_clock = [] {
        return std::chrono::system_clock::now();
    };
    std::chrono::milliseconds lock_wait = std::chrono::seconds(10);
};

class StationReport {
public:
    explicit StationReport(StationReportSettings settings);

    // Whether the report can be appended to (made when missing), before any
    // board is touched: the reason, naming the file, when not.
    std::optional<std::string> check() const;

    std::chrono::system_clock::time_point wall_now() const { return settings_.wall_clock(); }

    // The station's fields filled in, the record appended whole and on disk
    // before this returns; boards on several threads append one at a time.
    std::optional<std::string> append(StationRecord record);

private:
    StationReportSettings settings_;
    std::mutex mutex_;
};

// The CRC-32 of the image's bytes that lie in `memory`, in address order (an
// odd segment's fill byte is no image byte): what a read-back that matched
// them all held.
std::uint32_t crc32_in_memory(const FirmwareImage& image, const std::vector<AddressRange>& memory);

// The CRC-32 of an image read from a board: its segments' bytes in order.
std::uint32_t crc32_of(const FirmwareImage& image);

// The image's bytes in `memory`: what an update writes.
std::uint64_t bytes_in_memory(const FirmwareImage& image, const std::vector<AddressRange>& memory);

}  // namespace orv::cli
