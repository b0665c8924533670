// --report in-process against simulated boards: each board's station record
// and its fields, for an update, a compare and a read, one per board under
// --all, CSV and JSON, and the report refused before any board is touched.
#include "app/cli/cli.hpp"
#include "app/cli/station_report.hpp"
#include "firmware/digest.hpp"
#include "firmware/intel_hex.hpp"
#include "tests/support/read_all.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/update/update_test_support.hpp"
#include "update/crc32.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace orv::cli {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;
using json = nlohmann::json;

// Opened in binary so that the CRLF row ends of a CSV report and the bytes to be hashed arrive
// unchanged on every platform. A file that cannot be opened gives an empty string, not a failure,
// so callers notice it only through their own checks.
std::string file_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One JSON value per line. The parse throws on a blank, cut or interleaved line, so a caller that
// gets a vector back knows that each record was whole. A missing file gives an empty vector, which
// is why the callers check the size before they index.
std::vector<json> report_lines(const fs::path& path)
{
    std::vector<json> lines;
    std::istringstream in(file_text(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(json::parse(line));
    return lines;
}

std::string crc_hex(std::string_view bytes)
{
    // Eight hex digits and the terminating null. The CRC is padded with zeros and in lower case
    // because the tests compare it as text with the report's field.
    char text[9];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(crc32(bytes)));
    return text;
}

// Each test gets a folder of its own and one context that lasts for all its runs. run() only
// points that context at new output files and at the caller's simulation, so the clock goes on
// from run to run: if one run looks twice, the next one starts two seconds later.
class StationReports : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = test::temp_folder("orv-report-test");
        // Only the path is chosen here. The file must not exist yet, since the tests count the
        // records from the first one on and one test checks that a refused run leaves no report
        // behind.
        report = (dir / "station.jsonl").string();
        // Each look at the calendar a second after the one before.
        context.wall_clock = [this] {
            // The old count is added, so the first look gives 2026-12-25T00:00:00Z itself and the
            // second one 00:00:01.
            return std::chrono::system_clock::time_point(std::chrono::seconds(1798156800 + wall_calls++));
        };
    }
    void TearDown() override
    {
        std::error_code ignored;
        // Gives the owner back the write access that one test takes away, because entries in a
        // folder without it could not be deleted. In the other tests the folder does not exist and
        // the error is dropped.
        fs::permissions(dir / "locked", fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(dir, ignored);
    }

    // One run on `simulation`, which keeps its boards from run to run.
    int run(std::vector<std::string> args, Simulation& simulation, std::string* err_text = nullptr)
    {
        // The program's name takes the first place, as in argv, so the tests list only the real
        // arguments.
        args.insert(args.begin(), "orv-update");
        std::FILE* out = test::temp_file();
        std::FILE* err = test::temp_file();
        context.out = out;
        context.err = err;
        context.simulation = &simulation;
        const int status = run_cli(args, context);
        (void)test::read_all(out);
        // Both streams must be read before they are closed below. Standard output is read and
        // dropped; these tests judge a run by its status, its errors and its report.
        const std::string said = test::read_all(err);
        if (err_text != nullptr) *err_text = said;
        std::fclose(out);
        std::fclose(err);
        return status;
    }

    std::string write_hex(const std::string& name, const FirmwareImage& image)
    {
        // The stream below is a temporary that closes at the end of its statement, so the whole
        // file is on disk before a run opens it.
        const fs::path path = dir / name;
        std::ofstream(path, std::ios::binary) << test::make_hex(image);
        return path.string();
    }

    fs::path dir;
    std::string report;
    // Kept between the runs of a test; run() replaces its two streams and its simulation each
    // time.
    CliContext context;
    std::atomic<long long> wall_calls{0};  // the boards of --all look from their own threads
};

// The image's bytes in program memory, in address order: 100 + 33; the
// 16 bytes at 0xF00000 lie outside it and the odd segment's fill byte is no
// image byte.
std::string small_image_in_memory()
{
    const FirmwareImage image = test::small_image();
    std::string bytes;
    // Segments are joined in the image's order without the gaps between them. The resulting 133
    // bytes are both the input of the expected CRC and the count that an update has to report as
    // written.
    for (const FirmwareSegment& segment : image.segments)
        if (test::in_program_memory(segment)) bytes.append(segment.data.begin(), segment.data.end());
    return bytes;
}

