// A scratch directory for stand-in sysfs and /dev trees, removed afterwards.
#pragma once

#include <filesystem>
#include <string_view>

namespace orv::testing_support {

class TempTree {
public:
    TempTree();
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::filesystem::path& root() const { return root_; }

    // root/relative, with its parent directories made.
    std::filesystem::path make_dir(const std::filesystem::path& relative) const;
    std::filesystem::path write_file(const std::filesystem::path& relative, std::string_view text) const;
    // A relative symlink at root/link to root/target, as the kernel makes them.
    void link(const std::filesystem::path& link, const std::filesystem::path& target) const;

private:
    std::filesystem::path root_;
};

}  // namespace orv::testing_support
