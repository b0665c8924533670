// Which of an image's bytes the board's program memory holds: the check that
// stops an update with nothing to write before the board is erased.
#pragma once

#include "bootloader/protocol.hpp"
#include "firmware/intel_hex.hpp"

#include <cstdint>
#include <vector>

namespace orv {

// [begin, end) in device addresses, 64 bits wide so that a range may end at 2^32.
struct AddressRange {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;

    std::uint64_t size() const { return end - begin; }
    friend bool operator==(const AddressRange&, const AddressRange&) = default;
};

// The addresses the image's data cover, overlaps merged, in address order.
// Ranges that merely touch stay apart, so that a report names the image's gaps.
std::vector<AddressRange> image_ranges(const FirmwareImage& image);

// The program-memory (type 1) regions, in address order.
std::vector<AddressRange> program_memory_ranges(const std::vector<MemoryRegion>& regions);

// The parts of `ranges` that lie in no program-memory (type 1) region, in
// address order.
std::vector<AddressRange> outside_program_memory(const std::vector<AddressRange>& ranges,
                                                 const std::vector<MemoryRegion>& regions);

std::uint64_t total_size(const std::vector<AddressRange>& ranges);

}  // namespace orv
