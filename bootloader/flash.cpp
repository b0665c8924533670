#include "bootloader/flash.hpp"

#include "bootloader/protocol.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orv {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint8_t kProgramMemory = 1;
constexpr std::uint8_t kFillByte = 0xFF;
// One past the last device address. Addresses are kept in 64 bits so that the
// end of a chunk or region near the top never wraps round to a low address.
constexpr std::uint64_t kAddressLimit = std::uint64_t{1} << 32;

float fraction(std::uint64_t done, float share, std::uint64_t total, float base)
{
    return static_cast<float>(done) * share / static_cast<float>(total) + base;
}

// The program-memory regions the board reported, as [begin, end) spans
// clipped to the address space, in the board's order.
class ProgramMemory {
public:
    explicit ProgramMemory(const std::vector<MemoryRegion>& regions)
    {
        for (const MemoryRegion& region : regions) {
            const std::uint64_t begin = region.address;
            const std::uint64_t end = std::min(begin + region.length, kAddressLimit);
            if (region.type == kProgramMemory && end > begin) {
                spans_.push_back({begin, end});
            }
        }
    }

    // Calls piece(address, bytes) for the parts of the chunk at `begin` that
    // lie in program memory. A chunk that one region holds whole goes to that
    // region whole. Only a chunk that no region holds whole is split into its
    // runs inside program memory, in address order: every position then
    // belongs to the first region in the list that holds it, so a run ends at
    // the chunk's end or that region's, whichever comes first, and positions
    // outside all regions are skipped. Returns whether any piece was found.
    template <class Piece>
    bool for_each_piece(std::uint64_t begin, Bytes chunk, Piece&& piece) const
    {
        const std::uint64_t end = begin + chunk.size();
        for (const Span& span : spans_) {
            if (span.begin <= begin && end <= span.end) {
                piece(static_cast<std::uint32_t>(begin), chunk);
                return true;
            }
        }
        bool found = false;
        std::uint64_t pos = begin;
        while (pos < end) {
            const Span* home = nullptr;
            std::uint64_t next = end;
            for (const Span& span : spans_) {
                if (span.begin <= pos && pos < span.end) {
                    home = &span;
                    break;
                }
                if (span.begin > pos && span.begin < next) {
                    next = span.begin;
                }
            }
            if (home == nullptr) {
                pos = next;
                continue;
            }
            const std::uint64_t stop = std::min(end, home->end);
            piece(static_cast<std::uint32_t>(pos),
                  chunk.subspan(static_cast<std::size_t>(pos - begin), static_cast<std::size_t>(stop - pos)));
            found = true;
            pos = stop;
        }
        return found;
    }

private:
    struct Span {
        std::uint64_t begin;
        std::uint64_t end;
    };
    std::vector<Span> spans_;
};

// The byte that pads an odd-length segment to an even length. Where the next
// segment starts right at the pad's address (an address record split the data
// there), the pad takes that segment's first byte: it is programmed over the
// pad and flash keeps their AND, so a 0xFF pad reads back as that byte.
std::uint8_t fill_byte_of(const FirmwareImage& image, std::size_t index)
{
    const FirmwareSegment& segment = image.segments[index];
    if (index + 1 < image.segments.size()) {
        const FirmwareSegment& next = image.segments[index + 1];
        if (!next.data.empty()
            && std::uint64_t{next.address} == std::uint64_t{segment.address} + segment.data.size()) {
            return next.data.front();
        }
    }
    return kFillByte;
}

// Cuts the segment, padded to an even length with `fill`, into chunks of up to
// kMaxPacketData bytes from its start and calls chunk(address, bytes). Only the
// last chunk of an odd-length segment holds the fill byte, so only that one is
// copied.
template <class Chunk>
void for_each_chunk(const FirmwareSegment& segment, std::uint8_t fill, Chunk&& chunk)
{
    const std::vector<std::uint8_t>& data = segment.data;
    const std::size_t even_length = data.size() + (data.size() & 1U);
    std::array<std::uint8_t, kMaxPacketData> padded{};
    for (std::size_t offset = 0; offset < even_length; offset += kMaxPacketData) {
        const std::size_t length = std::min(kMaxPacketData, even_length - offset);
        Bytes bytes;
        if (offset + length > data.size()) {
            const auto first = data.begin() + static_cast<std::ptrdiff_t>(offset);
            std::copy(first, data.end(), padded.begin());
            padded[length - 1] = fill;
            bytes = Bytes(padded.data(), length);
        } else {
            bytes = Bytes(data.data() + offset, length);
        }
        chunk(std::uint64_t{segment.address} + offset, bytes);
    }
}

