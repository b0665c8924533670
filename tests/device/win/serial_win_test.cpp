// The COM port backend against a scripted board on a real (pseudo-terminal)
// serial line. Run through serial_peer.py, which maps the line to a COM port.
#include "device/serial_port.hpp"
#include "device/win/serial_win.hpp"
#include "tests/device/win/peer_link.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace plot_engine {
namespace {

using orv::test::PeerLink;
using orv::test::to_hex;
using namespace std::string_literals;

// No COM port of this number exists in the test prefix.
const std::string missing_port = "COM199";
// How long the peer waits for the port to be let go: Wine closes the tty
// through its server, and the wait ends as soon as it has.
constexpr std::uint32_t kCloseWaitMs = 30000;

bool running_under_wine()
{
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

class SerialPortTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(peer.error(), "");
        ASSERT_EQ(peer.request("RESET"), "OK");  // whatever an earlier case left on the line
    }

    PeerLink& peer = PeerLink::instance();
    const std::string& port_name = peer.port_name();
};

TEST_F(SerialPortTest, WriteLineSendsTheTextThenOneCarriageReturn)
{
    struct Case {
        std::string text;
        std::string wire;
    };
    const std::vector<Case> cases = {
        {"BL", "BL\r"},
        {"", "\r"},
        {"a\nb\r", "a\nb\r\r"},  // the text goes out as it is
        {std::string(300, 'x')
             + "\x80\xFF"
               "\0z"s,
         std::string(300, 'x')
             + "\x80\xFF"
               "\0z\r"s},
    };
    SerialPort port;
    ASSERT_TRUE(port.open(port_name));
    for (const Case& c : cases) {
        SCOPED_TRACE(to_hex(c.text));
        EXPECT_TRUE(port.write_line(c.text));
        EXPECT_EQ(to_hex(peer.received(c.wire.size())), to_hex(c.wire));
    }
}

TEST_F(SerialPortTest, OpenSetsTheLineTo9600OneStopBitWithoutFlowControl)
{
    // The peer's pseudo-terminal shows the settings Wine made of the DCB; it
    // keeps 8 data bits and no parity whatever is asked, so those go unseen.
    ASSERT_EQ(peer.request("SCRAMBLE"), "OK");
    ASSERT_EQ(peer.request("TERMIOS"), "TERMIOS speed=115200 cstopb=1 crtscts=1 ixon=1 ixoff=1");
    SerialPort port;
    ASSERT_TRUE(port.open(port_name));
    EXPECT_EQ(peer.request("TERMIOS"), "TERMIOS speed=9600 cstopb=0 crtscts=0 ixon=0 ixoff=0");
}

TEST_F(SerialPortTest, OpenTakesTheNameWithOrWithoutTheDevicePrefix)
{
    for (const std::string& name : {port_name, "\\\\.\\" + port_name}) {
        SCOPED_TRACE(name);
        SerialPort port;
        ASSERT_TRUE(port.open(name));
        EXPECT_TRUE(peer.port_held());
        EXPECT_TRUE(port.write_line("BL"));
        EXPECT_EQ(peer.received(3), "BL\r");
        port.close();
        EXPECT_FALSE(peer.port_held(kCloseWaitMs));
        EXPECT_FALSE(port.write_line("BL"));
    }
}

TEST_F(SerialPortTest, OpenOfAMissingPortFailsAndLeavesThePortClosed)
{
    for (const std::string& name : {missing_port, "\\\\.\\" + missing_port, ""s, "\\\\.\\"s}) {
        SCOPED_TRACE(name);
        SerialPort port;
        EXPECT_FALSE(port.open(name));
        EXPECT_FALSE(port.write_line("BL"));
        orv::OpenFailure failure = orv::OpenFailure::Busy;
        EXPECT_EQ(open_win_port(name, failure), nullptr);
        EXPECT_EQ(failure, orv::OpenFailure::Unavailable);
    }
    EXPECT_EQ(peer.received(), "");
}

