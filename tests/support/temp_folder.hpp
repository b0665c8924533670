// A folder of the test's own under the temporary directory, named after the
// running test. The same test may run at once in another build, and a
// parameterised test's name carries a '/', so the name is made safe and ends
// with a random part, and the folder must be new.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace orv::test {

inline std::filesystem::path temp_folder(const std::string& prefix)
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = prefix + "-" + (info != nullptr ? info->name() : "test");
    for (char& c : name)
        if (c == '/' || c == '\\') c = '-';
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto path = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(random()));
        std::error_code error;
        if (std::filesystem::create_directory(path, error)) return path;
    }
    std::abort();
}

}  // namespace orv::test
