// The test's control line to serial_peer.py, which plays the board on the far
// end of the COM port (a Linux pseudo-terminal that Wine maps to COMn).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orv::test {

class PeerLink {
public:
    // The one link of this process, connected on first use to the address in
    // ORV_SERIAL_PEER ("127.0.0.1:port"). Never null; see error() when unusable.
    static PeerLink& instance();

    // Empty when connected; otherwise why not.
    const std::string& error() const { return error_; }
    // The COM port the peer drives, from ORV_SERIAL_COM (e.g. "COM7").
    const std::string& port_name() const { return port_name_; }

    // Sends one command line and returns the peer's one-line reply; empty on failure.
    std::string request(const std::string& command);

    // The peer writes bytes to its end and lets them reach the port's queue.
    bool send(const std::string& bytes);
    // The peer writes the pieces one after another, gap_ms apart, after replying.
    bool send_pieces(const std::vector<std::string>& pieces, std::uint32_t gap_ms);
    // Every byte the peer has received from the port so far, once at least
    // `at_least` have come (the peer gives up on them after 30 s).
    std::string received(std::size_t at_least = 0);
    // Whether the port is held open on the Windows side, waiting up to wait_ms
    // for it to be closed.
    bool port_held(std::uint32_t wait_ms = 0);

private:
    PeerLink();
    ~PeerLink();

    std::uintptr_t socket_;
    std::string error_;
    std::string port_name_;
    std::string pending_;
};

std::string to_hex(const std::string& bytes);
std::string from_hex(const std::string& hex);

}  // namespace orv::test
