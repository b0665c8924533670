// Loading the firmware text for an update, as every front end does it: the
// loader seam, its failures and their texts, the size rule, the file-name rule.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

enum class LoadFailure {
    EmbeddedNotFound,
    EmbeddedUnreadable,
    FileOpenFailed,
    FileSizeUnusable,  // empty, size unknown, or too large to read in one piece
    FileReadShort,
};

// The one log line for a failure.
const char* load_failure_text(LoadFailure failure);

// The firmware text exactly as stored, or why there is none. A successful
// load is never empty.
struct FirmwareLoad {
    std::vector<char> text;
    std::optional<LoadFailure> failure;

    static FirmwareLoad loaded(std::vector<char> bytes) { return {std::move(bytes), std::nullopt}; }
    static FirmwareLoad failed(LoadFailure why) { return {{}, why}; }
};

// Where firmware comes from: the program's own embedded resource, or a file.
class FirmwareLoader {
public:
    virtual ~FirmwareLoader() = default;

    virtual FirmwareLoad load_embedded() = 0;
    virtual FirmwareLoad load_file(const std::string& path) = 0;

protected:
    FirmwareLoader() = default;
    FirmwareLoader(const FirmwareLoader&) = delete;
    FirmwareLoader& operator=(const FirmwareLoader&) = delete;
};

// A file is read with one call for its whole size, whose count is 32 bits
// wide: a larger file would be read short, so it is refused like an empty one.
// 0xFFFFFFFF itself is the 32-bit "size unknown" value and is refused too.
inline constexpr std::uint64_t kMaxFirmwareFileSize = 0xFFFFFFFEu;

constexpr bool file_size_is_loadable(std::uint64_t size) { return size != 0 && size <= kMaxFirmwareFileSize; }

// Everything after the last '\\' or '/'; the whole path when there is none.
std::string file_name_of(std::string_view path);

}  // namespace orv
