/*
 * Formats a station record as a JSON line or a CSV row and has it appended to a file.
 * append_record picks the format and hands the finished text to append_locked, for CSV together
 * with the header. The CSV header and rows share columns(), so their order cannot drift apart.
 * json_line lists its keys itself, so a new field has to be added in both places.
 */
#include "update/station_record.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <vector>

namespace orv {
namespace {

using json = nlohmann::ordered_json;

std::string seconds_text(std::chrono::milliseconds duration)
{
    // The sign is written separately because the whole seconds of a negative duration can be zero:
    // -500 ms splits into 0 and -500 and gives "-0.500".
    const long long ms = duration.count();
    const long long whole = ms / 1000;
    const long long part = ms % 1000;
    char text[40];
    std::snprintf(text, sizeof text, "%s%lld.%03lld", ms < 0 ? "-" : "", whole < 0 ? -whole : whole,
                  part < 0 ? -part : part);
    return text;
}

std::string crc_text(std::uint32_t crc)
{
    // Eight digits and the terminator fill this exactly. Leading zeros are kept, so 0x1a2b gives
    // "00001a2b".
    char text[9];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(crc));
    return text;
}

// The columns in order, as their names and texts: one list for the header and the rows.
std::vector<std::pair<const char*, std::string>> columns(const StationRecord& r)
{
    return {
        {"start", utc_iso8601(r.start)},
        {"end", utc_iso8601(r.end)},
        {"duration_seconds", seconds_text(r.duration)},
        {"tool_version", r.tool_version},
        {"host", r.host},
        {"operator", r.operator_name},
        {"location", r.location},
        {"serial", r.serial},
        {"operation", r.operation},
        {"firmware", r.firmware_name},
        {"firmware_sha256", r.firmware_sha256},
        {"bytes_written", r.bytes_written ? std::to_string(*r.bytes_written) : std::string()},
        {"readback_crc32", r.readback_crc32 ? crc_text(*r.readback_crc32) : std::string()},
        {"result_code", std::to_string(r.result_code)},
        {"result", r.result_text},
    };
}

}  // namespace

std::string utc_iso8601(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    // floor rounds towards the past, where a plain cast rounds towards zero. Times before 1970
    // thus keep the right day and a clock that is not negative: 1 ms before the epoch gives
    // 1969-12-31T23:59:59.999Z.
    const auto ms = floor<milliseconds>(time);
    const auto day = floor<days>(ms);
    const year_month_day date{day};
    const hh_mm_ss clock{ms - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return text;
}

std::string json_line(const StationRecord& r)
{
    json line;
    line["start"] = utc_iso8601(r.start);
    line["end"] = utc_iso8601(r.end);
    line["duration_seconds"] = static_cast<double>(r.duration.count()) / 1000.0;
    line["tool_version"] = r.tool_version;
    line["host"] = r.host;
    line["operator"] = r.operator_name;
    line["location"] = r.location;
    line["serial"] = r.serial;
    line["operation"] = r.operation;
    line["firmware"] = r.firmware_name;
    line["firmware_sha256"] = r.firmware_sha256;
    // An unset value keeps its key and becomes null, which stays distinct from a count of 0; the
    // CSV row leaves the field empty instead.
    line["bytes_written"] = r.bytes_written ? json(*r.bytes_written) : json(nullptr);
    line["readback_crc32"] = r.readback_crc32 ? json(crc_text(*r.readback_crc32)) : json(nullptr);
    line["result_code"] = r.result_code;
    line["result"] = r.result_text;
    // A serial number or a file name need not be UTF-8; the record is written all the same.
    return line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string csv_field(std::string_view text)
{
    // Only a comma, a quote or a line break calls for quoting. A quote inside is doubled, so a"b
    // becomes "a""b".
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string csv_header()
{
    std::string line;
    for (const auto& [name, value] : columns(StationRecord{}))
        line += (line.empty() ? "" : ",") + csv_field(name);
    return line + "\r\n";
}

std::string csv_row(const StationRecord& record)
{
    std::string line;
    // Unlike the column names, values can be empty, so an empty line does not prove that this is
    // the first column; testing for that could lose a comma and shift the row.
    bool first = true;
    for (const auto& [name, value] : columns(record)) {
        if (!first) line += ',';
        first = false;
        line += csv_field(value);
    }
    return line + "\r\n";
}

std::optional<std::string> append_record(const std::string& path, const StationRecord& record,
                                         ReportFormat format, std::chrono::milliseconds lock_wait)
{
    if (format == ReportFormat::Csv) return append_locked(path, csv_row(record), csv_header(), lock_wait);
    return append_locked(path, json_line(record), {}, lock_wait);
}

}  // namespace orv