void program_piece(HidTransport& transport, std::uint32_t address, Bytes data)
{
    if (!transport.write_report(make_program_packet(address, data))) {
        throw BootloaderError(BootloaderStage::Program, address, "program send failed");
    }
    if (data.size() < kMaxPacketData
        && !transport.write_report(make_command_packet(BootloaderCommand::ProgramComplete))) {
        throw BootloaderError(BootloaderStage::Program, address, "program-complete send failed");
    }
}

// `exact`: the error names the first differing address rather than the chunk's.
void read_back_piece(HidTransport& transport, std::uint32_t address, Bytes expected, bool exact = false)
{
    const auto size = static_cast<std::uint8_t>(expected.size());
    if (!transport.write_report(make_get_data_packet(address, size))) {
        throw BootloaderError(BootloaderStage::GetData, address, "get-data send failed");
    }
    const std::optional<HidReport> answer = transport.read_report(kBootloaderReadTimeoutMs);
    if (!answer) {
        throw BootloaderError(BootloaderStage::GetData, address, "no get-data response");
    }
    // The data sit right-aligned at the end of the answer; what precedes them is not defined.
    const auto [differs, unused] = std::mismatch(expected.begin(), expected.end(), answer->end() - size);
    if (differs != expected.end()) {
        const auto offset = static_cast<std::uint32_t>(differs - expected.begin());
        throw BootloaderError(BootloaderStage::Verify, exact ? address + offset : address, "verify mismatch");
    }
}

void tell(const StageFn& stage, Stage which, std::uint64_t done = 0, std::uint64_t total = 0)
{
    if (stage) stage(StageReport{which, std::min(done, total), total});
}

// The sum of the segments' lengths, at least 1: what the progress is a share of.
std::uint64_t total_bytes_of(const FirmwareImage& image)
{
    std::uint64_t total = 0;
    for (const FirmwareSegment& segment : image.segments) {
        total += segment.data.size();
    }
    return std::max<std::uint64_t>(total, 1);
}

// The image's bytes that lie in program memory: what a data pass moves, and
// what its stage reports count (bytes outside it are left out, and an odd
// segment's fill byte is no image byte).
std::uint64_t bytes_in_memory(const FirmwareImage& image, const ProgramMemory& memory)
{
    std::uint64_t total = 0;
    for (const FirmwareSegment& segment : image.segments) {
        memory.for_each_piece(segment.address, Bytes(segment.data),
                              [&total](std::uint32_t, Bytes bytes) { total += bytes.size(); });
    }
    return total;
}

// One pass over the image in chunks: piece(address, bytes) for each part of a
// chunk in program memory, then report(chunk bytes so far, image bytes moved
// so far) after each chunk that had any. Skipped chunks count towards the
// first figure too (the progress's share), but are not reported; the second
// counts only image bytes in program memory, so it ends at bytes_in_memory.
template <class Piece, class Report>
void image_pass(const FirmwareImage& image, const ProgramMemory& memory, Piece&& piece, Report&& report)
{
    std::uint64_t done = 0;
    std::uint64_t moved = 0;
    for (std::size_t index = 0; index < image.segments.size(); ++index) {
        const FirmwareSegment& segment = image.segments[index];
        const std::uint64_t data_end = std::uint64_t{segment.address} + segment.data.size();
        for_each_chunk(segment, fill_byte_of(image, index), [&](std::uint64_t address, Bytes chunk) {
            const bool touched = memory.for_each_piece(address, chunk, [&](std::uint32_t at, Bytes bytes) {
                piece(at, bytes);
                const std::uint64_t end = std::uint64_t{at} + bytes.size();
                moved += std::min(end, data_end) - std::min<std::uint64_t>(at, data_end);
            });
            done += chunk.size();
            if (touched) {
                report(done, moved);
            }
        });
    }
}

}  // namespace

std::vector<MemoryRegion> query_memory_map(HidTransport& transport)
{
    if (!transport.write_report(make_command_packet(BootloaderCommand::Query))) {
        throw BootloaderError(BootloaderStage::Query, 0, "query send failed");
    }
    const std::optional<HidReport> identity = transport.read_report(kBootloaderReadTimeoutMs);
    if (!identity) {
        throw BootloaderError(BootloaderStage::Query, 0, "no query response");
    }
    return parse_query_response(*identity);
}

