/*
 * Works out which addresses of a firmware image fall outside the board's program memory, as
 * arithmetic on half-open ranges. Segments become sorted, merged ranges, the board's regions a
 * sorted list that may still overlap, and subtracting the second from the first leaves the
 * uncovered parts. The functions keep no state, so one's result can feed the next, down to a byte
 * count.
 */
#include "bootloader/memory_coverage.hpp"

#include <algorithm>

namespace orv {

std::vector<AddressRange> image_ranges(const FirmwareImage& image)
{
    std::vector<AddressRange> ranges;
    for (const FirmwareSegment& segment : image.segments) {
        if (!segment.data.empty()) {
            ranges.push_back({segment.address, std::uint64_t{segment.address} + segment.data.size()});
        }
    }
    std::sort(ranges.begin(), ranges.end(),
              [](const AddressRange& a, const AddressRange& b) { return a.begin < b.begin; });
    std::vector<AddressRange> merged;
    for (const AddressRange& range : ranges) {
        if (!merged.empty() && range.begin < merged.back().end) {
            // The larger end wins: after [0, 64), a contained [16, 32) must not shorten the range
            // to 32.
            merged.back().end = std::max(merged.back().end, range.end);
        } else {
            merged.push_back(range);
        }
    }
    return merged;
}

std::vector<AddressRange> program_memory_ranges(const std::vector<MemoryRegion>& regions)
{
    std::vector<AddressRange> program;
    for (const MemoryRegion& region : regions) {
        if (region.type == 1 && region.length > 0) {
            // Widening before the addition keeps the end above the start: 0xFFFFFF00 plus 0x100
            // gives 2^32, not 0.
            program.push_back({region.address, std::uint64_t{region.address} + region.length});
        }
    }
    std::sort(program.begin(), program.end(),
              [](const AddressRange& a, const AddressRange& b) { return a.begin < b.begin; });
    return program;
}

std::vector<AddressRange> outside_program_memory(const std::vector<AddressRange>& ranges,
                                                 const std::vector<MemoryRegion>& regions)
{
    const std::vector<AddressRange> program = program_memory_ranges(regions);

    std::vector<AddressRange> outside;
    for (const AddressRange& range : ranges) {
        // Everything below pos is settled. Because the memory is sorted, one upward sweep is
        // enough: [0, 100) against [20, 40) and [30, 60) moves pos from 0 to 40 to 60 and leaves
        // [0, 20) and [60, 100).
        std::uint64_t pos = range.begin;
        for (const AddressRange& memory : program) {
            if (memory.end <= pos || memory.begin >= range.end) {
                continue;
            }
            if (memory.begin > pos) {
                outside.push_back({pos, memory.begin});
            }
            pos = std::max(pos, memory.end);
            if (pos >= range.end) {
                break;
            }
        }
        if (pos < range.end) {
            outside.push_back({pos, range.end});
        }
    }
    return outside;
}

std::uint64_t total_size(const std::vector<AddressRange>& ranges)
{
    std::uint64_t total = 0;
    for (const AddressRange& range : ranges) {
        // Bytes shared by overlapping ranges count once per range, so merge them first.
        total += range.size();
    }
    return total;
}

}  // namespace orv
