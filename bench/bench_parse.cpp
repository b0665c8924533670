// Throughput of parse_intel_hex on generated multi-megabyte HEX texts, and of
// the overlap check that orv-update adds to it.
#include "firmware/intel_hex.hpp"
#include "firmware/overlaps.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

void append_record(std::string& out, unsigned type, unsigned offset, const std::uint8_t* data, unsigned count,
                   const char* eol)
{
    static const char digits[] = "0123456789ABCDEF";
    const auto put = [&out](unsigned byte) {
        out += digits[(byte >> 4) & 0xF];
        out += digits[byte & 0xF];
    };
    unsigned sum = count + (offset >> 8) + (offset & 0xFF) + type;
    out += ':';
    put(count);
    put(offset >> 8);
    put(offset & 0xFF);
    put(type);
    for (unsigned i = 0; i < count; ++i) {
        put(data[i]);
        sum += data[i];
    }
    put((0x100 - (sum & 0xFF)) & 0xFF);
    out += eol;
}

struct Layout {
    unsigned record_bytes;  // data bytes per record
    unsigned gap;           // bytes skipped after each record; 0 keeps pages contiguous
    const char* eol;
};

// `total` data bytes from address 0, an extended linear address record at every
// 64 KiB page, end-of-file record last.
std::string make_text(std::size_t total, const Layout& layout)
{
    std::string text;
    text.reserve(total * 3);
    std::uint8_t data[255];
    std::uint32_t address = 0;
    std::uint32_t page = 0xFFFFFFFF;
    for (std::size_t written = 0; written < total; written += layout.record_bytes) {
        if (address >> 16 != page) {
            page = address >> 16;
            const std::uint8_t base[2] = {static_cast<std::uint8_t>(page >> 8),
                                          static_cast<std::uint8_t>(page)};
            append_record(text, 0x04, 0, base, 2, layout.eol);
        }
        for (unsigned i = 0; i < layout.record_bytes; ++i)
            data[i] = static_cast<std::uint8_t>((written + i) * 131u);
        append_record(text, 0x00, address & 0xFFFF, data, layout.record_bytes, layout.eol);
        address += layout.record_bytes + layout.gap;
    }
    text += ":00000001FF";
    text += layout.eol;
    return text;
}

void run(benchmark::State& state, const Layout& layout)
{
    const std::string text = make_text(std::size_t{4} << 20, layout);
    std::size_t segments = 0;
    for (auto _ : state) {
        const orv::FirmwareImage image = orv::parse_intel_hex(text.data(), text.size());
        segments = image.segments.size();
        benchmark::DoNotOptimize(image.segments.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["text_MiB"] = static_cast<double>(text.size()) / (1 << 20);
    state.counters["segments"] = static_cast<double>(segments);
}

// The parse with its records collected, then the search for a conflict.
void run_checked(benchmark::State& state, const Layout& layout)
{
    const std::string text = make_text(std::size_t{4} << 20, layout);
    for (auto _ : state) {
        orv::DataRecords records;
        const orv::FirmwareImage image = orv::parse_intel_hex(
            text.data(), text.size(),
            [&records](std::int32_t line, std::uint32_t address, std::span<const std::uint8_t> bytes) {
                records.add(line, address, bytes.size());
            });
        benchmark::DoNotOptimize(image.segments.data());
        benchmark::DoNotOptimize(orv::first_conflict(std::move(records), image));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// 4 MiB in 16-byte records, CR LF: 64 segments of 64 KiB.
void BM_Parse16ByteRecordsCrLf(benchmark::State& state) { run(state, {16, 0, "\r\n"}); }
// Same data in the longest records: fewer, longer lines.
void BM_Parse255ByteRecordsLf(benchmark::State& state) { run(state, {255, 0, "\n"}); }
// A gap after every record: each 16-byte record is a segment of its own.
void BM_ParseSegmentPerRecord(benchmark::State& state) { run(state, {16, 16, "\r\n"}); }

// The first layout, checked for records that conflict.
void BM_ParseAndCheck16ByteRecordsCrLf(benchmark::State& state) { run_checked(state, {16, 0, "\r\n"}); }

BENCHMARK(BM_Parse16ByteRecordsCrLf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndCheck16ByteRecordsCrLf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse255ByteRecordsLf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseSegmentPerRecord)->Unit(benchmark::kMillisecond);

}  // namespace