void verify_image(const FirmwareImage& image, HidTransport& transport, const ProgressCallback& progress,
                  const StageFn& stage)
{
    tell(stage, Stage::Querying);
    progress(0.0f, "Querying device...");
    const ProgramMemory memory(query_memory_map(transport));
    progress(0.05f, "Device identified");

    const std::uint64_t total_bytes = total_bytes_of(image);
    const std::uint64_t image_bytes = bytes_in_memory(image, memory);
    const std::string comparing = "Comparing...";
    const auto compare = [&transport](std::uint32_t address, Bytes data) {
        read_back_piece(transport, address, data, /*exact=*/true);
    };
    tell(stage, Stage::Verifying, 0, image_bytes);
    try {
        image_pass(image, memory, compare, [&](std::uint64_t compared_bytes, std::uint64_t moved) {
            tell(stage, Stage::Verifying, moved, image_bytes);
            // A fill byte is compared but is no image byte: never past the total.
            progress(fraction(std::min(compared_bytes, total_bytes), 0.9f, total_bytes, 0.05f), comparing);
        });
    } catch (const BootloaderError& error) {
        // A difference is an answer, not a fault: the board goes back to its
        // application either way. After a failed transfer nothing more is sent.
        if (error.stage == BootloaderStage::Verify) {
            (void)transport.write_report(make_command_packet(BootloaderCommand::Reset));
        }
        throw;
    }
    progress(0.95f, "Comparison complete");
    tell(stage, Stage::Resetting);
    progress(0.95f, "Resetting device...");
    (void)transport.write_report(make_command_packet(BootloaderCommand::Reset));
    progress(1.0f, "Reset sent");
}

void flash_image(const FirmwareImage& image, HidTransport& transport, const ProgressCallback& progress)
{
    flash_image(image, transport, progress, MemoryCheck{});
}

void flash_image(const FirmwareImage& image, HidTransport& transport, const ProgressCallback& progress,
                 const MemoryCheck& check)
{
    flash_image(image, transport, progress, check, StageFn{});
}

void flash_image(const FirmwareImage& image, HidTransport& transport, const ProgressCallback& progress,
                 const MemoryCheck& check, const StageFn& stage)
{
    tell(stage, Stage::Querying);
    progress(0.0f, "Querying device...");
    const std::vector<MemoryRegion> regions = query_memory_map(transport);
    const ProgramMemory memory(regions);
    progress(0.05f, "Device identified");
    if (check) {
        try {
            check(regions);
        } catch (const FlashRefused&) {
            // Nothing is erased yet: the board can go back to its application.
            (void)transport.write_report(make_command_packet(BootloaderCommand::Reset));
            throw;
        }
    }

    tell(stage, Stage::Erasing);
    progress(0.05f, "Erasing flash...");
    if (!transport.write_report(make_command_packet(BootloaderCommand::Erase))) {
        throw BootloaderError(BootloaderStage::Erase, 0, "erase send failed");
    }
    // The board answers the next query only once the erase has finished.
    if (!transport.write_report(make_command_packet(BootloaderCommand::Query))
        || !transport.read_report(kBootloaderReadTimeoutMs)) {
        throw BootloaderError(BootloaderStage::Erase, 0, "erase-wait query failed");
    }
    progress(0.15f, "Erase complete");

    const std::uint64_t total_bytes = total_bytes_of(image);

    // Built once per call instead of once per reported chunk.
    const std::string writing = "Writing firmware...";
    const std::string verifying = "Verifying...";
    const auto program = [&transport](std::uint32_t address, Bytes data) {
        program_piece(transport, address, data);
    };
    const auto read_back = [&transport](std::uint32_t address, Bytes data) {
        read_back_piece(transport, address, data);
    };

    const std::uint64_t image_bytes = bytes_in_memory(image, memory);
    tell(stage, Stage::Writing, 0, image_bytes);
    image_pass(image, memory, program, [&](std::uint64_t programmed_bytes, std::uint64_t moved) {
        tell(stage, Stage::Writing, moved, image_bytes);
        progress(fraction(programmed_bytes, 0.45f, total_bytes, 0.15f), writing);
    });
    progress(0.6f, "Write complete");

    tell(stage, Stage::Verifying, 0, image_bytes);
    image_pass(image, memory, read_back, [&](std::uint64_t read_back_bytes, std::uint64_t moved) {
        tell(stage, Stage::Verifying, moved, image_bytes);
        progress(fraction(read_back_bytes, 0.35f, total_bytes, 0.6f), verifying);
    });
    progress(0.95f, "Verify complete");

    tell(stage, Stage::Resetting);
    progress(0.95f, "Resetting device...");
    // The board may restart before the write is confirmed, so a failed write
    // here says nothing about the update.
    (void)transport.write_report(make_command_packet(BootloaderCommand::Reset));
    progress(1.0f, "Reset sent");
}

}  // namespace orv
