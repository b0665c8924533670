// orv-update's progress output with stages: the JSON progress objects carry
// the stage and its bytes beside the fraction and the status, while the plain
// lines stay those of the fraction and the status alone.
#include "app/cli/cli.hpp"
#include "app/cli/output.hpp"
#include "bootloader/stage.hpp"
#include "tests/support/read_all.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/update/update_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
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
    // file_ is declared before stream_ and so is initialised first, which stream_ needs because it
    // is built on that file.
    Captured() : file_(test::temp_file()), stream_(file_) {}
    ~Captured() { std::fclose(file_); }
    // A copy would close the same file a second time in its destructor.
    Captured(const Captured&) = delete;
    Captured& operator=(const Captured&) = delete;

    Stream& stream() { return stream_; }
    // For run_cli, whose context takes the raw file; make_output takes the Stream instead.
    std::FILE* file() { return file_; }

    // Returns everything written so far, not just the news since the last call. A caller that
    // wants only the new part keeps its own offset, as the resize test does.
    std::string text() { return test::read_all(file_); }

private:
    std::FILE* file_;
    Stream stream_;
};

// Sends the events in order through a new Output and returns what reached stdout. An empty
// location stands for a run without board names. The clock is left at its default, so events that
// lie close together may be thinned out in JSON mode; the JSON tests here pass one event per call.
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
    // Progress belongs to stdout alone, in every mode this helper is called with.
    EXPECT_EQ(err.text(), "");
    // The text is read before the Output is destroyed, so anything it wrote only in its destructor
    // would not be seen here.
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
    // Besides the plain case, the rows hold the edges: a stage without bytes still prints done and
    // total as 0, a location goes between event and fraction, and 1.05 is held to 1.0.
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
        // Compares the exact text, so the order of the keys and the form of the numbers count too:
        // 0.42f must appear as 0.42, not with the extra digits it gets when widened to a double.
        EXPECT_EQ(printed(OutputMode::Json, {c.event}, c.location), c.line + "\n");
    }
}

TEST(CliOutput, JsonNamesEveryStage)
{
    // Machine readers match on these strings, so a renamed or added Stage needs its row here.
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
        // Every stage gets an Output of its own through printed, so each report is the first one
        // and none is held back. The parser accepts the newline after the object.
        const nlohmann::json event =
            nlohmann::json::parse(printed(OutputMode::Json, {{0.5f, "Status", {stage, 0, 0}}}));
        EXPECT_EQ(event.at("stage"), name);
    }
}

