// orv-update's progress output with stages: the JSON progress objects carry
// the stage and its bytes beside the fraction and the status, while the plain
// lines stay those of the fraction and the status alone.
#include "app/cli/cli.hpp"
#include "app/cli/output.hpp"
#include "bootloader/stage.hpp"
#include "tests/support/read_all.hpp"
#include "tests/update/update_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace orv::cli {
namespace {

namespace fs = std::filesystem;

// A stdio stream in a temporary file, read back whole.
class Captured {
public:
    Captured() : file_(std::tmpfile()), stream_(file_) {}
    ~Captured() { std::fclose(file_); }
    Captured(const Captured&) = delete;
    Captured& operator=(const Captured&) = delete;

    Stream& stream() { return stream_; }
    std::FILE* file() { return file_; }

    std::string text() { return test::read_all(file_); }

private:
    std::FILE* file_;
    Stream stream_;
};

std::string printed(OutputMode mode, const std::vector<ProgressEvent>& events,
                    const std::string& location = {})
{
    Captured out;
    Captured err;
    OutputSettings settings;
    settings.mode = mode;
    settings.location = location;
    const std::unique_ptr<Output> output = make_output(settings, out.stream(), err.stream());
    for (const ProgressEvent& event : events)
        output->progress(event);
    EXPECT_EQ(err.text(), "");
    return out.text();
}

TEST(CliOutput, JsonProgressCarriesTheStageAndItsBytes)
{
    struct Case {
        const char* name;
        ProgressEvent event;
        std::string location;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"bytes moving",
         {0.42f, "Writing firmware...", {Stage::Writing, 14540, 35840}},
         "",
         R"({"schema":1,"event":"progress","fraction":0.42,"status":"Writing firmware...","stage":"writing",)"
         R"("done":14540,"total":35840})"},
        {"a stage without bytes",
         {0.185f, "Erase complete", {Stage::Erasing, 0, 0}},
         "",
         R"({"schema":1,"event":"progress","fraction":0.185,"status":"Erase complete","stage":"erasing",)"
         R"("done":0,"total":0})"},
        {"a read-back, of one board of several",
         {0.5f, "Reading memory...", {Stage::Reading, 63488, 126976}},
         "1-2.3",
         R"({"schema":1,"event":"progress","location":"1-2.3","fraction":0.5,"status":"Reading memory...",)"
         R"("stage":"reading","done":63488,"total":126976})"},
        {"a fraction past the end",
         {1.05f, "Writing firmware...", {Stage::Writing, 1, 1}},
         "",
         R"({"schema":1,"event":"progress","fraction":1.0,"status":"Writing firmware...","stage":"writing",)"
         R"("done":1,"total":1})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(printed(OutputMode::Json, {c.event}, c.location), c.line + "\n");
    }
}

TEST(CliOutput, JsonNamesEveryStage)
{
    const std::vector<std::pair<Stage, const char*>> names = {
        {Stage::EnteringBootloader, "entering-bootloader"},
        {Stage::WaitingForBootloader, "waiting-for-bootloader"},
        {Stage::Querying, "querying"},
        {Stage::Erasing, "erasing"},
        {Stage::Writing, "writing"},
        {Stage::Verifying, "verifying"},
        {Stage::Reading, "reading"},
        {Stage::Resetting, "resetting"},
        {Stage::WaitingForRestart, "waiting-for-restart"},
        {Stage::Done, "done"},
    };
    for (const auto& [stage, name] : names) {
        const nlohmann::json event =
            nlohmann::json::parse(printed(OutputMode::Json, {{0.5f, "Status", {stage, 0, 0}}}));
        EXPECT_EQ(event.at("stage"), name);
    }
}

// A line whenever the percentage or the text changes, and only then: bytes
// that move within one percentage print nothing, and no stage shows.
TEST(CliOutput, PlainLinesAreUnchangedByStages)
{
    const std::vector<ProgressEvent> events = {
        {0.02f, "Entering bootloader...", {Stage::EnteringBootloader, 0, 0}},
        {0.42f, "Writing firmware...", {Stage::Writing, 14540, 35840}},
        {0.42f, "Writing firmware...", {Stage::Writing, 14600, 35840}},
        {0.43f, "Writing firmware...", {Stage::Writing, 15000, 35840}},
        {0.43f, "Write complete", {Stage::Writing, 35840, 35840}},
        {1.0f, "Firmware update complete.", {Stage::Done, 0, 0}},
    };
    const std::string lines = "[  2%] Entering bootloader...\n"
                              "[ 42%] Writing firmware...\n"
                              "[ 43%] Writing firmware...\n"
                              "[ 43%] Write complete\n"
                              "[100%] Firmware update complete.\n";
    EXPECT_EQ(printed(OutputMode::Plain, events), lines);

    // The same reports from a stage that never changes, or of another board.
    std::vector<ProgressEvent> without_stages = events;
    for (ProgressEvent& event : without_stages)
        event.stage = {};
    EXPECT_EQ(printed(OutputMode::Plain, without_stages), lines);
    EXPECT_EQ(printed(OutputMode::Plain, events, "1-2"), "[1-2] [  2%] Entering bootloader...\n"
                                                         "[1-2] [ 42%] Writing firmware...\n"
                                                         "[1-2] [ 43%] Writing firmware...\n"
                                                         "[1-2] [ 43%] Write complete\n"
                                                         "[1-2] [100%] Firmware update complete.\n");
    EXPECT_EQ(printed(OutputMode::Quiet, events), "");
}

// A machine reader gets a report when something it shows is new, or when it
// lies 1 % or 100 ms past the last one sent; the reports between are dropped.
TEST(CliOutput, JsonProgressIsSentAtMostEveryPercentOrTenthOfASecond)
{
    using std::chrono::milliseconds;
    struct Timed {
        milliseconds at;
        ProgressEvent event;
        bool sent;
    };
    const std::vector<Timed> reports = {
        {milliseconds(0), {0.300f, "Writing firmware...", {Stage::Writing, 100, 1000}}, true},
        {milliseconds(10), {0.302f, "Writing firmware...", {Stage::Writing, 110, 1000}}, false},
        {milliseconds(99), {0.309f, "Writing firmware...", {Stage::Writing, 140, 1000}}, false},
        {milliseconds(100), {0.309f, "Writing firmware...", {Stage::Writing, 141, 1000}}, true},
        {milliseconds(110), {0.319f, "Writing firmware...", {Stage::Writing, 190, 1000}}, true},
        {milliseconds(120), {0.320f, "Writing firmware...", {Stage::Writing, 195, 1000}}, false},
        {milliseconds(130), {0.321f, "Writing firmware...", {Stage::Writing, 1000, 1000}}, true},
        {milliseconds(131), {0.321f, "Write complete", {Stage::Writing, 1000, 1000}}, true},
        {milliseconds(132), {0.322f, "Verifying...", {Stage::Verifying, 10, 1000}}, true},
        {milliseconds(133), {0.323f, "Verifying...", {Stage::Verifying, 20, 1000}}, false},
    };
    Captured out;
    Captured err;
    milliseconds clock{0};
    OutputSettings settings;
    settings.mode = OutputMode::Json;
    settings.now = [&clock] { return std::chrono::steady_clock::duration(clock); };
    const std::unique_ptr<Output> output = make_output(settings, out.stream(), err.stream());
    std::vector<std::uint64_t> expected;
    for (const Timed& report : reports) {
        clock = report.at;
        output->progress(report.event);
        if (report.sent) expected.push_back(report.event.stage.done);
    }
    std::vector<std::uint64_t> sent;
    const std::string text = out.text();
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        sent.push_back(nlohmann::json::parse(text.substr(start, end - start)).at("done"));
        start = end + 1;
    }
    EXPECT_EQ(sent, expected);
}