TEST_F(StationReports, UpdateCompareAndReadEachAppendTheirRecord)
{
    // All three runs share this one board: the compare succeeds only because the update before it
    // wrote the same firmware, so the order of the runs matters.
    Simulation simulation(1, true);
    const std::string firmware = write_hex("small.hex", test::small_image());
    const std::string read_file = (dir / "read.hex").string();
    ASSERT_EQ(run({"--simulate", "--fast", firmware, "--report", report, "--operator", "Ann"}, simulation),
              0);
    ASSERT_EQ(run({"--simulate", "--fast", "--verify", firmware, "--report", report}, simulation), 0);
    ASSERT_EQ(run({"--simulate", "--fast", "--read", read_file, "--report", report}, simulation), 0);

    const std::vector<json> lines = report_lines(report);
    ASSERT_EQ(lines.size(), 3u);
    // The hash covers the text of the hex file as it lies on disk, while the CRC below covers the
    // decoded bytes in program memory.
    const std::string sha = sha256_hex(file_text(firmware));
    const std::string in_memory = crc_hex(small_image_in_memory());
    const json& update = lines[0];
    EXPECT_EQ(update.at("operation"), "update");
    EXPECT_EQ(update.at("start"), "2026-12-25T00:00:00.000Z");
    EXPECT_EQ(update.at("end"), "2026-12-25T00:00:01.000Z");
    // Only the sign is checked, but the conversion also fails the test if the field is null or a
    // string.
    EXPECT_GE(update.at("duration_seconds").get<double>(), 0.0);
    EXPECT_EQ(update.at("operator"), "Ann");
    EXPECT_EQ(update.at("location"), "sim-1");
    // The run was given a full path; the record keeps just the file name.
    EXPECT_EQ(update.at("firmware"), "small.hex");
    EXPECT_EQ(update.at("firmware_sha256"), sha);
    EXPECT_EQ(update.at("bytes_written"), 133);
    EXPECT_EQ(update.at("readback_crc32"), in_memory);
    EXPECT_EQ(update.at("result_code"), 0);
    EXPECT_EQ(update.at("result"), "Success: firmware updated.");
    EXPECT_FALSE(update.at("tool_version").get<std::string>().empty());
    EXPECT_EQ(update.at("host"), host_name());

    const json& verify = lines[1];
    EXPECT_EQ(verify.at("operation"), "verify");
    // The update took looks 0 and 1 of the clock, for its start and its end, so the compare starts
    // at look 2.
    EXPECT_EQ(verify.at("start"), "2026-12-25T00:00:02.000Z");
    // This run had no --operator, so the record falls back on the user's name.
    EXPECT_EQ(verify.at("operator"), user_name());
    EXPECT_EQ(verify.at("firmware_sha256"), sha);
    // A compare writes nothing and says so with 0, yet it has read the board and therefore does
    // have a CRC.
    EXPECT_EQ(verify.at("bytes_written"), 0);
    EXPECT_EQ(verify.at("readback_crc32"), in_memory);
    EXPECT_EQ(verify.at("result"), "Success: the board holds the firmware.");

    // The whole program memory, as the file it went into holds it.
    const std::string hex = file_text(read_file);
    // The file that --read wrote is decoded again, so the expected CRC comes from what the user
    // was given and not from the simulation's own memory.
    const FirmwareImage read = parse_intel_hex(hex.data(), hex.size());
    std::string bytes;
    for (const FirmwareSegment& segment : read.segments)
        bytes.append(segment.data.begin(), segment.data.end());
    const json& back = lines[2];
    EXPECT_EQ(back.at("operation"), "read");
    // A read has no firmware as its source, so the name is empty.
    EXPECT_EQ(back.at("firmware"), "");
    EXPECT_EQ(back.at("readback_crc32"), crc_hex(bytes));
    // The CRC of a read covers more than the image's 133 bytes, so it must differ from the one of
    // the two runs before.
    EXPECT_NE(back.at("readback_crc32"), in_memory);
    EXPECT_EQ(back.at("result"), "Success: board read.");
}

