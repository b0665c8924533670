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

void SerialPort::close() { impl.reset(); }

}  // namespace plot_engine
