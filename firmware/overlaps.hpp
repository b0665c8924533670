// Data records that give one address different bytes: DataRecords, Conflict,
// first_conflict.
#pragma once

#include "firmware/intel_hex.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace orv {

struct Conflict {
    std::uint64_t address = 0;    // past 0xFFFFFFFF when a record near the top runs over it
    std::int32_t first_line = 0;  // the earlier of the two
    std::int32_t second_line = 0;

    friend bool operator==(const Conflict&, const Conflict&) = default;
};

class DataRecords;

// The lowest address that two records give different bytes, and their lines.
// Records that overlap with the same bytes are no conflict. `image` is what
// the parser made of the text the records come from: their bytes are read
// there. Sorts the records (move them in), then sweeps them once, so the
// time is that of the sort plus the number of bytes, however deeply the
// records overlap.
std::optional<Conflict> first_conflict(DataRecords records, const FirmwareImage& image);

// The data records of a HEX text as the parser tells them, in its order: a
// few bytes of bookkeeping per record. Their bytes stay in the parser's image,
// which holds them in the same order.
class DataRecords {
public:
    // Records without bytes are not kept: they give no address anything.
    // Throws std::length_error past 4 GiB of bytes in all.
    void add(std::int32_t line, std::uint32_t address, std::size_t length);

    std::size_t size() const { return records_.size(); }

private:
    friend std::optional<Conflict> first_conflict(DataRecords records, const FirmwareImage& image);

    struct Record {
        std::uint32_t address;
        std::uint32_t offset;  // of its first byte in all the records' bytes in order
        std::uint32_t length;
        std::int32_t line;
    };

    std::vector<Record> records_;
    std::uint64_t bytes_ = 0;
};

}  // namespace orv
