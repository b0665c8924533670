// A line-oriented serial port over an exchangeable platform implementation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace plot_engine {

// Lines go out with one carriage return (0x0D) appended and come in up to a
// line feed (0x0A), with one carriage return before it removed. Not
// thread-safe: one thread uses a port at a time. Never throws except when
// memory runs out.
class SerialPort {
public:
    // One open port of one platform. Created only by an opener, fully
    // configured; closing it releases the OS handle but not the object.
    class Impl {
    public:
        virtual ~Impl() = default;

        virtual bool is_open() const = 0;
        // Releases the port and drops every buffered byte; harmless when closed.
        virtual void close() = 0;
        // Sends text and one carriage return. False when closed, on a write
        // error or when the device stops accepting data; bytes already sent
        // are not recalled.
        virtual bool write_line(const std::string& text) = 0;
        // The next line without its line feed and without one carriage return
        // before it. Empty when no whole line arrived within timeout_ms (0 or
        // below: only an already buffered line is returned) or the line was
        // empty. Bytes of an unfinished line stay buffered for the next call.
        virtual std::string read_line(std::int32_t timeout_ms) = 0;
        // Drops what the driver has received but not yet delivered.
        virtual void purge_input() = 0;
        // Waits until buffered output has been sent.
        virtual void flush_output() = 0;
        // purge_input, and also drops the bytes buffered here.
        virtual void discard_input() = 0;

    protected:
        Impl() = default;
        Impl(const Impl&) = delete;
        Impl& operator=(const Impl&) = delete;
    };

    // Opens and configures a port by name; null on failure.
    using Opener = std::function<std::unique_ptr<Impl>(const std::string& port_name)>;

    SerialPort() = default;
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Closes whatever is held, then opens and configures the named port
    // (9600 baud, 8N1, no flow control, DTR and RTS asserted): on Windows e.g.
    // "COM7" or "\\.\COM7", on Linux "ttyACM0" or a device path. False leaves
    // the port closed.
    bool open(const std::string& port_name);
    // The same through another opener, e.g. a simulated board's ports.
    bool open(const std::string& port_name, const Opener& opener);
    // False when closed; otherwise Impl::write_line.
    bool write_line(const std::string& text);
    // Destroys the implementation, which releases the port; harmless when closed.
    void close();

private:
    std::unique_ptr<Impl> impl;
};

// Removes the first line and its line feed from `received`, which must hold a
// line feed, and returns the line with one carriage return before the line
// feed removed. The line framing every implementation shares.
std::string take_line(std::string& received);

// Opens and configures the named port on this platform; null on failure.
// Defined by the platform backend (device/win/, device/linux/).
std::unique_ptr<SerialPort::Impl> open_platform_port(const std::string& port_name);

// Inline, so that only code which opens a port of this platform needs its backend.
inline bool SerialPort::open(const std::string& port_name)
{
    return open(port_name, Opener(&open_platform_port));
}

}  // namespace plot_engine
