#include "app/cli/firmware_file.hpp"

#include "app/firmware_loading/firmware_loading.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace orv::cli {

std::optional<std::string> write_file_whole(const std::string& path, std::string_view text)
{
    const std::string part = path + ".part";
    std::FILE* file = std::fopen(part.c_str(), "wb");
    if (file == nullptr) return std::string(std::strerror(errno));
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    const int write_error = errno;
    const bool closed = std::fclose(file) == 0;
    const int close_error = errno;
    std::error_code error;
    if (!written || !closed) {
        std::filesystem::remove(part, error);
        return std::string(std::strerror(!written ? write_error : close_error));
    }
    std::filesystem::rename(part, path, error);
    if (error) {
        // Windows does not rename over an existing file.
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        error.clear();
        std::filesystem::rename(part, path, error);
    }
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(part, ignored);
        return error.message();
    }
    return std::nullopt;
}

std::optional<FileRefusal> refuse_size(const std::string& path, unsigned long long size)
{
    if (size == 0) {
        return FileRefusal{path + ": the file is empty"};
    }
    if (!file_size_is_loadable(size)) {
        return FileRefusal{path + ": the file is too large (" + std::to_string(size)
                           + " bytes; a firmware file must be smaller than 4 GiB - 1)"};
    }
    return std::nullopt;
}

}  // namespace orv::cli
