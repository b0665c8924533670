// The board's serial ports: the listing and the rules that pick and order them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orv {

// One serial port of an attached board.
struct BoardPort {
    std::string port_name;      // as registered by the OS, e.g. "COM7" or "ttyACM0"; never empty
    std::string friendly_name;  // empty when it could not be read
};

// One enumerated serial device that has a port name, with how it matched.
struct PortCandidate {
    std::string port_name;
    std::string friendly_name;
    bool name_match = false;  // friendly name contains the product string
    bool id_match = false;    // first hardware id names the board's vendor and product id
};

// The board's serial ports, best candidates first: ports recognised by their
// friendly name, then ports recognised only by their hardware id. Empty when
// no board is attached; enumeration failures only shorten the list. Throws
// only when memory runs out. Implemented per platform (device/win/, device/linux/).
std::vector<BoardPort> find_board_ports();

// True when needle occurs in haystack, with ASCII letters compared without
// case. Other bytes, including those >= 0x80, must be equal; no locale is used.
bool contains_ignore_case(std::string_view haystack, std::string_view needle);

// The bytes before the first NUL, or all of them when there is none. Never
// looks beyond bytes.size(), so it is safe on unterminated OS buffers.
std::string_view text_before_nul(std::string_view bytes);

// Classifies one enumerated device. hardware_ids may be the whole multi-string
// property; only its first entry is examined.
PortCandidate make_port_candidate(std::string port_name, std::string friendly_name,
                                  std::string_view hardware_ids);

// Name matches, then id-only matches, each group in candidate order.
// Candidates without a port name or without any match are dropped.
std::vector<BoardPort> order_board_ports(const std::vector<PortCandidate>& candidates);

}  // namespace orv
