/*
 * Sizes the job from the board's memory map, then fetches it in GetData exchanges of one request
 * and one answer, and ends with a reset. Where a step reports to both, the stage observer hears it
 * before the progress callback. An error leaves by exception, so the caller gets either the whole
 * image or none of it, and the reset is reached only after a complete read.
 */
#include "bootloader/read_back.hpp"

#include "bootloader/protocol.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace orv {

FirmwareImage read_program_memory(HidTransport& transport, const ProgressCallback& progress,
                                  const StageFn& stage)
{
    const auto tell = [&stage](Stage which, std::uint64_t done = 0, std::uint64_t total = 0) {
        if (stage) stage(StageReport{which, done, total});
    };
    tell(Stage::Querying);
    progress(0.0f, "Querying device...");
    std::vector<MemoryRegion> regions = query_memory_map(transport);
    // With empty regions gone, total is above zero whenever the reading loop runs, so the division
    // in its progress line has a divisor.
    std::erase_if(regions, [](const MemoryRegion& r) { return r.type != 1 || r.length == 0; });
    std::uint64_t total = 0;
    for (const MemoryRegion& region : regions) {
        // Clipped at 2^32 like every address the board can be asked about.
        total += std::min<std::uint64_t>(region.length, (std::uint64_t{1} << 32) - region.address);
    }
    if (total > kMaxReadBytes) {
        throw BootloaderError(BootloaderStage::Query, 0, "program memory too large to read");
    }
    progress(0.05f, "Device identified");

    FirmwareImage image;
    tell(Stage::Reading, 0, total);
    const std::string reading = "Reading memory...";
    std::uint64_t done = 0;
    for (const MemoryRegion& region : regions) {
        const std::uint64_t end =
            std::min<std::uint64_t>(std::uint64_t{region.address} + region.length, std::uint64_t{1} << 32);
        FirmwareSegment segment{region.address, {}};
        segment.data.reserve(static_cast<std::size_t>(end - region.address));
        // Counted in 64 bits because end can be 2^32, which a 32-bit address would wrap past to 0
        // without ever reaching.
        for (std::uint64_t address = region.address; address < end;) {
            // At least 1 and at most 56, the range make_get_data_packet accepts: a region of 130
            // bytes is asked for as 56, 56 and 18.
            const auto size =
                static_cast<std::uint8_t>(std::min<std::uint64_t>(kMaxPacketData, end - address));
            const auto at = static_cast<std::uint32_t>(address);
            if (!transport.write_report(make_get_data_packet(at, size))) {
                throw BootloaderError(BootloaderStage::GetData, at, "get-data send failed");
            }
            const std::optional<HidReport> answer = transport.read_report(kBootloaderReadTimeoutMs);
            if (!answer) {
                throw BootloaderError(BootloaderStage::GetData, at, "no get-data response");
            }
            // Right-aligned at the end of the answer, as the read-back of an update takes them.
            segment.data.insert(segment.data.end(), answer->end() - size, answer->end());
            address += size;
            done += size;
            tell(Stage::Reading, done, total);
            // Maps the bytes onto 0.05 to 0.95, between the query and the reset: half of total
            // gives 0.5.
            progress(static_cast<float>(done) * 0.9f / static_cast<float>(total) + 0.05f, reading);
        }
        image.segments.push_back(std::move(segment));
    }

    progress(0.95f, "Read complete");
    tell(Stage::Resetting);
    progress(0.95f, "Resetting device...");
    (void)transport.write_report(make_command_packet(BootloaderCommand::Reset));
    progress(1.0f, "Reset sent");
    return image;
}

}  // namespace orv
