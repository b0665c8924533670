/*
 * Checks how a station record is turned into a JSON line or a CSV row, the CRC-32 that goes with
 * it, and how records are appended to a report that several processes share. The formatting tests
 * start from one fixed record and compare exact text, or parse the output again. The report tests
 * work on real files in a temporary folder: they hold the writers' lock, cut a write short with a
 * file size limit, and start many writer processes at once. The small CSV reader and line splitter
 * here are strict, so that a torn or mixed record fails a test instead of being read leniently.
 */
#include "update/station_record.hpp"

#include "update/crc32.hpp"

#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Binary mode keeps "\r\n" as it is on Windows too, which the exact comparisons of CSV reports
// need. A file that cannot be opened reads as empty text.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Cuts the text at each line end and drops the ends, so text that finishes with one gives no empty
// last line. A rest without its line end is kept but marked: "a\nb" gives "a" and "b <no line
// end>", which then fails the caller's checks.
std::vector<std::string> split(const std::string& text, const std::string& end)
{
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t at = text.find(end, from);
        if (at == std::string::npos) {
            lines.push_back(text.substr(from) + " <no line end>");
            break;
        }
        lines.push_back(text.substr(from, at - from));
        from = at + end.size();
    }
    return lines;
}

// The fields of one RFC 4180 row without line breaks in its fields; nothing
// when it is not well formed.
std::optional<std::vector<std::string>> csv_fields(const std::string& row)
{
    // There is one field from the start, so an empty row is one empty field, and each comma
    // outside quotes opens another.
    std::vector<std::string> fields(1);
    // quoted is true between a field's quotes. was_quoted stays true after the closing quote until
    // the next comma, as nothing but a comma may follow there: "a"b is refused, while "a""b",c
    // gives a"b and c.
    bool quoted = false, was_quoted = false;
    for (std::size_t i = 0; i < row.size(); ++i) {
        const char c = row[i];
        if (quoted) {
            if (c != '"') {
                fields.back() += c;
            } else if (i + 1 < row.size() && row[i + 1] == '"') {
                fields.back() += '"';
                // Skips the second quote of the pair, which would otherwise be taken for the
                // closing one.
                ++i;
            } else {
                quoted = false;
            }
        } else if (c == ',') {
            fields.emplace_back();
            was_quoted = false;
        } else if (c == '"' && fields.back().empty() && !was_quoted) {
            quoted = was_quoted = true;
        } else if (c == '"' || was_quoted) {
            // Either a quote inside a field that did not begin with one, or text after a closing
            // quote.
            return std::nullopt;
        } else {
            fields.back() += c;
        }
    }
    // The row ended inside quotes, as a row cut off in its last field would.
    if (quoted) return std::nullopt;
    return fields;
}

// A record with every field set to a fixed value, so that two calls give equal records and the
// tests can rebuild the expected text. The end is 02:32:07.005 plus 12.345 s, that is
// 02:32:19.350. The checksum begins with a zero digit, which shows whether the text keeps all
// eight digits.
StationRecord sample()
{
    StationRecord record;
    record.start = sys_days{year{2026} / 12 / 25} + hours(2) + minutes(32) + seconds(7) + milliseconds(5);
    record.end = record.start + milliseconds(12345);
    record.duration = milliseconds(12345);
    record.tool_version = "1.0.0";
    record.host = "line-2";
    record.operator_name = "ana";
    record.location = "1-3.2";
    record.serial = "ORV0042";
    record.operation = "update";
    record.firmware_name = "orv_app_2.4.0.hex";
    record.firmware_sha256 = std::string(64, 'a');
    record.bytes_written = 65536;
    record.readback_crc32 = 0x0badf00du;
    record.result_code = 0;
    record.result_text = "Update complete";
    return record;
}