// A line whenever the percentage or the text changes, and only then: bytes
// that move within one percentage print nothing, and no stage shows.
TEST(CliOutput, PlainLinesAreUnchangedByStages)
{
    // Six events make five lines. The third differs from the second only in its bytes, at 42 %,
    // and prints nothing; the fifth stays at 43 % but brings a new text, so it prints.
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
    // Gives each event the same default stage. Equal output then shows that the stage has no part
    // in deciding when a line is due.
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

// A terminal that re-wraps its lines when resized, as most do: lines of any
// length, cut into rows of the width. It takes what the bar writes: text, CR,
// LF, erase in line (K), cursor up (A), erase below (J) and SGR.
class Screen {
public:
    // The width must be above zero, as it divides columns into rows.
    explicit Screen(int width) : width_(width) {}

    // The cursor stays after the same character of its line.
    void resize(int width)
    {
        width_ = width;
        // The wait at a row's end depends on the width, so it is worked out anew. With the cursor
        // after 80 characters, a width of 40 puts it at the end of the second row, not at the
        // start of a third; at 60 it stands inside the second row. Column 0 is a line's start and
        // never waits.
        pending_ = col_ > 0 && col_ % width_ == 0;
    }

    // Plays the text onto the lines. The cursor is kept between calls, so a text may come in
    // pieces, but an escape sequence has to be whole within one piece. A failed ASSERT leaves only
    // this function, not the test that called it.
    void take(const std::string& text)
    {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '\x1b') {
                ASSERT_LT(i + 1, text.size());
                ASSERT_EQ(text[i + 1], '[');
                std::size_t end = i + 2;
                // Runs to the letter that ends the sequence: "\x1b[33m" gives the command m with
                // the argument 33. The cast is needed because isalpha is undefined for negative
                // char values.
                while (end < text.size() && !std::isalpha(static_cast<unsigned char>(text[end])))
                    ++end;
                ASSERT_LT(end, text.size());
                control(text[end], text.substr(i + 2, end - i - 2));
                // Leaves i on the final letter; the loop's own step then passes it.
                i = end;
            } else if (c == '\r') {
                // CR goes back to the start of the row, not of the whole line. At width 40, column
                // 100 goes to 80; a cursor waiting at column 80 goes to 40, since it still belongs
                // to the second row. This is how pieces of a re-wrapped bar come to be left above
                // the cursor.
                col_ = row_of(col_) * width_;
                pending_ = false;
            } else if (c == '\n') {
                // LF also returns to column 0. A new line is added only at the bottom; after a
                // cursor up, the line below already exists and keeps its text.
                ++line_;
                col_ = 0;
                pending_ = false;
                if (line_ == lines_.size()) lines_.emplace_back();
            } else {
                std::string& line = lines_[line_];
                // Moving up can leave the cursor past the end of a shorter line; the gap is filled
                // with blanks before the character is written.
                if (line.size() < col_) line.resize(col_, ' ');
                if (col_ < line.size()) {
                    line[col_] = c;
                } else {
                    line += c;
                }
                ++col_;
                // Filling the last column does not move to the next row yet. At width 40 the 40th
                // character leaves col_ at 40 and the cursor waiting on the first row.
                pending_ = col_ % width_ == 0;
            }
        }
    }

    // The rows shown, trailing blanks cut.
    std::vector<std::string> rows() const
    {
        std::vector<std::string> out;
        for (const std::string& line : lines_) {
            // The test for 0 gives an empty line its one row. A line of 100 characters at width 40
            // starts rows at 0, 40 and 80.
            for (std::size_t start = 0; start == 0 || start < line.size(); start += width_) {
                std::string row = line.substr(start, width_);
                // For a row of blanks only, find_last_not_of returns npos, and npos + 1 wraps to
                // 0, so the whole row is cleared.
                row.erase(row.find_last_not_of(' ') + 1);
                out.push_back(row);
            }
        }
        // Only empty rows at the bottom are dropped. One between two texts stays and counts, so a
        // gap left by a bad erase shows up in the number of rows.
        while (!out.empty() && out.back().empty())
            out.pop_back();
        return out;
    }

