// Station records: one line per board and operation in a report file that
// several orv-update processes may share, as JSON lines or CSV.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

struct StationRecord {
    std::chrono::system_clock::time_point start;
    std::chrono::system_clock::time_point end;
    // Measured on the run's steady clock: the wall clock may step in between.
    std::chrono::milliseconds duration{0};
    std::string tool_version;
    std::string host;
    std::string operator_name;
    std::string location;  // where the board is attached
    std::string serial;
    std::string operation;  // e.g. "update", "verify", "read"
    std::string firmware_name;
    std::string firmware_sha256;
    std::optional<std::uint64_t> bytes_written;
    std::optional<std::uint32_t> readback_crc32;
    int result_code = 0;
    std::string result_text;
};

enum class ReportFormat { JsonLines, Csv };

// "2026-12-25T02:32:07.123Z"
std::string utc_iso8601(std::chrono::system_clock::time_point time);

// One JSON object and "\n". Bytes that are not UTF-8 become U+FFFD.
std::string json_line(const StationRecord& record);

// The column names, and one record, each ending in "\r\n" (RFC 4180).
std::string csv_header();
std::string csv_row(const StationRecord& record);
// The field, quoted when it holds a comma, a quote, a CR or an LF.
std::string csv_field(std::string_view text);

// Appends the record to the report at `path`, made when missing; a CSV
// report's header goes first into an empty file. The text goes in by one write
// under an exclusive lock that every writer of the report takes, and is on
// disk before this returns; a write that fails is taken back, so that no
// record is ever half there. Waits at most `lock_wait` for another process's
// lock. The reason, naming the report, when it fails.
std::optional<std::string> append_record(const std::string& path, const StationRecord& record,
                                         ReportFormat format,
                                         std::chrono::milliseconds lock_wait = std::chrono::seconds(10));

// The platform's: `text`, preceded by `header_if_empty` when the file is
// empty, appended as append_record describes.
std::optional<std::string> append_locked(const std::string& path, std::string_view text,
                                         std::string_view header_if_empty,
                                         std::chrono::milliseconds lock_wait);

// This computer's name, and the user's login name; empty when unknown.
std::string host_name();
std::string user_name();

}  // namespace orv
