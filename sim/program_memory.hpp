// What a board's program memory must hold after an update, and how it
// compares: with a dump of it (`orv-usb-board expect`) or with a simulated
// board's own memory.
#pragma once

#include "bootloader/protocol.hpp"
#include "firmware/intel_hex.hpp"
#include "sim/sim_board.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orv::sim {

// The program-memory (type 1) regions, concatenated in the given order: the
// layout of the board's memory dump.
std::size_t program_memory_size(const std::vector<MemoryRegion>& regions);

// Program memory after erasing it and writing `image`: 0xFF everywhere, then
// every image byte that falls inside a program-memory region, later segments
// over earlier ones. Bytes outside program memory are left out, as the updater
// leaves them out.
std::vector<std::uint8_t> expected_program_memory(const FirmwareImage& image,
                                                  const std::vector<MemoryRegion>& regions);

struct MemoryComparison {
    std::size_t differing = 0;
    std::optional<std::uint64_t> first_address;  // device address of the first difference
    std::uint8_t found = 0;                      // the dump's byte there
    std::uint8_t wanted = 0;
    std::uint64_t compared = 0;  // image bytes in program memory (set by the board's form)

    // Something of the image was there to compare, and all of memory holds it.
    bool matches() const { return compared > 0 && differing == 0; }
};

// Compares a dump with the expected bytes, both in the layout above; a dump of
// another size is reported as differing in every byte it lacks or has too many.
MemoryComparison compare_program_memory(const std::vector<std::uint8_t>& dump,
                                        const std::vector<std::uint8_t>& expected,
                                        const std::vector<MemoryRegion>& regions);

// A simulated board's program memory against what `image` leaves there.
MemoryComparison compare_program_memory(SimBoard& board, const FirmwareImage& image);

// "matches" or "N bytes differ, the first at 0x00001234: 0x5A instead of 0xA5".
std::string describe(const MemoryComparison& comparison);

// Whether `image` is exactly one copy of program memory, as a read-back of the
// whole of it must be: every byte inside a program-memory region, none given
// twice, none of program memory missing. Empty when it is; otherwise the first
// fault of each kind, e.g. "16 bytes outside program memory, the first at
// 0x00000800; 4096 bytes of program memory missing, the first at
// 0x0001F000".
std::string whole_program_memory_problem(const FirmwareImage& image,
                                         const std::vector<MemoryRegion>& regions);

}  // namespace orv::sim
