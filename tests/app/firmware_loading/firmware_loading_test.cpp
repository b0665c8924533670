// The loading rules both front ends share: file names and loadable sizes.
#include "app/firmware_loading/firmware_loading.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orv {
namespace {

TEST(FirmwareFileName, TakesEverythingAfterTheLastSeparator)
{
    // Both kinds of slash separate on every platform, even mixed in one path. A path that ends in
    // one has an empty name, and a colon does not separate, so C:name.hex stays whole.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"D:\\fw\\main.hex", "main.hex"},
        {"D:/fw/x.hex", "x.hex"},
        {"D:\\a/b\\c.hex", "c.hex"},
        {"main.hex", "main.hex"},
        {"D:\\fw\\", ""},
        {"D:/fw/", ""},
        {"C:name.hex", "C:name.hex"},
        {"\\\\server\\share\\my fw.v2.hex", "my fw.v2.hex"},
        {"", ""},
    };
    for (const auto& [path, name] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(file_name_of(path), name);
    }
}

TEST(FirmwareFileSize, OnlySizesOneReadCanCoverAreLoadable)
{
    // The largest loadable size is 0xFFFFFFFE. Cut to 32 bits, 0x100000000 + 98882 would look like
    // the valid 98882, so the size must be judged at its full width.
    const std::vector<std::pair<std::uint64_t, bool>> cases = {
        {0, false},
        {1, true},
        {98882, true},
        {0xFFFFFFFEu, true},
        {0xFFFFFFFFu, false},
        {0x100000000u, false},
        {0x100000000u + 98882, false},
        {~std::uint64_t{0}, false},
    };
    for (const auto& [size, loadable] : cases) {
        SCOPED_TRACE(size);
        EXPECT_EQ(file_size_is_loadable(size), loadable);
    }
}

}  // namespace
}  // namespace orv