TEST_F(SerialPortTest, SecondOpenClosesTheFirstPortEvenWhenItFails)
{
    SerialPort port;
    ASSERT_TRUE(port.open(port_name));
    ASSERT_TRUE(peer.port_held());
    EXPECT_FALSE(port.open(missing_port));
    EXPECT_FALSE(peer.port_held(kCloseWaitMs));
    EXPECT_FALSE(port.write_line("BL"));
    EXPECT_EQ(peer.received(), "");

    // Reopening the same name works because the old handle goes first.
    ASSERT_TRUE(port.open(port_name));
    ASSERT_TRUE(port.open(port_name));
    EXPECT_TRUE(port.write_line("BL"));
    EXPECT_EQ(peer.received(3), "BL\r");
}

TEST_F(SerialPortTest, ClosedPortWritesNothing)
{
    SerialPort port;
    EXPECT_FALSE(port.write_line("BL"));
    port.close();
    port.close();
    EXPECT_FALSE(port.write_line(""));

    {
        SerialPort scoped;
        ASSERT_TRUE(scoped.open(port_name));
        ASSERT_TRUE(peer.port_held());
    }
    EXPECT_FALSE(peer.port_held(kCloseWaitMs));  // the destructor released the port
}

TEST_F(SerialPortTest, PortIsHeldExclusively)
{
    if (running_under_wine()) {
        // Wine ignores share mode 0, so only a real Windows machine refuses
        // a second CreateFileA on a COM port that is already open.
        GTEST_SKIP() << "Wine does not enforce exclusive opens of COM ports";
    }
    SerialPort port;
    ASSERT_TRUE(port.open(port_name));
    SerialPort other;
    EXPECT_FALSE(other.open(port_name));
    EXPECT_FALSE(other.write_line("BL"));
    // Held is busy, not missing.
    orv::OpenFailure failure = orv::OpenFailure::Unavailable;
    EXPECT_EQ(open_win_port(port_name, failure), nullptr);
    EXPECT_EQ(failure, orv::OpenFailure::Busy);
    EXPECT_TRUE(port.write_line("BL"));
    EXPECT_EQ(peer.received(3), "BL\r");
}

// One step of a read scenario: the peer sends, or the port reads or drops input.
struct Step {
    enum Kind { send, send_pieces, read, purge, discard } kind;
    std::vector<std::string> bytes;
    std::int32_t timeout_ms = 0;
    std::string expected;
};

Step send(std::string bytes) { return {Step::send, {std::move(bytes)}, 0, {}}; }
Step pieces(std::vector<std::string> parts) { return {Step::send_pieces, std::move(parts), 0, {}}; }
Step read(std::int32_t timeout_ms, std::string expected)
{
    return {Step::read, {}, timeout_ms, std::move(expected)};
}
Step purge() { return {Step::purge, {}, 0, {}}; }
Step discard() { return {Step::discard, {}, 0, {}}; }

struct Scenario {
    const char* what;
    std::vector<Step> steps;
};