// A board whose read-back differs: its failure is recorded, with no bytes
// or CRC claimed for it.
TEST_F(StationReports, FailuresAreRecordedWithoutAReadBack)
{
    Simulation simulation(1, true);
    // The fault is set on the fleet itself, and the simulation keeps its boards, so the update and
    // the later compare both meet it.
    simulation.prepare = [](sim::SimFleet& fleet) {
        sim::BoardFaults faults;
        faults.bootloader.corrupt_address = 0x1010;
        fleet.board(0).set_faults(faults);
    };
    const std::string firmware = write_hex("small.hex", test::small_image());
    EXPECT_EQ(run({"--simulate", "--fast", firmware, "--report", report}, simulation), 7);
    EXPECT_EQ(run({"--simulate", "--fast", "--verify", firmware, "--report", report}, simulation), 7);
    const std::vector<json> lines = report_lines(report);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].at("result_code"), 7);
    EXPECT_EQ(lines[0].at("result"), "Failed: Flash verification failed");
    // Null and not 0, because 0 is what a successful compare reports when it wrote nothing. After
    // a failed update no count is claimed at all.
    EXPECT_TRUE(lines[0].at("bytes_written").is_null());
    EXPECT_TRUE(lines[0].at("readback_crc32").is_null());
    EXPECT_EQ(lines[1].at("result_code"), 7);
    EXPECT_THAT(lines[1].at("result").get<std::string>(), HasSubstr("differs from the firmware at"));
    EXPECT_TRUE(lines[1].at("readback_crc32").is_null());
}

// Boards on threads of their own: one whole record each, the failing one's
// its own.
TEST_F(StationReports, AllWritesOneRecordPerBoard)
{
    Simulation simulation(6, true);
    simulation.prepare = [](sim::SimFleet& fleet) {
        sim::BoardFaults faults;
        faults.bootloader.corrupt_address = 0x1010;
        // The index counts from 0 and the names from 1, so board 3 is the one recorded as sim-4.
        fleet.board(3).set_faults(faults);
    };
    // No file is named, so the bundled firmware is written. One failing board is enough to make
    // the status of the whole run 7, though the other five succeed.
    EXPECT_EQ(run({"--simulate", "--fast", "--boards", "6", "--all", "--report", report}, simulation), 7);
    // Keyed by location because the boards' threads may append their records in any order.
    std::map<std::string, int> codes;
    for (const json& line : report_lines(report)) {
        EXPECT_EQ(line.at("firmware_sha256").get<std::string>().size(), 64u);
        codes[line.at("location")] = line.at("result_code");
    }
    EXPECT_EQ(codes,
              (std::map<std::string, int>{
                  {"sim-1", 0}, {"sim-2", 0}, {"sim-3", 0}, {"sim-4", 7}, {"sim-5", 0}, {"sim-6", 0}}));
    // A second record for a board would only overwrite its entry in the map, so the lines are
    // counted as well.
    EXPECT_EQ(report_lines(report).size(), 6u);

    // --watch: each board as it comes, one record each.
    const std::string watched = (dir / "watch.jsonl").string();
    Simulation line(2, true);
    EXPECT_EQ(
        run({"--simulate", "--fast", "--boards", "2", "--watch", "--count", "2", "--report", watched}, line),
        0);
    // A list and not a map, so a board recorded twice would show. It is sorted before the
    // comparison because the order of the records is not fixed.
    std::vector<std::string> locations;
    for (const json& record : report_lines(watched))
        locations.push_back(record.at("location"));
    std::sort(locations.begin(), locations.end());
    EXPECT_EQ(locations, (std::vector<std::string>{"sim-1", "sim-2"}));
}