private:
    // The row within its line; after a row's last column the cursor waits
    // at its end until the next character.
    std::size_t row_of(std::size_t col) const { return pending_ ? col / width_ - 1 : col / width_; }

    // Carries out one escape sequence; the argument is what stood between the bracket and the
    // letter, and may be empty.
    void control(char command, const std::string& argument)
    {
        switch (command) {
        // Colour changes no character, so rows can be compared without it.
        case 'm': break;
        case 'K': {
            std::string& line = lines_[line_];
            // K clears to the end of the row, though the line may go on in further rows. At width
            // 40, in a line of 100 with the cursor at 50, columns 50 to 79 become blanks and 80 to
            // 99 stay where they are. Only in the line's last row can the text simply be cut
            // short.
            const std::size_t row_end = (row_of(col_) + 1) * width_;
            if (row_end >= line.size()) {
                if (col_ < line.size()) line.resize(col_);
            } else {
                std::fill(line.begin() + static_cast<std::ptrdiff_t>(col_),
                          line.begin() + static_cast<std::ptrdiff_t>(row_end), ' ');
            }
            break;
        }
        case 'J':
            // J clears from the cursor to the bottom: the rest of this line with all its further
            // rows, then every line below. What lies above the cursor is kept.
            if (col_ < lines_[line_].size()) lines_[line_].resize(col_);
            lines_.resize(line_ + 1);
            break;
        case 'A': {
            // Without a number the cursor moves up by one row.
            const std::size_t up = argument.empty() ? 1 : std::stoul(argument);
            const std::size_t column = col_ % width_;
            std::size_t row = row_of(col_);
            for (std::size_t i = 0; i < up; ++i) {
                if (row > 0) {
                    --row;
                } else {
                    ASSERT_GT(line_, 0u) << "cursor above the screen";
                    --line_;
                    // Going above a line's first row enters the last row of the line before. The
                    // minus one keeps full rows right: at width 40, 80 characters end in row 1 and
                    // 100 in row 2. An empty line has only row 0.
                    row = lines_[line_].empty() ? 0 : (lines_[line_].size() - 1) / width_;
                }
            }
            // The column is kept even if that row is shorter, so col_ may lie past the end of the
            // line; take fills the gap on the next write.
            col_ = row * width_ + column;
            pending_ = false;
            break;
        }
        // A sequence this screen does not know fails the test, so a bar that starts using another
        // one needs a case here first.
        default: FAIL() << "unexpected control " << command;
        }
    }

    std::size_t width_;
    // Starts with one empty line, so that lines_[line_] exists from the first character on; line_
    // stays below the size of the list throughout.
    std::vector<std::string> lines_{std::string()};
    std::size_t line_ = 0;
    // Counted from the start of the whole line, not of the row, so it can exceed the width. A
    // resize can therefore leave it alone and still keep the cursor after the same character.
    std::size_t col_ = 0;
    // Set while the cursor waits behind a full row; row_of then counts it to that row and not to
    // the next.
    bool pending_ = false;
};

