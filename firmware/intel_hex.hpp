// Intel HEX text to firmware image: FirmwareImage, parse_intel_hex, HexParseError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <vector>

namespace orv {

struct FirmwareSegment {
    std::uint32_t address = 0;       // device address of data[0]
    std::vector<std::uint8_t> data;  // may be empty
};

// Segments in the order the parser closed them: neither sorted nor merged, and
// they may overlap.
struct FirmwareImage {
    std::vector<FirmwareSegment> segments;
};

enum class HexErrorKind : std::int32_t {
    Syntax = 0,
    Checksum = 1,
    UnsupportedRecord = 2,
};

class HexParseError : public std::runtime_error {
public:
    HexParseError(HexErrorKind kind, std::int32_t line, const char* message, std::uint8_t record_type = 0)
        : std::runtime_error(message), kind(kind), line(line), record_type(record_type)
    {
    }

    HexErrorKind kind;
    std::int32_t line;         // 1-based; empty pieces between line feeds are not counted
    std::uint8_t record_type;  // the offending type for UnsupportedRecord, else 0
};

// Parses `length` bytes of Intel HEX text (no NUL terminator needed; a NUL is
// an ordinary character). Reading stops at the end-of-file record, whose
// absence is no error. Only consecutive data records that continue each other
// share a segment; an extended address record (02, 04) always closes it. Throws
// HexParseError on the first bad record, and then returns no image at all;
// nothing past that record is read, nor past the first byte of a line that
// cannot be a record.
FirmwareImage parse_intel_hex(const char* text, std::size_t length);

// The line of the text, counting every line feed, that the parser's `line`
// (which skips empty pieces between line feeds) names: what an editor shows.
// `line` itself when the text has fewer lines. Reads nothing past the line's start.
std::uint64_t physical_line(const char* text, std::size_t length, std::int32_t line);

// Whether the text's lines end with a carriage return alone: it starts (after
// blanks) as a record does, holds no line feed, and a carriage return comes
// before its last non-blank byte. Any other start is answered from that byte.
bool has_cr_only_line_ends(const char* text, std::size_t length);

// One data record as read: its line (numbered as HexParseError::line), its
// device address after the extended address in force, and its bytes, valid for
// the call only.
using DataRecordFn =
    std::function<void(std::int32_t line, std::uint32_t address, std::span<const std::uint8_t> bytes)>;

// As above, and tells `on_record` each data record (empty ones too) in the
// order of the text, up to the end-of-file record or the first bad record.
FirmwareImage parse_intel_hex(const char* text, std::size_t length, const DataRecordFn& on_record);

// How far the parse has read: it reads nothing before `offset` again.
using ReadFn = std::function<void(std::size_t offset)>;

// As above, and tells `on_read` how far it has read at the end of each line
// that completes another MiB or more, so that a caller may let those bytes go.
FirmwareImage parse_intel_hex(const char* text, std::size_t length, const DataRecordFn& on_record,
                              const ReadFn& on_read);

}  // namespace orv