// orv-update on the simulated board: each progress object holds the stage
// that its status belongs to, with the bytes of that stage.
class CliRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path()
              / ("orv-output-test-"
                 + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        hex = (dir / "small.hex").string();
        std::ofstream(hex, std::ios::binary) << test::make_hex(test::small_image());
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    std::string run(std::vector<std::string> args)
    {
        Captured out;
        Captured err;
        CliContext context;
        context.out = out.file();
        context.err = err.file();
        args.insert(args.begin(), "orv-update");
        EXPECT_EQ(run_cli(args, context), 0) << err.text();
        return out.text();
    }

    fs::path dir;
    std::string hex;
};

TEST_F(CliRun, JsonProgressFollowsTheStages)
{
    const std::string text = run({"--simulate", "--fast", "--json", hex});
    // The small image: 149 bytes, of which 133 lie in program memory (chunks
    // of 56, 44 and 34 with the fill byte); the EEPROM's 16 are left out.
    struct Seen {
        std::string status;
        std::string stage;
        std::uint64_t done;
        std::uint64_t total;
    };
    std::vector<Seen> seen;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const nlohmann::json event = nlohmann::json::parse(text.substr(start, end - start));
        start = end + 1;
        if (event.at("event") != "progress") continue;
        for (const char* key : {"fraction", "status", "stage", "done", "total"})
            EXPECT_TRUE(event.contains(key)) << key << " missing in " << event.dump();
        seen.push_back({event.at("status"), event.at("stage"), event.at("done"), event.at("total")});
    }
    const std::vector<Seen> expected = {
        {"Entering bootloader...", "entering-bootloader", 0, 0},
        {"Waiting for bootloader device...", "waiting-for-bootloader", 0, 0},
        {"Querying device...", "querying", 0, 0},
        {"Device identified", "querying", 0, 0},
        {"Erasing flash...", "erasing", 0, 0},
        {"Erase complete", "erasing", 0, 0},
        {"Writing firmware...", "writing", 56, 133},
        {"Writing firmware...", "writing", 100, 133},
        {"Writing firmware...", "writing", 133, 133},
        {"Write complete", "writing", 133, 133},
        {"Verifying...", "verifying", 56, 133},
        {"Verifying...", "verifying", 100, 133},
        {"Verifying...", "verifying", 133, 133},
        {"Verify complete", "verifying", 133, 133},
        {"Resetting device...", "resetting", 0, 0},
        {"Reset sent", "resetting", 0, 0},
        {"Waiting for the device to restart...", "waiting-for-restart", 0, 0},
        {"Firmware update complete.", "done", 0, 0},
    };
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(seen[i].status);
        EXPECT_EQ(seen[i].status, expected[i].status);
        EXPECT_EQ(seen[i].stage, expected[i].stage);
        EXPECT_EQ(seen[i].done, expected[i].done);
        EXPECT_EQ(seen[i].total, expected[i].total);
    }
}