TEST_F(SerialPortTest, ReadLineScenarios)
{
    // Windows returns from each ReadFile as soon as bytes are there; Wine
    // waits out the time-out unless the 256-byte chunk fills, so every read
    // below takes `wait` there.
    constexpr std::int32_t wait = 80;
    // The pieces leave the peer 10 ms apart after its reply, later on a loaded
    // machine; this read waits for them (under Wine, for all of it).
    constexpr std::int32_t pieces_wait = 5000;
    const std::string long_line(300, 'L');
    const std::vector<Scenario> scenarios = {
        {"CR LF ends a line", {send("OK\r\n"), read(wait, "OK"), read(0, "")}},
        {"LF alone ends a line", {send("OK\n"), read(wait, "OK")}},
        {"only one CR before the LF is removed", {send("X\r\r\n"), read(wait, "X\r")}},
        {"a CR inside the line stays", {send("A\rB\r\n"), read(wait, "A\rB")}},
        {"an empty line", {send("\r\nNEXT\n"), read(wait, ""), read(0, "NEXT")}},
        {"a buffered line is returned without reading the port",
         // If the second read touched the port, "X\n" would be buffered and
         // survive the purge.
         {send("FIRST\r\nSECOND\r\nTH"), read(wait, "FIRST"), send("X\n"), read(wait, "SECOND"), purge(),
          send("IRD\n"), read(wait, "THIRD")}},
        {"a time-out of 0 or below does not read the port",
         {send("LATE\n"), read(0, ""), read(-1, ""), read(std::numeric_limits<std::int32_t>::min(), ""),
          read(wait, "LATE")}},
        {"a line in pieces is returned whole",
         {pieces({"HEL", "LO\r", "\n"}), read(pieces_wait, "HELLO"), read(0, "")}},
        {"a line longer than one 256-byte read",
         {send(long_line + "\r\nNEXT\n"), read(wait, long_line), read(0, "NEXT")}},
        {"bytes of a timed-out call stay buffered",
         {send("PART"), read(30, ""), send("IAL\r\n"), read(wait, "PARTIAL")}},
        {"purge_input drops only what the driver holds",
         {send("A\r\nB1"), read(wait, "A"), send("2\n"), purge(), send("3\n"), read(wait, "B13")}},
        {"discard_input drops the driver's bytes and the buffered ones",
         {send("A\r\nB1"), read(wait, "A"), send("2\n"), discard(), send("3\n"), read(wait, "3")}},
        {"nothing arrives", {read(30, "")}},
    };
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.what);
        ASSERT_EQ(peer.request("RESET"), "OK");
        std::unique_ptr<WinImpl> port = open_win_port(port_name);
        ASSERT_NE(port, nullptr);
        for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "step " << i);
            const Step& step = scenario.steps[i];
            switch (step.kind) {
            case Step::send: ASSERT_TRUE(peer.send(step.bytes.front())); break;
            case Step::send_pieces: ASSERT_TRUE(peer.send_pieces(step.bytes, 10)); break;
            case Step::read:
                EXPECT_EQ(to_hex(port->read_line(step.timeout_ms)), to_hex(step.expected));
                break;
            case Step::purge: port->purge_input(); break;
            case Step::discard: port->discard_input(); break;
            }
        }
    }
}

TEST_F(SerialPortTest, ClosedImplementationNeitherReadsNorWrites)
{
    std::unique_ptr<WinImpl> port = open_win_port(port_name);
    ASSERT_NE(port, nullptr);
    EXPECT_TRUE(port->is_open());
    ASSERT_TRUE(peer.send("A\nPARTIAL"));
    EXPECT_EQ(port->read_line(80), "A");

    port->close();
    EXPECT_FALSE(port->is_open());
    EXPECT_FALSE(peer.port_held(kCloseWaitMs));
    ASSERT_TRUE(peer.send("REST\n"));
    EXPECT_EQ(port->read_line(100), "");
    EXPECT_FALSE(port->write_line("BL"));
    port->purge_input();
    port->flush_output();
    port->discard_input();
    port->close();
    EXPECT_EQ(peer.received(), "");
}

TEST(WinDevicePath, PrefixesNamesThatDoNotStartWithIt)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"COM7", "\\\\.\\COM7"},         {"\\\\.\\COM7", "\\\\.\\COM7"},
        {"\\\\.\\", "\\\\.\\"},          {"", "\\\\.\\"},
        {"COM", "\\\\.\\COM"},  // shorter than the prefix
        {"\\\\.", "\\\\.\\\\\\."},       {"\\\\?\\COM7", "\\\\.\\\\\\?\\COM7"},
        {"//./COM7", "\\\\.\\//./COM7"},
    };
    for (const auto& [name, path] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(win_device_path(name), path);
    }
}

}  // namespace
}  // namespace plot_engine
