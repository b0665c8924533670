/*
 * Appends station records to a report file and works out checksums and sizes of firmware images.
 * The constructor settles the operator and host names once, and append() stamps them on the record
 * it is given. The two functions limited to memory ranges share one walk that clips segments to
 * those ranges, while crc32_of() takes whole segments in their stored order.
 */
#include "app/cli/station_report.hpp"

#include "update/crc32.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

namespace orv::cli {
namespace {

// piece(bytes) for each part of the image inside `memory`, in address order.
template <class Piece>
void for_each_in_memory(const FirmwareImage& image, const std::vector<AddressRange>& memory, Piece&& piece)
{
    // Pointers are sorted, so the image keeps its own order and no data is copied.
    std::vector<const FirmwareSegment*> segments;
    for (const FirmwareSegment& segment : image.segments)
        segments.push_back(&segment);
    std::stable_sort(
        segments.begin(), segments.end(),
        [](const FirmwareSegment* a, const FirmwareSegment* b) { return a->address < b->address; });
    for (const FirmwareSegment* segment : segments) {
        const std::uint64_t begin = segment->address;
        const std::uint64_t end = begin + segment->data.size();
        for (const AddressRange& range : memory) {
            // The ends are exclusive: a segment of 50 bytes at 100 and a range from 120 to 200
            // give 120 to 150, which is 30 bytes starting 20 into the data. Ranges must not
            // overlap, or the shared bytes are handed over twice.
            const std::uint64_t from = std::max(begin, range.begin);
            const std::uint64_t to = std::min(end, range.end);
            if (from >= to) continue;
            piece(std::string_view(reinterpret_cast<const char*>(segment->data.data()) + (from - begin),
                                   static_cast<std::size_t>(to - from)));
        }
    }
}

std::vector<AddressRange> sorted(std::vector<AddressRange> ranges)
{
    std::sort(ranges.begin(), ranges.end(),
              [](const AddressRange& a, const AddressRange& b) { return a.begin < b.begin; });
    return ranges;
}

}  // namespace

StationReport::StationReport(StationReportSettings settings) : settings_(std::move(settings))
{
    if (settings_.operator_name.empty()) settings_.operator_name = user_name();
    if (settings_.host.empty()) settings_.host = host_name();
}

std::optional<std::string> StationReport::check() const
{
    // Nothing appended: the file is opened, checked and locked as a record's
    // append would, and left as it was.
    return append_locked(settings_.path, {}, {}, settings_.lock_wait);
}

std::optional<std::string> StationReport::append(StationRecord record)
{
    record.tool_version = settings_.tool_version;
    record.host = settings_.host;
    record.operator_name = settings_.operator_name;
    // The mutex orders the threads that share this object; the lock wait passed below concerns the
    // file.
    const std::lock_guard<std::mutex> lock(mutex_);
    return append_record(settings_.path, record, settings_.format, settings_.lock_wait);
}

std::uint32_t crc32_in_memory(const FirmwareImage& image, const std::vector<AddressRange>& memory)
{
    std::uint32_t crc = 0;
    // A CRC depends on byte order, so the ranges are sorted first. Passing the previous value back
    // in makes the pieces count as one run of bytes.
    for_each_in_memory(image, sorted(memory), [&crc](std::string_view bytes) { crc = crc32(bytes, crc); });
    return crc;
}

std::uint32_t crc32_of(const FirmwareImage& image)
{
    std::uint32_t crc = 0;
    for (const FirmwareSegment& segment : image.segments) {
        crc = crc32(std::string_view(reinterpret_cast<const char*>(segment.data.data()), segment.data.size()),
                    crc);
    }
    return crc;
}

std::uint64_t bytes_in_memory(const FirmwareImage& image, const std::vector<AddressRange>& memory)
{
    std::uint64_t total = 0;
    // A sum is the same in any order, so the ranges need no sorting here.
    for_each_in_memory(image, memory, [&total](std::string_view bytes) { total += bytes.size(); });
    return total;
}

}  // namespace orv::cli