TEST(StationRecord, TimesAreUtcIso8601WithMilliseconds)
{
    // The last case shows that fractions are cut off and not rounded: 999999 microseconds give
    // .999, where rounding would carry into the first of March.
    const struct {
        system_clock::time_point time;
        const char* text;
    } cases[] = {
        {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
        {sys_days{year{2026} / 12 / 25} + hours(2) + minutes(32) + seconds(7) + milliseconds(5),
         "2026-12-25T02:32:07.005Z"},
        {sys_days{year{2024} / 2 / 29} + hours(23) + minutes(59) + seconds(59) + microseconds(999999),
         "2024-02-29T23:59:59.999Z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utc_iso8601(c.time), c.text);
}

TEST(StationRecord, AJsonLineHoldsEveryFieldOnOneLine)
{
    StationRecord record = sample();
    record.result_text = "Line one\nline two";
    const std::string line = json_line(record);
    // The first line break found must be the last character. So the one inside result_text has to
    // be escaped, or a reader that goes line by line would see two broken records.
    ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
    const auto parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed["start"], "2026-12-25T02:32:07.005Z");
    EXPECT_EQ(parsed["end"], "2026-12-25T02:32:19.350Z");
    EXPECT_DOUBLE_EQ(parsed["duration_seconds"].get<double>(), 12.345);
    EXPECT_EQ(parsed["tool_version"], "1.0.0");
    EXPECT_EQ(parsed["host"], "line-2");
    EXPECT_EQ(parsed["operator"], "ana");
    EXPECT_EQ(parsed["location"], "1-3.2");
    EXPECT_EQ(parsed["serial"], "ORV0042");
    EXPECT_EQ(parsed["operation"], "update");
    EXPECT_EQ(parsed["firmware"], "orv_app_2.4.0.hex");
    EXPECT_EQ(parsed["firmware_sha256"], std::string(64, 'a'));
    EXPECT_EQ(parsed["bytes_written"], 65536);
    EXPECT_EQ(parsed["readback_crc32"], "0badf00d");
    EXPECT_EQ(parsed["result_code"], 0);
    EXPECT_EQ(parsed["result"], "Line one\nline two");
    // The count makes a field that is added to the line fail here until it is checked above as
    // well.
    EXPECT_EQ(parsed.size(), 15u);
}

TEST(StationRecord, AJsonLineTakesNullsForWhatWasNotDoneAndBytesThatAreNotUtf8)
{
    StationRecord record = sample();
    // Unset values must come out as null and not as 0, which would be a real count or checksum.
    record.bytes_written.reset();
    record.readback_crc32.reset();
    // The bytes ff and fe occur nowhere in valid UTF-8. Each is replaced by its own U+FFFD, the
    // three bytes ef bf bd, so the line stays valid JSON and the rest of the serial is kept.
    record.serial = std::string("OR\xff\xfe", 4);
    const auto parsed = nlohmann::json::parse(json_line(record));
    EXPECT_TRUE(parsed["bytes_written"].is_null());
    EXPECT_TRUE(parsed["readback_crc32"].is_null());
    EXPECT_EQ(parsed["serial"], "OR\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(StationRecord, CsvFieldsAreQuotedAsRfc4180Says)
{
    // Only a comma, a quote, a carriage return or a line feed makes a field quoted; blanks at its
    // ends do not. Quotes inside are doubled, so a lone quote becomes four: the outer pair and the
    // doubled one.
    const struct {
        std::string field;
        std::string text;
    } cases[] = {
        {"plain", "plain"},
        {"", ""},
        {" spaced ", " spaced "},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"\"", "\"\"\"\""},
        {"two\r\nlines", "\"two\r\nlines\""},
        {"lf\nonly", "\"lf\nonly\""},
        {"cr\ronly", "\"cr\ronly\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(csv_field(c.field), c.text) << c.field;
}

TEST(StationRecord, ACsvRowHasTheHeadersColumnsAndReadsBackTheSame)
{
    StationRecord record = sample();
    record.result_text = "Refused: \"fw.hex\", line 3";
    const std::string header = csv_header();
    const std::string row = csv_row(record);
    // The order of the columns matters to append_from_processes as well, which picks the serial,
    // the byte count and the result by their positions 7, 11 and 14.
    EXPECT_EQ(header,
              "start,end,duration_seconds,tool_version,host,operator,location,serial,operation,firmware,"
              "firmware_sha256,bytes_written,readback_crc32,result_code,result\r\n");
    ASSERT_EQ(row.substr(row.size() - 2), "\r\n");
    // The "\r\n" is taken off first, as csv_fields would count it as part of the last field.
    const auto names = csv_fields(header.substr(0, header.size() - 2));
    const auto fields = csv_fields(row.substr(0, row.size() - 2));
    ASSERT_TRUE(names && fields) << row;
    ASSERT_EQ(fields->size(), names->size());
    const std::vector<std::string> expected = {"2026-12-25T02:32:07.005Z",
                                               "2026-12-25T02:32:19.350Z",
                                               "12.345",
                                               "1.0.0",
                                               "line-2",
                                               "ana",
                                               "1-3.2",
                                               "ORV0042",
                                               "update",
                                               "orv_app_2.4.0.hex",
                                               std::string(64, 'a'),
                                               "65536",
                                               "0badf00d",
                                               "0",
                                               "Refused: \"fw.hex\", line 3"};
    EXPECT_EQ(*fields, expected);
}

TEST(Crc32, MatchesTheCheckValuesAndGoesOnAcrossPieces)
{
    EXPECT_EQ(crc32(""), 0u);
    EXPECT_EQ(crc32("a"), 0xe8b7be43u);
    EXPECT_EQ(crc32("123456789"), 0xcbf43926u);
    // The length is given because a plain literal would end at its first zero byte. The result is
    // not 0, so leading zero bytes do count.
    EXPECT_EQ(crc32(std::string("\0\0\0\0", 4)), 0x2144df1cu);
    // The second argument is the checksum of the bytes before, so pieces taken in order give the
    // same value as the whole text.
    EXPECT_EQ(crc32("6789", crc32("12345")), 0xcbf43926u);
}

#ifndef _WIN32
TEST(Crc32, AgreesWithZlibOnRandomBytes)
{
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(19);
    for (std::size_t size : {1u, 7u, 255u, 256u, 4097u, 100000u}) {
        std::string bytes(size, '\0');
        for (char& c : bytes)
            c = static_cast<char>(random());
        // The leading :: picks zlib's function, as the plain name would find orv::crc32 here. The
        // inner call with a null buffer returns zlib's starting value.
        const auto expected = ::crc32(::crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.data()),
                                      static_cast<uInt>(bytes.size()));
        EXPECT_EQ(orv::crc32(bytes), expected) << size << " bytes";
    }
}
#endif

// Gives each test a folder of its own, so no test finds a report that another one left.
class Report : public ::testing::Test {
protected:
    void SetUp() override { folder_ = test::temp_folder("orv-report"); }
    void TearDown() override
    {
        // With an error code, a folder that cannot be removed does not throw out of the clean-up.
        std::error_code error;
        fs::remove_all(folder_, error);
    }
    fs::path folder_;
};

TEST_F(Report, ACsvReportGetsItsHeaderOnceAndAJsonReportNone)
{
    const fs::path csv = folder_ / "line.csv";
    const fs::path jsonl = folder_ / "line.jsonl";
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(append_record(csv.string(), sample(), ReportFormat::Csv), std::nullopt);
        ASSERT_EQ(append_record(jsonl.string(), sample(), ReportFormat::JsonLines), std::nullopt);
    }
    EXPECT_EQ(read_file(csv), csv_header() + csv_row(sample()) + csv_row(sample()) + csv_row(sample()));
    EXPECT_EQ(read_file(jsonl), json_line(sample()) + json_line(sample()) + json_line(sample()));
}

TEST_F(Report, AReportThatCannotBeWrittenIsNamed)
{
    const fs::path folder = folder_ / "a-folder";
    fs::create_directories(folder);
    const auto into_folder = append_record(folder.string(), sample(), ReportFormat::JsonLines);
    ASSERT_TRUE(into_folder);
    // rfind from position 0 tests for a prefix: the message must begin with the path and this
    // text, and whatever follows is left open.
    EXPECT_EQ(into_folder->rfind(folder.string() + ": the report cannot be opened", 0), 0u) << *into_folder;
    // The parent folder does not exist, and appending is expected to fail and not to create it.
    const fs::path nowhere = folder_ / "missing" / "r.jsonl";
    const auto missing = append_record(nowhere.string(), sample(), ReportFormat::JsonLines);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->rfind(nowhere.string() + ": the report cannot be opened", 0), 0u) << *missing;
}

// The lock every writer of a report takes, held here as another writer would.
class HeldLock {
public:
    // Creates the report if there is none and waits until it has the lock. Neither branch
    // truncates the file, so records already in it stay.
    explicit HeldLock(const fs::path& path)
    {
#ifdef _WIN32
        file_ = CreateFileA(path.string().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        OVERLAPPED at{};
        // Moves the one locked byte far past any data. Windows enforces byte range locks on reads
        // and writes, so a lock on the content itself would keep others from reading the report.
        at.OffsetHigh = 0x7FFFFFFF;
        held_ = file_ != INVALID_HANDLE_VALUE && LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at);
#else
        // O_CLOEXEC keeps the descriptor out of programs started meanwhile; a copy there would
        // hold the lock after this one is closed.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        // A flock belongs to the opened file and not to the process, so append_record, with its
        // own open, is shut out even from within this test.
        held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0;
#endif
    }
    // Closing the file gives the lock back, so the lock lasts exactly as long as the object's
    // scope.
    ~HeldLock()
    {
#ifdef _WIN32
        if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
#else
        if (fd_ >= 0) ::close(fd_);
#endif
    }
    bool held() const { return held_; }

private:
#ifdef _WIN32
    HANDLE file_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
    // Stays false when the file could not be opened or locked; a test has to check it before it
    // relies on the lock.
    bool held_ = false;
};

TEST_F(Report, AWriterWaitsForTheLockOnlySoLongAndWritesNothingMeanwhile)
{
    const fs::path report = folder_ / "r.csv";
    {
        const HeldLock other(report);
        ASSERT_TRUE(other.held());
        // The lock is held by this same thread until the block ends, so the wait is bound to run
        // out.
        const auto refused = append_record(report.string(), sample(), ReportFormat::Csv, milliseconds(50));
        ASSERT_TRUE(refused);
        EXPECT_EQ(*refused, report.string() + ": the report is locked by another process (waited 50 ms)");
        // The file exists because HeldLock created it; its size shows that not even the header was
        // written.
        EXPECT_EQ(fs::file_size(report), 0u);
    }
    EXPECT_EQ(append_record(report.string(), sample(), ReportFormat::Csv, milliseconds(50)), std::nullopt);
    // The header is still written although the file was there already, so what counts is that the
    // report is empty, not who created it.
    EXPECT_EQ(read_file(report), csv_header() + csv_row(sample()));
}

#ifndef _WIN32
TEST_F(Report, ARecordThatDoesNotFitIsTakenBackWhole)
{
    const fs::path report = folder_ / "r.jsonl";
    ASSERT_EQ(append_record(report.string(), sample(), ReportFormat::JsonLines), std::nullopt);
    const std::string before = read_file(report);
    // The file size limit lets the next write put only a part of the record in.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The limit is set in a child because it holds for a whole process, and this one has to append
    // again afterwards. Going over it raises SIGXFSZ, which would end the child; with the signal
    // ignored, the write fails with an error instead.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Leaves room for 20 more bytes, fewer than one record needs, so the record can only go in
        // partly.
        const rlimit limit{static_cast<rlim_t>(before.size() + 20), static_cast<rlim_t>(before.size() + 20)};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const auto error = append_record(report.string(), sample(), ReportFormat::JsonLines);
        // The child cannot report through the test framework of its parent, so its exit code
        // carries the answer. It leaves with _exit, which skips the exit handlers and buffers it
        // inherited.
        const bool named =
            error && error->find(report.string() + ": the record cannot be written to the report") == 0;
        ::_exit(named ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // False if a signal ended the child, in which case there is no exit code to read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed append was not reported as such";
    // Equal to the byte, so the part that did get written has been removed again.
    EXPECT_EQ(read_file(report), before);
    // The next record starts where the last whole one ended.
    ASSERT_EQ(append_record(report.string(), sample(), ReportFormat::JsonLines), std::nullopt);
    EXPECT_EQ(read_file(report), before + json_line(sample()));
}
#endif

// On Windows the writer is looked for beside the running test program; elsewhere ORV_REPORT_WRITER
// gives its path.
std::string writer_program()
{
#ifdef _WIN32
    char self[MAX_PATH] = {};
    const DWORD size = GetModuleFileNameA(nullptr, self, MAX_PATH);
    return (fs::path(std::string(self, size)).parent_path() / "orv_report_writer.exe").string();
#else
    return ORV_REPORT_WRITER;
#endif
}

// Several processes append to one report at once; every record comes out
// whole, each writer's in its order, a CSV report's header once at its start.
void append_from_processes(const fs::path& report, const char* format)
{
    constexpr int kWriters = 8;
    constexpr int kRecords = 200;
    // Starts at -1 so that a writer whose status was never stored does not pass for a success.
    // Each thread stores into its own element only, so no lock is needed.
    std::vector<int> statuses(kWriters, -1);
    {
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            // The number is captured by value, as the loop changes it while the threads run. The
            // rest may go by reference because all threads are joined before the block ends.
            writers.emplace_back([&, w] {
                std::string command = "\"" + writer_program() + "\" \"" + report.string() + "\" " + format
                                      + " " + std::to_string(w) + " " + std::to_string(kRecords);
#ifdef _WIN32
                // cmd.exe strips one pair of quotes around the whole command.
                command = "\"" + command + "\"";
#endif
                // Blocks until the writer process has ended, which is why each writer gets its own
                // thread; called in turn, the processes would never overlap.
                statuses[w] = std::system(command.c_str());
            });
        }
        for (auto& writer : writers)
            writer.join();
    }
    for (int w = 0; w < kWriters; ++w)
        ASSERT_EQ(statuses[w], 0) << "writer " << w;

    // The same test as in the writer program: anything but "csv" means JSON lines, so both sides
    // agree on the format.
    const bool csv = std::string(format) == "csv";
    auto lines = split(read_file(report), csv ? "\r\n" : "\n");
    if (csv) {
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front() + "\r\n", csv_header());
        // With the header gone, exactly 8 times 200 = 1600 records must be left.
        lines.erase(lines.begin());
    }
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kWriters * kRecords));
    // The index each serial must show next, 0 for one not seen yet. The writers store their loop
    // counter as the byte count, so after W3's records 0 and 1 only a 2 is accepted from W3; a
    // lost, doubled or swapped record fails, while records of other writers may come in between.
    std::map<std::string, std::uint64_t> next;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string serial, result;
        std::uint64_t index = 0;
        if (csv) {
            const auto fields = csv_fields(lines[i]);
            // Lines are counted from 1 and the header was the first, so record i stands on line i
            // + 2; in a JSON report it is i + 1.
            ASSERT_TRUE(fields && fields->size() == 15u) << "line " << i + 2 << " is not a whole row";
            serial = (*fields)[7];
            index = std::stoull((*fields)[11]);
            result = (*fields)[14];
        } else {
            nlohmann::json record;
            ASSERT_NO_THROW(record = nlohmann::json::parse(lines[i])) << "line " << i + 1 << " is not whole";
            serial = record["serial"];
            index = record["bytes_written"];
            result = record["result"];
        }
        // The serial is "W" and the writer's number, so the text must name the same writer. A
        // record pieced together from two writers would differ here or in its length.
        EXPECT_EQ(result, "written, \"as asked\" by " + serial.substr(1) + " " + std::string(5000, 'x'));
        ASSERT_EQ(index, next[serial]) << serial << "'s records out of order at line " << i + 1;
        next[serial] = index + 1;
    }
    EXPECT_EQ(next.size(), static_cast<std::size_t>(kWriters));
}

TEST_F(Report, ConcurrentProcessesAppendWholeJsonLines)
{
    append_from_processes(folder_ / "r.jsonl", "json");
}

TEST_F(Report, ConcurrentProcessesAppendWholeCsvRowsUnderOneHeader)
{
    append_from_processes(folder_ / "r.csv", "csv");
}

}  // namespace
}  // namespace orv
