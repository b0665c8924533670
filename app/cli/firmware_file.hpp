// Reading the firmware file for orv-update: whole, without ever blocking on
// something that is not a regular file, and with a reason for each refusal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orv::cli {

// The refusal's text, "PATH: what is wrong", e.g. "fw.hex: no such file".
struct FileRefusal {
    std::string message;
};

// Reads the whole file into `text`; a refusal when it is missing, not
// permitted, a directory or anything else that is not a regular file, empty,
// of 4 GiB - 1 bytes or more, or when reading it fails or it changes size
// meanwhile. Throws std::bad_alloc when its text does not fit in memory.
std::optional<FileRefusal> read_firmware_file(const std::string& path, std::string& text);

// Writes the whole text to `path` through a temporary file beside it, so that
// a failure leaves no half-written file behind; the reason when it fails.
std::optional<std::string> write_file_whole(const std::string& path, std::string_view text);

// The refusal for a file of this size, if any; shared by the platforms.
std::optional<FileRefusal> refuse_size(const std::string& path, unsigned long long size);

}  // namespace orv::cli
