/*
 * Turns load failures into log text and cuts file names out of paths, without opening a file
 * itself.
 */
#include "app/firmware_loading/firmware_loading.hpp"

namespace orv {

const char* load_failure_text(LoadFailure failure)
{
    switch (failure) {
    case LoadFailure::EmbeddedNotFound: return "Embedded firmware not found.";
    case LoadFailure::EmbeddedUnreadable: return "Embedded firmware unreadable.";
    case LoadFailure::FileOpenFailed: return "Could not open the selected file.";
    case LoadFailure::FileSizeUnusable: return "The selected file is empty or its size could not be read.";
    case LoadFailure::FileReadShort: return "Failed to read the entire firmware file.";
    }
    // Reached only by a value that matches no case, so the caller still gets a valid string.
    return "Failed to read the entire firmware file.";
}

std::string file_name_of(std::string_view path)
{
    const auto separator = path.find_last_of("\\/");
    if (separator == std::string_view::npos) return std::string(path);
    // Both separators count on every platform: "a/b\c.hex" gives "c.hex", and a path ending in one
    // gives an empty name.
    return std::string(path.substr(separator + 1));
}

}  // namespace orv
