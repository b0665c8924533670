#include "firmware/overlaps.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <stdexcept>

namespace orv {

void DataRecords::add(std::int32_t line, std::uint32_t address, std::span<const std::uint8_t> bytes)
{
    if (bytes.empty()) return;
    constexpr std::size_t kMaxBytes = std::numeric_limits<std::uint32_t>::max();
    if (bytes.size() > kMaxBytes - bytes_.size()) throw std::length_error("data records past 4 GiB");
    records_.push_back(
        {address, static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(bytes.size()), line});
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

// In address order, a window holds, for each address from the current
// record's start up to the furthest end so far, the byte of the first record
// that gave it. Every later record covering an address meets that byte, so a
// difference at an address is found, and only the overlapping parts are
// compared. A record from a HEX text has at most 255 bytes, which bounds the
// window.
std::optional<Conflict> first_conflict(DataRecords records)
{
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

        const std::uint8_t* bytes = records.bytes_.data() + record.offset;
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
