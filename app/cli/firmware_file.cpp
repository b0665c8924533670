#include "app/cli/firmware_file.hpp"

#include "app/firmware_loading/firmware_loading.hpp"

namespace orv::cli {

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
