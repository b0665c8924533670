// Everything written to a stdio file so far, as tests capture a program's
// output in a temporary file.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace orv::test {

// A temporary file, open for update, gone once closed. The C library's
// tmpfile() under Wine makes its name in the current folder from a counter and
// fails when another process at once took that name.
inline std::FILE* temp_file()
{
#ifdef _WIN32
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path path =
            std::filesystem::temp_directory_path()
            / ("orv-test-" + std::to_string(random()) + "-" + std::to_string(random()) + ".tmp");
        if (std::filesystem::exists(path)) continue;
        // T: kept in memory where it can be; D: deleted when closed.
        if (std::FILE* file = std::fopen(path.string().c_str(), "w+bTD")) return file;
    }
    std::abort();
#else
    std::FILE* file = std::tmpfile();
    if (file == nullptr) std::abort();
    return file;
#endif
}

inline std::string read_all(std::FILE* file)
{
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, got);
    return text;
}

}  // namespace orv::test
