#include "device/posix/serial_posix.hpp"

#include "device/posix/posix_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace plot_engine {
namespace {

constexpr std::size_t read_chunk_size = 256;
constexpr auto drain_poll_interval = std::chrono::milliseconds(2);

// Raw 9600 8N1: every byte passes unchanged in both directions, reads never
// wait inside the driver (poll does the waiting), modem status lines do not
// gate the port, and no flow control of either kind.
bool configure(int fd)
{
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        return false;
    }
    tio.c_iflag &=
        ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | INPCK | IXON | IXOFF | IXANY);
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, B9600) != 0 || ::cfsetospeed(&tio, B9600) != 0
        || ::tcsetattr(fd, TCSANOW, &tio) != 0) {
        return false;
    }
    // tcsetattr succeeds when any part of the request was applied; check
    // that the line settings the board depends on were all taken.
    termios applied{};
    constexpr tcflag_t line_bits = CSIZE | PARENB | CSTOPB | CRTSCTS;
    if (::tcgetattr(fd, &applied) != 0 || ::cfgetospeed(&applied) != B9600
        || (applied.c_cflag & line_bits) != (tio.c_cflag & line_bits)) {
        return false;
    }
    // Pseudo-terminals have no modem lines and refuse the request; any other
    // refusal means the device is not usable.
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (::ioctl(fd, TIOCMBIS, &lines) != 0 && errno != ENOTTY && errno != EINVAL) {
        return false;
    }
    return true;
}

}  // namespace

bool wait_output_queue_empty(int fd, orv::SteadyClock::time_point deadline) noexcept
{
    for (;;) {
        int queued = 0;
        if (::ioctl(fd, TIOCOUTQ, &queued) != 0) {
            return false;
        }
        if (queued <= 0) {
            return true;
        }
        const auto now = orv::SteadyClock::now();
        if (now >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(
            std::min<orv::SteadyClock::duration>(drain_poll_interval, deadline - now));
    }
}

PosixImpl::~PosixImpl() { PosixImpl::close(); }

bool PosixImpl::is_open() const { return static_cast<bool>(fd); }

void PosixImpl::close()
{
    if (fd && exclusive) {
        // Closing a tty waits for its output to leave, up to the driver's
        // closing_wait (30 s unless changed): what the board has not taken by
        // our own bound is dropped here instead. Only on a port this object
        // holds: the queue of a tty belongs to whoever has it open, and a
        // refused open must not throw away the holder's output.
        const bool drained = wait_output_queue_empty(fd.get(), orv::SteadyClock::now() + close_drain_limit);
        ::tcflush(fd.get(), TCOFLUSH);
        // The flag belongs to the tty, not to this descriptor: left set, it
        // would lock others out for as long as anyone else holds the tty open.
        ::ioctl(fd.get(), TIOCNXCL);
        // cdc-acm keeps its queued output through the flush, and its close
        // would wait for it: bound that wait too.
        if (!drained) {
            orv::close_within(fd.release(), close_drain_limit);
        }
    }
    exclusive = false;
    fd.reset();
    rx_buffer.clear();
}

bool PosixImpl::write_line(const std::string& text)
{
    if (!fd) {
        return false;
    }
    std::string bytes;
    bytes.reserve(text.size() + 1);
    bytes.append(text).push_back('\r');

    const auto deadline = orv::SteadyClock::now() + write_timeout;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t written = ::write(fd.get(), bytes.data() + sent, bytes.size() - sent);
        if (written > 0) {
            sent += static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
        // The driver's queue is full: the device has stopped taking data.
        if (!orv::wait_writable(fd.get(), deadline)) {
            return false;
        }
    }
    return true;
}

std::string PosixImpl::read_line(std::int32_t timeout_ms)
{
    if (!fd) {
        return {};
    }
    if (rx_buffer.find('\n') != std::string::npos) {
        return take_line(rx_buffer);
    }
    const auto deadline = orv::SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Rounded down, so the whole call stays within timeout_ms however the
        // line is split up.
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - orv::SteadyClock::now()).count();
        if (remaining <= 0) {
            return {};
        }
        pollfd entry{fd.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(remaining));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0 || (entry.revents & POLLIN) == 0) {
            return {};  // time-out, or the device hung up or failed
        }
        char chunk[read_chunk_size];
        const ssize_t received = ::read(fd.get(), chunk, sizeof chunk);
        if (received < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (received <= 0) {
            return {};  // 0: hang-up
        }
        const auto count = static_cast<std::size_t>(received);
        rx_buffer.append(chunk, count);
        if (std::memchr(chunk, '\n', count) != nullptr) {
            return take_line(rx_buffer);
        }
    }
}

void PosixImpl::purge_input()
{
    if (fd) {
        ::tcflush(fd.get(), TCIFLUSH);
    }
}

void PosixImpl::flush_output()
{
    if (!fd) {
        return;
    }
    // tcdrain alone would wait without limit for a device that takes nothing;
    // it is called only once the queue is empty, to let the last bytes leave
    // the hardware.
    if (wait_output_queue_empty(fd.get(), orv::SteadyClock::now() + write_timeout)) {
        ::tcdrain(fd.get());
    }
}

void PosixImpl::discard_input()
{
    purge_input();
    rx_buffer.clear();
}

void PosixImpl::set_write_timeout(std::chrono::milliseconds timeout) noexcept { write_timeout = timeout; }

std::string posix_device_path(const std::string& port_name)
{
    if (!port_name.empty() && port_name.front() == '/') {
        return port_name;
    }
    return "/dev/" + port_name;
}

std::unique_ptr<PosixImpl> open_posix_port(const std::string& port_name, orv::OpenFailure& failure)
{
    failure = orv::OpenFailure::Unavailable;
    auto port = std::make_unique<PosixImpl>();
    // Non-blocking, so that opening does not wait for a carrier and no read
    // or write can block past its deadline.
    port->fd.reset(::open(posix_device_path(port_name).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!port->fd) {
        // EBUSY: its holder has set TIOCEXCL.
        if (errno == EBUSY) {
            failure = orv::OpenFailure::Busy;
        }
        return nullptr;
    }
    if (::isatty(port->fd.get()) == 0) {
        return nullptr;
    }
    // The lock keeps out every program that asks for it, root included;
    // TIOCEXCL then makes any further open by an unprivileged program fail.
    // The lock comes first so that a refused open never clears the flag of
    // the program holding the port.
    int locked = 0;
    while ((locked = ::flock(port->fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
        if (errno == EWOULDBLOCK) {
            failure = orv::OpenFailure::Busy;
        }
        return nullptr;
    }
    if (::ioctl(port->fd.get(), TIOCEXCL) != 0) {
        return nullptr;
    }
    port->exclusive = true;
    if (!configure(port->fd.get())) {
        return nullptr;  // the destructor clears the flag and closes the descriptor
    }
    port->rx_buffer.clear();
    return port;
}

std::unique_ptr<PosixImpl> open_posix_port(const std::string& port_name)
{
    orv::OpenFailure failure{};
    return open_posix_port(port_name, failure);
}

std::unique_ptr<SerialPort::Impl> open_platform_port(const std::string& port_name)
{
    return open_posix_port(port_name);
}

}  // namespace plot_engine
