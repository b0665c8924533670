// PosixImpl against a pseudo-terminal: the test holds the master side and
// plays the board; the port under test opens the slave by its path.
#include "device/posix/posix_io.hpp"
#include "device/posix/serial_posix.hpp"

#include "device/posix/unique_fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <limits>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace plot_engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A deadline for what ends a wait on its own (bytes taken, a port drained):
// only a hang comes near it. Also the one bound on a call's length, that of a
// close, which must not wait out the driver's 30 s closing_wait.
constexpr auto kHangGuard = 20s;
// A time-out that a call must not wait for: one that did would hang the test.
constexpr std::int32_t kNoLimitMs = std::numeric_limits<std::int32_t>::max();
// For bytes already sent, which a pty hands on through a kernel worker: they
// end the wait when they come, so only a hang comes near this.
constexpr std::int32_t kArrivalMs = 20000;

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
        EXPECT_NE(port, nullptr);
        return port;
    }

    void send(std::string_view bytes) const
    {
        ASSERT_EQ(::write(master.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // What the port has written, until `count` bytes have come or `limit` passes.
    std::string receive(std::size_t count,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(kArrivalMs)) const
    {
        std::string bytes;
        const auto deadline = Clock::now() + limit;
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
        const auto deadline = Clock::now() + std::chrono::milliseconds(kArrivalMs);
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
    EXPECT_EQ(::cfgetospeed(&tio), B9600);
    EXPECT_EQ(::cfgetispeed(&tio), B9600);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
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
    ASSERT_EQ(::ioctl(slave.get(), TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);

    // The refused open must not have lifted the holder's exclusivity.
    EXPECT_EQ(open_posix_port(path), nullptr);

    first->close();
    EXPECT_FALSE(first->is_open());
    // The tty stays open through the test's descriptor; the flag must not outlive the port.
    ASSERT_EQ(::ioctl(slave.get(), TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    EXPECT_NE(open_posix_port(path), nullptr);
}

// A port another program holds is busy, not missing: held by another port
// object, or only locked by some other program. A path that is no terminal,
// or none at all, is not busy.
TEST_F(PtyPort, PortHeldElsewhereIsBusyAndAMissingOneIsNot)
{
    orv::OpenFailure failure = orv::OpenFailure::Unavailable;
    {
        const auto holder = open_port();
        ASSERT_NE(holder, nullptr);
        EXPECT_EQ(open_posix_port(path, failure), nullptr);
        EXPECT_EQ(failure, orv::OpenFailure::Busy);
    }
    {
        orv::UniqueFd other(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        ASSERT_TRUE(other);
        ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(open_posix_port(path, failure), nullptr);
        EXPECT_EQ(failure, orv::OpenFailure::Busy);
    }
    EXPECT_NE(open_posix_port(path, failure), nullptr);
    for (const std::string& other : {std::string("/dev/null"), std::string("/dev/orv-no-such-tty")}) {
        SCOPED_TRACE(other);
        failure = orv::OpenFailure::Busy;
        EXPECT_EQ(open_posix_port(other, failure), nullptr);
        EXPECT_EQ(failure, orv::OpenFailure::Unavailable);
    }
}

TEST_F(PtyPort, BareNameOpensTheNodeUnderDev)
{
    ASSERT_EQ(path.rfind("/dev/", 0), 0u);
    const auto port = open_posix_port(path.substr(5));  // "pts/N"
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(port->write_line("BL"));
    EXPECT_EQ(receive(3), "BL\r");
}

TEST(PosixDevicePath, PrefixesBareNamesAndKeepsAbsolutePaths)
{
    EXPECT_EQ(posix_device_path("ttyACM0"), "/dev/ttyACM0");
    EXPECT_EQ(posix_device_path("pts/3"), "/dev/pts/3");
    EXPECT_EQ(posix_device_path("/dev/ttyUSB1"), "/dev/ttyUSB1");
    EXPECT_EQ(posix_device_path("/tmp/link"), "/tmp/link");
}

TEST(PosixPortOpen, RefusesWhatIsNotAnOpenableTerminal)
{
    char file_pattern[] = "/tmp/orv-not-a-tty-XXXXXX";
    const orv::UniqueFd file(::mkstemp(file_pattern));
    ASSERT_TRUE(file);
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
    EXPECT_FALSE(port.open("/dev/orv-no-such-tty"));
    EXPECT_FALSE(port.write_line("BL"));
    // Only a released port can be opened again.
    SerialPort other;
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
        EXPECT_EQ(receive(1, 20ms), "");  // and nothing after it
    }
}

TEST_F(PtyPort, WriteLineGivesUpWhenTheDeviceStopsTakingData)
{
    const auto port = open_port();
    ASSERT_NE(port, nullptr);
    port->set_write_timeout(30ms);
    // Far more than the pty buffers while the master reads nothing.
    EXPECT_FALSE(port->write_line(std::string(std::size_t{1} << 20, 'x')));
}

TEST_F(PtyPort, FarEndGoneFailsWritesAndEndsReadsAtOnce)
{
    const auto port = open_port();
    ASSERT_NE(port, nullptr);
    master.reset();
    EXPECT_FALSE(port->write_line("BL"));
    // Without a limit worth the name only the hang-up can end the read: a
    // read that waited instead would hang the test.
    EXPECT_EQ(port->read_line(kNoLimitMs), "");
}

TEST_F(PtyPort, ClosedPortDoesNothing)
{
    const auto port = open_port();
    ASSERT_NE(port, nullptr);
    port->close();
    port->close();
    EXPECT_FALSE(port->is_open());
    EXPECT_FALSE(port->write_line("BL"));
    EXPECT_EQ(port->read_line(10), "");
    port->purge_input();
    port->flush_output();
    port->discard_input();
    EXPECT_EQ(receive(1, 20ms), "");
}

// --- closing ---------------------------------------------------------------

// Fills `fd` (made non-blocking) until the driver takes no more; the bytes it took.
std::size_t fill_until_full(int fd)
{
    EXPECT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    const std::string chunk(4096, 'x');
    std::size_t taken = 0;
    for (;;) {
        const ssize_t written = ::write(fd, chunk.data(), chunk.size());
        if (written > 0) {
            taken += static_cast<std::size_t>(written);
        } else if (!(written < 0 && errno == EINTR)) {
            EXPECT_TRUE(written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
            return taken;
        }
    }
}

// Everything that arrives on `fd` until it has been quiet for a while.
std::size_t read_until_quiet(int fd)
{
    std::size_t total = 0;
    pollfd entry{fd, POLLIN, 0};
    while (::poll(&entry, 1, 200) == 1 && (entry.revents & POLLIN) != 0) {
        char chunk[4096];
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        total += static_cast<std::size_t>(got);
    }
    return total;
}

// wait_output_queue_empty against a Unix stream socket, whose SIOCOUTQ is the
// same request as TIOCOUTQ and counts the bytes the peer has not read yet: a
// queue that stays full on a real kernel object. (A pseudo-terminal does not
// do here: its slave reports 0 queued however much the master has left
// unread.)
class SocketQueue : public testing::Test {
protected:
    void SetUp() override
    {
        int ends[2] = {-1, -1};
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
        port.reset(ends[0]);
        peer.reset(ends[1]);
        const std::string bytes(1000, 'x');
        ASSERT_EQ(::write(port.get(), bytes.data(), bytes.size()), 1000);
        int queued = 0;
        ASSERT_EQ(::ioctl(port.get(), TIOCOUTQ, &queued), 0);
        ASSERT_GT(queued, 0);
    }

    void peer_reads_everything() const
    {
        std::size_t total = 0;
        while (total < 1000) {
            char chunk[1000];
            const ssize_t got = ::read(peer.get(), chunk, sizeof chunk);
            ASSERT_GT(got, 0);
            total += static_cast<std::size_t>(got);
        }
    }

    orv::UniqueFd port;
    orv::UniqueFd peer;
};

TEST_F(SocketQueue, DrainGivesUpAtItsDeadlineWhileNothingIsTaken)
{
    int queued = 0;
    const auto deadline = Clock::now() + 50ms;
    EXPECT_FALSE(wait_output_queue_empty(port.get(), deadline));
    // Not before the deadline, on the clock the drain itself reads; load can
    // only make it later.
    EXPECT_GE(Clock::now(), deadline);
    ASSERT_EQ(::ioctl(port.get(), TIOCOUTQ, &queued), 0);
    EXPECT_GT(queued, 0) << "false while the bytes are still queued";

    peer_reads_everything();
    EXPECT_TRUE(wait_output_queue_empty(port.get(), Clock::now() + kHangGuard));
}

// The peer starts reading only after a while, so that the drain has to look
// again; nothing else reads, so the queue cannot empty before it begins.
TEST_F(SocketQueue, DrainEndsWhenTheLastByteIsTaken)
{
    std::atomic<bool> reading{false};
    std::thread board([&] {
        std::this_thread::sleep_for(30ms);
        reading = true;
        peer_reads_everything();
    });
    const bool drained = wait_output_queue_empty(port.get(), Clock::now() + kHangGuard);
    const bool peer_was_reading = reading;
    board.join();
    EXPECT_TRUE(drained);
    EXPECT_TRUE(peer_was_reading) << "the drain returned before the peer took anything";
    int queued = -1;
    ASSERT_EQ(::ioctl(port.get(), TIOCOUTQ, &queued), 0);
    EXPECT_EQ(queued, 0);
}

// A deadline long gone: one look, however long ago it passed; an empty
// queue is still seen as drained.
TEST_F(SocketQueue, DrainWithAPassedDeadlineLooksOnlyOnce)
{
    const auto start = Clock::now();
    EXPECT_FALSE(wait_output_queue_empty(port.get(), start - 1ms));
    EXPECT_FALSE(wait_output_queue_empty(port.get(), start - 1h));

    peer_reads_everything();
    EXPECT_TRUE(wait_output_queue_empty(port.get(), start - 1ms));
}

TEST(OutputQueueDrain, FailsAtOnceWithoutAQueueToRead)
{
    // A deadline an hour away: one that waited for it would hang the test.
    const auto far = Clock::now() + 1h;
    EXPECT_FALSE(wait_output_queue_empty(-1, far));
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const orv::UniqueFd reader(ends[0]);
    const orv::UniqueFd writer(ends[1]);
    EXPECT_FALSE(wait_output_queue_empty(writer.get(), far));  // no TIOCOUTQ on a pipe
}

TEST_F(PtyPort, DrainOfAFullTerminalStaysWithinItsBound)
{
    const auto port = open_port();  // raw mode, so every byte stays one byte
    ASSERT_NE(port, nullptr);
    const std::size_t taken = fill_until_full(slave.get());
    ASSERT_GT(taken, 0u);
    int queued = 0;
    ASSERT_EQ(::ioctl(slave.get(), TIOCOUTQ, &queued), 0);
    const bool drained = wait_output_queue_empty(slave.get(), Clock::now() + 50ms);
    // Kernels that count a pty's unread output in TIOCOUTQ make this the
    // time-out case; this one reports 0, and SocketQueue covers the time-out.
    EXPECT_EQ(drained, queued == 0);

    EXPECT_EQ(read_until_quiet(master.get()), taken);
    EXPECT_TRUE(wait_output_queue_empty(slave.get(), Clock::now() + kHangGuard));
}

TEST_F(PtyPort, CloseReturnsPromptlyWithOutputQueued)
{
    auto port = open_port();
    ASSERT_NE(port, nullptr);
    port->set_write_timeout(30ms);
    // Far more than the pty buffers while the master reads nothing.
    ASSERT_FALSE(port->write_line(std::string(std::size_t{1} << 20, 'x')));
    const auto start = Clock::now();
    port->close();
    EXPECT_LT(Clock::now() - start, kHangGuard) << "the close waited for the driver's closing_wait";
    EXPECT_FALSE(port->is_open());
    int exclusive = 1;
    ASSERT_EQ(::ioctl(slave.get(), TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    EXPECT_NE(open_posix_port(path), nullptr);
}

TEST_F(PtyPort, CloseDiscardsWhatTheBoardHasNotTaken)
{
    auto port = open_port();
    ASSERT_NE(port, nullptr);
    const std::size_t taken = fill_until_full(slave.get());  // the same tty as the port's
    port.reset();
    // The master's own read buffer still holds its part; the rest, still in
    // the tty's queue towards it, is gone.
    EXPECT_LT(read_until_quiet(master.get()), taken);
}

TEST_F(PtyPort, RefusedOpenLeavesTheHoldersOutputAlone)
{
    const auto holder = open_port();
    ASSERT_NE(holder, nullptr);
    const std::size_t taken = fill_until_full(slave.get());
    EXPECT_EQ(open_posix_port(path), nullptr);
    EXPECT_EQ(read_until_quiet(master.get()), taken);
    EXPECT_TRUE(holder->is_open());
}

// --- reading ---------------------------------------------------------------

TEST_F(PtyPort, ReadLineStripsOneCarriageReturnBeforeTheLineFeed)
{
    const auto port = open_port();
    ASSERT_NE(port, nullptr);
    send("x\r\r\n\r\nmid\rdle\r\nplain\n");
    EXPECT_EQ(port->read_line(kArrivalMs), "x\r");
    EXPECT_EQ(port->read_line(kArrivalMs), "");
    EXPECT_EQ(port->read_line(kArrivalMs), "mid\rdle");
    EXPECT_EQ(port->read_line(kArrivalMs), "plain");
    EXPECT_EQ(port->read_line(20), "");
}

TEST_F(PtyPort, BufferedLineIsReturnedWithoutReadingThePort)
{
    const auto port = open_port();
    ASSERT_NE(port, nullptr);
    send("a\r\nb\r\n");
    ASSERT_EQ(port->read_line(kArrivalMs), "a");
    send("c\n");
    wait_until_queued(2);
    // A zero time-out could not read the port, so "b" comes from the buffer...
    EXPECT_EQ(port->read_line(0), "b");
    // ...and "c" is still in the driver.
    EXPECT_EQ(port->read_line(kArrivalMs), "c");
}

TEST_F(PtyPort, TimeOutOfZeroOrBelowLeavesTheDriverAlone)
{
    const auto port = open_port();
    ASSERT_NE(port, nullptr);
    send("ready\n");
    wait_until_queued(6);
    for (const std::int32_t timeout : {0, -1, INT32_MIN}) {
        SCOPED_TRACE(timeout);
        EXPECT_EQ(port->read_line(timeout), "");
    }
    EXPECT_EQ(port->read_line(kArrivalMs), "ready");
}

TEST_F(PtyPort, PartialLineSurvivesATimeOutAndIsContinued)
{
    const auto port = open_port();
    ASSERT_NE(port, nullptr);
    send("par");
    EXPECT_EQ(port->read_line(30), "");
    send("tial\r\n");
    EXPECT_EQ(port->read_line(kArrivalMs), "partial");
}

TEST_F(PtyPort, LineArrivingInPiecesIsReturnedWhole)
{
    const auto port = open_port();
    ASSERT_NE(port, nullptr);
    std::thread board([this] {
        for (const std::string_view piece : {"pi", "ec", "es\r", "\nnext"}) {
            send(piece);
            std::this_thread::sleep_for(10ms);
        }
    });
    const std::string line = port->read_line(kArrivalMs);
    board.join();
    EXPECT_EQ(line, "pieces");
}

TEST_F(PtyPort, DiscardDropsBufferedBytesTooWhilePurgeDropsOnlyTheDriversQueue)
{
    struct Case {
        const char* name;
        void (SerialPort::Impl::*drop)();
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"purge_input", &SerialPort::Impl::purge_input, "def"},
        {"discard_input", &SerialPort::Impl::discard_input, "f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto port = open_port();
        ASSERT_NE(port, nullptr);
        send("de");
        ASSERT_EQ(port->read_line(30), "");  // "de" now waits in the port's buffer
        send("XY\n");
        wait_until_queued(3);  // and "XY\n" in the driver
        ((*port).*c.drop)();
        send("f\n");
        EXPECT_EQ(port->read_line(kArrivalMs), c.expected);
    }
}

}  // namespace
}  // namespace plot_engine

namespace orv {
namespace {

// A close that does not block is not disturbed: the descriptor is gone, and
// no timer signal is left to interrupt what the thread does next.
TEST(CloseWithin, ClosesAtOnceAndLeavesNoSignalBehind)
{
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    close_within(ends[0], std::chrono::milliseconds(20));
    EXPECT_EQ(::fcntl(ends[0], F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);

    ::close(ends[1]);

    // Past the limit and a re-arm interval: a poll with nothing to read times
    // out rather than fail with EINTR.
    ASSERT_EQ(::pipe(ends), 0);
    pollfd nothing{ends[0], POLLIN, 0};
    EXPECT_EQ(::poll(&nothing, 1, 250), 0);
    ::close(ends[0]);
    ::close(ends[1]);
}

}  // namespace
}  // namespace orv
