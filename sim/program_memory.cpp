/*
 * Works out which bytes program memory should hold for a firmware image and checks a dump, a board
 * or an image against that. Everything rests on one layout: the type 1 regions laid end to end in
 * the order given, with address_of and offset_of translating between a position there and a device
 * address. The board form of compare_program_memory reads such a dump from the bootloader, builds
 * the expected bytes and hands both to the dump form, then adds the count of image bytes compared.
 * Callers must pass the same region list throughout, since another order changes the layout.
 */
#include "sim/program_memory.hpp"

#include <algorithm>
#include <cstdio>

namespace orv::sim {
namespace {

constexpr std::uint8_t kProgramMemory = 1;
constexpr std::uint8_t kErased = 0xFF;

// Device address of each dump offset: the regions' spans, one after another.
std::optional<std::uint64_t> address_of(std::size_t offset, const std::vector<MemoryRegion>& regions)
{
    for (const MemoryRegion& region : regions) {
        if (region.type != kProgramMemory) continue;
        if (offset < region.length) return std::uint64_t{region.address} + offset;
        // The rest of the offset counts into the later regions. With two program regions of 0x100
        // bytes at 0x1000 and 0x2000, offset 0x110 becomes 0x10 here and yields 0x2010.
        offset -= region.length;
    }
    // Reached when the offset is at or past the total length, as for the surplus bytes of a dump
    // that is too long.
    return std::nullopt;
}

// The dump offset of a device address, when it lies in program memory.
std::optional<std::size_t> offset_of(std::uint64_t address, const std::vector<MemoryRegion>& regions)
{
    std::size_t base = 0;
    for (const MemoryRegion& region : regions) {
        if (region.type != kProgramMemory) continue;
        // The end is summed in 64 bits, so a region that reaches the top of the 32-bit address
        // space does not wrap round to 0.
        if (address >= region.address && address < std::uint64_t{region.address} + region.length) {
            return base + static_cast<std::size_t>(address - region.address);
        }
        base += region.length;
    }
    return std::nullopt;
}

// "N bytes KIND, the first at 0x...".
std::string fault_text(std::size_t count, const char* kind, std::uint64_t first)
{
    char text[128];
    std::snprintf(text, sizeof text, "%zu bytes %s, the first at 0x%08llX", count, kind,
                  static_cast<unsigned long long>(first));
    return text;
}

}  // namespace

std::size_t program_memory_size(const std::vector<MemoryRegion>& regions)
{
    std::size_t size = 0;
    for (const MemoryRegion& region : regions) {
        if (region.type == kProgramMemory) size += region.length;
    }
    return size;
}

std::vector<std::uint8_t> expected_program_memory(const FirmwareImage& image,
                                                  const std::vector<MemoryRegion>& regions)
{
    std::vector<std::uint8_t> memory(program_memory_size(regions), kErased);
    std::size_t base = 0;
    for (const MemoryRegion& region : regions) {
        if (region.type != kProgramMemory) continue;
        const std::uint64_t begin = region.address;
        const std::uint64_t end = begin + region.length;
        for (const FirmwareSegment& segment : image.segments) {
            // Clips the segment to the region. A segment of 0x200 bytes at 0x0F00 against a region
            // starting at 0x1000 gives first 0x1000 and last 0x1100, so its upper half is copied.
            // Where the two do not meet, first is not below last and the loop does nothing.
            const std::uint64_t first = std::max<std::uint64_t>(segment.address, begin);
            const std::uint64_t last =
                std::min<std::uint64_t>(std::uint64_t{segment.address} + segment.data.size(), end);
            for (std::uint64_t address = first; address < last; ++address) {
                memory[base + (address - begin)] = segment.data[address - segment.address];
            }
        }
        base += region.length;
    }
    return memory;
}

MemoryComparison compare_program_memory(const std::vector<std::uint8_t>& dump,
                                        const std::vector<std::uint8_t>& expected,
                                        const std::vector<MemoryRegion>& regions)
{
    MemoryComparison result;
    const std::size_t common = std::min(dump.size(), expected.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (dump[i] == expected[i]) continue;
        if (result.differing++ == 0) {
            result.first_address = address_of(i, regions);
            result.found = dump[i];
            result.wanted = expected[i];
        }
    }
    const std::size_t extra = std::max(dump.size(), expected.size()) - common;
    // Without a differing byte, the first fault is where the shorter side ends. found and wanted
    // both stay 0 here, and describe relies on their being equal to tell a pure size difference
    // from a wrong byte.
    if (extra > 0 && result.differing == 0) result.first_address = address_of(common, regions);
    result.differing += extra;
    return result;
}

MemoryComparison compare_program_memory(SimBoard& board, const FirmwareImage& image)
{
    const std::vector<MemoryRegion>& regions = board.bootloader().config().regions;
    std::vector<std::uint8_t> dump;
    // One flag per byte of program memory, so an address that several segments give is counted
    // once in compared.
    std::vector<bool> in_image(program_memory_size(regions), false);
    for (const MemoryRegion& region : regions) {
        if (region.type != kProgramMemory) continue;
        // Each region is read on its own because read_memory refuses a range that spans two
        // regions.
        const std::vector<std::uint8_t> bytes = board.bootloader().read_memory(region.address, region.length);
        dump.insert(dump.end(), bytes.begin(), bytes.end());
    }
    for (const FirmwareSegment& segment : image.segments) {
        for (std::size_t i = 0; i < segment.data.size(); ++i) {
            if (const auto offset = offset_of(std::uint64_t{segment.address} + i, regions))
                in_image[*offset] = true;
        }
    }
    MemoryComparison result = compare_program_memory(dump, expected_program_memory(image, regions), regions);
    // The dump form leaves compared at 0, so matches() can be true only once this is filled in.
    result.compared = static_cast<std::uint64_t>(std::count(in_image.begin(), in_image.end(), true));
    return result;
}

std::string describe(const MemoryComparison& comparison)
{
    if (comparison.differing == 0) return "matches";
    char text[160];
    if (comparison.first_address && comparison.found != comparison.wanted) {
        std::snprintf(text, sizeof text, "%zu bytes differ, the first at 0x%08llX: 0x%02X instead of 0x%02X",
                      comparison.differing, static_cast<unsigned long long>(*comparison.first_address),
                      static_cast<unsigned>(comparison.found), static_cast<unsigned>(comparison.wanted));
    } else {
        std::snprintf(text, sizeof text, "%zu bytes differ: the dump has the wrong size",
                      comparison.differing);
    }
    return text;
}

std::string whole_program_memory_problem(const FirmwareImage& image, const std::vector<MemoryRegion>& regions)
{
    std::vector<bool> seen(program_memory_size(regions), false);
    std::size_t outside = 0;
    std::size_t twice = 0;
    std::uint64_t first_outside = 0;
    std::uint64_t first_twice = 0;
    for (const FirmwareSegment& segment : image.segments) {
        for (std::size_t i = 0; i < segment.data.size(); ++i) {
            const std::uint64_t address = std::uint64_t{segment.address} + i;
            const std::optional<std::size_t> offset = offset_of(address, regions);
            if (!offset) {
                if (outside++ == 0) first_outside = address;
            } else if (seen[*offset]) {
                if (twice++ == 0) first_twice = address;
            } else {
                seen[*offset] = true;
            }
        }
    }
    std::size_t missing = 0;
    std::uint64_t first_missing = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // missing is raised only for unseen bytes, because && stops at a seen one. i stays below
        // the total region length, so address_of finds an address.
        if (!seen[i] && missing++ == 0) first_missing = address_of(i, regions).value_or(0);
    }
    std::string problem;
    const auto add = [&problem](const std::string& part) { problem += (problem.empty() ? "" : "; ") + part; };
    if (outside > 0) add(fault_text(outside, "outside program memory", first_outside));
    if (twice > 0) add(fault_text(twice, "given more than once", first_twice));
    if (missing > 0) add(fault_text(missing, "of program memory missing", first_missing));
    return problem;
}

}  // namespace orv::sim
