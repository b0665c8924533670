// PosixImpl against a pseudo-terminal: the test holds the master side and
// plays the board; the port under test opens the slave by its path.
#include "device/linux/serial_posix.hpp"

#include "device/linux/unique_fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace plot_engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The test keeps the slave open beside the port. Line settings and the exclusive flag belong to
// the terminal, not to a descriptor, so the test can inspect through its own what the port did
// through another.
class PtyPort : public testing::Test {
protected:
    void SetUp() override
    {
        int master_fd = -1;
        int slave_fd = -1;
        ASSERT_EQ(::openpty(&master_fd, &slave_fd, nullptr, nullptr, nullptr), 0);
        master.reset(master_fd);
        slave.reset(slave_fd);
        path = ::ttyname(slave.get());
        // Without O_NONBLOCK a read from an idle port or a write into a full queue would hang the
        // test.
        ASSERT_EQ(::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK), 0);
        // Start from settings unlike the wanted ones, so that reading them
        // back shows what open changed.
        termios tio{};
        ASSERT_EQ(::tcgetattr(slave.get(), &tio), 0);
        tio.c_cflag |= CSTOPB | CRTSCTS | PARENB;
        tio.c_cflag &= ~(CLOCAL | CREAD);
        tio.c_iflag |= IXON | IXOFF | ICRNL;
        tio.c_lflag |= ICANON | ECHO | ISIG;
        tio.c_oflag |= OPOST | ONLCR;
        ASSERT_EQ(::cfsetspeed(&tio, B115200), 0);
        ASSERT_EQ(::tcsetattr(slave.get(), TCSANOW, &tio), 0);
    }

    std::unique_ptr<PosixImpl> open_port()
    {
        auto port = open_posix_port(path);
        // EXPECT, because ASSERT works only in functions returning void. The caller has to check
        // for null itself before using the port.
        EXPECT_NE(port, nullptr);
        return port;
    }

    void send(std::string_view bytes) const
    {
        // The master does not block, so a full queue shows up here as a short or failed write.
        ASSERT_EQ(::write(master.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // What the port has written, until `count` bytes have come or `limit` passes.
    std::string receive(std::size_t count, std::chrono::milliseconds limit = 1000ms) const
    {
        std::string bytes;
        const auto deadline = Clock::now() + limit;
        // May return more than `count` bytes, since one read takes up to 256. Comparing the whole
        // result therefore also catches extra bytes that came along. Each poll waits at most 10
        // ms, so the deadline is checked often.
        while (bytes.size() < count && Clock::now() < deadline) {
            pollfd entry{master.get(), POLLIN, 0};
            if (::poll(&entry, 1, 10) == 1) {
                char chunk[256];
                const ssize_t got = ::read(master.get(), chunk, sizeof chunk);
                if (got > 0) {
                    bytes.append(chunk, static_cast<std::size_t>(got));
                }
            }
        }
        return bytes;
    }

    // Waits until the slave's input queue holds `count` bytes, so that a
    // following call meets them in the driver rather than on their way.
    void wait_until_queued(int count) const
    {
        int queued = 0;
        const auto deadline = Clock::now() + 1000ms;
        // A failing ioctl ends the loop too; `queued` then falls short and the ASSERT reports it.
        // More than `count` bytes also fails, which lets callers prove that older bytes have left
        // the queue.
        while (Clock::now() < deadline && ::ioctl(slave.get(), TIOCINQ, &queued) == 0 && queued < count) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(queued, count);
    }

    orv::UniqueFd master;
    orv::UniqueFd slave;
    std::string path;
};

// --- open and line settings ------------------------------------------------

TEST_F(PtyPort, OpenSetsRaw9600EightNoneOneWithoutFlowControl)
{
    const auto port = open_port();
    ASSERT_NE(port, nullptr);
    EXPECT_TRUE(port->is_open());

    termios tio{};
    ASSERT_EQ(::tcgetattr(slave.get(), &tio), 0);
    // SetUp left the speed at 115200, so 9600 can only come from the open.
    EXPECT_EQ(::cfgetospeed(&tio), B9600);
    EXPECT_EQ(::cfgetispeed(&tio), B9600);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    // Without CREAD no input would be received, and without CLOCAL the port would depend on a
    // carrier signal. SetUp cleared both.
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
}

TEST_F(PtyPort, HoldsThePortExclusivelyUntilClosed)
{
    auto first = open_port();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(open_posix_port(path), nullptr);
    int exclusive = 0;
    // Asks whether the terminal is marked exclusive; the answer is the same through every
    // descriptor.
    ASSERT_EQ(::ioctl(slave.get(), TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);

    // The refused open must not have lifted the holder's exclusivity.
    EXPECT_EQ(open_posix_port(path), nullptr);

    first->close();
    EXPECT_FALSE(first->is_open());
    // The tty stays open through the test's descriptor; the flag must not outlive the port.
    ASSERT_EQ(::ioctl(slave.get(), TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    // The port returned here is a temporary and closes again at the end of the statement.
    EXPECT_NE(open_posix_port(path), nullptr);
}

TEST_F(PtyPort, BareNameOpensTheNodeUnderDev)
{
    ASSERT_EQ(path.rfind("/dev/", 0), 0u);
    // Drops the five characters "/dev/", so "/dev/pts/3" becomes "pts/3".
    const auto port = open_posix_port(path.substr(5));  // "pts/N"
    ASSERT_NE(port, nullptr);
    // A non-null port alone would not prove which node was opened; the bytes reaching this master
    // do.
    ASSERT_TRUE(port->write_line("BL"));
    EXPECT_EQ(receive(3), "BL\r");
}

TEST(PosixDevicePath, PrefixesBareNamesAndKeepsAbsolutePaths)
{
    EXPECT_EQ(posix_device_path("ttyACM0"), "/dev/ttyACM0");
    EXPECT_EQ(posix_device_path("pts/3"), "/dev/pts/3");
    // The leading slash alone decides, so a path outside /dev is kept as well.
    EXPECT_EQ(posix_device_path("/dev/ttyUSB1"), "/dev/ttyUSB1");
    EXPECT_EQ(posix_device_path("/tmp/link"), "/tmp/link");
}

TEST(PosixPortOpen, RefusesWhatIsNotAnOpenableTerminal)
{
    // A writable array, because mkstemp replaces the X's in place. The list of names has to be
    // built after that call to hold the real file name.
    char file_pattern[] = "/tmp/orv-not-a-tty-XXXXXX";
    const orv::UniqueFd file(::mkstemp(file_pattern));
    ASSERT_TRUE(file);
    // A missing node by path and by bare name, an empty name, a directory, and a plain file. The
    // last can be opened but is no terminal.
    const std::vector<std::string> names = {"/dev/orv-no-such-tty", "orv-no-such-tty", "", "/tmp",
                                            file_pattern};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(open_platform_port(name), nullptr);
        SerialPort port;
        EXPECT_FALSE(port.open(name));
        EXPECT_FALSE(port.write_line("BL"));
    }
    ::unlink(file_pattern);
}

TEST_F(PtyPort, FacadeReleasesTheOldPortEvenWhenTheNewOpenFails)
{
    SerialPort port;
    ASSERT_TRUE(port.open(path));
    // The old port is closed before the new one is tried, so a failed open leaves no port at all
    // rather than the previous one.
    EXPECT_FALSE(port.open("/dev/orv-no-such-tty"));
    EXPECT_FALSE(port.write_line("BL"));
    // Only a released port can be opened again.
    SerialPort other;
    // Exclusive use would refuse this open if the first SerialPort still held the terminal.
    EXPECT_TRUE(other.open(path));
}

// --- writing ---------------------------------------------------------------

TEST_F(PtyPort, WriteLineSendsTheTextAndOneCarriageReturnUnchanged)
{
    const auto port = open_port();
    ASSERT_NE(port, nullptr);
    struct Case {
        std::string text;
        std::string wire;
    };
    const std::vector<Case> cases = {
        {"BL", "BL\r"}, {"", "\r"}, {"a\nb", "a\nb\r"},  // no output processing turns LF into CR LF
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(port->write_line(c.text));
        EXPECT_EQ(receive(c.wire.size()), c.wire);
        // The first receive stops as soon as it has enough, so a late extra byte would only show
        // in this second one.
        EXPECT_EQ(receive(1, 20ms), "");  // and nothing after it
    }
}

TEST_F(PtyPort, WriteLineGivesUpWhenTheDeviceStopsTakingData)
{
    const auto port = open_port();
    ASSERT_NE(port, nullptr);
    // Set before the write, which is meant to run into it; the short limit keeps the test quick.
    port->set_write_timeout(30ms);
    // Far more than the pty buffers while the master reads nothing.
    EXPECT_FALSE(port->write_line(std::string(std::size_t{1} << 20, 'x')));
}

TEST_F(PtyPort, FarEndGoneFailsWritesAndEndsReadsAtOnce)
{
    const auto port = open_port();
    ASSERT_NE(port, nullptr);
    // Closing the master hangs up the terminal for everyone who has the slave open, like a board
    // being unplugged.
    master.reset();
    EXPECT_FALSE(port->write_line("BL"));
    const auto start = Clock::now();
    // The limits are set well apart: a read that waits out its 5000 ms fails the 1000 ms check,
    // while a slow machine still passes.
    EXPECT_EQ(port->read_line(5000), "");
    EXPECT_LT(Clock::now() - start, 1000ms) << "a hung-up port must not wait out the time-out";
}

TEST_F(PtyPort, ClosedPortDoesNothing)
{
    const auto port = open_port();
    ASSERT_NE(port, nullptr);
    port->close();
    // A second close must be harmless and must not close a descriptor number that may by then
    // belong to someone else.
    port->close();
    EXPECT_FALSE(port->is_open());
    EXPECT_FALSE(port->write_line("BL"));
    EXPECT_EQ(port->read_line(10), "");
    // These three return nothing, so the test can only show that they come back on a closed port.
    port->purge_input();
    port->flush_output();
    port->discard_input();
    EXPECT_EQ(receive(1, 20ms), "");
}

// --- reading ---------------------------------------------------------------

TEST_F(PtyPort, ReadLineStripsOneCarriageReturnBeforeTheLineFeed)
{
    const auto port = open_port();
    ASSERT_NE(port, nullptr);
    // Four lines: "x\r\r\n" loses one CR and keeps the other, "\r\n" is an empty line, the CR
    // inside "mid\rdle" stays, and "plain\n" has none to strip.
    send("x\r\r\n\r\nmid\rdle\r\nplain\n");
    EXPECT_EQ(port->read_line(1000), "x\r");
    EXPECT_EQ(port->read_line(1000), "");
    EXPECT_EQ(port->read_line(1000), "mid\rdle");
    EXPECT_EQ(port->read_line(1000), "plain");
    // No line is left, so this empty string means time-out. It looks the same as the empty line
    // above; the return value alone cannot tell them apart.
    EXPECT_EQ(port->read_line(20), "");
}

TEST_F(PtyPort, BufferedLineIsReturnedWithoutReadingThePort)
{
    const auto port = open_port();
    ASSERT_NE(port, nullptr);
    send("a\r\nb\r\n");
    // Reading "a" is expected to take everything queued, which puts "b\r\n" into the port's own
    // buffer.
    ASSERT_EQ(port->read_line(1000), "a");
    send("c\n");
    // Exactly the two bytes of "c\n". Had "b\r\n" still been in the driver the count would reach 5
    // and the test would fail here.
    wait_until_queued(2);
    // A zero time-out could not read the port, so "b" comes from the buffer...
    EXPECT_EQ(port->read_line(0), "b");
    // ...and "c" is still in the driver.
    EXPECT_EQ(port->read_line(1000), "c");
}

TEST_F(PtyPort, TimeOutOfZeroOrBelowLeavesTheDriverAlone)
{
    const auto port = open_port();
    ASSERT_NE(port, nullptr);
    send("ready\n");
    wait_until_queued(6);
    // poll takes a negative time-out as endless, so such values must not reach it. INT32_MIN also
    // catches arithmetic that negates or subtracts from the time-out.
    for (const std::int32_t timeout : {0, -1, INT32_MIN}) {
        SCOPED_TRACE(timeout);
        EXPECT_EQ(port->read_line(timeout), "");
    }
    // The line is still complete, so none of the calls above took bytes from the driver and lost
    // them.
    EXPECT_EQ(port->read_line(1000), "ready");
}

TEST_F(PtyPort, PartialLineSurvivesATimeOutAndIsContinued)
{
    const auto port = open_port();
    ASSERT_NE(port, nullptr);
    send("par");
    // An empty result although three bytes came: they stay in the port's buffer until the line
    // feed completes the line.
    EXPECT_EQ(port->read_line(30), "");
    send("tial\r\n");
    EXPECT_EQ(port->read_line(1000), "partial");
}

TEST_F(PtyPort, LineArrivingInPiecesIsReturnedWhole)
{
    const auto port = open_port();
    ASSERT_NE(port, nullptr);
    std::thread board([this] {
        // CR and LF come in separate pieces, so the CR can be stripped only once the LF is seen.
        // "next" follows in the same piece and must not be joined to the line.
        for (const std::string_view piece : {"pi", "ec", "es\r", "\nnext"}) {
            send(piece);
            std::this_thread::sleep_for(10ms);
        }
    });
    const std::string line = port->read_line(2000);
    // Join before checking, so that the thread has finished using the fixture whatever the result.
    board.join();
    EXPECT_EQ(line, "pieces");
}

TEST_F(PtyPort, DiscardDropsBufferedBytesTooWhilePurgeDropsOnlyTheDriversQueue)
{
    struct Case {
        const char* name;
        // A pointer to a member of the base class, so one loop body can run either call on the
        // port.
        void (SerialPort::Impl::*drop)();
        std::string expected;
    };
    // "de" is in the port's buffer, "XY\n" in the driver, and "f\n" comes after the drop. Purging
    // loses only "XY\n" and leaves "de" to join "f"; discarding loses both.
    const std::vector<Case> cases = {
        {"purge_input", &SerialPort::Impl::purge_input, "def"},
        {"discard_input", &SerialPort::Impl::discard_input, "f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Opened anew for each case and closed at the end of the loop body; exclusive use would
        // refuse the next open otherwise.
        const auto port = open_port();
        ASSERT_NE(port, nullptr);
        send("de");
        ASSERT_EQ(port->read_line(30), "");  // "de" now waits in the port's buffer
        send("XY\n");
        // Without this wait "XY\n" could arrive after the drop and survive it.
        wait_until_queued(3);  // and "XY\n" in the driver
        ((*port).*c.drop)();
        send("f\n");
        EXPECT_EQ(port->read_line(1000), c.expected);
    }
}

}  // namespace
}  // namespace plot_engine
