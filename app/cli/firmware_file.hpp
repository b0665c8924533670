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

// The refusal when `path` cannot take the file of --read: it is something
// other than a regular file (a directory, device, FIFO or socket, also behind
// a symbolic link), or its folder is missing or not writable. Touches nothing.
std::optional<FileRefusal> check_writable_target(const std::string& path);

// Writes the whole text to `path` through a temporary file of a unique name
// beside it, renamed over it only once complete and on disk: a failure leaves
// the old file, or none, and no temporary file. A symbolic link is kept and
// its target replaced; an existing file keeps its permission bits. Anything
// check_writable_target refuses is refused here too and left alone. The
// reason when it fails.
std::optional<std::string> write_file_whole(const std::string& path, std::string_view text);

// Eight hex digits for a temporary file's name, different on each call.
std::string random_suffix();

// The refusal for a file of this size, if any; shared by the platforms.
std::optional<FileRefusal> refuse_size(const std::string& path, unsigned long long size);

}  // namespace orv::cli
