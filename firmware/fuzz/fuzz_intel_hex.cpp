// Fuzz target for parse_intel_hex. Every input must end in an image or a
// HexParseError, and both must agree with a slow, literal model of the record
// rules below; any other exception escapes and counts as a crash.
#include "firmware/intel_hex.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The refusal the parser is expected to throw, field by field; record_type stays 0 unless the kind
// is UnsupportedRecord.
struct ModelError {
    orv::HexErrorKind kind;
    std::int32_t line;
    std::uint8_t record_type;
    std::string message;
};

// When error is set the image is empty, just as a parser that throws returns none.
struct ModelResult {
    orv::FirmwareImage image;
    std::optional<ModelError> error;
};

int digit_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Deliberately naive: one string per line, one vector per record.
ModelResult model_parse(std::string_view text)
{
    ModelResult result;
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) lf = text.size();
        if (lf > start) lines.emplace_back(text.substr(start, lf - start));
        start = lf + 1;
    }

    std::uint32_t base = 0;
    // An optional, because an open segment may hold no data and must still differ from having
    // none.
    std::optional<orv::FirmwareSegment> open;
    const auto close = [&] {
        if (open) result.image.segments.push_back(*open);
        open.reset();
    };
    const auto fail = [&](std::size_t index, orv::HexErrorKind kind, const char* message,
                          std::uint8_t type = 0) {
        // Segments closed before the bad record are thrown away too.
        result.image = {};
        result.error = ModelError{kind, static_cast<std::int32_t>(index + 1), type, message};
        return result;
    };

    for (std::size_t index = 0; index < lines.size(); ++index) {
        std::string line = lines[index];
        const char* blanks = " \t\r";
        const std::size_t first = line.find_first_not_of(blanks);
        // A line of blanks is skipped but has already used up an index, so it counts in later line
        // numbers.
        if (first == std::string::npos) continue;
        line = line.substr(first, line.find_last_not_of(blanks) - first + 1);

        // Eleven characters are the colon and five bytes: count, two for the offset, type and
        // checksum. The order of this and the following checks decides which error a doubly bad
        // line gets, so it must match the parser's.
        if (line[0] != ':' || line.size() < 11)
            return fail(index, orv::HexErrorKind::Syntax, "bad record prefix or length");
        if ((line.size() - 1) % 2 != 0) return fail(index, orv::HexErrorKind::Syntax, "odd hex digit count");
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 1; i < line.size(); i += 2) {
            const int hi = digit_value(line[i]);
            const int lo = digit_value(line[i + 1]);
            if (hi < 0 || lo < 0) return fail(index, orv::HexErrorKind::Syntax, "non-hex digit");
            bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        }
        unsigned sum = 0;
        for (const std::uint8_t b : bytes)
            sum += b;
        // The checksum byte brings the total to a multiple of 256: in ":0100000041BE" the bytes
        // add up to 0x100. Bytes beyond the stated count are summed as well.
        if (sum % 256 != 0) return fail(index, orv::HexErrorKind::Checksum, "checksum mismatch");
        const std::size_t count = bytes[0];
        // A record longer than its count is accepted and the surplus ignored; this check also
        // keeps the data copy below within bytes.
        if (bytes.size() < count + 5)
            return fail(index, orv::HexErrorKind::Syntax, "record shorter than byte count");
        const std::uint32_t offset = bytes[1] * 256u + bytes[2];
        const std::uint8_t type = bytes[3];
        const std::vector<std::uint8_t> data(bytes.begin() + 4,
                                             bytes.begin() + 4 + static_cast<std::ptrdiff_t>(count));

        if (type == 0x00) {
            const std::uint32_t address = base + offset;
            // Sixteen bytes at 0x0100 are continued by a record at 0x0110. Any gap, overlap or
            // step back starts a new segment, even for an empty record.
            if (open && static_cast<std::uint32_t>(open->address + open->data.size()) == address) {
                open->data.insert(open->data.end(), data.begin(), data.end());
            } else {
                close();
                open = orv::FirmwareSegment{address, data};
            }
        } else if (type == 0x01) {
            // Whatever follows the end-of-file record is left unchecked, and so is that record's
            // own count.
            close();
            return result;
        } else if (type == 0x02 || type == 0x04) {
            // Closes even if the base turns out unchanged, so data on either side of an address
            // record never shares a segment.
            close();
            if (count != 2)
                return fail(index, orv::HexErrorKind::Syntax,
                            type == 0x02 ? "bad segment record" : "bad linear record");
            // Data bytes 12 00 give base 0x12000 for type 02 and 0x12000000 for type 04; the
            // largest base still fits in 32 bits.
            base = (data[0] * 256u + data[1]) * (type == 0x02 ? 16u : 65536u);
        } else if (type != 0x05) {
            return fail(index, orv::HexErrorKind::UnsupportedRecord, "unsupported record type", type);
        }
    }
    // A text without an end-of-file record is valid and keeps its last segment.
    close();
    return result;
}

// Aborts instead of throwing, so the handler in the fuzz target cannot swallow a finding.
[[noreturn]] void crash(const char* what)
{
    std::fprintf(stderr, "fuzz_intel_hex: %s\n", what);
    std::abort();
}

// Segments are compared in order, so the same data split or ordered differently counts as a
// difference.
bool same_image(const orv::FirmwareImage& a, const orv::FirmwareImage& b)
{
    if (a.segments.size() != b.segments.size()) return false;
    for (std::size_t i = 0; i < a.segments.size(); ++i) {
        if (a.segments[i].address != b.segments[i].address) return false;
        if (a.segments[i].data != b.segments[i].data) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const ModelResult expected = model_parse(std::string_view(text, size));
    try {
        const orv::FirmwareImage image = orv::parse_intel_hex(text, size);
        if (expected.error) crash("parser accepted what the model rejects");
        // Every data byte costs two hex digits.
        std::size_t total = 0;
        for (const auto& segment : image.segments)
            total += segment.data.size();
        if (total > size / 2) crash("more data bytes than the text can hold");
        if (!same_image(image, expected.image)) crash("image differs from the model");
    } catch (const orv::HexParseError& error) {
        // Has to come first, since the checks below dereference expected.error.
        if (!expected.error) crash("parser rejected what the model accepts");
        if (error.kind != expected.error->kind) crash("error kind differs from the model");
        if (error.line != expected.error->line) crash("error line differs from the model");
        if (error.record_type != expected.error->record_type) crash("record type differs from the model");
        // The left side is a std::string, so this compares the text and not the pointers.
        if (expected.error->message != error.what()) crash("error message differs from the model");
    }
    return 0;
}
