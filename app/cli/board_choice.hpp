// Which attached board (or boards) a command runs on.
#pragma once

#include "device/device_access.hpp"

#include <optional>
#include <string>
#include <vector>

namespace orv::cli {

// One board as a run sees it: its identity among several (its location, or
// its node where the platform tells no location) and the location its
// session is bound to. A board without a location cannot be followed from its
// serial port to its bootloader, so its run is bound to nothing.
struct BoardTarget {
    std::string key;
    std::optional<std::string> location;
    std::string serial_number;  // empty when it reports none
};

// The distinct boards among the attached nodes, in listing order.
std::vector<BoardTarget> distinct_boards(const std::vector<AttachedBoard>& attached);

// What a choice came to: the boards, or why none can be chosen (the status
// and the message for stderr, the board list included).
struct Choice {
    std::vector<BoardTarget> boards;
    int refusal = 0;
    std::string message;
};

// The one board of a run: the one --board names (by location or serial
// number; `selector` empty: none named), else the only one attached. Several
// attached without --board is refused (usage). None attached is no refusal:
// the run finds no board and says so.
// A board that another run has claimed (`claims`) counts as attached where it
// is on no bus for the moment, between its modes: its run is then refused as
// busy rather than finding nothing.
Choice choose_one(const std::vector<AttachedBoard>& attached, const std::string& selector,
                  const std::vector<BoardClaim>& claims = {});

// The boards each selector names (as choose_one would), each once, for a
// --board given more than once; the first refusal of any.
Choice choose_each(const std::vector<AttachedBoard>& attached, const std::vector<std::string>& selectors,
                   const std::vector<BoardClaim>& claims = {});

// Every attached board, for --all, claimed ones between their modes
// included. Several boards of which one has no location cannot be told
// apart, and are refused (usage).
Choice choose_all(const std::vector<AttachedBoard>& attached, const std::vector<BoardClaim>& claims = {});

// "  application  COM5  at 1-1\n" per node.
std::string board_lines(const std::vector<AttachedBoard>& boards);

}  // namespace orv::cli
