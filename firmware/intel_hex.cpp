#include "firmware/intel_hex.hpp"

#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace orv {
namespace {

constexpr std::uint8_t kNotHex = 0xFF;

constexpr std::array<std::uint8_t, 256> make_hex_table()
{
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table)
        entry = kNotHex;
    for (int c = 0; c < 10; ++c)
        table['0' + c] = static_cast<std::uint8_t>(c);
    for (int c = 0; c < 6; ++c) {
        table['a' + c] = static_cast<std::uint8_t>(10 + c);
        table['A' + c] = static_cast<std::uint8_t>(10 + c);
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> kHexValue = make_hex_table();

constexpr std::uint8_t hex_value(char c) { return kHexValue[static_cast<unsigned char>(c)]; }

constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Count, two offset bytes, type, up to 255 data bytes and the checksum. Bytes
// past this only take part in the checksum, so they are never stored.
constexpr std::size_t kMaxRecordBytes = 4 + 255 + 1;

// How much text passes between two reports of how far the parse has read.
constexpr std::size_t kReadStep = std::size_t{1} << 20;

class Parser {
public:
    explicit Parser(const DataRecordFn* on_record) : on_record_(on_record) {}

    FirmwareImage run(const char* text, std::size_t length, const ReadFn* on_read)
    {
        const char* pos = text;
        const char* const end = text + length;
        std::size_t told = 0;
        while (pos != end) {
            if (*pos == '\n') {
                ++pos;
                continue;
            }
            ++line_;
            // A line that cannot be a record is refused before its end is
            // looked for, which may lie anywhere in a large file.
            const char* first = pos;
            while (first != end && is_blank(*first))
                ++first;
            if (first != end && *first != '\n' && *first != ':')
                fail(HexErrorKind::Syntax, "bad record prefix or length");
            const auto* lf =
                static_cast<const char*>(std::memchr(first, '\n', static_cast<std::size_t>(end - first)));
            if (!parse_line(first, lf != nullptr ? lf : end)) break;
            pos = lf != nullptr ? lf + 1 : end;
            const auto offset = static_cast<std::size_t>(pos - text);
            if (on_read != nullptr && *on_read && offset - told >= kReadStep) {
                told = offset;
                (*on_read)(offset);
            }
        }
        return finish();
    }

private:
    FirmwareImage finish()
    {
        close();
        return std::move(image_);
    }

    void close()
    {
        if (!open_) return;
        image_.segments.push_back(std::move(segment_));
        segment_ = FirmwareSegment{};
        open_ = false;
    }

    std::int32_t line() const
    {
        // A text of more than 2^31 lines only reaches this far on 64-bit hosts; keep
        // the number in range instead of wrapping.
        constexpr auto kMaxLine = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
        return static_cast<std::int32_t>(line_ < kMaxLine ? line_ : kMaxLine);
    }

    [[noreturn]] void fail(HexErrorKind kind, const char* message, std::uint8_t type = 0) const
    {
        throw HexParseError(kind, line(), message, type);
    }

    // Returns false once the end-of-file record has been read.
    bool parse_line(const char* first, const char* last)
    {
        while (first != last && is_blank(*first))
            ++first;
        while (last != first && is_blank(last[-1]))
            --last;
        if (first == last) return true;

        const auto chars = static_cast<std::size_t>(last - first);
        if (*first != ':' || chars < 11) fail(HexErrorKind::Syntax, "bad record prefix or length");
        const std::size_t digits = chars - 1;
        if (digits % 2 != 0) fail(HexErrorKind::Syntax, "odd hex digit count");

        // One sweep decodes, sums and collects a "not hex" flag, so a bad digit is
        // reported ahead of the checksum however late it appears.
        const char* hex = first + 1;
        const std::size_t count = digits / 2;
        const std::size_t stored = count < kMaxRecordBytes ? count : kMaxRecordBytes;
        std::uint8_t bytes[kMaxRecordBytes];
        unsigned sum = 0;
        std::uint8_t bad = 0;
        for (std::size_t i = 0; i < stored; ++i, hex += 2) {
            const std::uint8_t hi = hex_value(hex[0]);
            const std::uint8_t lo = hex_value(hex[1]);
            bad |= static_cast<std::uint8_t>(hi | lo);
            const auto byte = static_cast<std::uint8_t>((hi << 4) | (lo & 0x0F));
            bytes[i] = byte;
            sum += byte;
        }
        // The digits past a bad one cannot change the outcome.
        for (std::size_t i = stored; i < count && (bad & 0xF0) == 0; ++i, hex += 2) {
            const std::uint8_t hi = hex_value(hex[0]);
            const std::uint8_t lo = hex_value(hex[1]);
            bad |= static_cast<std::uint8_t>(hi | lo);
            sum += static_cast<std::uint8_t>((hi << 4) | (lo & 0x0F));
        }
        if ((bad & 0xF0) != 0) fail(HexErrorKind::Syntax, "non-hex digit");
        if ((sum & 0xFF) != 0) fail(HexErrorKind::Checksum, "checksum mismatch");

        const std::size_t data_length = bytes[0];
        if (count < data_length + 5) fail(HexErrorKind::Syntax, "record shorter than byte count");
        const auto offset = static_cast<std::uint32_t>((bytes[1] << 8) | bytes[2]);
        const std::uint8_t type = bytes[3];
        const std::uint8_t* data = bytes + 4;

        switch (type) {
        case 0x00:
            add_data(base_ + offset, data, data_length);
            if (on_record_ != nullptr && *on_record_)
                (*on_record_)(line(), base_ + offset, {data, data_length});
            return true;
        case 0x01: return false;
        case 0x02:
            close();
            if (data_length != 2) fail(HexErrorKind::Syntax, "bad segment record");
            base_ = static_cast<std::uint32_t>((data[0] << 8) | data[1]) << 4;
            return true;
        case 0x04:
            close();
            if (data_length != 2) fail(HexErrorKind::Syntax, "bad linear record");
            base_ = static_cast<std::uint32_t>((data[0] << 8) | data[1]) << 16;
            return true;
        case 0x05: return true;
        default: fail(HexErrorKind::UnsupportedRecord, "unsupported record type", type);
        }
    }

    void add_data(std::uint32_t address, const std::uint8_t* data, std::size_t length)
    {
        const auto segment_end = static_cast<std::uint32_t>(segment_.address + segment_.data.size());
        if (!open_ || segment_end != address) {
            close();
            segment_.address = address;
            open_ = true;
        }
        segment_.data.insert(segment_.data.end(), data, data + length);
    }

    const DataRecordFn* on_record_;
    FirmwareImage image_;
    FirmwareSegment segment_;
    bool open_ = false;
    std::uint32_t base_ = 0;
    std::size_t line_ = 0;
};

}  // namespace

FirmwareImage parse_intel_hex(const char* text, std::size_t length)
{
    return Parser(nullptr).run(text, length, nullptr);
}

FirmwareImage parse_intel_hex(const char* text, std::size_t length, const DataRecordFn& on_record)
{
    return Parser(&on_record).run(text, length, nullptr);
}

FirmwareImage parse_intel_hex(const char* text, std::size_t length, const DataRecordFn& on_record,
                              const ReadFn& on_read)
{
    return Parser(&on_record).run(text, length, &on_read);
}

std::uint64_t physical_line(const char* text, std::size_t length, std::int32_t line)
{
    // Nothing past the start of the line is read: it may be all of a large file.
    const char* pos = text;
    const char* const end = text + length;
    std::uint64_t physical = 1;
    std::int32_t counted = 0;
    while (pos != end) {
        if (*pos == '\n') {
            ++physical;
            ++pos;
            continue;
        }
        if (++counted == line) return physical;
        const auto* lf =
            static_cast<const char*>(std::memchr(pos, '\n', static_cast<std::size_t>(end - pos)));
        if (lf == nullptr) break;
        pos = lf + 1;
        ++physical;
    }
    return static_cast<std::uint64_t>(line);
}

bool has_cr_only_line_ends(const char* text, std::size_t length)
{
    const std::string_view all(text, length);
    // Anything else fails on its first byte; its line ends are not looked for.
    const std::size_t start = all.find_first_not_of(" \t\r");
    if (start == std::string_view::npos || all[start] != ':') return false;
    if (all.find('\n') != std::string_view::npos) return false;
    const std::size_t last = all.find_last_not_of(" \t\r");
    return last != std::string_view::npos && all.find('\r') < last;
}

}  // namespace orv