// CSV: the header once, at the top of a new report; fields quoted where they
// must be; what was there before kept.
TEST_F(StationReports, CsvRowsUnderOneHeader)
{
    Simulation simulation(2, true);
    const std::string csv = (dir / "station.csv").string();
    // The operator holds a comma and quotes, the characters that force a CSV field to be quoted.
    const std::vector<std::string> args{"--simulate", "--fast",     "--boards",    "2",
                                        "--all",      "--report",   csv,           "--report-format",
                                        "csv",        "--operator", "Smith, \"J\""};
    ASSERT_EQ(run(args, simulation), 0);
    ASSERT_EQ(run(args, simulation), 0);
    const std::string text = file_text(csv);
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the text begins with the header.
    EXPECT_EQ(text.rfind(csv_header(), 0), 0u);
    // The search starts at 1 to pass over the header at the top; any later match would be a second
    // header written by the second run.
    EXPECT_EQ(text.find("start,", 1), std::string::npos);
    std::size_t rows = 0;
    // Steps over the two characters of each CRLF, so every row end is counted once.
    for (std::size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at += 2)
        ++rows;
    // One header and two runs of two boards each: 1 + 2 * 2 = 5.
    EXPECT_EQ(rows, 5u);
    // The field is put in quotes and each quote inside it is doubled, so Smith, "J" ends in three
    // quotes: two for the inner one and one that closes the field.
    EXPECT_THAT(text, HasSubstr(",\"Smith, \"\"J\"\"\",sim-"));
    EXPECT_THAT(text, HasSubstr(",update,bundled firmware "));

    const std::string json_report = (dir / "kept.jsonl").string();
    // The earlier line ends in a newline, so the new record starts on a line of its own and both
    // can be parsed.
    std::ofstream(json_report, std::ios::binary) << "{\"earlier\":true}\n";
    Simulation one(1, true);
    ASSERT_EQ(run({"--simulate", "--fast", "--report", json_report, "--report-format", "json"}, one), 0);
    const std::vector<json> lines = report_lines(json_report);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], json::parse("{\"earlier\":true}"));
    EXPECT_EQ(lines[1].at("operation"), "update");
}

// A report that cannot be appended to is refused before any board is made.
TEST_F(StationReports, UnusableReportsAreRefusedBeforeAnyBoard)
{
#ifdef _WIN32
    const char* directory = "the report cannot be opened";
#else
    const char* directory = "Is a directory";
#endif
    // Each path goes with the reason that the error must give for it.
    std::vector<std::pair<std::string, std::string>> cases{
        {dir.string(), directory},
        {(dir / "missing" / "r.jsonl").string(), "the report cannot be opened"},
    };
#ifndef _WIN32
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Without a reader it does not even open; with one it would be no regular file.
    cases.emplace_back(fifo, "the report cannot be opened");
    // Root writes into any folder.
    if (::geteuid() != 0) {
        const fs::path locked = dir / "locked";
        fs::create_directory(locked);
        // Without write permission no file can be made in the folder, though it can still be
        // listed and entered.
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
        cases.emplace_back((locked / "r.jsonl").string(), "Permission denied");
    }
#endif
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path);
        // A fresh simulation for each case, so that made() tells about this run alone.
        Simulation simulation(1, true);
        std::string err;
        // 73 is EX_CANTCREAT of sysexits.h. It differs from the usage status 64 because the
        // options themselves are well formed.
        EXPECT_EQ(run({"--simulate", "--fast", "--report", path}, simulation, &err), 73);
        EXPECT_THAT(err, HasSubstr(path));
        EXPECT_THAT(err, HasSubstr(reason));
        EXPECT_FALSE(simulation.made());
    }
}

TEST_F(StationReports, BadReportOptionsAreUsageErrors)
{
    // Each set of arguments goes with the option that the error must name. An operator or a format
    // without --report is an error about the report that is absent, and so is named as --report.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"--report", ""}, "--report"},
        {{"--report", report, "--report-format", "xml"}, "--report-format"},
        {{"--report", report, "--report-format", ""}, "--report-format"},
        {{"--report", report, "--operator", ""}, "--operator"},
        {{"--operator", "Ann"}, "--report"},
        {{"--report-format", "csv"}, "--report"},
        {{"--report", report, "--list"}, "--list"},
    };
    for (const auto& [args, named] : cases) {
        SCOPED_TRACE(named);
        Simulation simulation(1, true);
        std::vector<std::string> all{"--simulate", "--fast"};
        all.insert(all.end(), args.begin(), args.end());
        std::string err;
        EXPECT_EQ(run(all, simulation, &err), 64);
        EXPECT_THAT(err, HasSubstr(named));
        EXPECT_FALSE(simulation.made());
    }
    // Several of the cases give a valid report path next to a bad option. None of them may leave
    // an empty file there, so the options are judged before the report is created.
    EXPECT_FALSE(fs::exists(report));
}

}  // namespace
}  // namespace orv::cli
