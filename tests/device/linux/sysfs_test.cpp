// The ordering and attribute reading shared by the sysfs searches.
#include "device/linux/sysfs.hpp"

#include "tests/device/linux/temp_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orv {
namespace {

TEST(NaturalOrder, NumbersCountByValueWithinTheSameStem)
{
    std::vector<std::string> names = {"ttyS0",    "ttyACM10", "hidraw1",  "ttyACM2", "ttyACM",
                                      "ttyACM02", "ttyUSB0",  "hidraw10", "hidraw9", "ttyACM1a"};
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return natural_less(a, b); });
    EXPECT_EQ(names, (std::vector<std::string>{"hidraw1", "hidraw9", "hidraw10", "ttyACM", "ttyACM02",
                                               "ttyACM2", "ttyACM10", "ttyACM1a", "ttyS0", "ttyUSB0"}));
    EXPECT_FALSE(natural_less("ttyACM2", "ttyACM2"));
}

TEST(ReadAttribute, DropsTheTrailingNewlineAndFailsOnWhatCannotBeRead)
{
    const testing_support::TempTree tree;
    tree.write_file("product", "Orvandelix  \n");
    tree.write_file("empty", "");
    tree.write_file("inner", "a\nb\n");
    tree.make_dir("directory");
    EXPECT_EQ(read_attribute(tree.root() / "product"), "Orvandelix");
    EXPECT_EQ(read_attribute(tree.root() / "empty"), "");
    EXPECT_EQ(read_attribute(tree.root() / "inner"), "a\nb");
    EXPECT_EQ(read_attribute(tree.root() / "directory"), std::nullopt);
    EXPECT_EQ(read_attribute(tree.root() / "missing"), std::nullopt);
}

}  // namespace
}  // namespace orv
