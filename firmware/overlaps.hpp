// Data records that give one address different bytes: DataRecords, Conflict,
// first_conflict.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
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
// Records that overlap with the same bytes are no conflict. Sorts the records
// (move them in), then sweeps them once, so the time is that of the sort
// plus the number of bytes, however deeply the records overlap.
std::optional<Conflict> first_conflict(DataRecords records);

// The data records of a HEX text as the parser tells them, their bytes in one
// block: a few bytes of bookkeeping per record, not an allocation each.
class DataRecords {
public:
    // Records without bytes are not kept: they give no address anything.
    // Throws std::length_error past 4 GiB of bytes in all.
    void add(std::int32_t line, std::uint32_t address, std::span<const std::uint8_t> bytes);

    std::size_t size() const { return records_.size(); }

private:
    friend std::optional<Conflict> first_conflict(DataRecords records);

    struct Record {
        std::uint32_t address;
        std::uint32_t offset;  // of its first byte in bytes_
        std::uint32_t length;
        std::int32_t line;
    };

    std::vector<Record> records_;
    std::vector<std::uint8_t> bytes_;
};

}  // namespace orv