// The terminal is resized between the bar's drawings: once the bar is
// drawn again, the screen holds it once, on its own row, below every log
// line, each of them whole and once.
TEST(CliTerminalOutput, ResizeLeavesOneBarAndEveryLogLine)
{
    struct Case {
        const char* name;
        std::vector<int> widths;  // one per progress report
    };
    // Each list needs at least three widths, because the second log line is written after the
    // third report. The cases cover a bar re-wrapped into several rows as well as one that gains
    // room.
    const std::vector<Case> cases = {
        {"narrowing step by step", {160, 150, 140, 130, 120, 110, 100, 90, 80, 70, 60, 50, 45, 40}},
        {"to a third at once", {150, 150, 50, 50}},
        {"widening", {40, 60, 90, 160, 200}},
        {"back and forth", {120, 60, 120, 45, 100, 30, 80}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Captured out;
        Captured err;
        int width = c.widths.front();
        OutputSettings settings;
        settings.mode = OutputMode::Terminal;
        // Captures width by reference, so assigning to it in the loop is all it takes to tell the
        // output of a resize.
        settings.width = [&width] { return width; };
        // A clock that stands still keeps anything that depends on time out of the drawing.
        settings.now = [] { return std::chrono::steady_clock::duration{}; };
        const std::unique_ptr<Output> output = make_output(settings, out.stream(), err.stream());
        Screen screen(width);
        std::size_t taken = 0;
        // out.text() returns everything since the start, so only the part after taken is new.
        // Playing the whole text again would draw the old bars twice.
        const auto show = [&] {
            const std::string text = out.text();
            screen.take(text.substr(taken));
            taken = text.size();
        };
        output->log("Starting firmware update...");
        show();
        for (std::size_t i = 0; i < c.widths.size(); ++i) {
            width = c.widths[i];
            // The screen re-wraps the old bar before the new one is drawn, as on a terminal
            // resized between two reports. The output must then clear a bar that covers more or
            // fewer rows than when it was drawn.
            screen.resize(width);
            // Each report moves both the bytes and the fraction: the first is 1000 bytes at 0.2,
            // the fourteenth 14000 at 0.85, so none repeats the one before.
            const auto done = static_cast<std::uint64_t>(1000 * (i + 1));
            output->progress(
                {0.2f + 0.05f * static_cast<float>(i), "Writing firmware...", {Stage::Writing, done, 20000}});
            show();
            // Logs with a bar on the screen: the bar must make way for the line, and the next
            // report draws it again below.
            if (i == 2) {
                output->log("A line between the bars");
                show();
            }
        }
        const std::vector<std::string> rows = screen.rows();
        // Two log lines and one bar. Any remnant of a re-wrapped bar would add a row, and an erase
        // that went too far would take one away. Asserted, because the rows are indexed next.
        ASSERT_EQ(rows.size(), 3u) << ::testing::PrintToString(rows);
        EXPECT_EQ(rows[0], "Starting firmware update...");
        EXPECT_EQ(rows[1], "A line between the bars");
        EXPECT_TRUE(rows[2].starts_with("Writing firmware... [")) << rows[2];
        // Strictly less than the width: at 40 columns the bar takes 39 at most, so the last column
        // stays free and the cursor does not end up waiting at the edge.
        EXPECT_LT(static_cast<int>(rows[2].size()), width);
    }
}

// Colour is decided for each stream: a warning on stderr is yellow only where
// stderr takes colour, whatever stdout takes.
TEST(CliTerminalOutput, WarningColourIsStderrsOwn)
{
    struct Case {
        OutputMode mode;
        bool out_colour;
        bool err_colour;
        const char* expected;
    };
    // The first two rows set the streams against each other, so taking stdout's setting for stderr
    // fails in both directions. The Quiet row also shows that a warning is printed even where
    // progress is not.
    const std::vector<Case> cases = {
        {OutputMode::Terminal, true, false, "orv-update: warning: 16 bytes left out\n"},
        {OutputMode::Terminal, false, true, "\x1b[33morv-update: warning:\x1b[0m 16 bytes left out\n"},
        {OutputMode::Terminal, true, true, "\x1b[33morv-update: warning:\x1b[0m 16 bytes left out\n"},
        {OutputMode::Plain, false, true, "\x1b[33morv-update: warning:\x1b[0m 16 bytes left out\n"},
        {OutputMode::Plain, false, false, "orv-update: warning: 16 bytes left out\n"},
        {OutputMode::Quiet, false, true, "\x1b[33morv-update: warning:\x1b[0m 16 bytes left out\n"},
    };
    for (const Case& c : cases) {
        // Gives each row a number of its own: Terminal, Plain and Quiet differ in steps of 4, the
        // two colour flags add 2 and 1.
        SCOPED_TRACE(static_cast<int>(c.mode) * 4 + c.out_colour * 2 + c.err_colour);
        Captured out;
        Captured err;
        OutputSettings settings;
        settings.mode = c.mode;
        settings.colour = c.out_colour;
        settings.err_colour = c.err_colour;
        settings.now = [] { return std::chrono::steady_clock::duration{}; };
        const std::unique_ptr<Output> output = make_output(settings, out.stream(), err.stream());
        // Has progress shown before the warning comes. Whatever a terminal bar needs to make way
        // must go to stdout, as stderr is compared exactly.
        output->progress({0.5f, "Writing firmware...", {Stage::Writing, 10, 20}});
        output->warning("16 bytes left out");
        EXPECT_EQ(err.text(), c.expected);
    }
}

// A machine reader gets a report when something it shows is new, or when it
// lies 1 % or 100 ms past the last one sent; the reports between are dropped.
TEST(CliOutput, JsonProgressIsSentAtMostEveryPercentOrTenthOfASecond)
{
    using std::chrono::milliseconds;
    // A report, the clock's reading when it is made, and whether it should reach the reader.
    struct Timed {
        milliseconds at;
        ProgressEvent event;
        bool sent;
    };
    // Distances count from the last report sent, not the last one made. At 99 ms 0.309 is only 0.9
    // % past 0.300 and is dropped; at 100 ms the same fraction goes out on time alone. At 110 ms
    // 0.319 is 1 % past that. At 130 ms neither limit is reached, but the bytes are complete, and
    // that goes out too. The last two changes, of text and of stage, need no distance.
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
    // Reads the variable at each call, so the loop sets the time just before each report.
    settings.now = [&clock] { return std::chrono::steady_clock::duration(clock); };
    const std::unique_ptr<Output> output = make_output(settings, out.stream(), err.stream());
    std::vector<std::uint64_t> expected;
    for (const Timed& report : reports) {
        clock = report.at;
        output->progress(report.event);
        // The bytes done serve to tell the reports apart. Only the two with 1000 share a value,
        // and both are expected.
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
    // Comparing the whole lists catches a report dropped, one too many, and a wrong order.
    EXPECT_EQ(sent, expected);
}

// orv-update on the simulated board: each progress object holds the stage
// that its status belongs to, with the bytes of that stage.
class CliRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = test::temp_folder("orv-output-test");
        hex = (dir / "small.hex").string();
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete before the program reads it. Binary mode keeps the line ends as they were made.
        std::ofstream(hex, std::ios::binary) << test::make_hex(test::small_image());
    }
    void TearDown() override
    {
        std::error_code ignored;
        // The overload with an error code does not throw, so a folder that cannot be removed does
        // not fail the test.
        fs::remove_all(dir, ignored);
    }

    // Runs the program within the test's process, expects exit status 0 and returns its stdout.
    // The context's clock stays at its default; a test that needs another builds the context
    // itself.
    std::string run(std::vector<std::string> args)
    {
        Captured out;
        Captured err;
        CliContext context;
        context.out = out.file();
        context.err = err.file();
        // The argument list begins with the program's name, as argv does, so callers pass only
        // what follows it.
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
        // The run prints other events as well; only progress objects have the keys read below.
        if (event.at("event") != "progress") continue;
        // Names each missing key together with its object, before at() throws on the first one.
        for (const char* key : {"fraction", "status", "stage", "done", "total"})
            EXPECT_TRUE(event.contains(key)) << key << " missing in " << event.dump();
        seen.push_back({event.at("status"), event.at("stage"), event.at("done"), event.at("total")});
    }
    // The fill byte is sent but not counted: the chunks 56, 44 and 34 add up to 134, while done
    // goes 56, 100, 133. None of these reports can be held back, whatever the clock says: each
    // brings a new status or stage, or moves much further than one percent.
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
    // Asserted, because the loop below uses one index for both lists.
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
    // With no time passing, the limit of 100 ms never lets a report through; what remains is the
    // percentage, a change of text or stage, and the completed bytes.
    context.now = [] { return std::chrono::steady_clock::duration{}; };
    // No file is named, so the firmware that comes with the program is written.
    ASSERT_EQ(run_cli({"orv-update", "--simulate", "--fast", "--json"}, context), 0) << err.text();
    const std::string text = out.text();
    std::size_t progress = 0;
    // Later reports overwrite earlier ones, so each stage ends up with its last done and total.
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
        // Checked before the lookups below, since operator[] would add a missing stage with 0 and
        // 0.
        ASSERT_EQ(last_of_stage.count(stage), 1u);
        // Without this, a stage that reported no bytes would pass the next check as 0 equal to 0.
        EXPECT_GT(last_of_stage[stage].second, 0u);
        // The last report of a stage must show it complete, even though most of those before it
        // were dropped.
        EXPECT_EQ(last_of_stage[stage].first, last_of_stage[stage].second);
    }
}

// The same run without --json, its stdout being a file: one line per change of percentage or text.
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
        // Picks the progress lines by their shape: the percentage is padded to three places, so in
        // "[  2%]" the closing bracket is at index 5. The size is tested first, so a short line is
        // not read past its end.
        if (line.starts_with("[") && line.size() > 6 && line[5] == ']') progress.push_back(line);
    }
    // The text alone can bring a line, as the two at 5 % show. Each of the three chunks moves the
    // percentage, so writing and verifying print three lines apiece before their closing one.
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
