#include "firmware/overlaps.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <stdexcept>

namespace orv {

void DataRecords::add(std::int32_t line, std::uint32_t address, std::size_t length)
{
    if (length == 0) return;
    constexpr std::uint64_t kMaxBytes = std::numeric_limits<std::uint32_t>::max();
    if (length > kMaxBytes - bytes_) throw std::length_error("data records past 4 GiB");
    records_.push_back(
        {address, static_cast<std::uint32_t>(bytes_), static_cast<std::uint32_t>(length), line});
    bytes_ += length;
}

namespace {

// The records' bytes where the parser put them: its segments, in order, hold
// every record's bytes one after the other.
class ImageBytes {
public:
    explicit ImageBytes(const FirmwareImage& image) : image_(image)
    {
        starts_.reserve(image.segments.size());
        std::uint64_t start = 0;
        for (const FirmwareSegment& segment : image.segments) {
            starts_.push_back(start);
            start += segment.data.size();
        }
        total_ = start;
    }

    // The `length` bytes at `offset`, which lie within one segment.
    const std::uint8_t* at(std::uint64_t offset, std::uint32_t length)
    {
        if (offset + length > total_) throw std::logic_error("data records past the image's bytes");
        // Sorted records mostly come from one segment after another.
        if (!(current_ < starts_.size() && starts_[current_] <= offset && offset < end_of(current_))) {
            current_ = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset)
                                                - starts_.begin() - 1);
        }
        const std::uint64_t local = offset - starts_[current_];
        if (local + length > image_.segments[current_].data.size())
            throw std::logic_error("a data record across two segments");
        return image_.segments[current_].data.data() + local;
    }

private:
    std::uint64_t end_of(std::size_t index) const
    {
        return starts_[index] + image_.segments[index].data.size();
    }

    const FirmwareImage& image_;
    std::vector<std::uint64_t> starts_;
    std::uint64_t total_ = 0;
    std::size_t current_ = 0;
};

}  // namespace

// In address order, a window holds, for each address from the current
// record's start up to the furthest end so far, the byte of the first record
// that gave it. Every later record covering an address meets that byte, so a
// difference at an address is found, and only the overlapping parts are
// compared. A record from a HEX text has at most 255 bytes, which bounds the
// window.
std::optional<Conflict> first_conflict(DataRecords records, const FirmwareImage& image)
{
    ImageBytes image_bytes(image);
    struct Known {
        std::uint8_t value;
        std::int32_t line;
    };
    auto& list = records.records_;
    const auto by_address = [](const DataRecords::Record& a, const DataRecords::Record& b) {
        return a.address != b.address ? a.address < b.address : a.line < b.line;
    };
    // Most images come in address order already.
    if (!std::is_sorted(list.begin(), list.end(), by_address)) {
        std::sort(list.begin(), list.end(), by_address);
    }

    std::optional<Conflict> found;
    std::deque<Known> window;
    std::uint64_t window_begin = 0;
    for (const DataRecords::Record& record : list) {
        const std::uint64_t begin = record.address;
        // A later record starts no lower, so it cannot beat what was found.
        if (found && begin >= found->address) break;
        const std::uint64_t window_end = window_begin + window.size();
        if (begin >= window_end) {
            window.clear();
        } else {
            window.erase(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(begin - window_begin));
        }
        window_begin = begin;

        const std::uint8_t* bytes = image_bytes.at(record.offset, record.length);
        const std::size_t shared = std::min<std::size_t>(record.length, window.size());
        for (std::size_t i = 0; i < shared; ++i) {
            const Known& known = window[i];
            if (known.value == bytes[i]) continue;
            const Conflict conflict{begin + i, std::min(known.line, record.line),
                                    std::max(known.line, record.line)};
            if (!found || conflict.address < found->address) found = conflict;
            break;
        }
        for (std::size_t i = shared; i < record.length; ++i)
            window.push_back({bytes[i], record.line});
    }
    return found;
}

}  // namespace orv
