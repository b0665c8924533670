#include "device/serial_port.hpp"

#include <utility>

namespace plot_engine {

SerialPort::~SerialPort() { close(); }

bool SerialPort::open(const std::string& port_name, const Opener& opener)
{
    // Release the old port first: the new name may be the same port, which an
    // exclusive open would otherwise refuse.
    close();
    impl = opener ? opener(port_name) : nullptr;
    return impl != nullptr;
}

bool SerialPort::write_line(const std::string& text) { return impl ? impl->write_line(text) : false; }

std::string take_line(std::string& received)
{
    const std::size_t end = received.find('\n');
    std::string line = received.substr(0, end);
    received.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

void SerialPort::close() { impl.reset(); }

}  // namespace plot_engine
