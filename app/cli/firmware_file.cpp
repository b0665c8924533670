/*
 * Draws suffixes for temporary names, turns away files by size, and works out which whole pages of
 * a mapped text can leave the process. let_go_ remembers how far the pages are gone, so a forward
 * pass releases each page once. The release itself is left to the platform's release_pages.
 */
#include "app/cli/firmware_file.hpp"

#include <algorithm>
#include <cstdint>
#include <random>

namespace orv::cli {

std::string random_suffix()
{
    // Seeded once per thread: concurrent writers of one file draw apart.
    thread_local std::mt19937 generator{std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdef";
    std::string suffix(8, '0');
    std::uint32_t value = static_cast<std::uint32_t>(generator());
    for (char& digit : suffix) {
        // The lowest four bits come first: a value ending in 0x2F starts the suffix with "f2".
        digit = digits[value & 0xF];
        value >>= 4;
    }
    return suffix;
}

std::optional<FileRefusal> refuse_size(const std::string& path, unsigned long long size)
{
    if (size == 0) {
        return FileRefusal{path + ": the file is empty"};
    }
    if (size > kMaxFileSize) {
        return FileRefusal{path + ": the file is too large (" + std::to_string(size)
                           + " bytes; a firmware file must be smaller than 4 GiB)"};
    }
    return std::nullopt;
}

void MappedFile::let_go_before(std::size_t offset)
{
    const std::size_t page = page_size();
    // Rounded down to a whole page: with 4096-byte pages, offset 10000 releases up to 8192.
    const std::size_t end = std::min(offset, text_.size()) / page * page;
    if (end <= let_go_) return;
    release_pages(let_go_, end);
    let_go_ = end;
}

void MappedFile::let_go_all()
{
    const std::size_t end = text_.size() / page_size() * page_size();
    if (end > 0) release_pages(0, end);
    // Back to the start, so that the next pass can release its pages again.
    let_go_ = 0;
}

}  // namespace orv::cli
