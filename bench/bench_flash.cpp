// Host cost of flash_image against a board that answers at once, so the time
// is the procedure's own: packet building, region lookup, comparison, progress.
#include "bootloader/flash.hpp"
#include "bootloader/protocol.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Serves flash_image from memory, so a timed run includes no device I/O. A write decodes its
// command and may leave one answer in pending_, which the next read hands out; bytes stored by
// Program come back through GetData. The function run drives the timing loop on a single board,
// whose memory and report count carry over from one iteration to the next. After the loop that
// count and the image size become the per-report and per-KB figures. The benchmarks at the end
// differ only in the region table and the image they pass to run.
class InstantBoard final : public orv::HidTransport {
public:
    explicit InstantBoard(std::vector<orv::MemoryRegion> regions)
        : regions_(std::move(regions)), memory_(kMemorySize, 0xFF)
    {
    }

    bool write_report(const orv::HidReport& packet) override
    {
        ++reports;
        // The address is little-endian in bytes 1 to 4: 00 10 00 00 gives 0x1000. Each byte is
        // widened to unsigned before its shift, since a promoted int would have its sign bit
        // reached by a top byte of 0x80 or more.
        const std::uint32_t address =
            static_cast<std::uint32_t>(packet[1]) | static_cast<std::uint32_t>(packet[2]) << 8
            | static_cast<std::uint32_t>(packet[3]) << 16 | static_cast<std::uint32_t>(packet[4]) << 24;
        const std::size_t size = packet[5];
        switch (static_cast<orv::BootloaderCommand>(packet[0])) {
        case orv::BootloaderCommand::Query: pending_ = query_answer(); break;
        case orv::BootloaderCommand::Program:
            // The payload sits against the end of the report, so a short one starts size bytes
            // before end(). The modulus 0xFFFC0 leaves room for a 64-byte copy even at the highest
            // start.
            std::copy(packet.end() - static_cast<std::ptrdiff_t>(size), packet.end(),
                      memory_.begin() + (address % (kMemorySize - 64)));
            break;
        case orv::BootloaderCommand::GetData: {
            orv::HidReport answer{};
            const auto first = memory_.begin() + (address % (kMemorySize - 64));
            std::copy(first, first + static_cast<std::ptrdiff_t>(size),
                      answer.end() - static_cast<std::ptrdiff_t>(size));
            pending_ = answer;
            break;
        }
        // Other commands succeed with no effect beyond the count, so memory keeps the bytes of
        // earlier iterations.
        default: break;
        }
        return true;
    }

    std::optional<orv::HidReport> read_report(std::uint32_t) override
    {
        ++reports;
        // The timeout is ignored: with nothing pending, the caller gets an empty optional at once.
        // Clearing the slot makes an answer readable only once.
        std::optional<orv::HidReport> answer = pending_;
        pending_.reset();
        return answer;
    }

    // Counts both directions, including reads that found no answer.
    std::int64_t reports = 0;

private:
    static constexpr std::size_t kMemorySize = 1 << 20;

    orv::HidReport query_answer() const
    {
        orv::HidReport answer{};
        for (std::size_t k = 0; k < regions_.size() && k < orv::kMaxRegions; ++k) {
            // A record holds the type, then address and length in 4 bytes each, low byte first: a
            // length of 0x2400 becomes 00 24 00 00. Records after the last region stay zero, and
            // regions beyond kMaxRegions are left out.
            const std::size_t at = orv::kQueryRegionOffset + orv::kRegionRecordSize * k;
            answer[at] = regions_[k].type;
            for (std::size_t i = 0; i < 4; ++i) {
                answer[at + 1 + i] = static_cast<std::uint8_t>(regions_[k].address >> (8 * i));
                answer[at + 5 + i] = static_cast<std::uint8_t>(regions_[k].length >> (8 * i));
            }
        }
        return answer;
    }

    std::vector<orv::MemoryRegion> regions_;
    std::vector<std::uint8_t> memory_;
    std::optional<orv::HidReport> pending_;
};

orv::FirmwareImage image_of(std::uint32_t address, std::size_t size)
{
    orv::FirmwareSegment segment;
    segment.address = address;
    segment.data.resize(size);
    for (std::size_t i = 0; i < size; ++i) {
        // The factor 7 is odd, so 256 successive bytes take every value once (3, 10, 17 and so
        // on), with 0xFF at index 36.
        segment.data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return orv::FirmwareImage{{segment}};
}

void run(benchmark::State& state, const std::vector<orv::MemoryRegion>& regions,
         const orv::FirmwareImage& image)
{
    std::int64_t calls = 0;
    const orv::ProgressCallback progress = [&calls](float fraction, const std::string& text) {
        benchmark::DoNotOptimize(fraction);
        benchmark::DoNotOptimize(text.data());
        ++calls;
    };
    InstantBoard board(regions);  // its 1 MB memory is set up once, outside the timing
    for (auto _ : state) {
        orv::flash_image(image, board, progress);
    }
    // This total spans all iterations, as the board outlives the loop. The byte count below is for
    // one image and has to be multiplied by the iterations.
    const std::int64_t reports = board.reports;
    std::int64_t bytes = 0;
    for (const orv::FirmwareSegment& s : image.segments) {
        bytes += static_cast<std::int64_t>(s.data.size());
    }
    state.SetBytesProcessed(bytes * state.iterations());
    state.counters["reports"] =
        benchmark::Counter(static_cast<double>(reports) / static_cast<double>(state.iterations()));
    // Seconds per report, to set against the 1 ms USB frame each report takes.
    state.counters["per_report"] = benchmark::Counter(
        static_cast<double>(reports), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["per_KB"] =
        benchmark::Counter(static_cast<double>(bytes) / 1024.0 * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One program-memory region holding the whole image, `range(0)` KB.
void BM_FlashOneRegion(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0)) * 1024;
    // Even the 256 KB image ends at 0x41000, inside the region's end at 0x81000.
    run(state, {{1, 0x1000, 0x80000}}, image_of(0x1000, size));
}
BENCHMARK(BM_FlashOneRegion)->Arg(1)->Arg(35)->Arg(256);

// The same 35 KB, odd-sized and starting 4 bytes before program memory, over
// six regions (four of them program memory, 9 KB each): clipped first chunk,
// region lookups across the list, pieces at every region boundary, fill byte.
void BM_FlashSixRegionsStraddling(benchmark::State& state)
{
    // The image runs from 0x0FFC up to 0x9BFD. The type 1 regions join without gaps from 0x1000 to
    // 0xA000, so all but its first 4 bytes fall inside them.
    run(state,
        {{2, 0x00300000, 0x100},
         {3, 0x00F00000, 0x100},
         {1, 0x1000, 0x2400},
         {1, 0x3400, 0x2400},
         {1, 0x5800, 0x2400},
         {1, 0x7C00, 0x2400}},
        image_of(0x0FFC, 35 * 1024 + 1));
}
BENCHMARK(BM_FlashSixRegionsStraddling);

}  // namespace
