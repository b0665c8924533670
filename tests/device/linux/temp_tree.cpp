/*
 * Builds a uniquely named directory under the system's temporary path and fills it with
 * directories, files and links, making parent directories as needed.
 */
#include "tests/device/linux/temp_tree.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace orv::testing_support {

namespace fs = std::filesystem;

TempTree::TempTree()
{
    std::string pattern = (fs::temp_directory_path() / "orv-tree-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    root_ = pattern;
}

TempTree::~TempTree()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code error;
    fs::remove_all(root_, error);
}

fs::path TempTree::make_dir(const fs::path& relative) const
{
    const fs::path dir = root_ / relative;
    fs::create_directories(dir);
    return dir;
}

fs::path TempTree::write_file(const fs::path& relative, std::string_view text) const
{
    const fs::path file = root_ / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    return file;
}

void TempTree::link(const fs::path& link, const fs::path& target) const
{
    const fs::path at = root_ / link;
    fs::create_directories(at.parent_path());
    // The target is expressed relative to the link's own directory, because that is where the
    // kernel starts resolving a relative link.
    fs::create_symlink(fs::relative(root_ / target, at.parent_path()), at);
}

}  // namespace orv::testing_support