// The bundled firmware moves in a thousand packets; on a clock that stands
// still only every percentage's first report and each stage's last go out.
TEST_F(CliRun, JsonProgressOfTheBundledFirmwareIsThinnedOut)
{
    Captured out;
    Captured err;
    CliContext context;
    context.out = out.file();
    context.err = err.file();
    context.now = [] { return std::chrono::steady_clock::duration{}; };
    ASSERT_EQ(run_cli({"orv-update", "--simulate", "--fast", "--json"}, context), 0) << err.text();
    const std::string text = out.text();
    std::size_t progress = 0;
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> last_of_stage;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const nlohmann::json event = nlohmann::json::parse(text.substr(start, end - start));
        start = end + 1;
        if (event.at("event") != "progress") continue;
        ++progress;
        last_of_stage[event.at("stage")] = {event.at("done"), event.at("total")};
    }
    // 100 percentages, and the status changes of the ten stages.
    EXPECT_LE(progress, 140u);
    for (const char* stage : {"writing", "verifying"}) {
        SCOPED_TRACE(stage);
        ASSERT_EQ(last_of_stage.count(stage), 1u);
        EXPECT_GT(last_of_stage[stage].second, 0u);
        EXPECT_EQ(last_of_stage[stage].first, last_of_stage[stage].second);
    }
}

TEST_F(CliRun, PlainProgressLinesOfAnUpdate)
{
    const std::string text = run({"--simulate", "--fast", hex});
    std::vector<std::string> progress;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.starts_with("[") && line.size() > 6 && line[5] == ']') progress.push_back(line);
    }
    EXPECT_THAT(progress,
                ::testing::ElementsAre(
                    "[  2%] Entering bootloader...", "[  5%] Waiting for bootloader device...",
                    "[  5%] Querying device...", "[  9%] Device identified", "[  9%] Erasing flash...",
                    "[ 18%] Erase complete", "[ 33%] Writing firmware...", "[ 45%] Writing firmware...",
                    "[ 54%] Writing firmware...", "[ 59%] Write complete", "[ 70%] Verifying...",
                    "[ 80%] Verifying...", "[ 87%] Verifying...", "[ 90%] Verify complete",
                    "[ 90%] Resetting device...", "[ 95%] Reset sent",
                    "[ 97%] Waiting for the device to restart...", "[100%] Firmware update complete."));
}

}  // namespace
}  // namespace orv::cli
