// The SerialPort facade over a recording implementation: what it closes and
// when, and what it forwards. The platform factory is replaced here.
#include "device/serial_port.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace plot_engine {
namespace {

// Runs the facade against a fake port that logs its calls as text. Opening a port reaches the
// factory at the end, which logs the attempt and hands back a recording port or null; that port
// then logs writes, closes and its own destruction. All of them share one global record, which
// also carries the switches for failing an open or a write. The fixture resets it around each
// test, so a test compares the complete ordered log.
struct Record {
    std::vector<std::string> events;
    bool fail_open = false;
    bool write_result = true;
};
Record record;

class RecordingImpl : public SerialPort::Impl {
public:
    explicit RecordingImpl(std::string name) : name_(std::move(name)) {}
    ~RecordingImpl() override { record.events.push_back("release " + name_); }

    bool is_open() const override { return true; }
    void close() override { record.events.push_back("close " + name_); }
    bool write_line(const std::string& text) override
    {
        record.events.push_back("write " + name_ + " " + text);
        return record.write_result;
    }
    std::string read_line(std::int32_t) override { return {}; }
    void purge_input() override {}
    void flush_output() override {}
    void discard_input() override {}

private:
    std::string name_;
};

class SerialPortFacade : public testing::Test {
protected:
    void SetUp() override { record = Record{}; }
    void TearDown() override { record = Record{}; }
    static std::vector<std::string> events() { return record.events; }
};

using Events = std::vector<std::string>;

TEST_F(SerialPortFacade, OpenReleasesTheHeldPortBeforeOpeningAgain)
{
    // On Windows the port is exclusive: reopening the same name only works
    // when the old handle is gone first.
    SerialPort port;
    ASSERT_TRUE(port.open("COM7"));
    ASSERT_TRUE(port.open("COM7"));
    // Checked while the port is still in scope, so the release by its destructor is not in the
    // list yet.
    EXPECT_EQ(events(), (Events{"open COM7", "release COM7", "open COM7"}));
}

TEST_F(SerialPortFacade, FailedOpenLeavesThePortClosed)
{
    SerialPort port;
    ASSERT_TRUE(port.open("COM7"));
    record.fail_open = true;
    EXPECT_FALSE(port.open("COM9"));
    EXPECT_FALSE(port.write_line("BL"));
    // COM7 is released before COM9 is tried, so a failed open does not fall back to the old port,
    // and the write after it reaches no implementation.
    EXPECT_EQ(events(), (Events{"open COM7", "release COM7", "open COM9"}));
}

TEST_F(SerialPortFacade, WriteLineForwardsOnlyWhileOpen)
{
    SerialPort port;
    EXPECT_FALSE(port.write_line("BL"));
    ASSERT_TRUE(port.open("COM3"));
    EXPECT_TRUE(port.write_line("BL"));
    record.write_result = false;
    EXPECT_FALSE(port.write_line(""));
    port.close();
    port.close();
    EXPECT_FALSE(port.write_line("BL"));
    // No "close COM3" appears: closing destroys the implementation without calling its close(),
    // and the second close adds nothing. The trailing blank in "write COM3 " is the empty text.
    EXPECT_EQ(events(), (Events{"open COM3", "write COM3 BL", "write COM3 ", "release COM3"}));
}

TEST_F(SerialPortFacade, DestructorReleasesThePort)
{
    {
        SerialPort port;
        ASSERT_TRUE(port.open("COM4"));
    }
    EXPECT_EQ(events(), (Events{"open COM4", "release COM4"}));
}

}  // namespace

std::unique_ptr<SerialPort::Impl> open_platform_port(const std::string& port_name)
{
    // Logged before the failure switch is read, so a refused open still leaves its "open" entry.
    record.events.push_back("open " + port_name);
    if (record.fail_open) {
        return nullptr;
    }
    return std::make_unique<RecordingImpl>(port_name);
}

}  // namespace plot_engine
