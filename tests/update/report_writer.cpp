// report_writer REPORT json|csv WRITER COUNT
// Appends COUNT station records of writer WRITER to REPORT, one at a time, as
// one of several processes that share the report. Each record's result text
// is longer than a pipe's atomic write and holds commas and quotes.
#include "update/station_record.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: report_writer REPORT json|csv WRITER COUNT\n");
        return 2;
    }
    const std::string path = argv[1];
    const orv::ReportFormat format =
        std::string(argv[2]) == "csv" ? orv::ReportFormat::Csv : orv::ReportFormat::JsonLines;
    const std::string writer = argv[3];
    const int count = std::atoi(argv[4]);
    for (int i = 0; i < count; ++i) {
        orv::StationRecord record;
        record.serial = "W" + writer;
        record.operation = "update";
        record.bytes_written = static_cast<std::uint64_t>(i);
        record.result_text = "written, \"as asked\" by " + writer + " " + std::string(5000, 'x');
        if (auto error = orv::append_record(path, record, format, std::chrono::seconds(60))) {
            std::fprintf(stderr, "report_writer: %s\n", error->c_str());
            return 1;
        }
    }
    return 0;
}
